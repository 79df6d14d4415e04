#include "localclock.h"

#include <QDateTime>
#include <QLocale>

namespace {

// Appends the value as nWidth decimal digits, zero-padded.
QChar *putDigits(QChar *pOut, int nValue, int nWidth)
{
    // Filled from the right, as % 10 yields the last digit first: 7 in width 3 becomes 007. The
    // value must not be negative, and digits beyond the width are lost.
    for (int i = nWidth - 1; i >= 0; --i) {
        pOut[i] = QLatin1Char(char('0' + nValue % 10));
        nValue /= 10;
    }
    return pOut + nWidth;
}

// QDateTime::toString formats with the system locale, whose digits are not always 0-9. Qt reads the system
// locale at its first use and keeps it for the life of a program without a GUI, so the answer is taken
// once: asking QLocale::system() makes a QLocale for every line.
bool localeWritesAsciiDigits()
{
    static const bool bAsciiDigits = QLocale::system().zeroDigit() == QLatin1Char('0');
    return bAsciiDigits;
}

QString localeFormatted(const LocalClock::Fields &fields, const QString &format)
{
    // The fields are local already; UTC keeps them as they are, where Qt::LocalTime could shift an
    // hour that daylight saving skips.
    const QDateTime moment(QDate(fields.nYear, fields.nMonth, fields.nDay),
                           QTime(fields.nHour, fields.nMinute, fields.nSecond, fields.nMsec), Qt::UTC);
    return QLocale::system().toString(moment, format);
}

} // namespace

LocalClock::Fields LocalClock::fieldsOf(const QDateTime &moment)
{
    Fields fields;
    const QDate date = moment.date();
    const QTime time = moment.time();
    fields.nYear = date.year();
    fields.nMonth = date.month();
    fields.nDay = date.day();
    fields.nHour = time.hour();
    fields.nMinute = time.minute();
    fields.nSecond = time.second();
    fields.nMsec = time.msec();
    return fields;
}

LocalClock::Fields LocalClock::now()
{
    return at(QDateTime::currentMSecsSinceEpoch());
}

bool LocalClock::putTraceStamp(const Fields &fields, QChar *pOut)
{
    if (!localeWritesAsciiDigits()) {
        return false;
    }
    pOut = putDigits(pOut, fields.nHour, 2);
    *pOut++ = QLatin1Char(':');
    pOut = putDigits(pOut, fields.nMinute, 2);
    *pOut++ = QLatin1Char(':');
    pOut = putDigits(pOut, fields.nSecond, 2);
    *pOut++ = QLatin1Char(':');
    putDigits(pOut, fields.nMsec, 3);
    return true;
}

QString LocalClock::traceStamp(const Fields &fields)
{
    QString text(kTraceStampUnits, Qt::Uninitialized);
    if (!putTraceStamp(fields, text.data())) {
        return localeFormatted(fields, QStringLiteral("hh:mm:ss:zzz"));
    }
    return text;
}

QString LocalClock::fileStamp(const Fields &fields)
{
    // Years outside 0-9999 take a sign or more digits in Qt's own formatting.
    if (!localeWritesAsciiDigits() || fields.nYear < 0 || fields.nYear > 9999) {
        return localeFormatted(fields, QStringLiteral("ddMMyyyy_HH.mm.ss"));
    }
    // Date 8, underscore 1, time 8: 17 characters.
    QString text(17, Qt::Uninitialized);
    QChar *pOut = text.data();
    pOut = putDigits(pOut, fields.nDay, 2);
    pOut = putDigits(pOut, fields.nMonth, 2);
    pOut = putDigits(pOut, fields.nYear, 4);
    *pOut++ = QLatin1Char('_');
    pOut = putDigits(pOut, fields.nHour, 2);
    *pOut++ = QLatin1Char('.');
    pOut = putDigits(pOut, fields.nMinute, 2);
    *pOut++ = QLatin1Char('.');
    putDigits(pOut, fields.nSecond, 2);
    return text;
}
