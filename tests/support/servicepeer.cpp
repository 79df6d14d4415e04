#include "servicepeer.h"

#include "testplatform.h"

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

ServicePeer::ServicePeer()
{
    QObject::connect(&server, &QLocalServer::newConnection, &server, [this]() { takeConnections(); });
}

ServicePeer::~ServicePeer()
{
    close();
}

bool ServicePeer::listen(const QString &tempDir)
{
    const QString address = serviceAddress(tempDir);
    QLocalServer::removeServer(address);
    return server.listen(address);
}

void ServicePeer::takeConnections()
{
    while (QLocalSocket *pSocket = server.nextPendingConnection()) {
        ++nConnections;
        if (pPeer || nConnections > 1) {
            receivedTexts << QStringLiteral("<second connection>");
            continue;
        }
        pPeer = pSocket;
    }
}

int ServicePeer::connectionCount()
{
    // Also takes a connection whose notification the event loop has not delivered yet.
    server.waitForNewConnection(0);
    takeConnections();
    return nConnections;
}

bool ServicePeer::waitForPeer(int nTimeoutMs, Reading reading)
{
    if (!QTest::qWaitFor([this]() { return connectionCount() > 0; }, nTimeoutMs) || !pPeer) {
        return false;
    }
    if (reading == Reading::Collect && !bCollecting) {
        bCollecting = true;
        QObject::connect(pPeer, &QLocalSocket::readyRead, pPeer, [this]() { readPeer(); });
        readPeer();
    }
    return true;
}

void ServicePeer::readPeer()
{
    // A socket the test has closed (Windows closes it at once on disconnectFromServer) has nothing to read,
    // and reading it would warn.
    if (!pPeer || !bCollecting || !pPeer->isOpen()) {
        return;
    }
    const QByteArray bytes = pPeer->readAll();
    received += bytes;
    receivedTexts += reader.feed(bytes);
}

QByteArray ServicePeer::bytes()
{
    readPeer();
    return received;
}

QStringList ServicePeer::texts()
{
    readPeer();
    return receivedTexts;
}

bool ServicePeer::waitForCount(int n, int nTimeoutMs)
{
    return waitUntil([n](const QStringList &texts) { return texts.size() >= n; }, nTimeoutMs);
}

bool ServicePeer::waitUntil(const std::function<bool(const QStringList &)> &done, int nTimeoutMs)
{
    if (done(texts()) || !pPeer) {
        return done(receivedTexts);
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Connected after the connection that reads the frames, so it sees them.
    QObject::connect(pPeer, &QLocalSocket::readyRead, &loop, [&]() {
        if (done(receivedTexts)) {
            loop.quit();
        }
    });
    QObject::connect(pPeer, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    // Qt's Windows pipe reader does not signal bytes that arrive while a readyRead handler runs; a look
    // every 20 ms finds them.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (done(texts())) {
            loop.quit();
        }
    });
    poll.start(20);
    timer.start(nTimeoutMs);
    loop.exec();
    return done(texts());
}

bool ServicePeer::write(const QByteArray &bytes)
{
    if (!pPeer || pPeer->write(bytes) != bytes.size()) {
        return false;
    }
    // On Unix flush() hands over at once what the socket takes; on Windows the pipe is written
    // asynchronously, and flush() says nothing about it, so wait until nothing is left to write.
    pPeer->flush();
    while (pPeer->bytesToWrite() > 0) {
        if (!pPeer->waitForBytesWritten(30000)) {
            return false;
        }
    }
    return true;
}

bool ServicePeer::write(const QString &text)
{
    return write(frameOf(text));
}

void ServicePeer::close()
{
    if (pPeer) {
        readPeer();
        pPeer->disconnect();
        pPeer->abort();
        delete pPeer;
        pPeer = nullptr;
    }
}
