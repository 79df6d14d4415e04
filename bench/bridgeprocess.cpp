#include "bridgeprocess.h"

#include "droplines.h"
#include "frameencoding.h"
#include "logfolders.h"
#include "wholeframe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTimer>

#include <csignal>
#include <sys/types.h>

BridgeProcess::BridgeProcess(const QString &root, const QString &name, const QString &sdkFolder)
    : folder(root + QLatin1Char('/') + name)
{
    QDir().mkpath(folder + QStringLiteral("/tmp"));
    makeLogFolders(folder + QStringLiteral("/data"));
    QDir().mkpath(folder + QStringLiteral("/registry"));
    QFile registry(folder + QStringLiteral("/registry/registry64.ini"));
    if (registry.open(QIODevice::WriteOnly)) {
        registry.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                       "Endpoint Security]\nInstallLocation=" +
                       QFile::encodeName(sdkFolder) + "/\n");
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), folder + QStringLiteral("/tmp"));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), folder + QStringLiteral("/data"));
    environment.insert(QStringLiteral("VELTRANO_REGISTRY_DIR"), folder + QStringLiteral("/registry"));
    environment.insert(QStringLiteral("VELTRANO_EPSDK_COUNT"), folder + QStringLiteral("/callbacks.txt"));
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    connect(&server, &QLocalServer::newConnection, this, [this]() {
        if (QLocalSocket *socket = server.nextPendingConnection()) {
            client = socket;
            connect(socket, &QLocalSocket::readyRead, this, [this]() { readFrames(); });
            readFrames();
        }
    });
    const QString path = folder + QStringLiteral("/tmp/bitdefender_ipc");
    QLocalServer::removeServer(path);
    server.listen(path);
}

BridgeProcess::~BridgeProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

bool BridgeProcess::start()
{
    process.start(QStringLiteral(VELTRANO_EXECUTABLE), QStringList());
    return process.waitForStarted(30000);
}

bool BridgeProcess::waitForGreeting(int timeoutMs)
{
    return runUntil([this]() { return nFrames >= 1; }, timeoutMs);
}

void BridgeProcess::runFor(int ms)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Makes an event due every 50 ms, so that waiting for one on an idle socket cannot hold the
    // loop far beyond ms.
    QTimer wake;
    wake.start(50);
    while (elapsed.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
}

bool BridgeProcess::send(const QString &text)
{
    const QByteArray frame = FrameEncoding::frameOf(text);
    // True means that the socket took the whole frame into its buffer, not that the child has read
    // it.
    return client && client->write(frame) == frame.size();
}

void BridgeProcess::stopReading()
{
    bReading = false;
    if (client) {
        // With the cap Qt stops fetching from the system once 64 KiB are held, so the system's
        // buffer fills too and the child's writes stall.
        client->setReadBufferSize(64 * 1024);
    }
}

qint64 BridgeProcess::terminate(int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    ::kill(pid_t(process.processId()), SIGTERM);
    // The event loop keeps serving the socket meanwhile, as the service would.
    const bool bEnded = runUntil([this]() { return process.state() == QProcess::NotRunning; }, timeoutMs);
    return bEnded ? elapsed.elapsed() : -1;
}

QString BridgeProcess::logFile() const
{
    const QDir logs(folder + QStringLiteral("/data/QuorvaneAgent/logs"));
    // The first file by name. With no log yet this is the folder itself, which cannot be opened,
    // so countLogLines() returns -1.
    return logs.filePath(logs.entryList(QDir::Files).value(0));
}

int BridgeProcess::countLogLines(const QByteArray &prefix) const
{
    QFile file(logFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    int n = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const int nMessage = line.indexOf("  **  ");
        // The separator is 6 characters long, so the message starts 6 after its position.
        n += nMessage >= 0 && line.mid(nMessage + 6).startsWith(prefix) ? 1 : 0;
    }
    return n;
}

QByteArrayList BridgeProcess::logMessagesWith(const QByteArray &part) const
{
    QByteArrayList messages;
    QFile file(logFile());
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            const int nMessage = line.indexOf("  **  ");
            // The part may stand anywhere in the line, also before the separator, but only the
            // message is returned.
            if (nMessage >= 0 && line.contains(part)) {
                messages << line.mid(nMessage + 6);
            }
        }
    }
    return messages;
}

qint64 BridgeProcess::droppedInLog() const
{
    return dropLineSum(logFile());
}

qint64 BridgeProcess::callbacksMade() const
{
    QFile file(folder + QStringLiteral("/callbacks.txt"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : -1;
}

void BridgeProcess::readRest()
{
    bReading = true;
    if (!client) {
        return;
    }
    // Zero lifts the cap of stopReading(); a frame larger than the cap could never become whole
    // under it.
    client->setReadBufferSize(0);
    // Takes what is already buffered first, then goes on until 300 ms pass without new data or the
    // connection ends.
    do {
        readFrames();
    } while (client->waitForReadyRead(300));
}

void BridgeProcess::readFrames()
{
    qint64 nBytes = 0;
    while (bReading && client && (nBytes = wholeFrameBytes(*client)) >= 0) {
        // Removes the 4 count bytes along with the payload: 204 bytes for a payload of 200.
        client->read(4 + nBytes);
        ++nFrames;
    }
}
