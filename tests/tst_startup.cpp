#include "logfolders.h"
#include "quitsignals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// Its value is the number of signals the child raises at itself.
const char childModeVariable[] = "VELTRANO_TEST_QUIT_SIGNALS_CHILD";

// True once the process has a handler of its own for the signal (the SigCgt mask of /proc), i.e. the signal
// no longer takes its default action.
bool catchesSignal(qint64 pid, int signalNumber)
{
    // The file is gone once the process has been reaped; false then keeps the caller polling until
    // its time limit.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            // The mask is hexadecimal, after the seven characters of "SigCgt:" and a tab.
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            // Signal n is bit n - 1: SIGTERM, 15, is 0x4000 and SIGINT, 2, is 0x2, so a mask of
            // 4002 means that both are caught.
            return ok && (mask & (1ull << (signalNumber - 1)));
        }
    }
    return false;
}

// Drops the empty piece that split leaves after a final newline: "a\nb\n" gives two lines and
// empty output gives none. Just one piece is removed, so a blank line at the end of the output
// still counts.
QStringList textLines(const QByteArray &output)
{
    QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// Lists each folder directly before its contents, so that two listings of the same tree can be
// compared as plain lists.
QStringList everyEntryUnder(const QString &folder)
{
    QStringList entries;
    // Hidden and System bring in dot files and special files, so an unexpected one shows up too.
    const QDir::Filters filters = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    for (const QFileInfo &info : QDir(folder).entryInfoList(filters)) {
        entries << info.filePath();
        if (info.isDir()) {
            entries << everyEntryUnder(info.filePath());
        }
    }
    return entries;
}

// The process side of the second-signal check: the first signal only asks the loop to quit, a second one
// before the loop has ended takes the default action.
int quitSignalsChild(int nSignals)
{
    int argumentCount = 0;
    QCoreApplication application(argumentCount, nullptr);
    // Without a watchdog: a second signal takes its default action.
    installQuitOnSignals(&application, nullptr);
    for (int i = 0; i < nSignals; ++i) {
        raise(SIGTERM);
    }
    QCoreApplication::exec();
    fputs("event loop ended\n", stdout);
    return 0;
}

// A run of the real executable in folders of its own; kills what is left when it goes out of scope.
struct VeltranoRun
{
    VeltranoRun()
    {
        QDir(root.path()).mkpath(QStringLiteral("data"));
        QDir(root.path()).mkpath(QStringLiteral("tmp"));
        QDir(root.path()).mkpath(QStringLiteral("registry"));
        // Starts from the caller's environment, so that settings the executable needs to run are
        // kept, and replaces only the folders.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_DIRS"), base());
        environment.insert(QStringLiteral("TMPDIR"), root.path() + QStringLiteral("/tmp"));
        environment.insert(QStringLiteral("VELTRANO_REGISTRY_DIR"),
                           root.path() + QStringLiteral("/registry"));
        process.setProcessEnvironment(environment);
    }
    ~VeltranoRun()
    {
        // A failed check leaves the test early with the process still running. Waiting after the
        // kill makes sure that it no longer writes when the folders are removed.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    QString base() const { return root.path() + QStringLiteral("/data"); }

    // Declared before process and therefore destroyed after it.
    QTemporaryDir root;
    QProcess process;
};

} // namespace

class TstStartup : public QObject
{
    Q_OBJECT

private slots:
    void runsUntilSignalled_data();
    void runsUntilSignalled();
    void secondSignalTakesDefaultAction_data();
    void secondSignalTakesDefaultAction();
};

void TstStartup::runsUntilSignalled_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("logFolder");
    QTest::addColumn<int>("signalNumber");

    QTest::newRow("SIGTERM") << QStringList() << true << int(SIGTERM);
    QTest::newRow("SIGINT") << QStringList() << true << int(SIGINT);
    // The same results are expected as without arguments, so none of these may change the log path
    // or stop the start.
    QTest::newRow("junk arguments") << QStringList{"--help", "-platform", "none", "--log=/nowhere", "a b", ""}
                                    << true << int(SIGTERM);
    QTest::newRow("no log folder") << QStringList() << false << int(SIGTERM);
}

