#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>

// One run of the real veltrano executable in folders of its own under root (TMPDIR with the service's
// socket, log folder, registry stand-in naming sdkFolder), against a local server held here. Standard
// output goes to /dev/null, so that only the process's own work is measured.
class BridgeProcess : public QObject
{
public:
    BridgeProcess(const QString &root, const QString &name, const QString &sdkFolder);
    ~BridgeProcess() override;

    bool start();
    // Runs the event loop until the process has connected and greeted.
    bool waitForGreeting(int timeoutMs);
    // Runs the event loop for ms, or until condition holds.
    template <typename Condition> bool runUntil(Condition condition, int timeoutMs);
    void runFor(int ms);

    bool send(const QString &text);
    // The service stops taking bytes: the client socket buffers at most a little and is not read.
    void stopReading();

    // SIGTERM, then waits up to timeoutMs; the time to the end in ms, or -1 if it did not end.
    qint64 terminate(int timeoutMs);

    bool isRunning() const { return process.state() == QProcess::Running; }
    qint64 pid() const { return process.processId(); }
    int exitCode() const { return process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return process.exitStatus(); }
    QString logFile() const;
    // Lines of the log file whose message starts with prefix.
    int countLogLines(const QByteArray &prefix) const;
    // The messages of the log lines that contain part.
    QByteArrayList logMessagesWith(const QByteArray &part) const;
    // The sum of the log's drop lines ("... DROPPED: <n>"), each counting what was dropped since the last
    // of its kind.
    qint64 droppedInLog() const;
    // The callbacks the stand-in SDK made, as it writes them when its callbacks are withdrawn; -1 if unknown.
    qint64 callbacksMade() const;
    // Reads the whole frames the service end still holds, as a reader that resumes would.
    void readRest();

    QPointer<QLocalSocket> client;
    qint64 nFrames = 0; // whole frames received
    bool bReading = true;

private:
    void readFrames();

    QString folder;
    QLocalServer server;
    QProcess process;
};

template <typename Condition> bool BridgeProcess::runUntil(Condition condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}
