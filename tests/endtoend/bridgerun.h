#pragma once

#include "servicepeer.h"
#include "testplatform.h"
#include "tracelines.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// One run of the real veltrano executable in folders of its own (TMPDIR with the service's socket, the log
// folder, the registry stand-in, the stand-in SDK's trace file), against a ServicePeer that plays the
// agent service. Whatever is still running when the run goes out of scope is killed.
class BridgeRun : public QObject
{
    Q_OBJECT

public:
    enum class Sdk {
        Installed,     // the registry names the stand-in SDK's folder
        RegistryEmpty, // the key without the value
        FolderWithout, // the registry names a folder without epsdk.dll
    };

    explicit BridgeRun(Sdk sdk = Sdk::Installed);
    ~BridgeRun() override;

    // False (with the reason in error()) when the folders could not be made.
    bool isValid() const { return qsError.isEmpty(); }
    QString error() const { return qsError; }

    // How the process's standard streams are set up.
    enum class Streams {
        Read,   // both output pipes read here as they fill
        Closed, // descriptors 0-2 closed when it starts (Unix: through /bin/sh)
        ToFifo, // standard output into the fifo at fifoPath(), which the caller makes and opens for
                // reading first, then reads or not; SIGPIPE with its default action, as in a shell
                // pipeline (Unix: through /usr/bin/env)
    };

    // Sets a variable of the process's environment; before start().
    void setEnvironmentVariable(const QString &name, const QString &value);

    // Starts the process in a mount namespace of its own (Linux, as root) after the shell command setUp,
    // which finds the log folder in "$1": a file system of the test's own can be mounted there.
    void setMountSetUp(const QString &setUp) { qsMountSetUp = setUp; }

    bool listen();
    bool start(Streams streams = Streams::Read);
    QString fifoPath() const;
    qint64 processId() const { return process.processId(); }
    // Waits for the process to connect to the server.
    bool waitForClient(int timeoutMs);
    // Connections the server has taken so far.
    int connectionCount();
    bool send(const QString &text);
    // Ends the link from the service's side, as a service that goes away does.
    void dropClient();

    // Every text received from the process so far, in arrival order; "<corrupt frame>" ends them once a
    // malformed frame has come.
    QStringList frames();
    bool waitForFrames(int nCount, int timeoutMs);
    // Waits until the frame that follows the first nAfter ones equals text; false if another text comes
    // first or nothing comes in time.
    bool waitForFrame(int nAfter, const QString &text, int timeoutMs);

    // The process's standard output so far (every log line goes there too).
    QString output() const { return decodeLog(stdoutBytes); }
    QStringList outputLines() const;
    bool waitForOutput(const QString &part, int timeoutMs, int nCount = 1);
    bool isRunning() const { return process.state() == QProcess::Running; }
    // Once the process has ended: its exit code (-1 for a crash).
    int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }

    // Asks the process to quit as the system does (SIGTERM, or WM_QUIT on Windows) and waits for the end;
    // true if the process ended normally with exit code 0.
    bool terminate(int timeoutMs, QString &why);
    // Only asks it to quit; false if the request could not be delivered.
    bool askToQuit();
    // Waits for the end after the caller has asked for it; true if the process ended normally with exit
    // code 0.
    bool waitForEnd(int timeoutMs, QString &why);

    QString logFilePath() const;
    QStringList logLines() const;
    QByteArrayList traceLines() const;
    // The log folder as the bridge names it, with its final separator.
    QString logFolder() const;

private:
    QTemporaryDir root{folderTemplate(QStringLiteral("vt"))};
    QString qsError;
    QString qsDataFolder;
    QString qsMountSetUp;
    ServicePeer service;
    QProcess process;
    QByteArray stdoutBytes;
    QByteArray stderrBytes;
};

// A command for the antivirus worker whose SDK command is an echo of result, and the reply it gets.
QString echoCommand(const QString &result);
QString echoReply(const QString &result);
