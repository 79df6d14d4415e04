/*
 * Turns UTF-16 into UTF-8 in one pass, alternating between whole blocks of ASCII and short
 * stretches taken unit by unit. The last unit is judged before the loop, so the loop runs alike
 * for both forms. No terminator is written; the caller gets the length from the returned end.
 */
#include "utf8encoding.h"

#include "unitblocks.h"

char *Utf8Encoding::encode(const QChar *pBegin, qsizetype nLength, char *pOut, Form form)
{
    const ushort *p = reinterpret_cast<const ushort *>(pBegin);
    // A high surrogate never ends a pair, so the last two units alone settle this.
    const bool bLastUnpaired =
        nLength > 0 && QChar::isSurrogate(p[nLength - 1]) &&
        !(nLength > 1 && QChar::isLowSurrogate(p[nLength - 1]) && QChar::isHighSurrogate(p[nLength - 2]));
    // Drops one unit at most: two high surrogates at the end still give one '?'.
    if (form == Form::AsCodec && bLastUnpaired) {
        --nLength;
    }
    const ushort *const pEnd = p + nLength;
    while (p < pEnd) {
        // ASCII, the bulk of a JSON text, a block at a time; then at least one block's worth unit by unit.
        while (pEnd - p >= UnitBlocks::kUnits && UnitBlocks::narrowAscii(p, pOut)) {
            p += UnitBlocks::kUnits;
            pOut += UnitBlocks::kUnits;
        }
        // A pair starting on the stretch's last unit carries p one past pStop, but never past
        // pEnd.
        const ushort *const pStop = pEnd - p > UnitBlocks::kUnits ? p + UnitBlocks::kUnits : pEnd;
        while (p < pStop) {
            const uint nUnit = *p++;
            if (nUnit < 0x80) {
                *pOut++ = char(nUnit);
            } else if (nUnit < 0x800) {
                *pOut++ = char(0xc0 | (nUnit >> 6));
                *pOut++ = char(0x80 | (nUnit & 0x3f));
            } else if (!QChar::isSurrogate(nUnit)) {
                *pOut++ = char(0xe0 | (nUnit >> 12));
                *pOut++ = char(0x80 | ((nUnit >> 6) & 0x3f));
                *pOut++ = char(0x80 | (nUnit & 0x3f));
            } else if (QChar::isHighSurrogate(nUnit) && p != pEnd && QChar::isLowSurrogate(*p)) {
                // For example, D83D DE00 becomes 0x1F600, written as F0 9F 98 80.
                const uint nCode = QChar::surrogateToUcs4(ushort(nUnit), *p++);
                *pOut++ = char(0xf0 | (nCode >> 18));
                *pOut++ = char(0x80 | ((nCode >> 12) & 0x3f));
                *pOut++ = char(0x80 | ((nCode >> 6) & 0x3f));
                *pOut++ = char(0x80 | (nCode & 0x3f));
            } else {
                // A lone or reversed surrogate; the unit after it is read on its own.
                *pOut++ = '?';
            }
        }
    }
    return pOut;
}
