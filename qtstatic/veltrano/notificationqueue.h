#pragma once

#include "notificationbound.h"

#include <QMutex>
#include <QString>

#include <deque>

// The SDK's notifications on their way to the antivirus worker: any SDK thread queues one under the lock
// and asks for a take only when none is pending, so that the worker's thread is called once for a batch
// of notifications rather than once for each. The worker takes everything queued under one lock and runs
// the notifications in the order they were queued, at most TurnNotifications before its event loop runs
// again. The bound (NotificationBound) admits each notification before it is queued and learns of each
// one the worker runs; whatever is left queued when the worker's thread ends is counted by it.
class NotificationQueue
{
public:
    static constexpr int TurnNotifications = 256;

    struct Notification
    {
        NotificationBound::Kind kind = NotificationBound::Kind::ProductEvent;
        // A product event's name and data; a run's batch context and result.
        QString qsFirst;
        QString qsSecond;
        int nError = 0;
    };

    NotificationQueue() = default;
    NotificationQueue(const NotificationQueue &) = delete;
    NotificationQueue &operator=(const NotificationQueue &) = delete;

    // Any thread: queues the notification, taking its texts. True if the caller must have take turns run
    // on the worker's thread (no turn is pending); if that call cannot be made, postFailed().
    bool push(NotificationBound::Kind kind, QString &qsFirst, QString &qsSecond, int nError);
    // The call that push asked for was not made: the next push asks again.
    void postFailed();

    // The worker's thread: the next notification in order, false when none is left.
    bool take(Notification &notification);
    // The worker's thread, at the end of a turn: true if notifications are left and a turn must be called
    // again (after the event loop has had its turn).
    bool endTurn();

private:
    QMutex lock;
    std::deque<Notification> queued;
    bool bTurnPosted = false;
    // The worker's thread only: taken from the queue and not yet run, older than any still queued.
    std::deque<Notification> takenNotifications;
};
