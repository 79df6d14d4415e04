#include "inboundframes.h"

#include "frameencoding.h"

#include <QScopedValueRollback>

namespace {

const int kSkipChunkBytes = 64 * 1024;

static_assert(InboundFrames::ReadBufferSlackBytes >= 4, "the largest frame must fit the read buffer");

// A count of a text that the stream reads: not the null mark, and even.
bool isTextCount(quint32 nCount)
{
    return nCount != FrameEncoding::NullCount && nCount % 2 == 0;
}

} // namespace

InboundFrames::InboundFrames(quint32 nMaxFrameBytes)
    : nMaxFrameBytes(nMaxFrameBytes), nReadBufferBytes(qint64(nMaxFrameBytes) + ReadBufferSlackBytes)
{}

InboundFrames::~InboundFrames()
{
    endSkip();
}

void InboundFrames::attach(QLocalSocket *pLink)
{
    pSocket = pLink;
    pSocket->setReadBufferSize(nReadBufferBytes);
    inStream.setDevice(pLink);
    inStream.setVersion(QDataStream::Qt_5_0);
}

void InboundFrames::detach()
{
    endSkip();
    inStream.setDevice(nullptr);
    pSocket = nullptr;
}

InboundFrames::Read InboundFrames::readFrame()
{
    Read read;
    if (!isAttached() || nSkipBytes > 0) {
        return read;
    }
    if (startSkipIfOversized(read.nByteCount)) {
        read.outcome = Outcome::FrameTooLarge;
        return read;
    }
    // A frame whose bytes have not all arrived would be copied in full and rolled back on every tick, which
    // makes receiving a large frame quadratic. The count says so up front; the outcome is the same.
    if (frameIncomplete()) {
        resumeReading();
        read.outcome = Outcome::FrameIncomplete;
        return read;
    }
    inStream.startTransaction();
    inStream >> read.qsText;
    // Only an odd byte count fails here, as the frame is whole; the stream drops its four bytes.
    if (!inStream.commitTransaction()) {
        read.qsText = QString();
        read.outcome = Outcome::OddByteCount;
        return read;
    }
    read.nByteCount = read.qsText.isNull() ? FrameEncoding::NullCount : quint32(2 * read.qsText.size());
    read.outcome = Outcome::FrameTaken;
    return read;
}

bool InboundFrames::frameIncomplete() const
{
    const QByteArray head = pSocket->peek(4);
    if (head.size() < 4) {
        return true;
    }
    const quint32 nCount = FrameEncoding::byteCountOf(head);
    // A null text has no bytes and an odd count is invalid: both are for the stream to judge.
    if (!isTextCount(nCount)) {
        return false;
    }
    return quint64(pSocket->bytesAvailable()) - 4 < nCount;
}

void InboundFrames::resumeReading()
{
    // On Unix the socket stops watching the link when a notification finds its buffer full, and watches
    // again only after a read that empties that buffer. The frames in front of one that the full buffer
    // holds in part are read without such a read, and the rest of that frame would never be fetched. A new
    // bound makes the socket watch again while its buffer has room; the frame at the front is then
    // completed, since the buffer holds the largest frame whole. (Windows' pipe reader starts reading again
    // on every read from it; the new bound changes nothing there.)
    pSocket->setReadBufferSize(nReadBufferBytes + 1);
    pSocket->setReadBufferSize(nReadBufferBytes);
}

bool InboundFrames::startSkipIfOversized(quint32 &nCount)
{
    const QByteArray head = pSocket->peek(4);
    if (head.size() < 4) {
        return false;
    }
    nCount = FrameEncoding::byteCountOf(head);
    if (!isTextCount(nCount) || nCount <= nMaxFrameBytes) {
        nCount = 0;
        return false;
    }
    pSocket->read(4);
    nSkipBytes = nCount;
    // Skipped as the bytes come, not one buffer's worth per tick.
    if (!skipOnArrival) {
        skipOnArrival = QObject::connect(pSocket.data(), &QLocalSocket::readyRead, pSocket.data(),
                                         [this] { skipArrived(); });
    }
    skipArrived();
    return true;
}

