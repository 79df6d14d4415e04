#include "ipcproxy.h"

#include "frameencoding.h"
#include "logoutput.h"
#include "messageobject.h"
#include "processcontext.h"
#include "serverlink.h"
#include "veltranoconstants.h"

#include <QDir>
#include <QJsonObject>
#include <QJsonValue>
#include <QThread>
#include <QTimerEvent>
#include <QtEndian>

namespace {

const int kConnectTimeoutMs = 30000;
const int kSkipChunkBytes = 64 * 1024;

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

} // namespace

IpcProxy::IpcProxy(int heartBeatInterval, QObject *parent)
    : BaseVeltrano(QStringLiteral("IPCPROXY"), parent, heartBeatInterval), pSocket(new QLocalSocket(this)),
      qsServerName(QString::fromLatin1(Veltrano::kServerName)), writer(bStopRequested, *this)
{}

IpcProxy::~IpcProxy()
{
    // Texts that other workers tried to queue after this worker's stop, and anything a stop that never ran
    // would have found.
    writer.stop();
    reportDrops(true);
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
    writer.attach(pSocket.data());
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
    reportDrops(false);
    if (!pSocket) {
        return;
    }
    slot_SkipOversizedFrame();
    // A lost or closed link is not read again, and what it held has been counted. Windows' pipe reader keeps
    // what it buffered past the socket's close, which bytesAvailable() would go on reporting on every tick.
    if (!inStream.device() || !pSocket->isOpen()) {
        return;
    }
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
        resumeReading();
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

void IpcProxy::resumeReading()
{
    // On Unix the socket stops watching the link when a notification finds its buffer full, and watches
    // again only after a read that empties that buffer. The frames in front of one that the full buffer
    // holds in part are read without such a read, and the rest of that frame would never be fetched. A new
    // bound makes the socket watch again while its buffer has room; the frame at the front is then
    // completed, since the buffer holds the largest frame whole. (Windows' pipe reader starts reading again
    // on every read from it; the new bound changes nothing there.)
    pSocket->setReadBufferSize(ReadBufferBytes + 1);
    pSocket->setReadBufferSize(ReadBufferBytes);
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

void IpcProxy::endSkip()
{
    nSkipBytes = 0;
    if (pSocket) {
        disconnect(pSocket.data(), &QLocalSocket::readyRead, this, &IpcProxy::slot_SkipOversizedFrame);
    }
}

// A queued call of the drain, posted once for each batch of texts.
void IpcProxy::postDrain()
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 10, 0)
    // Without the look-up of the slot by its name that every call by name pays.
    QMetaObject::invokeMethod(this, &IpcProxy::slot_SendQueuedToSvc, Qt::QueuedConnection);
#else
    QMetaObject::invokeMethod(this, "slot_SendQueuedToSvc", Qt::QueuedConnection);
#endif
}

bool IpcProxy::queueToSvc(const QString &text)
{
    switch (writer.push(text)) {
    case OutboundWriter::Push::Queued:
        return true;
    case OutboundWriter::Push::QueuedPostDrain:
        postDrain();
        return true;
    case OutboundWriter::Push::Dropped:
        break;
    }
    return false;
}

void IpcProxy::slot_SendQueuedToSvc()
{
    if (writer.drain()) {
        postDrain();
    }
}

void IpcProxy::slot_SendToSvc(QString text)
{
    writer.send(text);
}

void IpcProxy::slot_SendToSvc(MessageObject *pMessageObject)
{
    if (!pMessageObject) {
        return;
    }
    writer.send(pMessageObject->serialize());
}

void IpcProxy::sending(const QString &text)
{
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "SEND: ", text);
}

void IpcProxy::writeFailed()
{
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "ERROR WAITFORBYTESWRITTEN");
}

void IpcProxy::stop()
{
    // What the service takes is finished first; its cut may close the link, which empties its buffer, so
    // the commands held are counted in between. Nothing is read after the stop.
    writer.finishAtStop();
    unreadAtStop.add(discardHeldFrames(true).nCommands);
    inStream.setDevice(nullptr);
    writer.cutAtStop();
    reportDrops(true);
    BaseVeltrano::stop();
}

