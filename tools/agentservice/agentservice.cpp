/*
 * Passes texts between a local socket and the standard streams. Input lines become frames that go
 * to the connected clients or wait in pendingFrames; received bytes are decoded per client and
 * printed. Each event that can complete the work calls slot_CheckFinished(), which ends the event
 * loop through finish() once input has ended and nothing is left to send or await.
 */
#include "agentservice.h"

#include "framecodec.h"
#include "servedname.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QLocalSocket>

#include <cstdio>

namespace {

void printLine(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Flushed per line, because output into a pipe is otherwise held back until a buffer fills.
    std::fflush(stream);
}

} // namespace

AgentService::AgentService(const Options &options, QObject *parent) : QObject(parent), options(options)
{
    connect(&server, &QLocalServer::newConnection, this, &AgentService::slot_NewConnection);
}

// Defined here, where QDataStream is a complete type; the header only declares it, and the
// unique_ptr in clients needs the full type to delete it.
AgentService::~AgentService() = default;

bool AgentService::listen(QString &qsError)
{
    // Must come before removeServer(), which would take the socket file away from a process still
    // serving it.
    if (isNameServed(options.qsName)) {
        qsError = QStringLiteral("already served by another process; stop that one first");
        return false;
    }
    // A socket left behind by an earlier run that did not end cleanly would make listen fail.
    QLocalServer::removeServer(options.qsName);
    if (!server.listen(options.qsName)) {
        qsError = server.errorString();
        return false;
    }
    printLine(stderr, QStringLiteral("LISTENING ") + server.fullServerName());
    return true;
}

void AgentService::slot_InputLine(const QString &qsLine)
{
    QByteArray frame;
    if (!FrameCodec::frameForInputLine(qsLine, frame)) {
        printLine(stderr, QStringLiteral("BAD INPUT LINE"));
        return;
    }
    sendFrame(frame);
}

void AgentService::slot_EndOfInput()
{
    bInputEnded = true;
    slot_CheckFinished();
}

void AgentService::slot_Shutdown()
{
    finish();
}

void AgentService::sendFrame(const QByteArray &frame)
{
    if (clients.empty()) {
        pendingFrames.append(frame);
        return;
    }
    for (auto &client : clients) {
        client.first->write(frame);
    }
}

void AgentService::slot_NewConnection()
{
    while (QLocalSocket *socket = server.nextPendingConnection()) {
        // One stream per client, kept between signals so that a text arriving in pieces is read on
        // its own connection.
        auto stream = std::make_unique<QDataStream>(socket);
        stream->setVersion(QDataStream::Qt_5_0);
        clients[socket] = std::move(stream);
        connect(socket, &QLocalSocket::readyRead, this, &AgentService::slot_ReadClient);
        connect(socket, &QLocalSocket::disconnected, this, &AgentService::slot_ClientGone);
        connect(socket, &QLocalSocket::bytesWritten, this, &AgentService::slot_CheckFinished);
        printLine(stderr, QStringLiteral("CLIENT CONNECTED"));
        for (const QByteArray &frame : qAsConst(pendingFrames)) {
            socket->write(frame);
        }
        // Only the first client gets the waiting frames; one accepted later starts with nothing.
        pendingFrames.clear();
    }
    slot_CheckFinished();
}

void AgentService::slot_ReadClient()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    const auto found = clients.find(socket);
    if (found == clients.end()) {
        return;
    }
    QDataStream &stream = *found->second;
    for (;;) {
        // A service that has stopped reading: the client's writes back up once the buffers are full.
        if (options.nReadAtMost >= 0 && nReceived >= options.nReadAtMost) {
            socket->setReadBufferSize(64 * 1024);
            break;
        }
        // A text still incomplete is rolled back: with a count of 10 and only 6 bytes there,
        // nothing is consumed, the loop ends and the next readyRead tries again.
        stream.startTransaction();
        QString text;
        stream >> text;
        if (stream.commitTransaction()) {
            printLine(stdout, FrameCodec::escapeForLine(text));
            ++nReceived;
            continue;
        }
        // An odd byte count: its four bytes are gone; go on with what follows them.
        if (stream.status() == QDataStream::ReadCorruptData) {
            printLine(stderr, QStringLiteral("BAD FRAME"));
            continue;
        }
        break;
    }
    slot_CheckFinished();
}

void AgentService::slot_ClientGone()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    // Destroys the stream before its socket, which is deleted later because this slot runs inside
    // one of the socket's own signals.
    if (clients.erase(socket) == 0) {
        return;
    }
    printLine(stderr, QStringLiteral("CLIENT DISCONNECTED"));
    socket->deleteLater();
}

void AgentService::slot_CheckFinished()
{
    if (options.bStay || !bInputEnded || !pendingFrames.isEmpty() || nReceived < options.nExpect) {
        return;
    }
    for (const auto &client : clients) {
        // Still sending; bytesWritten calls this slot again as the buffer drains.
        if (client.first->bytesToWrite() > 0) {
            return;
        }
    }
    finish();
}

void AgentService::finish()
{
    if (bFinished) {
        return;
    }
    bFinished = true;
    for (auto &client : clients) {
        QLocalSocket *socket = client.first;
        // Cut first, or disconnecting could call slot_ClientGone(), which erases from clients
        // during this loop.
        socket->disconnect(this);
        socket->flush();
        socket->disconnectFromServer();
    }
    clients.clear();
    server.close();
    QCoreApplication::exit(0);
}
