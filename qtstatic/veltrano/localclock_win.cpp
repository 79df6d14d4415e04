#include "localclock.h"

#include <QDateTime>

// Windows reads its time zone from the system, not from a file per call: Qt's own conversion is kept.
LocalClock::Fields LocalClock::at(qint64 nMsecsSinceEpoch)
{
    return fieldsOf(QDateTime::fromMSecsSinceEpoch(nMsecsSinceEpoch, Qt::LocalTime));
}
