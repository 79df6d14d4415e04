#include "notificationbound.h"

#include <QMutexLocker>

NotificationBound::NotificationBound(const std::atomic<bool> &bStopRequested) : bStopRequested(bStopRequested)
{}

bool NotificationBound::admit(Kind kind, qint64 nWeight)
{
    QMutexLocker locker(&lock);
    // Checked under the lock, so that a notification is either counted here or pending when the stop
    // counts what was never taken.
    if (bStopRequested.load()) {
        droppedAtStop.add();
        return false;
    }
    if (nPendingBytes > 0 && nPendingBytes + nWeight > nMaxBytes) {
        overBound(kind).add();
        return false;
    }
    // Recorded before it is added up, so that a failing allocation leaves nothing half admitted.
    pendingWeights.push_back(nWeight);
    nPendingBytes += nWeight;
    return true;
}

void NotificationBound::withdrawLast()
{
    QMutexLocker locker(&lock);
    if (pendingWeights.empty()) {
        return;
    }
    nPendingBytes -= pendingWeights.back();
    pendingWeights.pop_back();
}

void NotificationBound::taken()
{
    QMutexLocker locker(&lock);
    // A slot may also be called without a notification behind it (directly, by a test); nothing was
    // admitted for it.
    if (pendingWeights.empty()) {
        return;
    }
    nPendingBytes -= pendingWeights.front();
    pendingWeights.pop_front();
}

quint64 NotificationBound::countNeverTakenAtStop()
{
    QMutexLocker locker(&lock);
    const quint64 n = quint64(pendingWeights.size());
    droppedAtStop.add(n);
    pendingWeights.clear();
    nPendingBytes = 0;
    return n;
}
