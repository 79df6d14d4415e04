#include "localclock.h"

#include <QDateTime>

#include <ctime>

// Qt converts a moment from 1970 on to local time with tzset() and localtime_r(), and then calls tzset()
// again (through mktime) to check the result. tzset() is what rereads the zone: the value of TZ and, when
// TZ is unset, the file /etc/localtime if it has changed. One call here sees the same zone as Qt's first.
LocalClock::Fields LocalClock::at(qint64 nMsecsSinceEpoch)
{
    const std::time_t nSeconds = std::time_t(nMsecsSinceEpoch / 1000);
    if (nMsecsSinceEpoch < 0 || qint64(nSeconds) != nMsecsSinceEpoch / 1000) {
        // Before 1970 Qt applies no daylight-saving time; such moments are left to Qt.
        return fieldsOf(QDateTime::fromMSecsSinceEpoch(nMsecsSinceEpoch, Qt::LocalTime));
    }
    tzset();
    std::tm local{};
    // A leap second (zones under right/) is not a valid QTime; Qt's conversion decides what it shows.
    if (!localtime_r(&nSeconds, &local) || local.tm_sec > 59) {
        return fieldsOf(QDateTime::fromMSecsSinceEpoch(nMsecsSinceEpoch, Qt::LocalTime));
    }
    Fields fields;
    fields.nYear = local.tm_year + 1900;
    fields.nMonth = local.tm_mon + 1;
    fields.nDay = local.tm_mday;
    fields.nHour = local.tm_hour;
    fields.nMinute = local.tm_min;
    fields.nSecond = local.tm_sec;
    fields.nMsec = int(nMsecsSinceEpoch % 1000);
    return fields;
}