void TstStartup::runsUntilSignalled()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, logFolder);
    QFETCH(int, signalNumber);

    VeltranoRun run;
    QVERIFY(run.root.isValid());
    const QString logs = run.base() + QStringLiteral("/QuorvaneAgent/logs/");
    if (logFolder) {
        QVERIFY(makeLogFolders(run.base()));
    }
    const QStringList entriesBefore = everyEntryUnder(run.base());

    const QString program = QStringLiteral(VELTRANO_EXECUTABLE);
    QVERIFY2(QFile::exists(program), qPrintable(program));
    run.process.start(program, arguments);
    QVERIFY2(run.process.waitForStarted(), qPrintable(run.process.errorString()));

    // Ready for the signal once its handlers are in place.
    const qint64 pid = run.process.processId();
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(pid, SIGTERM) && catchesSignal(pid, SIGINT), 30000);
    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    QVERIFY(run.process.waitForFinished(60000));
    const QByteArray output = run.process.readAllStandardOutput();
    const QByteArray errors = run.process.readAllStandardError();
    QVERIFY2(run.process.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(run.process.exitCode(), 0);

    const QStringList lines = textLines(output);
    QVERIFY(!lines.isEmpty());
    const QRegularExpression announcement(QStringLiteral("^Log file: (") +
                                          QRegularExpression::escape(logs + QStringLiteral("/Veltrano_")) +
                                          QStringLiteral("\\d{8}_\\d\\d\\.\\d\\d\\.\\d\\d\\.log)$"));
    const QRegularExpressionMatch match = announcement.match(lines.first());
    QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
    QVERIFY2(textLines(errors).contains(lines.first()), errors.constData());
    const QString path = match.captured(1);

    const QRegularExpression banner(
        QStringLiteral("^Debug: \\[  \"\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d\"  \\]  qtstatic/veltrano/main  \\( "
                       "\\d+ \\)   \\*\\*  BEGIN VELTRANO$"));
    QVERIFY2(lines.size() > 1 && banner.match(lines.at(1)).hasMatch(), output.constData());

    if (!logFolder) {
        QCOMPARE(everyEntryUnder(run.base()), entriesBefore);
        return;
    }
    // Every log line is in the file too, in the same order.
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    QCOMPARE(textLines(file.readAll()), lines.mid(1));
    QCOMPARE(everyEntryUnder(run.base()), entriesBefore + QStringList{QDir::cleanPath(path)});
}

void TstStartup::secondSignalTakesDefaultAction_data()
{
    QTest::addColumn<int>("nSignals");
    QTest::addColumn<bool>("killed");

    QTest::newRow("one signal quits the loop") << 1 << false;
    QTest::newRow("second signal ends the process") << 2 << true;
}

void TstStartup::secondSignalTakesDefaultAction()
{
    QFETCH(int, nSignals);
    QFETCH(bool, killed);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childModeVariable), QString::number(nSignals));
    child.setProcessEnvironment(environment);
    // Runs this same binary; the variable alone selects the child's role.
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    if (killed) {
        // On Unix, QProcess reports death by a signal as CrashExit, with the signal number as exit
        // code.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(child.exitCode(), int(SIGTERM));
    } else {
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("event loop ended\n"));
    }
}

// Written out instead of using a QTEST macro, because the child role must be chosen before an
// application object exists: quitSignalsChild creates its own, and a process may have only one.
int main(int argc, char *argv[])
{
    const QByteArray childMode = qgetenv(childModeVariable);
    if (!childMode.isEmpty()) {
        return quitSignalsChild(childMode.toInt());
    }
    QCoreApplication application(argc, argv);
    TstStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
