#pragma once

#include "droptally.h"
#include "logwritehold.h"
#include "outboundsocket.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QMutex>
#include <QString>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

// The road from the workers to the service's socket, on the IPC worker's thread: the queue of texts that
// any thread may fill, the batches and pieces in which they are written, the stepped waits for the service
// to take them, and the counts of what is dropped on the way.
//
// Every text pushed is either written whole exactly once or counted exactly once in one of the tallies.
// A text is announced to the trace (the "SEND: " line) only when it is handed to the socket; one that the
// bound refuses is counted without it. A frame counts as written once the system has taken its last byte.
//
// Many small frames go out in one write; a frame above PieceBytes goes a piece at a time, so it is never
// held whole. A write waits in steps, so that a stop request is seen soon, and fails only once the system
// has taken no byte of it for the write time-out, as a waitForBytesWritten of that time would: a slow
// service that keeps taking bytes gets its frame, however long the whole frame takes. After the stop
// request, what has been handed to the socket is still written while the service takes it, within the
// stop's limits.
class OutboundWriter
{
public:
    // Frame bytes of the texts waiting to be written, and of the socket's unsent bytes.
    static constexpr qint64 DefaultMaxQueuedBytes = 64 * 1024 * 1024;
    // Small frames are written together up to about this many bytes, and a drain takes at most DrainTexts
    // texts before the event loop runs again.
    static constexpr int BatchBytes = 64 * 1024;
    static constexpr int DrainTexts = 256;
    static constexpr int PieceBytes = 1024 * 1024;
    // A write waits in steps of this, so that a stop request ends the wait soon.
    static constexpr int WriteStepMs = 100;
    // After the stop request: the longest time spent finishing what was handed to the socket, and the
    // longest time without progress before giving up on it.
    static constexpr int DefaultStopFinishMs = 1000;
    static constexpr int DefaultStopStallMs = 200;

    // What the writer has to say in the log; the owner writes the lines.
    class Trace
    {
    public:
        virtual ~Trace() = default;
        // A text about to be handed to the socket.
        virtual void sending(const QString &text) = 0;
        // A write that the service did not take within the time-out, or a link that is not open or was lost.
        virtual void writeFailed() = 0;
    };

    enum class Push { Queued, QueuedPostDrain, Dropped };

    OutboundWriter(const std::atomic<bool> &bStopRequested, Trace &trace);
    ~OutboundWriter();
    OutboundWriter(const OutboundWriter &) = delete;
    OutboundWriter &operator=(const OutboundWriter &) = delete;

    // Set before the worker starts.
    void setWriteTimeout(int nMs) { nWriteTimeoutMs = nMs; }
    void setMaxQueuedBytes(qint64 nBytes) { nMaxQueuedBytes = nBytes; }
    void setStopLimits(int nFinishMs, int nStallMs)
    {
        nStopFinishMs = nFinishMs;
        nStopStallMs = nStallMs;
    }

    // The socket to write to once the link is open; null to let it go.
    void attach(QLocalSocket *pLocalSocket);
    // The same through the interface: the link's socket, or a test's stand-in for the system's side.
    void attachSocket(std::unique_ptr<OutboundSocket> pNewSocket);

    // Any thread: queues a text. QueuedPostDrain asks the caller to have drain() called on the writer's
    // thread; Dropped means it was counted (the queue is full, or the stop has been requested).
    Push push(const QString &text);

    // Writes the queued texts in order, a batch at a time; true if texts are left and it must be called
    // again (after the event loop has had its turn).
    bool drain();
    // Writes one text now, outside the queue.
    void send(const QString &text);

    // At the stop: drops and counts what is still queued, finishes what was handed to the socket if the
    // service takes it, and counts and cuts off what it does not take. Nothing is taken afterwards.
    void stop()
    {
        finishAtStop();
        cutAtStop();
    }
    // The two steps of stop(), for an owner that looks at the link between them (the cut may close it):
    // drops and counts what is queued and finishes what the service takes; then counts and cuts off the rest.
    void finishAtStop();
    void cutAtStop();
    // The link was lost: what was handed to the socket and not written is counted.
    void linkLost();

