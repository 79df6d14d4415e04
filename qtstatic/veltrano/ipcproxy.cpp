#include "ipcproxy.h"

#include "frameencoding.h"
#include "logoutput.h"
#include "messageobject.h"
#include "processcontext.h"
#include "serverlink.h"
#include "veltranoconstants.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QThread>
#include <QTimerEvent>
#include <QtEndian>

namespace {

const int kConnectTimeoutMs = 30000;
// A write waits in steps of this, so that a stop request ends the wait soon.
const int kWriteStepMs = 100;
const int kSkipChunkBytes = 64 * 1024;
// Small frames are written together up to about this many bytes, and a drain writes at most this many
// texts before the event loop runs again.
const int kBatchBytes = 64 * 1024;
const int kDrainTexts = 256;
// A frame above this is written in pieces of this size.
const int kPieceBytes = 1024 * 1024;

QLocalSocket::LocalSocketError socketErrorFor(ServerLink::Failure failure)
{
    switch (failure) {
    case ServerLink::Failure::NotFound:
        return QLocalSocket::ServerNotFoundError;
    case ServerLink::Failure::Refused:
        return QLocalSocket::ConnectionRefusedError;
    case ServerLink::Failure::Timeout:
        return QLocalSocket::SocketTimeoutError;
    case ServerLink::Failure::AccessDenied:
        return QLocalSocket::SocketAccessError;
    case ServerLink::Failure::None:
    case ServerLink::Failure::Other:
        break;
    }
    return QLocalSocket::UnknownSocketError;
}

qint64 frameBytes(const QString &text)
{
    return 4 + 2 * qint64(text.size());
}

} // namespace

IpcProxy::IpcProxy(int heartBeatInterval, QObject *parent)
    : BaseVeltrano(QStringLiteral("IPCPROXY"), parent, heartBeatInterval), pSocket(new QLocalSocket(this)),
      qsServerName(QString::fromLatin1(Veltrano::kServerName))
{}

IpcProxy::~IpcProxy()
{
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "DESTRUCTOR");
}

void IpcProxy::init()
{
    BaseVeltrano::init();
    // connected() is not wired: the link is handed to the socket as an open descriptor, which emits no
    // connected(); linkUp() greets once the server has been accepted.
    // Qt 5.15 emits errorOccurred beside the deprecated error(); connecting both would log twice.
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    connect(pSocket.data(), &QLocalSocket::errorOccurred, this, &IpcProxy::slot_OnError);
#else
    connect(pSocket.data(),
            static_cast<void (QLocalSocket::*)(QLocalSocket::LocalSocketError)>(&QLocalSocket::error), this,
            &IpcProxy::slot_OnError);
#endif
    // The worker is deleted on the main thread after its own thread has ended. A socket torn down there
    // would post its state changes across threads (and warn about it), so it goes while its thread ends.
    connect(workerThread, &QThread::finished, this, &IpcProxy::releaseSocket, Qt::DirectConnection);
}

void IpcProxy::afterStart()
{
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "====================== START ======================");
    BaseVeltrano::afterStart();
    slot_ConnectToSvc();
}

void IpcProxy::slot_ConnectToSvc()
{
    if (!pSocket || pSocket->state() != QLocalSocket::UnconnectedState) {
        return;
    }
    // Opened here rather than by connectToServer so that the server can be checked before anything is
    // read or sent, and, on Windows, so that the pipe server cannot impersonate this process.
    const ServerLink::OpenResult opened = ServerLink::openLink(
        QDir::tempPath().toUtf8().constData(), qsServerName.toUtf8().constData(), kConnectTimeoutMs);
    if (opened.failure != ServerLink::Failure::None) {
        slot_OnError(socketErrorFor(opened.failure));
        return;
    }

    ServerLink::ServerIdentity identity;
    const int nError = ServerLink::identifyServer(opened.handle, identity);
    if (nError != 0) {
        ServerLink::closeHandle(opened.handle);
        traceWarning("IpcProxy::slot_ConnectToSvc", __LINE__,
                     "***** SERVER NOT IDENTIFIED, LINK CLOSED, error:", nError);
        return;
    }
    if (!trustRule(identity)) {
        ServerLink::closeHandle(opened.handle);
        traceWarning("IpcProxy::slot_ConnectToSvc", __LINE__,
                     "***** SERVER NOT TRUSTED, LINK CLOSED: ", QString::fromStdString(identity.account));
        return;
    }

    if (!pSocket->setSocketDescriptor(opened.handle, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ServerLink::closeHandle(opened.handle);
        slot_OnError(pSocket->error());
        return;
    }
    linkUp();
}

void IpcProxy::linkUp()
{
    pSocket->setReadBufferSize(ReadBufferBytes);
    inStream.setDevice(pSocket.data());
    inStream.setVersion(QDataStream::Qt_5_0);
    connect(pSocket.data(), &QLocalSocket::disconnected, this, &IpcProxy::slot_OnDisconnected);
    connect(pSocket.data(), &QLocalSocket::readChannelFinished, this, &IpcProxy::slot_OnReadChannelFinished);
    connect(pSocket.data(), &QLocalSocket::channelReadyRead, this, &IpcProxy::slot_OnChannelReadyRead);
    slot_SendHelloToMother();
}

void IpcProxy::slot_SendHelloToMother()
{
    if (VeltranoWorkerManager *manager = ProcessContext::instance().workerManager) {
        manager->broadcastHello();
    }
}

void IpcProxy::timerEvent(QTimerEvent *event)
{
    BaseVeltrano::timerEvent(event);
    reportDroppedEnvelopes();
    if (!pSocket) {
        return;
    }
    slot_SkipOversizedFrame();
    const qint64 nAvailable = pSocket->bytesAvailable();
    if (nAvailable != 0) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "bytesAvailable: ", QString::number(nAvailable));
        slot_ReadFromSvc();
    }
}

