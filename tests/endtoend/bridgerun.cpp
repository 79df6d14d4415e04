#include "bridgerun.h"

#include "bridgetexts.h"
#include "logfolders.h"
#include "registrystandin.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTest>
#include <QTextCodec>

namespace {

// The lines of log bytes; on Windows standard output ends them with a carriage return and a line feed.
QStringList linesOf(const QByteArray &bytes)
{
    // Text "a\r\nb\r\n" splits into "a\r", "b\r" and an empty piece, and ends up as "a", "b". Only
    // one empty piece is dropped, so a blank last line stays, and an unfinished last line counts
    // as a line.
    QStringList lines = decodeLog(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
    }
    return lines;
}

} // namespace

BridgeRun::BridgeRun(Sdk sdk)
{
    if (!root.isValid()) {
        qsError = QStringLiteral("no temporary folder: ") + root.errorString();
        return;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    qsDataFolder = setMachineDataFolder(environment, root.path() + QStringLiteral("/data"));
    const QDir dir(root.path());
    if (!dir.mkpath(QStringLiteral("tmp")) || !dir.mkpath(QStringLiteral("registry")) ||
        !makeLogFolders(qsDataFolder) || !dir.mkpath(QStringLiteral("nosdk"))) {
        qsError = QStringLiteral("cannot make the folders under ") + root.path();
        return;
    }
    const QString registryFolder = root.path() + QStringLiteral("/registry");
    // Every run writes the key: on Windows the registry outlives a run and is shared by the runs of one test.
    if ((sdk == Sdk::RegistryEmpty && !writeSdkRegistry(registryFolder, QString())) ||
        (sdk == Sdk::Installed &&
         !writeSdkRegistry(registryFolder, QStringLiteral(VELTRANO_EPSDK_DIR "/"))) ||
        (sdk == Sdk::FolderWithout &&
         !writeSdkRegistry(registryFolder, root.path() + QStringLiteral("/nosdk/")))) {
        qsError = QStringLiteral("cannot write the registry stand-in");
        return;
    }

    environment.insert(QStringLiteral("TMPDIR"), root.path() + QStringLiteral("/tmp"));
    environment.insert(QStringLiteral("VELTRANO_REGISTRY_DIR"), root.path() + QStringLiteral("/registry"));
    environment.insert(QStringLiteral("VELTRANO_EPSDK_TRACE"), root.path() + QStringLiteral("/trace.txt"));
    process.setProcessEnvironment(environment);
    // Every log line goes to standard output while the log lock is held: keep both pipes drained.
    connect(&process, &QProcess::readyReadStandardOutput, this,
            [this]() { stdoutBytes += process.readAllStandardOutput(); });
    connect(&process, &QProcess::readyReadStandardError, this,
            [this]() { stderrBytes += process.readAllStandardError(); });
}

BridgeRun::~BridgeRun()
{
    // Runs before the members are destroyed, so the child is stopped before QTemporaryDir removes
    // the folders it writes to; the wait is limited to 30 seconds.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(30000);
    }
}

void BridgeRun::setEnvironmentVariable(const QString &name, const QString &value)
{
    // processEnvironment() returns a copy, which has to be set again to take effect. A process
    // that has already started keeps the environment it was given.
    QProcessEnvironment environment = process.processEnvironment();
    environment.insert(name, value);
    process.setProcessEnvironment(environment);
}

bool BridgeRun::listen()
{
    if (!service.listen(root.path() + QStringLiteral("/tmp"))) {
        qsError = service.errorString();
        return false;
    }
    return true;
}

QString BridgeRun::fifoPath() const
{
    return root.path() + QStringLiteral("/stdout.fifo");
}

bool BridgeRun::start(Streams streams)
{
    QString program = QStringLiteral(VELTRANO_EXECUTABLE);
    QStringList arguments;
    if (streams == Streams::Closed) {
        // The shell closes the three descriptors and becomes the program, under the same process id.
        arguments = QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" <&- >&- 2>&-"), program};
        program = QStringLiteral("/bin/sh");
    } else if (streams == Streams::ToFifo) {
        // With a file as standard output nothing arrives in stdoutBytes, so outputLines() stays
        // empty and logFilePath() searches the folder instead.
        process.setStandardOutputFile(fifoPath());
        // QProcess's parent ignores SIGPIPE, which the child would inherit.
        arguments = QStringList{QStringLiteral("--default-signal=PIPE"), program};
        program = QStringLiteral("/usr/bin/env");
    }
    // The shell takes the arguments after its command text as $0, the program, and $1, the log
    // folder. The && keeps the program from starting if the set-up command fails.
    if (!qsMountSetUp.isEmpty()) {
        // unshare's mounts are private: nothing mounted inside is seen outside the process.
        arguments = QStringList{QStringLiteral("-m"),
                                QStringLiteral("/bin/sh"),
                                QStringLiteral("-c"),
                                qsMountSetUp + QStringLiteral(" && exec \"$0\""),
                                program,
                                logFolder()};
        program = QStringLiteral("unshare");
    }
    process.start(program, arguments);
    // Success means only that the launched command started. With a wrapper in front, a failed
    // set-up or exec shows later, in the exit code.
    if (!process.waitForStarted(30000)) {
        qsError = process.errorString();
        return false;
    }
    return true;
}

bool BridgeRun::waitForClient(int timeoutMs)
{
    return service.waitForPeer(timeoutMs);
}

int BridgeRun::connectionCount()
{
    return service.connectionCount();
}

