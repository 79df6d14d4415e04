#include "localclock.h"

#include "localsecondcache.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>

namespace {

// How long a second's breakdown is trusted before Qt converts again, so a change of the zone shows within
// a second.
const qint64 kZoneReloadMsecs = 1000;

struct ZoneState
{
    QMutex lock;
    QElapsedTimer sinceReload; // invalid until the first conversion
    LocalSecondCache second;
};

// Lives until the process ends: lines may be written from Qt's own global destructors after main returns.
ZoneState &zoneState()
{
    static ZoneState *pState = new ZoneState;
    return *pState;
}

} // namespace

// Windows reads its time zone from the system, not from a file per call: Qt's own conversion is kept, of
// one moment a second. Local offsets change on whole seconds, so a second's breakdown with the milliseconds
// put in is Qt's breakdown of each of its moments.
LocalClock::Fields LocalClock::at(qint64 nMsecsSinceEpoch)
{
    if (nMsecsSinceEpoch < 0) {
        return fieldsOf(QDateTime::fromMSecsSinceEpoch(nMsecsSinceEpoch, Qt::LocalTime));
    }
    const qint64 nSecond = nMsecsSinceEpoch / 1000;
    const int nMsec = int(nMsecsSinceEpoch % 1000);
    ZoneState &state = zoneState();
    QMutexLocker locker(&state.lock);
    if (!state.sinceReload.isValid() || state.sinceReload.hasExpired(kZoneReloadMsecs)) {
        state.sinceReload.start();
        state.second.clear();
    }
    Fields fields;
    if (!state.second.find(nSecond, nMsec, fields)) {
        fields = fieldsOf(QDateTime::fromMSecsSinceEpoch(nSecond * 1000, Qt::LocalTime));
        state.second.store(nSecond, fields);
        fields.nMsec = nMsec;
    }
    return fields;
}
