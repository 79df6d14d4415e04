#include "tracetext.h"

#include "localclock.h"
#include "unitblocks.h"

#include <cstring>

namespace {

QChar hexDigit(uint nValue)
{
    return QLatin1Char("0123456789ABCDEF"[nValue & 0xf]);
}

// What QDebug writes unescaped: printable characters other than the quote and the backslash.
bool isPlain(ushort nUnit)
{
    if (nUnit < 0x80) {
        return nUnit >= 0x20 && nUnit < 0x7f && nUnit != '"' && nUnit != '\\';
    }
    return QChar::isPrint(uint(nUnit));
}

// Writes the escape for the unit at p (or for the pair that starts there) into pOut; returns the number of
// units written and sets nUsed to the number of units of the text it stands for.
int escapeAt(const ushort *p, const ushort *pEnd, QChar *pOut, int &nUsed)
{
    nUsed = 1;
    pOut[0] = QLatin1Char('\\');
    switch (*p) {
    case '"':
    case '\\':
        pOut[1] = QChar(*p);
        return 2;
    case '\b':
        pOut[1] = QLatin1Char('b');
        return 2;
    case '\f':
        pOut[1] = QLatin1Char('f');
        return 2;
    case '\n':
        pOut[1] = QLatin1Char('n');
        return 2;
    case '\r':
        pOut[1] = QLatin1Char('r');
        return 2;
    case '\t':
        pOut[1] = QLatin1Char('t');
        return 2;
    default:
        break;
    }
    if (QChar::isHighSurrogate(*p) && p + 1 != pEnd && QChar::isLowSurrogate(p[1])) {
        // A pair: written as it is when printable, otherwise as \U and eight hex digits.
        nUsed = 2;
        const uint nCode = QChar::surrogateToUcs4(p[0], p[1]);
        if (QChar::isPrint(nCode)) {
            pOut[0] = QChar(p[0]);
            pOut[1] = QChar(p[1]);
            return 2;
        }
        pOut[1] = QLatin1Char('U');
        for (int i = 0; i < 8; ++i) {
            pOut[2 + i] = hexDigit(nCode >> (28 - 4 * i));
        }
        return 10;
    }
    // Any other non-printable unit, a lone surrogate among them.
    pOut[1] = QLatin1Char('u');
    for (int i = 0; i < 4; ++i) {
        pOut[2 + i] = hexDigit(uint(*p) >> (12 - 4 * i));
    }
    return 6;
}

// Where each unit of a block of printable ASCII goes when the lanes of a mask get a backslash before them:
// lane i at i plus the number of masked lanes up to and including i. The backslash of a masked lane sits
// just before it, at a place no unit is written to.
struct EscapedPlaces
{
    uchar nAt[256][UnitBlocks::kUnits];
};

constexpr EscapedPlaces escapedPlaces()
{
    EscapedPlaces places{};
    for (uint nMask = 0; nMask < 256; ++nMask) {
        uint nEscapes = 0;
        for (uint nLane = 0; nLane < uint(UnitBlocks::kUnits); ++nLane) {
            nEscapes += (nMask >> nLane) & 1;
            places.nAt[nMask][nLane] = uchar(nLane + nEscapes);
        }
    }
    return places;
}

constexpr EscapedPlaces kEscapedPlaces = escapedPlaces();

// Writes a block of printable ASCII with a backslash before each lane of nQuoted, without a branch: all the
// block's room backslashes first, then each unit at its place. Returns the end of what it wrote; the two
// blocks' worth of room at pOut may be written.
ushort *putEscapedBlock(const ushort *p, uint nQuoted, ushort *pOut)
{
    for (int i = 0; i < 2 * UnitBlocks::kUnits; ++i) {
        pOut[i] = '\\';
    }
    const uchar *const pAt = kEscapedPlaces.nAt[nQuoted];
    for (int i = 0; i < UnitBlocks::kUnits; ++i) {
        pOut[pAt[i]] = p[i];
    }
    return pOut + pAt[UnitBlocks::kUnits - 1] + 1;
}

} // namespace