IpcProxy::HeldFrames IpcProxy::discardHeldFrames(bool bFetchDelivered)
{
    HeldFrames held;
    if (!pSocket || !inStream.device() || !pSocket->isOpen()) {
        return held;
    }
    if (bFetchDelivered) {
        // Whatever the system has already delivered, without waiting, as far as the read buffer takes it.
        // The link's end may show up here, and has then counted and discarded everything itself.
        bQuietReadWait = true;
        while (pSocket->state() == QLocalSocket::ConnectedState &&
               pSocket->bytesAvailable() < ReadBufferBytes && pSocket->waitForReadyRead(0)) {
        }
        bQuietReadWait = false;
        if (!inStream.device() || !pSocket->isOpen()) {
            return held;
        }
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
        const QByteArray head = pSocket->peek(4);
        const quint32 nCount = qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(head.constData()));
        nPos += 4;
        // A null text, and an odd count whose four bytes the reading drops: no frame of a command.
        if (nCount == 0xffffffffu || nCount % 2 != 0) {
            continue;
        }
        if (nHeld - nPos < qint64(nCount)) {
            // A frame too large is skipped, never a command, even in part.
            held.bPartial = nCount <= MaxFrameBytes;
            break;
        }
        nPos += qint64(nCount);
        if (nCount > 0 && nCount <= MaxFrameBytes) {
            ++held.nCommands;
        }
    }
    discardTo(nHeld);
    return held;
}

void IpcProxy::countHeldAtLinkLoss(bool bFetchDelivered)
{
    const HeldFrames held = discardHeldFrames(bFetchDelivered);
    unreadAtLinkLoss.add(held.nCommands);
    partialAtLinkLoss.add(held.bPartial ? 1 : 0);
    // Nothing is read from a lost link, and what it held is counted once.
    inStream.setDevice(nullptr);
}

void IpcProxy::discardBytes(qint64 nBytes)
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

void IpcProxy::reportUnreadCommands()
{
    if (const quint64 n = unreadAtLinkLoss.takeAll()) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "LINK DOWN, COMMANDS DROPPED:", n);
    }
    if (const quint64 n = partialAtLinkLoss.takeAll()) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "LINK DOWN, PARTIAL COMMANDS DROPPED:", n);
    }
    if (const quint64 n = unreadAtStop.takeAll()) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "UNREAD AT STOP, COMMANDS DROPPED:", n);
    }
}

void IpcProxy::reportDrops(bool bAll)
{
    if (const quint64 n = writer.queueFull.take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "SEND QUEUE FULL, ENVELOPES DROPPED:", n);
    }
    if (const quint64 n = writer.linkDown.take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "LINK DOWN, ENVELOPES DROPPED:", n);
    }
    if (!bAll) {
        return;
    }
    reportUnreadCommands();
    if (const quint64 n = writer.cutByStop.takeAll()) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "FRAME CUT BY THE STOP, ENVELOPES DROPPED:", n);
    }
    nDroppedAtStop += qint64(writer.droppedAtStop.takeAll());
    reportDroppedAtStop();
}

void IpcProxy::slot_OnError(QLocalSocket::LocalSocketError socketError)
{
    if ((writer.inSteppedWait() || bQuietReadWait) && socketError == QLocalSocket::SocketTimeoutError) {
        return;
    }
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "***** slot_InError: ");
    // Any other error ends the link. After a failed write Qt empties the socket's buffer before it reports
    // the disconnection, so what the link holds is counted now; the line comes with the disconnection.
    if (socketError != QLocalSocket::SocketTimeoutError) {
        countHeldAtLinkLoss(false);
    }
}

void IpcProxy::slot_OnDisconnected()
{
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "***** DISCONNECTED *****");
    writer.linkLost();
    // The commands that came whole and were not read yet will never be; a frame that had only partly come
    // never completes. Both are counted as they are discarded, and an oversized frame being skipped ends.
    countHeldAtLinkLoss(true);
    reportUnreadCommands();
    endSkip();
    inStream.setDevice(nullptr);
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
    writer.attach(nullptr);
    if (pSocket) {
        pSocket->disconnect(this);
        delete pSocket.data();
    }
}

void IpcProxy::closeLink()
{
    // Closed on purpose, as at the stop: what the link holds is never read.
    unreadAtStop.add(discardHeldFrames(true).nCommands);
    inStream.setDevice(nullptr);
    writer.attach(nullptr);
    if (pSocket) {
        pSocket->disconnectFromServer();
        pSocket->deleteLater();
        pSocket = nullptr;
    }
    stop();
}
