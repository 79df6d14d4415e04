#include "outboundwriter.h"

#include "frameencoding.h"

#include <QMutexLocker>

namespace {

qint64 frameBytes(const QString &text)
{
    return 4 + 2 * qint64(text.size());
}

// While finishing at the stop, waits are short: the stop has limits of its own.
const int kStopStepMs = 20;

} // namespace

OutboundWriter::OutboundWriter(const std::atomic<bool> &bStopRequested, Trace &trace)
    : bStopRequested(bStopRequested), trace(trace)
{}

OutboundWriter::~OutboundWriter()
{
    attach(nullptr);
}

void OutboundWriter::attach(QLocalSocket *pLocalSocket)
{
    attachSocket(pLocalSocket ? std::make_unique<LocalOutboundSocket>(pLocalSocket) : nullptr);
}

void OutboundWriter::attachSocket(std::unique_ptr<OutboundSocket> pNewSocket)
{
    pSocket = std::move(pNewSocket);
    if (pSocket) {
        pSocket->setTakenHandler([this](qint64 nBytes) { onBytesWritten(nBytes); });
    }
}

void OutboundWriter::onBytesWritten(qint64 nBytes)
{
    nWrittenBytes += nBytes;
}

OutboundWriter::Push OutboundWriter::push(const QString &text)
{
    const qint64 nBytes = frameBytes(text);
    QMutexLocker locker(&queueLock);
    // Both checks under the lock: a text is either refused and counted here, or queued where the stop
    // will find and count it.
    if (bStopped || bStopRequested.load()) {
        droppedAtStop.add();
        return Push::Dropped;
    }
    if (nQueuedBytes > 0 && nQueuedBytes + nBytes > nMaxQueuedBytes) {
        queueFull.add();
        return Push::Dropped;
    }
    nQueuedBytes += nBytes;
    queuedTexts.push_back(text);
    if (bDrainPosted) {
        return Push::Queued;
    }
    bDrainPosted = true;
    return Push::QueuedPostDrain;
}

bool OutboundWriter::takeQueuedText(QString &text)
{
    // Everything queued is taken under one lock; the texts are then written from this thread's own deque.
    if (takenTexts.empty()) {
        QMutexLocker locker(&queueLock);
        takenTexts.swap(queuedTexts);
    }
    if (takenTexts.empty()) {
        return false;
    }
    text = std::move(takenTexts.front());
    takenTexts.pop_front();
    return true;
}

bool OutboundWriter::drain()
{
    // A burst is written a batch at a time, one write for many small frames, and the event loop gets its
    // turn between batches, so the heartbeat still reads commands.
    int nTaken = 0;
    qint64 nTakenBytes = 0;
    QString text;
    turnLogHold.emplace();
    while (nTaken < DrainTexts && !bStopRequested.load() && takeQueuedText(text)) {
        ++nTaken;
        nTakenBytes += frameBytes(text);
        announceAndWrite(text);
    }
    turnLogHold.reset();
    writeBatch();
    QMutexLocker locker(&queueLock);
    nQueuedBytes -= nTakenBytes;
    // Texts queued while this batch was written are in the queue, bDrainPosted having kept them from
    // posting. After the stop request they are left for the stop, which has a call of its own queued.
    if ((takenTexts.empty() && queuedTexts.empty()) || bStopRequested.load()) {
        bDrainPosted = false;
        return false;
    }
    return true;
}

void OutboundWriter::send(const QString &text)
{
    if (bStopRequested.load()) {
        droppedAtStop.add();
        return;
    }
    announceAndWrite(text);
    writeBatch();
}

void OutboundWriter::announceAndWrite(const QString &text)
{
    if (exceedsUnsentBound(frameBytes(text))) {
        queueFull.add();
        return;
    }
    trace.sending(text);
    writeText(text);
}

bool OutboundWriter::isLinked() const
{
    return pSocket && pSocket->isConnected();
}

