// The stand-in agent service refuses a name that another process serves, so that a second one started by
// mistake cannot take the bridge's link away from the first; a name that nobody serves any more is taken.
#include <QtTest>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>

#ifdef Q_OS_UNIX
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

const int kTimeoutMs = 30000;

QStringList serviceArguments(const QString &name)
{
    return {QStringLiteral("--stay"), QStringLiteral("--name"), name};
}

// Starts the service and waits until it listens or has ended; its standard error so far in errors.
bool startService(QProcess &process, const QString &name, QByteArray &errors)
{
    process.start(QStringLiteral(VELTRANO_AGENTSERVICE_PATH), serviceArguments(name));
    return process.waitForStarted(kTimeoutMs) && QTest::qWaitFor(
                                                     [&]() {
                                                         errors += process.readAllStandardError();
                                                         return process.state() != QProcess::Running ||
                                                                errors.contains("LISTENING ");
                                                     },
                                                     kTimeoutMs);
}

QString uniqueName(const char *what)
{
    return QStringLiteral("vt-%1-%2").arg(QLatin1String(what)).arg(QCoreApplication::applicationPid());
}

// A killed service leaves its Unix socket file behind.
auto removingSocketAtEnd(const QString &name)
{
    return qScopeGuard([name]() { QLocalServer::removeServer(name); });
}

} // namespace

class TstAgentService : public QObject
{
    Q_OBJECT

private slots:
    void refusesANameAlreadyServed();
    void takesANameLeftBehind();
};

void TstAgentService::refusesANameAlreadyServed()
{
    const QString name = uniqueName("served");
    const auto socketRemoval = removingSocketAtEnd(name);
    QProcess first;
    QByteArray firstErrors;
    QVERIFY(startService(first, name, firstErrors));
    QVERIFY2(first.state() == QProcess::Running, firstErrors.constData());

    QProcess second;
    second.start(QStringLiteral(VELTRANO_AGENTSERVICE_PATH), serviceArguments(name));
    QVERIFY(second.waitForFinished(kTimeoutMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QVERIFY(second.exitCode() != 0);
    const QByteArray errors = second.readAllStandardError();
    QVERIFY2(errors.contains("already served by another process") && !errors.contains("LISTENING"),
             errors.constData());

    // The first one still serves the name: a client reaches it.
    QLocalSocket client;
    client.connectToServer(name);
    QVERIFY(client.waitForConnected(kTimeoutMs));
    QVERIFY(QTest::qWaitFor(
        [&]() {
            firstErrors += first.readAllStandardError();
            return firstErrors.count("CLIENT CONNECTED") >= 1;
        },
        kTimeoutMs));
    client.abort();
    first.kill();
    first.waitForFinished(kTimeoutMs);
}

void TstAgentService::takesANameLeftBehind()
{
#ifndef Q_OS_UNIX
    QSKIP("a pipe ends with its server; only a Unix socket file can be left behind");
#else
    // The socket file of a server that ended without removing it, as a killed one leaves it.
    const QString name = uniqueName("left");
    const auto socketRemoval = removingSocketAtEnd(name);
    const QByteArray path = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + name);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    QVERIFY(size_t(path.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    QVERIFY(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    close(fd);
    QVERIFY(QFile::exists(QFile::decodeName(path)));

    QProcess service;
    QByteArray errors;
    QVERIFY(startService(service, name, errors));
    QVERIFY2(service.state() == QProcess::Running && errors.contains("LISTENING "), errors.constData());
    service.kill();
    service.waitForFinished(kTimeoutMs);
#endif
}

QTEST_GUILESS_MAIN(TstAgentService)
#include "tst_agentservice.moc"