void InboundFrames::skipArrived()
{
    if (!pSocket || nSkipBytes == 0) {
        return;
    }
    // A closed link has nothing more to skip; reading it would only add Qt's warnings, on every tick.
    if (!pSocket->isOpen()) {
        endSkip();
        return;
    }
    char scratch[kSkipChunkBytes];
    while (nSkipBytes > 0) {
        const qint64 nRead = pSocket->read(scratch, qint64(qMin<quint64>(nSkipBytes, sizeof scratch)));
        if (nRead <= 0) {
            break;
        }
        nSkipBytes -= quint64(nRead);
    }
    if (nSkipBytes == 0) {
        endSkip();
    }
}

void InboundFrames::endSkip()
{
    nSkipBytes = 0;
    if (skipOnArrival) {
        QObject::disconnect(skipOnArrival);
        skipOnArrival = QMetaObject::Connection();
    }
}

InboundFrames::HeldFrames InboundFrames::discardHeld(bool bFetchDelivered)
{
    HeldFrames held;
    if (!isAttached() || !pSocket->isOpen()) {
        return held;
    }
    if (bFetchDelivered) {
        // Whatever the system has already delivered, without waiting, as far as the read buffer takes it.
        // The link's end may show up here, and has then counted and discarded everything itself.
        const QPointer<QLocalSocket> pLink = pSocket;
        const QScopedValueRollback<bool> quiet(bQuietReadWait, true);
        while (pLink && pLink->state() == QLocalSocket::ConnectedState &&
               pLink->bytesAvailable() < nReadBufferBytes && pLink->waitForReadyRead(0)) {
        }
    }
    if (!isAttached() || !pSocket->isOpen()) {
        return held;
    }

    // The frames are walked by their heads, and what is behind is read out to skip it, never copied whole.
    // Reading stops one byte short of the end: a read that empties Qt's buffers asks the socket's inner
    // device for more, which after a failed write Qt has already closed, and would only add Qt's own
    // warnings. Closing the socket, or deleting it, frees that byte with the rest.
    const qint64 nHeld = pSocket->bytesAvailable();
    qint64 nDiscarded = 0;
    const auto discardTo = [&](qint64 nPos) {
        const qint64 nEnd = qMin(nPos, nHeld - 1);
        if (nEnd > nDiscarded) {
            discardBytes(nEnd - nDiscarded);
            nDiscarded = nEnd;
        }
    };
    qint64 nPos = qint64(qMin<quint64>(nSkipBytes, quint64(nHeld)));
    // What is held may all belong to the frame being skipped.
    const bool bInSkip = nSkipBytes > quint64(nHeld);
    endSkip();
    while (!bInSkip && nPos < nHeld) {
        if (nHeld - nPos < 4) {
            held.bPartial = true;
            break;
        }
        discardTo(nPos);
        const quint32 nCount = FrameEncoding::byteCountOf(pSocket->peek(4));
        nPos += 4;
        // A null text, and an odd count whose four bytes the reading drops: no frame of a command.
        if (!isTextCount(nCount)) {
            continue;
        }
        if (nHeld - nPos < qint64(nCount)) {
            // A frame too large is skipped, never a command, even in part.
            held.bPartial = nCount <= nMaxFrameBytes;
            break;
        }
        nPos += qint64(nCount);
        if (nCount > 0 && nCount <= nMaxFrameBytes) {
            ++held.nCommands;
        }
    }
    discardTo(nHeld);
    return held;
}

void InboundFrames::discardBytes(qint64 nBytes)
{
    char scratch[kSkipChunkBytes];
    while (nBytes > 0) {
        const qint64 nRead = pSocket->read(scratch, qMin<qint64>(nBytes, sizeof scratch));
        if (nRead <= 0) {
            break;
        }
        nBytes -= nRead;
    }
}
