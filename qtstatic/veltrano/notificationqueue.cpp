/*
 * One flag, guarded by the lock, tracks whether a turn is pending: push sets it, and postFailed or
 * an endTurn that finds nothing left clears it.
 */
#include "notificationqueue.h"

#include <QMutexLocker>

#include <utility>

bool NotificationQueue::push(NotificationBound::Kind kind, QString &qsFirst, QString &qsSecond, int nError)
{
    QMutexLocker locker(&lock);
    // Made in place first, so that a failing allocation leaves the texts with the caller.
    queued.emplace_back();
    Notification &notification = queued.back();
    notification.kind = kind;
    notification.qsFirst.swap(qsFirst);
    notification.qsSecond.swap(qsSecond);
    notification.nError = nError;
    if (bTurnPosted) {
        return false;
    }
    bTurnPosted = true;
    return true;
}

void NotificationQueue::postFailed()
{
    QMutexLocker locker(&lock);
    bTurnPosted = false;
}

bool NotificationQueue::take(Notification &notification)
{
    // Swapping only when this deque is empty keeps the order, and the rest of a batch is taken
    // without the lock.
    if (takenNotifications.empty()) {
        QMutexLocker locker(&lock);
        takenNotifications.swap(queued);
    }
    if (takenNotifications.empty()) {
        return false;
    }
    notification = std::move(takenNotifications.front());
    takenNotifications.pop_front();
    return true;
}

bool NotificationQueue::endTurn()
{
    QMutexLocker locker(&lock);
    // Checked and cleared under one lock: a concurrent push is either seen here or finds the flag
    // false and asks for a turn.
    if (takenNotifications.empty() && queued.empty()) {
        bTurnPosted = false;
        return false;
    }
    return true;
}