void IpcProxy::slot_ReadFromSvc()
{
    if (!inStream.device() || nSkipBytes > 0 || startSkipIfOversized()) {
        return;
    }
    // A frame whose bytes have not all arrived would be copied in full and rolled back on every tick, which
    // makes receiving a large frame quadratic. The count says so up front; the outcome is the same.
    if (frameIncomplete()) {
        traceWarning("IpcProxy::slot_ReadFromSvc", __LINE__, "Commit error=", QString());
        return;
    }
    inStream.startTransaction();
    QString qsText;
    inStream >> qsText;
    // A frame not yet whole is rolled back and read again later; an odd byte count loses its four bytes.
    if (!inStream.commitTransaction()) {
        traceWarning("IpcProxy::slot_ReadFromSvc", __LINE__, "Commit error=", qsText);
        return;
    }

    QJsonObject command;
    if (!parseJsonObject(qsText, command)) {
        return;
    }
    const QString qsDestination = command.value(QStringLiteral("dst")).toString();
    if (qsDestination.isEmpty()) {
        return;
    }
    VeltranoWorkerManager *manager = ProcessContext::instance().workerManager;
    BaseVeltrano *pWorker = manager ? manager->findWorker(qsDestination) : nullptr;
    if (!pWorker) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "DROPPED, NO WORKER FOR dst: ", qsDestination);
        return;
    }
    pWorker->getIncomingMessage(qsText);
}

bool IpcProxy::frameIncomplete() const
{
    const QByteArray head = pSocket->peek(4);
    if (head.size() < 4) {
        return true;
    }
    const quint32 nCount = qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(head.constData()));
    // A null text has no bytes and an odd count is invalid: both are for the stream to judge.
    if (nCount == 0xffffffffu || nCount % 2 != 0) {
        return false;
    }
    return quint64(pSocket->bytesAvailable()) - 4 < nCount;
}

bool IpcProxy::startSkipIfOversized()
{
    const QByteArray head = pSocket->peek(4);
    if (head.size() < 4) {
        return false;
    }
    const quint32 nCount = qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(head.constData()));
    if (nCount == 0xffffffffu || nCount % 2 != 0 || nCount <= MaxFrameBytes) {
        return false;
    }
    pSocket->read(4);
    nSkipBytes = nCount;
    traceWarning("IpcProxy::slot_ReadFromSvc", __LINE__, "FRAME TOO LARGE, SKIPPED, bytes:", qint64(nCount));
    // Skipped as the bytes come, not one buffer's worth per tick.
    connect(pSocket.data(), &QLocalSocket::readyRead, this, &IpcProxy::slot_SkipOversizedFrame,
            Qt::UniqueConnection);
    slot_SkipOversizedFrame();
    return true;
}

void IpcProxy::slot_SkipOversizedFrame()
{
    if (!pSocket || nSkipBytes == 0) {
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
        disconnect(pSocket.data(), &QLocalSocket::readyRead, this, &IpcProxy::slot_SkipOversizedFrame);
    }
}

