#include "localclock.h"

#include "localsecondcache.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// How long the zone the C library holds is trusted, with TZ unset, before it is looked up again.
const qint64 kZoneReloadMsecs = 1000;

struct ZoneState
{
    QMutex lock;
    QElapsedTimer sinceReload; // invalid until the first reload
    bool bZoneSet = false;     // TZ was set at the previous reading, to zone
    QByteArray zone;
    LocalSecondCache second; // the last second broken down, in the zone read last
};

// Lives until the process ends: lines may be written from Qt's own global destructors after main returns.
ZoneState &zoneState()
{
    static ZoneState *pState = new ZoneState;
    return *pState;
}

// Whether the zone must be read again: with TZ unset once a second, and whenever TZ was set or unset or
// took another value since the previous reading.
bool zoneIsDue(const ZoneState &state, const char *zone)
{
    if (!zone) {
        return state.bZoneSet || !state.sinceReload.isValid() ||
               state.sinceReload.hasExpired(kZoneReloadMsecs);
    }
    return !state.bZoneSet || std::strcmp(state.zone.constData(), zone) != 0;
}

} // namespace

// Qt converts a moment from 1970 on to local time with tzset() and localtime_r(), and then calls tzset()
// again (through mktime) to check the result. tzset() is what rereads the zone: when TZ is set it compares
// TZ's value with the last one, which costs nothing; when TZ is unset it looks /etc/localtime up again to
// see whether the file changed, which costs more than the rest of a trace line. So with TZ unset, tzset()
// runs at most once a second, and whenever TZ was set before: a change of the system zone shows in the
// stamps within a second. Only this process can change TZ, and it never does.
// Between two readings of the zone, the breakdown of the last second is kept: the lines of one second cost
// one conversion. A second worked out with TZ set still goes through tzset() first, as Qt's would.
LocalClock::Fields LocalClock::at(qint64 nMsecsSinceEpoch)
{
    const std::time_t nSeconds = std::time_t(nMsecsSinceEpoch / 1000);
    if (nMsecsSinceEpoch < 0 || qint64(nSeconds) != nMsecsSinceEpoch / 1000) {
        // Before 1970 Qt applies no daylight-saving time; such moments are left to Qt.
        return fieldsOf(QDateTime::fromMSecsSinceEpoch(nMsecsSinceEpoch, Qt::LocalTime));
    }
    const int nMsec = int(nMsecsSinceEpoch % 1000);
    Fields fields;
    std::tm local{};
    bool bConverted = false;
    {
        ZoneState &state = zoneState();
        QMutexLocker locker(&state.lock);
        const char *zone = std::getenv("TZ");
        if (zoneIsDue(state, zone)) {
            tzset();
            state.sinceReload.start();
            state.bZoneSet = zone != nullptr;
            state.zone = zone;
            state.second.clear();
        } else if (state.second.find(nSeconds, nMsec, fields)) {
            return fields;
        } else if (zone) {
            tzset();
        }
        bConverted = localtime_r(&nSeconds, &local) != nullptr;
        // A leap second (zones under right/) is not a valid QTime; Qt's conversion decides what it shows.
        if (bConverted && local.tm_sec <= 59) {
            fields.nYear = local.tm_year + 1900;
            fields.nMonth = local.tm_mon + 1;
            fields.nDay = local.tm_mday;
            fields.nHour = local.tm_hour;
            fields.nMinute = local.tm_min;
            fields.nSecond = local.tm_sec;
            fields.nMsec = nMsec;
            state.second.store(nSeconds, fields);
            return fields;
        }
    }
    return fieldsOf(QDateTime::fromMSecsSinceEpoch(nMsecsSinceEpoch, Qt::LocalTime));
}