bool OutboundWriter::exceedsUnsentBound(qint64 nBytes) const
{
    // Frames left behind by earlier time-outs count against the same bound as the queued texts.
    const qint64 nUnsent = (pSocket ? pSocket->bytesToWrite() : 0) + outBatch.size();
    return nUnsent > 0 && nUnsent + nBytes > nMaxQueuedBytes;
}

void OutboundWriter::writeText(const QString &text)
{
    if (refusedUnlinked()) {
        return;
    }
    const qint64 nBytes = frameBytes(text);
    if (nBytes > PieceBytes) {
        writeBatch();
        if (refusedUnlinked()) {
            return;
        }
        nAnnouncedBytes += nBytes;
        frameEnds.push_back(nAnnouncedBytes);
        writeInPieces(text);
        return;
    }
    if (outBatch.capacity() < BatchBytes) {
        outBatch.reserve(BatchBytes);
    }
    FrameEncoding::appendFrame(outBatch, text);
    nAnnouncedBytes += nBytes;
    frameEnds.push_back(nAnnouncedBytes);
    if (outBatch.size() >= BatchBytes) {
        writeBatch();
    }
}

bool OutboundWriter::refusedUnlinked()
{
    // Writing to a closed socket would only add Qt's own warnings; the text is lost either way.
    if (isLinked()) {
        return false;
    }
    trace.writeFailed();
    linkDown.add();
    return true;
}

void OutboundWriter::writeBatch()
{
    if (outBatch.isEmpty()) {
        return;
    }
    // The log shows every text before the socket has any of it; the rest of the turn logs at once.
    turnLogHold.reset();
    if (!isLinked()) {
        failLink();
        return;
    }
    pSocket->write(outBatch);
    // Emptied in place: the buffer's room is kept for the next batch.
    outBatch.resize(0);
    if (flushOrFail()) {
        ProgressClock progress;
        progress.start(nWrittenBytes);
        waitForUnsentAtMost(0, progress);
    }
}

void OutboundWriter::writeInPieces(const QString &text)
{
    // A large frame goes to the socket a piece at a time, each piece encoded just before it is written, so
    // that it is never held whole: not as a frame and not in the socket's own buffer. The time-out runs
    // from the last byte taken, across the pieces.
    turnLogHold.reset();
    ProgressClock progress;
    progress.start(nWrittenBytes);
    QByteArray piece;
    piece.reserve(4 + PieceBytes);
    FrameEncoding::appendHead(piece, text);
    const QChar *pUnits = text.constData();
    int nLeft = text.size();
    for (;;) {
        // The link may have gone inside the last wait, its bytes then discarded.
        if (!isLinked()) {
            trace.writeFailed();
            linkLost();
            return;
        }
        const int nUnits = qMin(nLeft, PieceBytes / 2);
        FrameEncoding::appendUnits(piece, pUnits, nUnits);
        pUnits += nUnits;
        nLeft -= nUnits;
        pSocket->write(piece);
        piece.resize(0);
        if (!flushOrFail()) {
            return;
        }
        if (nLeft == 0) {
            waitForUnsentAtMost(0, progress);
            return;
        }
        // One piece may wait in the socket's buffer while the next is encoded.
        switch (waitForUnsentAtMost(PieceBytes, progress)) {
        case WriteOutcome::Written:
            break;
        case WriteOutcome::TimedOut:
            // The rest waits behind what is unsent, as a frame written whole would: cutting it short would
            // corrupt every later frame.
            FrameEncoding::appendUnits(piece, pUnits, nLeft);
            pSocket->write(piece);
            return;
        case WriteOutcome::Stopped:
        case WriteOutcome::Lost:
            // The stop counts the frame as cut; a lost link has counted it.
            return;
        }
    }
}

bool OutboundWriter::flushOrFail()
{
    // What the socket takes at once leaves without a wait; most frames need none. A write that fails
    // closes the socket, as it would inside the wait.
    pSocket->flush();
    if (!isLinked()) {
        failLink();
        return false;
    }
    return true;
}