TraceText::TraceText(const char *location, int nLine, qint64 nPartsSizeHint)
{
    qsText.reserve(int(qMin<qint64>(64 + sizeHint(location) + nPartsSizeHint, kMaxStringUnits)));
    // As the debug stream writes "[ ", the time stamp, " ] ", the location, " (", the line, ") ", " ** ".
    // A stamp of the digits 0-9 is written in its place, quotes and all, as quoting it would write it.
    qsText += QLatin1String("[  \"");
    const LocalClock::Fields now = LocalClock::now();
    const int nStampAt = qsText.size();
    qsText.resize(nStampAt + LocalClock::kTraceStampUnits);
    if (!LocalClock::putTraceStamp(now, qsText.data() + nStampAt)) {
        qsText.resize(nStampAt - 1);
        const QString stamp = LocalClock::traceStamp(now);
        appendQuoted(qsText, stamp.constData(), stamp.size());
        qsText += QLatin1String("  ]  ");
    } else {
        qsText += QLatin1String("\"  ]  ");
    }
    addText(location);
    qsText += QLatin1String(" ( ");
    add(nLine);
    qsText += QLatin1String(")   **  ");
}

QString TraceText::take()
{
    // As the debug stream does at the end of its statement.
    if (qsText.endsWith(QLatin1Char(' '))) {
        qsText.chop(1);
    }
    return std::move(qsText);
}

qint64 TraceText::textSizeHint(const char *text)
{
    return text ? qint64(std::strlen(text)) + 1 : 1;
}

void TraceText::addText(const char *text)
{
    // QDebug reads a text literal as UTF-8.
    const qint64 nLength = text ? qint64(std::strlen(text)) : 0;
    bool bAscii = true;
    for (qint64 i = 0; i < nLength && bAscii; ++i) {
        bAscii = uchar(text[i]) < 0x80;
    }
    if (bAscii) {
        qsText += QLatin1String(text, int(nLength));
    } else {
        qsText += QString::fromUtf8(text, int(nLength));
    }
    qsText += QLatin1Char(' ');
}

void TraceText::addNumber(bool bNegative, quint64 nMagnitude)
{
    char digits[24];
    char *const pEnd = digits + sizeof digits;
    char *p = pEnd;
    *--p = ' ';
    do {
        *--p = char('0' + nMagnitude % 10);
        nMagnitude /= 10;
    } while (nMagnitude != 0);
    if (bNegative) {
        *--p = '-';
    }
    qsText += QLatin1String(p, int(pEnd - p));
}

