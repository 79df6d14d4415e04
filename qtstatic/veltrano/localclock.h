#pragma once

#include <QString>
#include <QtGlobal>

// The local wall-clock time that QDateTime::currentDateTime() gives, read for less. Qt reloads the time
// zone several times for each reading, and on Linux each reload looks the zone file up again; this reloads
// it at most once a second (on Linux with TZ set, whenever TZ changes), and works each second out once for
// all the readings within it. A change of the system zone is seen within a second. The stamps equal Qt's
// from 1970 to 2037; for later years Linux gives the C library's conversion, which follows the zone's own
// rules, where Qt applies those of 2037.
class QDateTime;

class LocalClock
{
public:
    struct Fields
    {
        int nYear = 1970;
        int nMonth = 1;
        int nDay = 1;
        int nHour = 0;
        int nMinute = 0;
        int nSecond = 0;
        int nMsec = 0;
    };

    // The local time now.
    static Fields now();
    // The local time at a moment given in milliseconds since 1970-01-01T00:00:00Z.
    static Fields at(qint64 nMsecsSinceEpoch);

    // "hh:mm:ss:zzz" and "ddMMyyyy_HH.mm.ss", as QDateTime::toString writes them.
    static QString traceStamp(const Fields &fields);
    // The trace stamp's kTraceStampUnits written at pOut, where the locale writes the digits 0-9; false,
    // with nothing written, where it writes others.
    static constexpr int kTraceStampUnits = 12;
    static bool putTraceStamp(const Fields &fields, QChar *pOut);
    static QString fileStamp(const Fields &fields);

    // The fields of a QDateTime, for the moments left to Qt.
    static Fields fieldsOf(const QDateTime &moment);
};
