// The Unix side of opening the link: a busy server is waited for, an absent one fails at once with the
// right kind of failure, and the server's user is read from the socket.
#include "serverlink.h"
#include "testplatform.h"
#include "veltranoconstants.h"

#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A listening Unix socket whose backlog holds one connection, so that one waiting client fills it.
class TinyServer
{
public:
    // With bListen false the socket is bound but not listening, so its file exists while a connect
    // to it is refused. A constructor has no return value, so each step's outcome goes into bOk,
    // which a test must check before using the server.
    explicit TinyServer(const QByteArray &path, bool bListen = true)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // qstrncpy cuts the text to the size of sun_path and ends it with a null byte, so the path
        // has to fit for the server to sit where the client looks.
        qstrncpy(address.sun_path, path.constData(), sizeof(address.sun_path));
        // Evaluated left to right: bind runs only with a valid descriptor, listen only after a
        // successful bind.
        bOk = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
              (!bListen || ::listen(fd, 0) == 0);
    }
    // Closing leaves the socket file in place; it goes with the temporary folder.
    ~TinyServer()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor a second time.
    TinyServer(const TinyServer &) = delete;
    TinyServer &operator=(const TinyServer &) = delete;

    int fd = -1;
    bool bOk = false;
};

} // namespace

class TstServerLink : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void failsAtOnceWithoutServer_data();
    void failsAtOnceWithoutServer();
    void waitsWhileServerIsBusy();
    void timesOutWhenBusyThroughout();
    void identifiesServerUser();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

void TstServerLink::init()
{
    // Short, so that every socket path fits.
    dir.reset(new QTemporaryDir(folderTemplate(QStringLiteral("vsl"))));
    QVERIFY(dir->isValid());
}

void TstServerLink::failsAtOnceWithoutServer_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("error");

    QTest::newRow("no socket file") << "none" << int(ServerLink::Failure::NotFound) << ENOENT;
    QTest::newRow("socket file, nobody listening")
        << "stale" << int(ServerLink::Failure::Refused) << ECONNREFUSED;
    // The folder is 15 characters, so with a slash and 110 more the path has at least 126, beyond
    // the 108 bytes of sun_path on Linux. That folder is not created either, so the length has to
    // be noticed before the missing path is.
    QTest::newRow("path too long") << "long" << int(ServerLink::Failure::Other) << ENAMETOOLONG;
}

void TstServerLink::failsAtOnceWithoutServer()
{
    QFETCH(QString, setup);
    QFETCH(int, failure);
    QFETCH(int, error);

    const QByteArray tempDir = setup == QLatin1String("long")
                                   ? dir->path().toUtf8() + '/' + QByteArray(110, 'x')
                                   : dir->path().toUtf8();
    // Declared outside the branch so that the socket stays bound while openLink runs.
    std::unique_ptr<TinyServer> stale;
    if (setup == QLatin1String("stale")) {
        stale.reset(new TinyServer(tempDir + QByteArray("/") + Veltrano::kServerName, false));
        QVERIFY(stale->bOk);
    }
    const ServerLink::OpenResult result =
        ServerLink::openLink(tempDir.constData(), Veltrano::kServerName, 30000);
    QCOMPARE(int(result.failure), failure);
    QCOMPARE(result.nError, error);
    QCOMPARE(result.handle, ServerLink::invalidHandle);
}

// The filler client takes the only place in the queue, so the second openLink can succeed only
// after the acceptor thread has made room.
void TstServerLink::waitsWhileServerIsBusy()
{
    const QByteArray path = dir->path().toUtf8() + QByteArray("/") + Veltrano::kServerName;
    TinyServer server(path);
    QVERIFY(server.bOk);
    const ServerLink::OpenResult filler =
        ServerLink::openLink(dir->path().toUtf8().constData(), Veltrano::kServerName, 0);
    QCOMPARE(int(filler.failure), int(ServerLink::Failure::None));

    // The backlog is full until the server takes the first client.
    std::thread acceptor([&server]() {
        // The delay lets the second client meet the full queue first; 100 ms is far below its
        // limit of 30000 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int accepted = ::accept(server.fd, nullptr, nullptr);
        if (accepted >= 0) {
            ::close(accepted);
        }
    });
    const ServerLink::OpenResult result =
        ServerLink::openLink(dir->path().toUtf8().constData(), Veltrano::kServerName, 30000);
    // Joined before the checks, because a failing check returns from the function and destroying a
    // thread that is still joinable ends the process.
    acceptor.join();
    QCOMPARE(int(result.failure), int(ServerLink::Failure::None));
    QVERIFY(result.handle != ServerLink::invalidHandle);
    ServerLink::closeHandle(result.handle);
    ServerLink::closeHandle(filler.handle);
}

void TstServerLink::timesOutWhenBusyThroughout()
{
    const QByteArray path = dir->path().toUtf8() + QByteArray("/") + Veltrano::kServerName;
    TinyServer server(path);
    QVERIFY(server.bOk);
    const ServerLink::OpenResult filler =
        ServerLink::openLink(dir->path().toUtf8().constData(), Veltrano::kServerName, 0);
    QCOMPARE(int(filler.failure), int(ServerLink::Failure::None));

    // Nothing accepts here, so the 200 ms have to run out.
    const ServerLink::OpenResult result =
        ServerLink::openLink(dir->path().toUtf8().constData(), Veltrano::kServerName, 200);
    QCOMPARE(int(result.failure), int(ServerLink::Failure::Timeout));
    QCOMPARE(result.handle, ServerLink::invalidHandle);
    ServerLink::closeHandle(filler.handle);
}

// No accept is needed, as a queued connection already counts as connected. The server lives in
// this same process, so its user is the effective user of the test.
void TstServerLink::identifiesServerUser()
{
    TinyServer server(dir->path().toUtf8() + QByteArray("/") + Veltrano::kServerName);
    QVERIFY(server.bOk);
    const ServerLink::OpenResult link =
        ServerLink::openLink(dir->path().toUtf8().constData(), Veltrano::kServerName, 1000);
    QCOMPARE(int(link.failure), int(ServerLink::Failure::None));

    ServerLink::ServerIdentity identity;
    QCOMPARE(ServerLink::identifyServer(link.handle, identity), 0);
    QVERIFY(identity.bOwnUser);
    // True just when the test runs as root, and then both flags are set.
    QCOMPARE(identity.bSystem, ::geteuid() == 0);
    QCOMPARE(QString::fromStdString(identity.account), QStringLiteral("uid %1").arg(::geteuid()));
    QVERIFY(ServerLink::defaultTrustRule(identity));

    // Neither the system nor this user: refused.
    identity.bOwnUser = false;
    identity.bSystem = false;
    // The account text still names this user, so the two flags alone bring about the refusal.
    QVERIFY(!ServerLink::defaultTrustRule(identity));
    ServerLink::closeHandle(link.handle);
}

QTEST_GUILESS_MAIN(TstServerLink)
#include "tst_serverlink.moc"
