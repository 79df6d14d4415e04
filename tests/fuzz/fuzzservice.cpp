/*
 * Stands in for the agent service inside the fuzzing process. The constructor creates the Qt
 * application and a private folder, points the environment at it, then listens on a local socket.
 * After that, accept() makes an IpcProxy connect and hands back the server's end, from which
 * receivedTexts() decodes what the proxy wrote. Both share the pending buffer, so only one
 * connection can be followed at a time.
 */
#include "fuzzservice.h"

#include "ipcproxy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cstdlib>

namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

// The process's folder, removed when the process exits: libFuzzer ends a run that found nothing with exit().
QString &ownFolder()
{
    static QString folder;
    return folder;
}

void removeOwnFolder()
{
    QDir(ownFolder()).removeRecursively();
}

QString makeFolder()
{
    // mkdtemp() replaces the six X characters in place, so pattern then holds the real path.
    QByteArray pattern = QDir::tempPath().toUtf8() + "/vfuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::abort();
    }
    ownFolder() = QString::fromUtf8(pattern);
    std::atexit(removeOwnFolder);
    return ownFolder();
}

} // namespace

FuzzService::FuzzService(const QString &sdkFolder)
{
    // QCoreApplication keeps a reference to argc and the argv pointer, so they must live as long
    // as it does.
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropMessage);

    const QString folder = makeFolder();
    // Must precede listen(): Qt resolves a plain server name against the temporary folder, which
    // it takes from TMPDIR.
    qputenv("TMPDIR", QFile::encodeName(folder));
    qputenv("VELTRANO_REGISTRY_DIR", QFile::encodeName(folder));
    if (!sdkFolder.isNull()) {
        QFile registry(folder + QStringLiteral("/registry64.ini"));
        const QByteArray contents =
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Endpoint "
            "Security]\nInstallLocation=\"" +
            QFile::encodeName(sdkFolder) + "\"\n";
        if (!registry.open(QIODevice::WriteOnly) || registry.write(contents) != contents.size()) {
            std::abort();
        }
    }
    const QString serverName = QStringLiteral("bitdefender_ipc");
    QLocalServer::removeServer(serverName);
    if (!server.listen(serverName)) {
        std::abort();
    }
}

QLocalSocket *FuzzService::accept(IpcProxy &ipc)
{
    ipc.slot_ConnectToSvc();
    if (!server.waitForNewConnection(10000)) {
        std::abort();
    }
    // Bytes of a frame cut short on an earlier connection would shift the new one's framing.
    pending.clear();
    return server.nextPendingConnection();
}

QStringList FuzzService::receivedTexts(QLocalSocket &peer)
{
    while (peer.waitForReadyRead(0)) {
    }
    pending += peer.readAll();
    QStringList texts;
    int nPos = 0;
    while (pending.size() - nPos >= 4) {
        const quint32 nCount = qFromBigEndian<quint32>(pending.constData() + nPos);
        // An incomplete frame stays in pending for the next call.
        if (nCount % 2 != 0 || quint32(pending.size() - nPos - 4) < nCount) {
            break;
        }
        const char *pUnits = pending.constData() + nPos + 4;
        QString text(int(nCount / 2), Qt::Uninitialized);
        for (int i = 0; i < text.size(); ++i) {
            text[i] = QChar(qFromBigEndian<quint16>(pUnits + 2 * i));
        }
        texts << text;
        // The count is in bytes: 00 00 00 04 00 41 00 42 gives "AB" and advances 8.
        nPos += 4 + int(nCount);
    }
    pending.remove(0, nPos);
    return texts;
}
