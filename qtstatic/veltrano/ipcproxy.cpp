#include "ipcproxy.h"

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

namespace {

const int kConnectTimeoutMs = 30000;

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
    inbound.attach(pSocket.data());
    writer.attach(pSocket.data());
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
    inbound.skipArrived();
    // A lost or closed link is not read again, and what it held has been counted. Windows' pipe reader keeps
    // what it buffered past the socket's close, which bytesAvailable() would go on reporting on every tick.
    if (!inbound.isAttached() || !pSocket->isOpen()) {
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
    const InboundFrames::Read read = inbound.readFrame();
    switch (read.outcome) {
    case InboundFrames::Outcome::FrameTaken:
        break;
    case InboundFrames::Outcome::FrameTooLarge:
        traceWarning("IpcProxy::slot_ReadFromSvc", __LINE__,
                     "FRAME TOO LARGE, SKIPPED, bytes:", qint64(read.nByteCount));
        return;
    case InboundFrames::Outcome::FrameIncomplete:
    case InboundFrames::Outcome::OddByteCount:
        // A frame not yet whole is read again later; an odd byte count loses its four bytes.
        traceWarning("IpcProxy::slot_ReadFromSvc", __LINE__, "Commit error=", QString());
        return;
    case InboundFrames::Outcome::NothingRead:
        return;
    }

    QJsonObject command;
    if (!parseJsonObject(read.qsText, command)) {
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
    pWorker->getIncomingMessage(read.qsText);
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
    countHeldAtStop();
    writer.cutAtStop();
    reportDrops(true);
    BaseVeltrano::stop();
}

void IpcProxy::countHeldAtLinkLoss(bool bFetchDelivered)
{
    const InboundFrames::HeldFrames held = inbound.discardHeld(bFetchDelivered);
    unreadAtLinkLoss.add(held.nCommands);
    partialAtLinkLoss.add(held.bPartial ? 1 : 0);
    // Nothing is read from a lost link, and what it held is counted once.
    inbound.detach();
}

void IpcProxy::countHeldAtStop()
{
    unreadAtStop.add(inbound.discardHeld(true).nCommands);
    inbound.detach();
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
    if (writer.isOwnError(socketError) || inbound.isOwnError(socketError)) {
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
    inbound.detach();
    writer.attach(nullptr);
    if (pSocket) {
        pSocket->disconnect(this);
        delete pSocket.data();
    }
}

void IpcProxy::closeLink()
{
    // Closed on purpose, as at the stop: what the link holds is never read.
    countHeldAtStop();
    writer.attach(nullptr);
    if (pSocket) {
        pSocket->disconnectFromServer();
        pSocket->deleteLater();
        pSocket = nullptr;
    }
    stop();
}
