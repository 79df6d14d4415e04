#pragma once

#include "droptally.h"

#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <deque>

// The bound on the notifications that the SDK's threads have handed to the antivirus worker and that its
// thread has not yet taken. The SDK's thread asks admit() before it posts one; beyond the bound, or once
// the worker's stop has been requested, the notification is dropped at once and counted. The worker's
// slot calls taken() when it runs. Admitting and posting happen together under the SDK holder's critical
// section, so the notifications are taken in the order they were admitted, and each takes back the weight
// it was admitted with; the worker's thread never needs to look at their texts for it.
//
// A notification weighs the UTF-16 bytes of its texts plus a fixed share for the queued call that carries
// it: most are small, and the queued call holds several times their text.
class NotificationBound
{
public:
    enum class Kind { ProductEvent, RunResult };

    static constexpr qint64 DefaultMaxBytes = 64 * 1024 * 1024;
    static constexpr qint64 QueuedCallBytes = 256;

    explicit NotificationBound(const std::atomic<bool> &bStopRequested);

    // Pending weight beyond which notifications are dropped; a single larger one is taken when nothing else
    // waits. Set it before the SDK is loaded.
    void setMaxBytes(qint64 nBytes) { nMaxBytes = nBytes; }

    static qint64 weightOf(const QString &first, const QString &second)
    {
        return QueuedCallBytes + 2 * (qint64(first.size()) + qint64(second.size()));
    }

    // Any thread: true if the notification may be posted; otherwise it is counted as dropped.
    bool admit(Kind kind, qint64 nWeight);
    // The SDK's thread, under the same lock as admit(): the notification admitted last could not be posted
    // after all; it no longer waits.
    void withdrawLast();
    // The worker's thread: the oldest notification admitted has been taken.
    void taken();

    // Notifications admitted and not taken; once the SDK can report no more and the worker's thread has
    // ended, these were never run and are counted as dropped at stop (returns how many were added).
    quint64 countNeverTakenAtStop();

    DropTally &overBound(Kind kind)
    {
        return kind == Kind::RunResult ? runResultsOverBound : eventsOverBound;
    }
    // Refused after the stop request, and never taken.
    DropTally &atStop() { return droppedAtStop; }
    // A text beyond the cap on what is taken from the SDK (SdkText).
    DropTally &tooLarge(Kind kind) { return kind == Kind::RunResult ? runResultsTooLarge : eventsTooLarge; }
    // An allocation that failed while the notification was taken, posted or turned into its envelope.
    DropTally &outOfMemory(Kind kind)
    {
        return kind == Kind::RunResult ? runResultsOutOfMemory : eventsOutOfMemory;
    }

private:
    const std::atomic<bool> &bStopRequested;
    qint64 nMaxBytes = DefaultMaxBytes;
    QMutex lock;
    qint64 nPendingBytes = 0;
    std::deque<qint64> pendingWeights;
    DropTally eventsOverBound;
    DropTally runResultsOverBound;
    DropTally droppedAtStop;
    DropTally eventsTooLarge;
    DropTally runResultsTooLarge;
    DropTally eventsOutOfMemory;
    DropTally runResultsOutOfMemory;
};