bool BridgeRun::send(const QString &text)
{
    return service.write(text);
}

void BridgeRun::dropClient()
{
    service.close();
    service.stopListening();
}

QStringList BridgeRun::frames()
{
    QStringList texts = service.texts();
    if (!service.isValid()) {
        texts << QStringLiteral("<corrupt frame>");
    }
    return texts;
}

bool BridgeRun::waitForFrames(int nCount, int timeoutMs)
{
    return service.waitForCount(nCount, timeoutMs);
}

bool BridgeRun::waitForFrame(int nAfter, const QString &text, int timeoutMs)
{
    // With nAfter 2 it waits for three frames and compares the one at index 2. If the wait fails,
    // at() is not reached.
    return waitForFrames(nAfter + 1, timeoutMs) && frames().at(nAfter) == text;
}

QStringList BridgeRun::outputLines() const
{
    return linesOf(stdoutBytes);
}

bool BridgeRun::waitForOutput(const QString &part, int timeoutMs, int nCount)
{
    // Encoded once, so that the search runs on the raw bytes without decoding the whole output at
    // each check.
    const QByteArray bytes = QTextCodec::codecForLocale()->fromUnicode(part);
    // qWaitFor() processes events, which lets the handlers add output between checks. Occurrences
    // count from the start of the run, so waiting for a second one takes nCount 2, not 1.
    return QTest::qWaitFor([this, &bytes, nCount]() { return stdoutBytes.count(bytes) >= nCount; },
                           timeoutMs);
}

bool BridgeRun::terminate(int timeoutMs, QString &why)
{
    if (process.state() != QProcess::Running) {
        why = QStringLiteral("not running");
        return false;
    }
    // The leading colons pick the free function; without them the name would mean the member.
    if (!::askToQuit(process)) {
        why = QStringLiteral("cannot ask it to quit");
        return false;
    }
    return waitForEnd(timeoutMs, why);
}

bool BridgeRun::askToQuit()
{
    return ::askToQuit(process);
}

bool BridgeRun::waitForEnd(int timeoutMs, QString &why)
{
    // waitForFinished() gives false for a process that has already ended while events were processed.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs)) {
        why = QStringLiteral("still running after the request to quit");
        return false;
    }
    // Picks up what the handlers have not read yet, before stderrBytes is quoted below.
    stdoutBytes += process.readAllStandardOutput();
    stderrBytes += process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // The stderr text goes in last, so that a "%1" inside it is not taken for a place marker;
        // only its final 4000 bytes are kept.
        why = QStringLiteral("exit status %1, code %2, stderr:\n%3")
                  .arg(int(process.exitStatus()))
                  .arg(process.exitCode())
                  .arg(QString::fromUtf8(stderrBytes.right(4000)));
        return false;
    }
    return true;
}

QString BridgeRun::logFolder() const
{
    // As the bridge writes it: the fixed parts with the platform's separator.
    const QChar separator = QDir::separator();
    // The final separator lets logFilePath() append a file name directly.
    return qsDataFolder + separator + QStringLiteral("QuorvaneAgent") + separator + QStringLiteral("logs") +
           separator;
}

QString BridgeRun::logFilePath() const
{
    const QStringList lines = outputLines();
    const QString label = QStringLiteral("Log file: ");
    if (lines.isEmpty() || !lines.first().startsWith(label)) {
        // Standard output not read here: the run's only file in its log folder.
        const QStringList files = QDir(logFolder()).entryList(QDir::Files);
        // With no file or several the result is a null string, and logLines() then returns an
        // empty list because the open fails.
        return files.size() == 1 ? logFolder() + files.first() : QString();
    }
    return lines.first().mid(label.size());
}

QStringList BridgeRun::logLines() const
{
    QFile file(logFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringList();
    }
    // Two runs that start within the same second append to the same file. Under Windows the runs of one
    // test share the machine's data folder, so a file may begin with an earlier run's lines: this run's
    // begin at its banner, the last one, since the earlier runs have ended.
    const QStringList lines = linesOf(file.readAll());
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (lines.at(i).endsWith(QLatin1String("**  BEGIN VELTRANO"))) {
            return lines.mid(i);
        }
    }
    return lines;
}

QByteArrayList BridgeRun::traceLines() const
{
    QFile file(root.path() + QStringLiteral("/trace.txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArrayList();
    }
    // Split as raw bytes: unlike linesOf(), this decodes nothing and leaves a carriage return in
    // place.
    QByteArrayList lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

QString echoCommand(const QString &result)
{
    // result goes in as JSON text, not as a quoted string: {"a":1} gives
    // {"op":"echo","result":{"a":1}}. That whole text then becomes a string value of the command,
    // so toJson() escapes its quotes.
    const QString data = QStringLiteral("{\"op\":\"echo\",\"result\":%1}").arg(result);
    QJsonObject command{{QStringLiteral("dst"), kAvKey},
                        {QStringLiteral("module"), QStringLiteral("e2e")},
                        {QStringLiteral("func"), QStringLiteral("Echo")},
                        {QStringLiteral("data"), data}};
    return QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
}

QString echoReply(const QString &result)
{
    // Here the result stands unescaped as a nested value, so {"a":1} ends the reply as
    // "data":{"a":1}}.
    return QStringLiteral("{\"user\":\"BITDEFENDER_PW\",\"command\":\"BITDEFENDER_PW|3\",\"data\":%1}")
        .arg(result);
}