    // Whether an error the socket reports is the time-out of one of this writer's own wait steps, not an
    // error of the link.
    bool isOwnError(QLocalSocket::LocalSocketError error) const
    {
        return bQuietTimeouts && error == QLocalSocket::SocketTimeoutError;
    }

    DropTally queueFull;     // beyond the bound
    DropTally linkDown;      // handed to a link that was not open or was lost before they left
    DropTally cutByStop;     // a frame part-written when the stop closed the link
    DropTally droppedAtStop; // refused after the stop request, or still queued or unsent at the stop

private:
    enum class WriteOutcome { Written, Stopped, TimedOut, Lost };

    // The time since the system last took bytes of a write.
    class ProgressClock
    {
    public:
        void start(qint64 nWritten)
        {
            nWrittenAt = nWritten;
            clock.start();
        }
        // Starts again if bytes were taken since the last look.
        void note(qint64 nWritten)
        {
            if (nWritten != nWrittenAt) {
                start(nWritten);
            }
        }
        qint64 msSinceProgress() const { return clock.elapsed(); }

    private:
        QElapsedTimer clock;
        qint64 nWrittenAt = 0;
    };

    // The next text in order: from those taken from the queue, which is emptied into them when they run out.
    bool takeQueuedText(QString &text);
    bool isLinked() const;
    bool exceedsUnsentBound(qint64 nBytes) const;
    // Refuses and counts a text the bound has no room for; announces and writes any other.
    void announceAndWrite(const QString &text);
    // The frame of a text already announced: added to the batch, or written in pieces when it is large.
    void writeText(const QString &text);
    // For a link that is not open: the text is reported as a failed write and counted; true then.
    bool refusedUnlinked();
    // Hands the batch to the socket and waits until everything unsent has left.
    void writeBatch();
    void writeInPieces(const QString &text);
    bool flushOrFail();
    WriteOutcome waitForUnsentAtMost(qint64 nMost, ProgressClock &progress);
    bool mayGoOnAfterStop();
    // A write failed and closed the link: reported, and what had not left counted.
    void failLink();
    void forgetWrittenFrames();
    void forgetUnwrittenFrames();
    void onBytesWritten(qint64 nBytes);

    const std::atomic<bool> &bStopRequested;
    Trace &trace;
    std::unique_ptr<OutboundSocket> pSocket;
    int nWriteTimeoutMs = 30000;
    qint64 nMaxQueuedBytes = DefaultMaxQueuedBytes;
    int nStopFinishMs = DefaultStopFinishMs;
    int nStopStallMs = DefaultStopStallMs;
    bool bQuietTimeouts = false;

    // Shared with the threads that push. A drain is posted when the first text arrives and none is
    // pending; it counts the bytes of the texts it takes until they have been written.
    QMutex queueLock;
    std::deque<QString> queuedTexts;
    bool bDrainPosted = false;
    bool bStopped = false;
    qint64 nQueuedBytes = 0;
    // The writer's thread only: texts taken from the queue and not yet written, older than any still
    // queued. Their bytes stay in nQueuedBytes until they are written, and the stop counts them.
    std::deque<QString> takenTexts;

    // Open while a drain announces its texts: their log lines are written together, before the socket is
    // handed any of their bytes.
    std::optional<LogWriteHold> turnLogHold;
    // Frames announced and not yet handed to the socket: small ones go out together.
    QByteArray outBatch;
    // Where each frame announced and not yet wholly written ends, counted in bytes from the link's start,
    // against the bytes the system has taken so far.
    std::deque<qint64> frameEnds;
    qint64 nAnnouncedBytes = 0;
    qint64 nWrittenBytes = 0;
    // Where the last frame wholly written ends.
    qint64 nDoneEnd = 0;

    // From the first moment a write sees the stop request.
    QElapsedTimer stopClock;
    QElapsedTimer progressClock;
    qint64 nWrittenAtProgress = 0;
};
