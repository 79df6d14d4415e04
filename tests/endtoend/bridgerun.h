#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

// One run of the real veltrano executable in folders of its own (TMPDIR with the service's socket, the log
// folder, the registry stand-in, the stand-in SDK's trace file), against a local server held here that
// plays the agent service. Whatever is still running when the run goes out of scope is killed.
class BridgeRun : public QObject
{
    Q_OBJECT

public:
    enum class Sdk {
        Installed,     // the registry names the stand-in SDK's folder
        RegistryEmpty, // no registry value at all
        FolderWithout, // the registry names a folder without epsdk.dll
    };

    explicit BridgeRun(Sdk sdk = Sdk::Installed);
    ~BridgeRun() override;

    // False (with the reason in error()) when the folders could not be made.
    bool isValid() const { return qsError.isEmpty(); }
    QString error() const { return qsError; }

    // How the process's standard streams are set up.
    enum class Streams {
        Read,         // both output pipes read here as they fill
        Closed,       // descriptors 0-2 closed when it starts
        ToFifo,       // standard output into the fifo made by makeFifo(), which the test reads or not;
                      // SIGPIPE with its default action, as in a shell pipeline
    };

    bool listen();
    bool start(Streams streams = Streams::Read);
    // The fifo for Streams::ToFifo. Its read end must be open before start, which waits for the process.
    bool makeFifo();
    QString fifoPath() const;
    qint64 processId() const { return process.processId(); }
    // Waits for the process to connect to the server.
    bool waitForClient(int timeoutMs);
    bool send(const QString &text);
    // Ends the link from the service's side, as a service that goes away does.
    void dropClient();

    // Every text received from the process so far, in arrival order.
    QStringList frames() const { return received; }
    bool waitForFrames(int nCount, int timeoutMs);
    // Waits until the frame that follows the first nAfter ones equals text; false if another text comes
    // first or nothing comes in time.
    bool waitForFrame(int nAfter, const QString &text, int timeoutMs);

    // The process's standard output so far (every log line goes there too).
    QString output() const { return QString::fromUtf8(stdoutBytes); }
    QStringList outputLines() const;
    bool waitForOutput(const QString &part, int timeoutMs, int nCount = 1);
    bool isRunning() const { return process.state() == QProcess::Running; }

    // Sends SIGTERM (or nSignal) and waits for the end; true if the process ended normally with exit code 0.
    bool terminate(int timeoutMs, QString &why, int nSignal = SIGTERM);

    QString logFilePath() const;
    QStringList logLines() const;
    QByteArrayList traceLines() const;
    QString logFolder() const;

private slots:
    void slot_NewConnection();
    void slot_ReadClient();

private:
    QTemporaryDir root{QStringLiteral("/tmp/vt-XXXXXX")};
    QString qsError;
    QLocalServer server;
    QPointer<QLocalSocket> pClient;
    std::unique_ptr<QDataStream> clientStream;
    QStringList received;
    QProcess process;
    QByteArray stdoutBytes;
    QByteArray stderrBytes;
};

// The log's rendering of a QString part: quoted and escaped as the trace functions write it.
QString quotedPart(const QString &text);

// Splits a log line "<Level>: [  "<time>"  ]  <location>  ( <line> )   **  <message>"; false for other lines.
struct TraceLine
{
    QString qsLevel;
    QString qsLocation;
    QString qsMessage;
};
bool parseTraceLine(const QString &line, TraceLine &trace);

// The messages of the log lines of one level and location, in order.
QStringList traceMessages(const QStringList &lines, const QString &level, const QString &location);

// A command for the antivirus worker whose SDK command is an echo of result, and the reply it gets.
QString echoCommand(const QString &result);
QString echoReply(const QString &result);
