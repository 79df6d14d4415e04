#include "tracetext.h"

#include "localclock.h"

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

// Four units at once: true when each is printable ASCII other than the quote and the backslash. Each 16-bit
// lane keeps its top bit free for the comparisons, so no lane carries into the next.
bool fourPlainAscii(const ushort *p)
{
    quint64 nWord;
    std::memcpy(&nWord, p, sizeof nWord);
    const quint64 kTop = 0x8000800080008000ull;
    const quint64 kLanes = 0x0001000100010001ull;
    if (nWord & kTop) {
        return false;
    }
    const quint64 nAtLeastBlank = nWord + kLanes * (0x8000 - 0x20);
    const quint64 nAtLeastDelete = nWord + kLanes * (0x8000 - 0x7f);
    const quint64 nNotQuote = (nWord ^ (kLanes * '"')) + kLanes * 0x7fff;
    const quint64 nNotBackslash = (nWord ^ (kLanes * '\\')) + kLanes * 0x7fff;
    return (nAtLeastBlank & ~nAtLeastDelete & nNotQuote & nNotBackslash & kTop) == kTop;
}

// The end of the run of units written unescaped that starts at p. Plain ASCII, the bulk of a JSON text, is
// checked four units at a time; anything else unit by unit.
const ushort *plainRunEnd(const ushort *p, const ushort *pEnd)
{
    for (;;) {
        while (pEnd - p >= 4 && fourPlainAscii(p)) {
            p += 4;
        }
        const ushort *pStop = pEnd - p > 4 ? p + 4 : pEnd;
        for (; p != pStop; ++p) {
            if (!isPlain(*p)) {
                return p;
            }
        }
        if (p == pEnd) {
            return p;
        }
    }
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

} // namespace

TraceText::TraceText(const char *location, int nLine, qsizetype nPartsSizeHint)
{
    qsText.reserve(int(qMin<qsizetype>(64 + sizeHint(location) + nPartsSizeHint, 0x7ffffff0)));
    // As the debug stream writes "[ ", the time stamp, " ] ", the location, " (", the line, ") ", " ** ".
    qsText += QLatin1String("[  ");
    const QString stamp = LocalClock::traceStamp(LocalClock::now());
    appendQuoted(qsText, stamp.constData(), stamp.size());
    qsText += QLatin1String("  ]  ");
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

qsizetype TraceText::textSizeHint(const char *text)
{
    return text ? qsizetype(std::strlen(text)) + 1 : 1;
}

void TraceText::addText(const char *text)
{
    // QDebug reads a text literal as UTF-8.
    const qsizetype nLength = text ? qsizetype(std::strlen(text)) : 0;
    bool bAscii = true;
    for (qsizetype i = 0; i < nLength && bAscii; ++i) {
        bAscii = uchar(text[i]) < 0x80;
    }
    if (bAscii) {
        qsText += QLatin1String(text, int(nLength));
    } else {
        qsText += QString::fromUtf8(text, int(nLength));
    }
    qsText += QLatin1Char(' ');
}

void TraceText::appendQuoted(QString &out, const QChar *pBegin, qsizetype nLength)
{
    // Written in place in one pass. Room for the text, the quotes and a few escapes is made up front, so a
    // 16 MiB text with few escapes is allocated once; more escapes grow the room by half each time.
    const ushort *p = reinterpret_cast<const ushort *>(pBegin);
    const ushort *const pEnd = p + nLength;
    qsizetype nAt = out.size();
    qsizetype nRoom = qMax<qsizetype>(out.capacity(), nAt + nLength + nLength / 16 + 16);
    out.resize(int(nRoom));
    const auto reserveFor = [&](qsizetype nMore) {
        if (nAt + nMore > nRoom) {
            nRoom = qMax(nAt + nMore + (pEnd - p) + 16, nRoom + nRoom / 2);
            out.resize(int(nRoom));
        }
        return out.data() + nAt;
    };
    *reserveFor(1) = QLatin1Char('"');
    ++nAt;
    while (p != pEnd) {
        const ushort *pRun = plainRunEnd(p, pEnd);
        if (pRun != p) {
            std::memcpy(static_cast<void *>(reserveFor(pRun - p)), p, size_t(pRun - p) * sizeof(QChar));
            nAt += pRun - p;
            p = pRun;
            continue;
        }
        int nUsed = 0;
        nAt += escapeAt(p, pEnd, reserveFor(10), nUsed);
        p += nUsed;
    }
    *reserveFor(1) = QLatin1Char('"');
    ++nAt;
    out.resize(int(nAt));
}
