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
    qsText.chop(1);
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
    const ushort *p = reinterpret_cast<const ushort *>(pBegin);
    const ushort *const pEnd = p + nLength;
    out += QLatin1Char('"');
    while (p != pEnd) {
        const ushort *pRun = p;
        while (pRun != pEnd && isPlain(*pRun)) {
            ++pRun;
        }
        if (pRun != p) {
            out.append(reinterpret_cast<const QChar *>(p), int(pRun - p));
            p = pRun;
            continue;
        }

        QChar escape[10];
        int nEscape = 2;
        escape[0] = QLatin1Char('\\');
        switch (*p) {
        case '"':
        case '\\':
            escape[1] = QChar(*p);
            break;
        case '\b':
            escape[1] = QLatin1Char('b');
            break;
        case '\f':
            escape[1] = QLatin1Char('f');
            break;
        case '\n':
            escape[1] = QLatin1Char('n');
            break;
        case '\r':
            escape[1] = QLatin1Char('r');
            break;
        case '\t':
            escape[1] = QLatin1Char('t');
            break;
        default:
            if (QChar::isHighSurrogate(*p) && p + 1 != pEnd && QChar::isLowSurrogate(p[1])) {
                // A pair: written as it is when printable, otherwise as \U and eight hex digits.
                const uint nCode = QChar::surrogateToUcs4(p[0], p[1]);
                if (QChar::isPrint(nCode)) {
                    escape[0] = QChar(p[0]);
                    escape[1] = QChar(p[1]);
                } else {
                    escape[1] = QLatin1Char('U');
                    for (int i = 0; i < 8; ++i) {
                        escape[2 + i] = hexDigit(nCode >> (28 - 4 * i));
                    }
                    nEscape = 10;
                }
                ++p;
                break;
            }
            // Any other non-printable unit, a lone surrogate among them.
            escape[1] = QLatin1Char('u');
            for (int i = 0; i < 4; ++i) {
                escape[2 + i] = hexDigit(uint(*p) >> (12 - 4 * i));
            }
            nEscape = 6;
            break;
        }
        out.append(escape, nEscape);
        ++p;
    }
    out += QLatin1Char('"');
}
