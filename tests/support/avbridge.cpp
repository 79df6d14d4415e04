#include "avbridge.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <cstdlib>

namespace {

const QString kServerName = QStringLiteral("bitdefender_ipc");
const QByteArray kSdkSection =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Endpoint Security]\n";

quint32 countAt(const QByteArray &bytes, int nPos)
{
    quint32 nCount = 0;
    for (int i = 0; i < 4; ++i) {
        nCount = (nCount << 8) | quint8(bytes[nPos + i]);
    }
    return nCount;
}

} // namespace

BridgeFolder::BridgeFolder()
{
    oldTmpDir = qgetenv("TMPDIR");
    QByteArray pattern("/tmp/vav-XXXXXX");
    if (!mkdtemp(pattern.data())) {
        return;
    }
    qsPath = QFile::decodeName(pattern);
    qputenv("TMPDIR", pattern);
    QDir(qsPath).mkdir(QStringLiteral("reg"));
    qputenv("VELTRANO_REGISTRY_DIR", QFile::encodeName(qsPath + QStringLiteral("/reg")));
    qputenv("VELTRANO_EPSDK_TRACE", QFile::encodeName(sdkTracePath()));
}

BridgeFolder::~BridgeFolder()
{
    qunsetenv("VELTRANO_EPSDK_TRACE");
    qunsetenv("VELTRANO_REGISTRY_DIR");
    if (oldTmpDir.isNull()) {
        qunsetenv("TMPDIR");
    } else {
        qputenv("TMPDIR", oldTmpDir);
    }
    if (!qsPath.isEmpty()) {
        QDir(qsPath).removeRecursively();
    }
}

bool BridgeFolder::setInstallLocation(const QString &folder)
{
    QByteArray contents = kSdkSection;
    if (!folder.isNull()) {
        // Quoted, with backslashes doubled, so that no character of the path is special to the INI reader.
        QString value = folder;
        value.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""));
        contents += "InstallLocation=\"" + value.toUtf8() + "\"\n";
    }
    QFile file(qsPath + QStringLiteral("/reg/registry64.ini"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

QString BridgeFolder::sdkTracePath() const
{
    return qsPath + QStringLiteral("/sdk-trace.txt");
}

QStringList BridgeFolder::sdkTrace() const
{
    QFile file(sdkTracePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringList();
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

bool ServicePeer::listen()
{
    QLocalServer::removeServer(kServerName);
    return server.listen(kServerName);
}

bool ServicePeer::waitForPeer()
{
    const bool bGot = QTest::qWaitFor(
        [this]() {
            if (!pPeer && server.hasPendingConnections()) {
                pPeer = server.nextPendingConnection();
            }
            return pPeer != nullptr;
        },
        10000);
    if (bGot) {
        QObject::connect(pPeer, &QLocalSocket::readyRead, pPeer, [this]() { readFrames(); });
        readFrames();
    }
    return bGot;
}

void ServicePeer::readFrames()
{
    pending += pPeer->readAll();
    int nPos = 0;
    while (pending.size() - nPos >= 4) {
        const quint32 nCount = countAt(pending, nPos);
        if (nCount == 0xffffffffu) {
            received << QString();
            nPos += 4;
            continue;
        }
        if (nCount % 2 != 0) {
            bValid = false;
            break;
        }
        if (quint32(pending.size() - nPos - 4) < nCount) {
            break;
        }
        QString text(int(nCount / 2), Qt::Uninitialized);
        const char *pUnits = pending.constData() + nPos + 4;
        for (int i = 0; i < text.size(); ++i) {
            text[i] = QChar(ushort((quint8(pUnits[2 * i]) << 8) | quint8(pUnits[2 * i + 1])));
        }
        received << text;
        nPos += 4 + int(nCount);
    }
    pending.remove(0, nPos);
}

QStringList ServicePeer::texts()
{
    if (pPeer) {
        readFrames();
    }
    return received;
}

bool ServicePeer::waitForCount(int n, int nTimeoutMs)
{
    return waitUntil([n](const QStringList &texts) { return texts.size() >= n; }, nTimeoutMs);
}

bool ServicePeer::waitUntil(const std::function<bool(const QStringList &)> &done, int nTimeoutMs)
{
    if (done(texts()) || !pPeer) {
        return done(received);
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Connected after the connection that reads the frames, so it sees them.
    QObject::connect(pPeer, &QLocalSocket::readyRead, &loop, [&]() {
        if (done(received)) {
            loop.quit();
        }
    });
    QObject::connect(pPeer, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    timer.start(nTimeoutMs);
    loop.exec();
    return done(texts());
}

void ServicePeer::write(const QString &text)
{
    pPeer->write(frameOf(text));
    pPeer->flush();
}

void ServicePeer::close()
{
    if (pPeer) {
        readFrames();
        pPeer->disconnect();
        pPeer->abort();
        delete pPeer;
        pPeer = nullptr;
    }
}

AvBridge::AvBridge(Ipc ipc)
{
    pManager = new VeltranoWorkerManager;
    ProcessContext::instance().workerManager = pManager;
    if (ipc == Ipc::Real) {
        pIpc = pManager->addWorker<IpcProxy>(kIpcKey);
        pIpc->setHeartBeatInterval(kIpcHeartbeatMs);
    } else if (ipc == Ipc::Foreign) {
        pManager->addWorker<ForeignWorker>(kIpcKey)->setHeartBeatInterval(0);
    }
    pAv = pManager->addWorker<BitDefenderProxy>(kAvKey);
}

AvBridge::~AvBridge()
{
    shutdown();
}

void AvBridge::start()
{
    pManager->initWorkers();
    pManager->startWorkers();
}

void AvBridge::shutdown()
{
    if (!pManager) {
        return;
    }
    pManager->stopWorkers();
    delete pManager;
    pManager = nullptr;
    pIpc = nullptr;
    pAv = nullptr;
    ProcessContext::instance().workerManager = nullptr;
}

void AvBridge::command(const QString &text)
{
    BitDefenderProxy *pWorker = pAv;
    if (pIpc) {
        QMetaObject::invokeMethod(
            pIpc, [pWorker, text]() { pWorker->getIncomingMessage(text); }, Qt::BlockingQueuedConnection);
    } else {
        pWorker->getIncomingMessage(text);
    }
}

void AvBridge::flushAntivirusThread()
{
    QMetaObject::invokeMethod(
        pAv, []() {}, Qt::BlockingQueuedConnection);
}

QList<TraceLine> traceLines(const LogCapture &log)
{
    static const QRegularExpression head(
        QStringLiteral("^\\[  \"\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d\"  \\]  (.*?)  \\( \\d+ \\)   \\*\\*  "));
    QList<TraceLine> result;
    for (const auto &entry : log.entries()) {
        const QRegularExpressionMatch match = head.match(entry.second);
        if (match.hasMatch()) {
            result.append({entry.first, match.captured(1), entry.second.mid(match.capturedEnd(0))});
        } else {
            result.append({entry.first, QString(), entry.second});
        }
    }
    return result;
}

QStringList traceBodies(const LogCapture &log, const QString &location, QtMsgType type)
{
    QStringList result;
    for (const TraceLine &line : traceLines(log)) {
        if (line.location == location && line.type == type) {
            result << line.body;
        }
    }
    return result;
}

QStringList foreignLines(const LogCapture &log)
{
    QStringList result;
    for (const TraceLine &line : traceLines(log)) {
        if (line.location.isEmpty()) {
            result << line.body;
        }
    }
    return result;
}

QString quoted(const QString &text)
{
    QString result;
    QDebug(&result).nospace() << text;
    return result;
}