OutboundWriter::WriteOutcome OutboundWriter::waitForUnsentAtMost(qint64 nMost, ProgressClock &progress)
{
    // waitForBytesWritten returns as soon as some bytes have left, so wait until enough have. The time-out
    // counts from the last byte the system took, as a single waitForBytesWritten of that time would fail
    // only after that long without progress. On a time-out the rest stays queued: cutting a frame short
    // would corrupt every later one. The wait goes in steps so that a stop request is seen; the steps' own
    // time-outs are not errors of the link.
    while (pSocket && pSocket->bytesToWrite() > nMost) {
        int nStepMs = WriteStepMs;
        if (bStopRequested.load()) {
            if (!mayGoOnAfterStop()) {
                return WriteOutcome::Stopped;
            }
            nStepMs = kStopStepMs;
        }
        progress.note(nWrittenBytes);
        const qint64 nLeftMs = nWriteTimeoutMs - progress.msSinceProgress();
        if (nLeftMs <= 0) {
            trace.writeFailed();
            return WriteOutcome::TimedOut;
        }
        // Only the last step's time-out is the link's, reported by the socket as a single wait of the
        // whole time would have been.
        bQuietTimeouts = nLeftMs > nStepMs;
        const bool bProgress = pSocket->waitForBytesWritten(int(qMin<qint64>(nLeftMs, nStepMs)));
        bQuietTimeouts = false;
        if (!bProgress && !isLinked()) {
            trace.writeFailed();
            linkLost();
            return WriteOutcome::Lost;
        }
    }
    return WriteOutcome::Written;
}

bool OutboundWriter::mayGoOnAfterStop()
{
    if (!stopClock.isValid()) {
        stopClock.start();
        progressClock.start();
        nWrittenAtProgress = nWrittenBytes;
    }
    if (nWrittenBytes != nWrittenAtProgress) {
        nWrittenAtProgress = nWrittenBytes;
        progressClock.start();
    }
    return stopClock.elapsed() < nStopFinishMs && progressClock.elapsed() < nStopStallMs;
}

void OutboundWriter::forgetWrittenFrames()
{
    while (!frameEnds.empty() && frameEnds.front() <= nWrittenBytes) {
        nDoneEnd = frameEnds.front();
        frameEnds.pop_front();
    }
}

void OutboundWriter::failLink()
{
    trace.writeFailed();
    linkLost();
}

void OutboundWriter::linkLost()
{
    forgetWrittenFrames();
    linkDown.add(frameEnds.size());
    forgetUnwrittenFrames();
}

void OutboundWriter::forgetUnwrittenFrames()
{
    frameEnds.clear();
    outBatch.resize(0);
    nAnnouncedBytes = nWrittenBytes;
    nDoneEnd = nWrittenBytes;
}

void OutboundWriter::finishAtStop()
{
    quint64 nLeft = 0;
    {
        QMutexLocker locker(&queueLock);
        bStopped = true;
        nLeft = quint64(takenTexts.size() + queuedTexts.size());
        takenTexts.clear();
        queuedTexts.clear();
        nQueuedBytes = 0;
    }
    droppedAtStop.add(nLeft);

    // What was handed to the socket goes out if the service takes it in time.
    if (isLinked() && bStopRequested.load()) {
        ProgressClock progress;
        progress.start(nWrittenBytes);
        waitForUnsentAtMost(0, progress);
    }
}

void OutboundWriter::cutAtStop()
{
    forgetWrittenFrames();
    if (frameEnds.empty()) {
        return;
    }
    // The first frame left has begun to leave if bytes beyond the last whole frame were written; the ones
    // behind it have not. The link is closed at once, so that nothing more of them follows.
    quint64 nUnsent = quint64(frameEnds.size());
    if (nWrittenBytes > nDoneEnd) {
        cutByStop.add();
        --nUnsent;
    }
    droppedAtStop.add(nUnsent);
    forgetUnwrittenFrames();
    if (pSocket) {
        // Closed by the stop, not lost: no disconnection is reported for it.
        pSocket->abort();
    }
}
