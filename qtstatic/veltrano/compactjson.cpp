#include "compactjson.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonValue>
#include <QLocale>

#include <cmath>

namespace {

void appendValue(QString &out, const QJsonValue &value);

QChar hexDigit(uint nDigit)
{
    return QLatin1Char(char(nDigit < 10 ? '0' + nDigit : 'a' + nDigit - 10));
}

void appendEscape(QString &out, ushort u)
{
    out += QLatin1Char('\\');
    switch (u) {
    case '"':
        out += QLatin1Char('"');
        return;
    case '\\':
        out += QLatin1Char('\\');
        return;
    case 0x8:
        out += QLatin1Char('b');
        return;
    case 0xc:
        out += QLatin1Char('f');
        return;
    case 0xa:
        out += QLatin1Char('n');
        return;
    case 0xd:
        out += QLatin1Char('r');
        return;
    case 0x9:
        out += QLatin1Char('t');
        return;
    default:
        out += QLatin1Char('u');
        out += hexDigit(u >> 12 & 0xf);
        out += hexDigit(u >> 8 & 0xf);
        out += hexDigit(u >> 4 & 0xf);
        out += hexDigit(u & 0xf);
    }
}

// Qt writes an integral number below 2^64 in magnitude in fixed notation, any other in its shortest form.
bool isWholeBelow2To64(double d)
{
    const double magnitude = std::fabs(d);
    return magnitude < 18446744073709551616.0 && double(quint64(magnitude)) == magnitude;
}

void appendNumber(QString &out, double d)
{
    if (!std::isfinite(d)) {
        out += QLatin1String("null");
        return;
    }
    // Whole numbers that a double holds exactly print as their digits, which QString::number gives without
    // the shortest-form search; -0 keeps Qt's own form.
    if (std::fabs(d) < 9007199254740992.0 && double(qint64(d)) == d && !(d == 0 && std::signbit(d))) {
        out += QString::number(qint64(d));
        return;
    }
    out += QLatin1String(
        QByteArray::number(d, isWholeBelow2To64(d) ? 'f' : 'g', QLocale::FloatingPointShortest));
}

void appendArray(QString &out, const QJsonArray &array)
{
    out += QLatin1Char('[');
    bool bFirst = true;
    for (const QJsonValue &value : array) {
        if (!bFirst) {
            out += QLatin1Char(',');
        }
        bFirst = false;
        appendValue(out, value);
    }
    out += QLatin1Char(']');
}

void appendValue(QString &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        break;
    case QJsonValue::Double:
        appendNumber(out, value.toDouble());
        break;
    case QJsonValue::String:
        CompactJson::appendString(out, value.toString());
        break;
    case QJsonValue::Array:
        appendArray(out, value.toArray());
        break;
    case QJsonValue::Object:
        CompactJson::appendObject(out, value.toObject());
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += QLatin1String("null");
        break;
    }
}

} // namespace

void CompactJson::appendString(QString &out, const QString &text)
{
    out += QLatin1Char('"');
    const ushort *pUnit = text.utf16();
    const ushort *const pEnd = pUnit + text.size();
    const ushort *pRun = pUnit;
    while (pUnit != pEnd) {
        const ushort u = *pUnit;
        if (u >= 0x20 && u != '"' && u != '\\' && !QChar::isSurrogate(u)) {
            ++pUnit;
            continue;
        }
        if (QChar::isHighSurrogate(u) && pUnit + 1 != pEnd && QChar::isLowSurrogate(pUnit[1])) {
            pUnit += 2;
            continue;
        }
        out.append(reinterpret_cast<const QChar *>(pRun), int(pUnit - pRun));
        appendEscape(out, u);
        pRun = ++pUnit;
    }
    out.append(reinterpret_cast<const QChar *>(pRun), int(pUnit - pRun));
    out += QLatin1Char('"');
}

void CompactJson::appendObject(QString &out, const QJsonObject &object)
{
    out += QLatin1Char('{');
    bool bFirst = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!bFirst) {
            out += QLatin1Char(',');
        }
        bFirst = false;
        appendString(out, it.key());
        out += QLatin1Char(':');
        appendValue(out, it.value());
    }
    out += QLatin1Char('}');
}