bool IpcProxy::queueToSvc(const QString &text)
{
    if (isStopRequested()) {
        return false;
    }
    const qint64 nBytes = frameBytes(text);
    {
        QMutexLocker locker(&queueLock);
        if (nQueuedBytes > 0 && nQueuedBytes + nBytes > MaxQueuedBytes) {
            ++nDroppedEnvelopes;
            return false;
        }
        nQueuedBytes += nBytes;
        queuedTexts.push_back(text);
        if (bDrainPosted) {
            return true;
        }
        bDrainPosted = true;
    }
    QMetaObject::invokeMethod(this, &IpcProxy::slot_SendQueuedToSvc, Qt::QueuedConnection);
    return true;
}

bool IpcProxy::takeQueuedText(QString &text)
{
    QMutexLocker locker(&queueLock);
    if (queuedTexts.empty()) {
        return false;
    }
    text = std::move(queuedTexts.front());
    queuedTexts.pop_front();
    return true;
}

void IpcProxy::slot_SendQueuedToSvc()
{
    // A burst is written a batch at a time, one write for many small frames, and the event loop gets its
    // turn between batches, so the heartbeat still reads commands.
    int nSent = 0;
    qint64 nTakenBytes = 0;
    bool bEmpty = false;
    QString text;
    while (nSent < kDrainTexts) {
        if (!takeQueuedText(text)) {
            bEmpty = true;
            break;
        }
        nTakenBytes += frameBytes(text);
        if (dropForStop()) {
            continue;
        }
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "SEND: ", text);
        writeText(text);
        ++nSent;
    }
    writeBatch();
    // A stop requested meanwhile has its own call queued next: every text left is dropped and counted now.
    if (isStopRequested()) {
        while (takeQueuedText(text)) {
            nTakenBytes += frameBytes(text);
            dropForStop();
        }
        bEmpty = true;
    }
    {
        QMutexLocker locker(&queueLock);
        nQueuedBytes -= nTakenBytes;
        // Texts queued while this batch was written are in the queue; bDrainPosted kept them from posting.
        bEmpty = bEmpty && queuedTexts.empty();
        if (bEmpty) {
            bDrainPosted = false;
            return;
        }
    }
    QMetaObject::invokeMethod(this, &IpcProxy::slot_SendQueuedToSvc, Qt::QueuedConnection);
}

void IpcProxy::reportDroppedEnvelopes()
{
    quint64 nDropped = 0;
    {
        QMutexLocker locker(&queueLock);
        nDropped = nDroppedEnvelopes;
    }
    if (nDropped == nDroppedReported ||
        (lastDropReport.isValid() && lastDropReport.elapsed() < DropReportIntervalMs)) {
        return;
    }
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__,
               "SEND QUEUE FULL, ENVELOPES DROPPED:", qint64(nDropped - nDroppedReported));
    nDroppedReported = nDropped;
    lastDropReport.start();
}

void IpcProxy::slot_SendToSvc(QString text)
{
    if (dropForStop()) {
        return;
    }
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "SEND: ", text);
    writeText(text);
    writeBatch();
}

void IpcProxy::slot_SendToSvc(MessageObject *pMessageObject)
{
    if (!pMessageObject || dropForStop()) {
        return;
    }
    const QString text = pMessageObject->serialize();
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "SEND: ", text);
    writeText(text);
    writeBatch();
}

void IpcProxy::writeText(const QString &text)
{
    // Writing to a closed socket would only add Qt's own warnings; the message is lost either way.
    if (!pSocket || pSocket->state() != QLocalSocket::ConnectedState) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "ERROR WAITFORBYTESWRITTEN");
        return;
    }
    // Frames left behind by earlier time-outs count against the same bound as the queued envelopes.
    const qint64 nBytes = frameBytes(text);
    const qint64 nUnsent = pSocket->bytesToWrite() + outBatch.size();
    if (nUnsent > 0 && nUnsent + nBytes > MaxQueuedBytes) {
        QMutexLocker locker(&queueLock);
        ++nDroppedEnvelopes;
        return;
    }
    if (nBytes > kPieceBytes) {
        writeBatch();
        if (!pSocket || pSocket->state() != QLocalSocket::ConnectedState) {
            traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "ERROR WAITFORBYTESWRITTEN");
            return;
        }
        writeInPieces(text);
        return;
    }
    if (outBatch.capacity() < kBatchBytes) {
        outBatch.reserve(kBatchBytes);
    }
    FrameEncoding::appendFrame(outBatch, text);
    if (outBatch.size() >= kBatchBytes) {
        writeBatch();
    }
}

