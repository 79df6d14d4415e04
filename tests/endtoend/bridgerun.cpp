#include "bridgerun.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

const char kRegistrySection[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Endpoint Security]\n";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList linesOf(const QByteArray &bytes)
{
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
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
    const QDir dir(root.path());
    if (!dir.mkpath(QStringLiteral("tmp")) || !dir.mkpath(QStringLiteral("registry")) ||
        !dir.mkpath(QStringLiteral("data/QuorvaneAgent/logs")) || !dir.mkpath(QStringLiteral("nosdk"))) {
        qsError = QStringLiteral("cannot make the folders under ") + root.path();
        return;
    }
    QByteArray registry;
    if (sdk == Sdk::Installed) {
        registry = kRegistrySection + QByteArray("InstallLocation=" VELTRANO_EPSDK_DIR "/\n");
    } else if (sdk == Sdk::FolderWithout) {
        registry = kRegistrySection + ("InstallLocation=" + root.path().toUtf8() + "/nosdk/\n");
    }
    if (!registry.isEmpty() &&
        !writeFile(root.path() + QStringLiteral("/registry/registry64.ini"), registry)) {
        qsError = QStringLiteral("cannot write the registry stand-in");
        return;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), root.path() + QStringLiteral("/tmp"));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), root.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("VELTRANO_REGISTRY_DIR"), root.path() + QStringLiteral("/registry"));
    environment.insert(QStringLiteral("VELTRANO_EPSDK_TRACE"), root.path() + QStringLiteral("/trace.txt"));
    process.setProcessEnvironment(environment);
    // Every log line goes to standard output while the log lock is held: keep both pipes drained.
    connect(&process, &QProcess::readyReadStandardOutput, this,
            [this]() { stdoutBytes += process.readAllStandardOutput(); });
    connect(&process, &QProcess::readyReadStandardError, this,
            [this]() { stderrBytes += process.readAllStandardError(); });
    connect(&server, &QLocalServer::newConnection, this, &BridgeRun::slot_NewConnection);
}

BridgeRun::~BridgeRun()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(30000);
    }
}

bool BridgeRun::listen()
{
    const QString path = root.path() + QStringLiteral("/tmp/bitdefender_ipc");
    QLocalServer::removeServer(path);
    if (!server.listen(path)) {
        qsError = server.errorString();
        return false;
    }
    return true;
}

QString BridgeRun::fifoPath() const
{
    return root.path() + QStringLiteral("/stdout.fifo");
}

bool BridgeRun::makeFifo()
{
    if (::mkfifo(QFile::encodeName(fifoPath()).constData(), 0600) != 0) {
        qsError = QStringLiteral("cannot make the fifo");
        return false;
    }
    return true;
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
        process.setStandardOutputFile(fifoPath());
        // QProcess's parent ignores SIGPIPE, which the child would inherit; a shell pipeline gives the
        // default action, which kills on a write to a vanished reader.
        arguments = QStringList{QStringLiteral("--default-signal=PIPE"), program};
        program = QStringLiteral("/usr/bin/env");
    }
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) {
        qsError = process.errorString();
        return false;
    }
    return true;
}

bool BridgeRun::waitForClient(int timeoutMs)
{
    return QTest::qWaitFor([this]() { return !pClient.isNull(); }, timeoutMs);
}

void BridgeRun::slot_NewConnection()
{
    while (QLocalSocket *socket = server.nextPendingConnection()) {
        if (pClient) {
            // A second connection would mean the process connected again: keep it visible.
            received << QStringLiteral("<second connection>");
            continue;
        }
        pClient = socket;
        clientStream = std::make_unique<QDataStream>(socket);
        clientStream->setVersion(QDataStream::Qt_5_0);
        connect(socket, &QLocalSocket::readyRead, this, &BridgeRun::slot_ReadClient);
        slot_ReadClient();
    }
}

void BridgeRun::slot_ReadClient()
{
    if (!clientStream) {
        return;
    }
    for (;;) {
        clientStream->startTransaction();
        QString text;
        *clientStream >> text;
        if (!clientStream->commitTransaction()) {
            if (clientStream->status() == QDataStream::ReadCorruptData) {
                received << QStringLiteral("<corrupt frame>");
                continue;
            }
            return;
        }
        received << text;
    }
}