void TraceText::appendQuoted(QString &out, const QChar *pBegin, qint64 nLength)
{
    // Written in place in one pass, in stretches: any number of blocks of printable ASCII, the bulk of a JSON
    // text, checked and copied (or escaped) a block at a time, then up to one block's worth (and the rest of
    // a pair) unit by unit. Before each stretch there is room for the rest of the text unescaped plus
    // kQuotingRoom, which holds what the escapes of one stretch add (at most five units for each of its nine
    // units) and the closing quote. So a 16 MiB text with few escapes is allocated once; more escapes grow
    // the room by half each time.
    static_assert(kQuotingRoom >= 5 * (UnitBlocks::kUnits + 1) + 1, "room for one stretch of escapes");
    static_assert(kQuotingRoom >= 2 * UnitBlocks::kUnits, "room for the backslashes of an escaped block");
    const ushort *p = reinterpret_cast<const ushort *>(pBegin);
    const ushort *const pEnd = p + nLength;
    qint64 nRoom = qMin(qMax<qint64>(out.capacity(), out.size() + nLength + nLength / 16 + kQuotingRoom),
                        kMaxStringUnits);
    qint64 nAt = out.size();
    out.resize(int(nRoom));
    ushort *pOut = reinterpret_cast<ushort *>(out.data()) + nAt;
    *pOut++ = '"';
    while (p != pEnd) {
        nAt = pOut - reinterpret_cast<const ushort *>(out.constData());
        Q_ASSERT(nAt <= nRoom);
        if (nRoom - nAt < (pEnd - p) + kQuotingRoom) {
            // Never beyond what a QString can hold: a line that takes more is not built at all.
            nRoom = qMin(qMax(nAt + 2 * (pEnd - p) + kQuotingRoom, nRoom + nRoom / 2), kMaxStringUnits);
            out.resize(int(nRoom));
            pOut = reinterpret_cast<ushort *>(out.data()) + nAt;
        }
        // Blocks of printable ASCII: those without a quote or backslash copied, the others escaped whole,
        // while the room holds.
        const ushort *const pRoomEnd = reinterpret_cast<const ushort *>(out.constData()) + nRoom;
        uint nQuoted = 0;
        while (pEnd - p >= UnitBlocks::kUnits && pRoomEnd - pOut >= (pEnd - p) + kQuotingRoom &&
               (nQuoted = UnitBlocks::quotedLanes(p)) != UnitBlocks::kNotPrintable) {
            if (nQuoted == 0) {
                std::memcpy(pOut, p, UnitBlocks::kUnits * sizeof *p);
                pOut += UnitBlocks::kUnits;
            } else {
                pOut = putEscapedBlock(p, nQuoted, pOut);
            }
            p += UnitBlocks::kUnits;
        }
        if (pRoomEnd - pOut < (pEnd - p) + kQuotingRoom) {
            continue;
        }
        const ushort *const pStop = pEnd - p > UnitBlocks::kUnits ? p + UnitBlocks::kUnits : pEnd;
        while (p < pStop) {
            const ushort nUnit = *p;
            if (uint(nUnit) - 0x20 < 0x5f) {
                // Printable ASCII, a quote or backslash with a backslash before it: no branch on which, as
                // in a JSON text they come at no foreseeable place.
                const int nEscaped = int(nUnit == '"') | int(nUnit == '\\');
                pOut[0] = '\\';
                pOut[nEscaped] = nUnit;
                pOut += 1 + nEscaped;
                ++p;
                continue;
            }
            if (isPlain(nUnit)) {
                *pOut++ = nUnit;
                ++p;
                continue;
            }
            int nUsed = 0;
            pOut += escapeAt(p, pEnd, reinterpret_cast<QChar *>(pOut), nUsed);
            p += nUsed;
        }
    }
    *pOut++ = '"';
    out.resize(int(pOut - reinterpret_cast<const ushort *>(out.constData())));
}

TraceText::Size TraceText::quotedSize(const QChar *pBegin, qint64 nLength)
{
    // As appendQuoted writes it: the quotes, blocks of plain ASCII, then each unit or pair on its own.
    const ushort *p = reinterpret_cast<const ushort *>(pBegin);
    const ushort *const pEnd = p + nLength;
    Size size{2, 2};
    QChar escaped[10];
    while (p != pEnd) {
        if (pEnd - p >= UnitBlocks::kUnits && UnitBlocks::plainAscii(p)) {
            p += UnitBlocks::kUnits;
            size.nUnits += UnitBlocks::kUnits;
            size.nBytes += UnitBlocks::kUnits;
            continue;
        }
        const ushort nUnit = *p;
        if (uint(nUnit) - 0x20 < 0x5f) {
            const int n = 1 + (int(nUnit == '"') | int(nUnit == '\\'));
            size = size + Size{n, n};
            ++p;
        } else if (isPlain(nUnit)) {
            size = size + Size{1, nUnit < 0x800 ? 2 : 3};
            ++p;
        } else {
            int nUsed = 0;
            const int n = escapeAt(p, pEnd, escaped, nUsed);
            // A printable pair is written as it is: two units, four bytes.
            size = size + Size{n, escaped[0] == QLatin1Char('\\') ? n : 4};
            p += nUsed;
        }
    }
    return size;
}