void IpcProxy::writeBatch()
{
    if (outBatch.isEmpty()) {
        return;
    }
    if (!pSocket || pSocket->state() != QLocalSocket::ConnectedState) {
        outBatch.resize(0);
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "ERROR WAITFORBYTESWRITTEN");
        return;
    }
    pSocket->write(outBatch);
    // Emptied in place: the buffer's room is kept for the next batch.
    outBatch.resize(0);
    if (flushOrReport()) {
        QElapsedTimer elapsed;
        elapsed.start();
        waitForUnsentAtMost(0, elapsed);
    }
}

void IpcProxy::writeInPieces(const QString &text)
{
    // A large frame goes to the socket a piece at a time, each piece encoded just before it is written, so
    // that it is never held whole: not as a frame and not in the socket's own buffer.
    QElapsedTimer elapsed;
    elapsed.start();
    QByteArray piece;
    piece.reserve(4 + kPieceBytes);
    FrameEncoding::appendHead(piece, text);
    const QChar *pUnits = text.constData();
    int nLeft = text.size();
    for (;;) {
        const int nUnits = qMin(nLeft, kPieceBytes / 2);
        FrameEncoding::appendUnits(piece, pUnits, nUnits);
        pUnits += nUnits;
        nLeft -= nUnits;
        pSocket->write(piece);
        piece.resize(0);
        if (!flushOrReport()) {
            return;
        }
        if (nLeft == 0) {
            waitForUnsentAtMost(0, elapsed);
            return;
        }
        // One piece may wait in the socket's buffer while the next is encoded.
        switch (waitForUnsentAtMost(kPieceBytes, elapsed)) {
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
            return;
        }
    }
}

bool IpcProxy::flushOrReport()
{
    // What the socket takes at once leaves without a wait; most frames need none. A write that fails
    // closes the socket, as it would inside the wait.
    pSocket->flush();
    if (!pSocket || pSocket->state() != QLocalSocket::ConnectedState) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "ERROR WAITFORBYTESWRITTEN");
        return false;
    }
    return true;
}

IpcProxy::WriteOutcome IpcProxy::waitForUnsentAtMost(qint64 nMost, const QElapsedTimer &elapsed)
{
    // waitForBytesWritten returns as soon as some bytes have left, so wait until enough have. On a time-out
    // the rest stays queued: cutting a frame short would corrupt every later one. The wait goes in steps so
    // that a stop request ends it; the steps' own time-outs are not errors of the link.
    while (pSocket && pSocket->bytesToWrite() > nMost) {
        if (isStopRequested()) {
            return WriteOutcome::Stopped;
        }
        const qint64 nLeftMs = nWriteTimeoutMs - elapsed.elapsed();
        if (nLeftMs <= 0) {
            traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "ERROR WAITFORBYTESWRITTEN");
            return WriteOutcome::TimedOut;
        }
        // Only the last step's time-out is the link's, reported by the socket as a single wait of the
        // whole time would have been.
        bQuietTimeouts = nLeftMs > kWriteStepMs;
        const bool bProgress = pSocket->waitForBytesWritten(int(qMin<qint64>(nLeftMs, kWriteStepMs)));
        bQuietTimeouts = false;
        if (!bProgress && (!pSocket || pSocket->state() != QLocalSocket::ConnectedState)) {
            traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "ERROR WAITFORBYTESWRITTEN");
            return WriteOutcome::Lost;
        }
    }
    return WriteOutcome::Written;
}

void IpcProxy::slot_OnError(QLocalSocket::LocalSocketError socketError)
{
    if (bQuietTimeouts && socketError == QLocalSocket::SocketTimeoutError) {
        return;
    }
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "***** slot_InError: ");
}

void IpcProxy::slot_OnDisconnected()
{
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "***** DISCONNECTED *****");
    // Nothing is read from a closed link. A partial frame left behind could never complete, and every tick
    // would report it again.
    inStream.setDevice(nullptr);
    // Closing frees the buffer without reading: after a failed write Qt has already closed the socket's
    // inner device, and reading through it would only add Qt's own warnings.
    if (pSocket) {
        pSocket->close();
    }
}

void IpcProxy::slot_OnReadChannelFinished() {}

void IpcProxy::slot_OnChannelReadyRead(int channel)
{
    Q_UNUSED(channel);
}

void IpcProxy::releaseSocket()
{
    inStream.setDevice(nullptr);
    if (pSocket) {
        pSocket->disconnect(this);
        delete pSocket.data();
    }
}

void IpcProxy::closeLink()
{
    inStream.setDevice(nullptr);
    if (pSocket) {
        pSocket->disconnectFromServer();
        pSocket->deleteLater();
        pSocket = nullptr;
    }
    stop();
}