bool BridgeRun::send(const QString &text)
{
    if (!pClient) {
        return false;
    }
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_0);
    out << text;
    return pClient->write(frame) == frame.size() && pClient->flush();
}

void BridgeRun::dropClient()
{
    if (pClient) {
        pClient->disconnect(this);
        clientStream.reset();
        pClient->abort();
        pClient->deleteLater();
    }
    server.close();
}

bool BridgeRun::waitForFrames(int nCount, int timeoutMs)
{
    return QTest::qWaitFor([this, nCount]() { return received.size() >= nCount; }, timeoutMs);
}

bool BridgeRun::waitForFrame(int nAfter, const QString &text, int timeoutMs)
{
    return waitForFrames(nAfter + 1, timeoutMs) && received.at(nAfter) == text;
}

QStringList BridgeRun::outputLines() const
{
    return linesOf(stdoutBytes);
}

bool BridgeRun::waitForOutput(const QString &part, int timeoutMs, int nCount)
{
    const QByteArray bytes = part.toUtf8();
    return QTest::qWaitFor([this, &bytes, nCount]() { return stdoutBytes.count(bytes) >= nCount; },
                           timeoutMs);
}

bool BridgeRun::terminate(int timeoutMs, QString &why, int nSignal)
{
    if (process.state() != QProcess::Running) {
        why = QStringLiteral("not running");
        return false;
    }
    ::kill(pid_t(process.processId()), nSignal);
    if (!process.waitForFinished(timeoutMs)) {
        why = QStringLiteral("still running after SIGTERM");
        return false;
    }
    stdoutBytes += process.readAllStandardOutput();
    stderrBytes += process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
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
    return root.path() + QStringLiteral("/data/QuorvaneAgent/logs/");
}

QString BridgeRun::logFilePath() const
{
    const QStringList lines = outputLines();
    const QString label = QStringLiteral("Log file: ");
    if (lines.isEmpty() || !lines.first().startsWith(label)) {
        // Standard output not read here: the run's only file in its log folder.
        const QStringList files = QDir(logFolder()).entryList(QDir::Files);
        return files.size() == 1 ? logFolder() + QLatin1Char('/') + files.first() : QString();
    }
    return lines.first().mid(label.size());
}

QStringList BridgeRun::logLines() const
{
    QFile file(logFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringList();
    }
    return linesOf(file.readAll());
}

QByteArrayList BridgeRun::traceLines() const
{
    QFile file(root.path() + QStringLiteral("/trace.txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArrayList();
    }
    QByteArrayList lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

QString quotedPart(const QString &text)
{
    QString quoted;
    QDebug(&quoted) << text;
    // QDebug appends a blank after every item.
    if (quoted.endsWith(QLatin1Char(' '))) {
        quoted.chop(1);
    }
    return quoted;
}

bool parseTraceLine(const QString &line, TraceLine &trace)
{
    static const QRegularExpression form(QStringLiteral(
        "^(\\w+): \\[  \"\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d\"  \\]  ([^ ]+)  \\( \\d+ \\)   \\*\\*  (.*)$"));
    const QRegularExpressionMatch match = form.match(line);
    if (!match.hasMatch()) {
        return false;
    }
    trace = TraceLine{match.captured(1), match.captured(2), match.captured(3)};
    return true;
}

QStringList traceMessages(const QStringList &lines, const QString &level, const QString &location)
{
    QStringList messages;
    TraceLine trace;
    for (const QString &line : lines) {
        if (parseTraceLine(line, trace) && trace.qsLevel == level && trace.qsLocation == location) {
            messages << trace.qsMessage;
        }
    }
    return messages;
}

QString echoCommand(const QString &result)
{
    const QString data = QStringLiteral("{\"op\":\"echo\",\"result\":%1}").arg(result);
    QJsonObject command{{QStringLiteral("dst"), QStringLiteral("BITDEFENDER_PW")},
                        {QStringLiteral("module"), QStringLiteral("e2e")},
                        {QStringLiteral("func"), QStringLiteral("Echo")},
                        {QStringLiteral("data"), data}};
    return QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
}

QString echoReply(const QString &result)
{
    return QStringLiteral("{\"user\":\"BITDEFENDER_PW\",\"command\":\"BITDEFENDER_PW|3\",\"data\":%1}")
        .arg(result);
}
