#include "utils/registryoperationresult.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

namespace {

const QString kKeyPath = QStringLiteral(
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Endpoint Security");
const QString kName = QStringLiteral("InstallLocation");

// Which registry view reg.exe writes: the process's own (64-bit), or one named by /reg:32 or /reg:64.
enum class View { Native, Only32, Only64 };

// Native yields an empty list, so appending it leaves the reg.exe command line unchanged.
QStringList viewOption(View view)
{
    switch (view) {
    case View::Only32:
        return {QStringLiteral("/reg:32")};
    case View::Only64:
        return {QStringLiteral("/reg:64")};
    case View::Native:
        break;
    }
    return {};
}

// Runs the system's reg.exe, started by its full path; its output on failure.
bool runReg(const QStringList &arguments, QString &output)
{
    const QString program =
        QDir::toNativeSeparators(qEnvironmentVariable("SystemRoot") + QStringLiteral("/system32/reg.exe"));
    QProcess reg;
    // Error text arrives on the error channel; merging puts it into output, where the caller can
    // show it.
    reg.setProcessChannelMode(QProcess::MergedChannels);
    reg.start(program, arguments);
    // False both when the program did not start and when it ran past 60 seconds; errorString()
    // tells which.
    if (!reg.waitForFinished(60000)) {
        output = program + QStringLiteral(": ") + reg.errorString();
        return false;
    }
    output = QString::fromLocal8Bit(reg.readAll());
    // The exit code means something only after a normal exit, so a crash has to be ruled out as
    // well.
    return reg.exitStatus() == QProcess::NormalExit && reg.exitCode() == 0;
}

// One registry value to write before a read: its view, key (below the SDK's key for a non-empty
// subkey), name and text.
struct Entry
{
    View view;
    QString subkey;
    QString name;
    QString text;
};

} // namespace

// Lets QList<Entry> serve as a test data column. The macro specialises a Qt template and so has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Entry)

class TestRegistryOperationResult : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every data row, so no row sees entries left by the one before.
    void init();
    void cleanup() { init(); }
    void read_data();
    void read();

private:
    static bool removeKey(View view);
};

// The /f switch suppresses the confirmation prompt, and subkeys such as "Sub" go together with the
// key. Success is read from the query: when it fails, the key is taken as gone.
bool TestRegistryOperationResult::removeKey(View view)
{
    // Deleting a key that is not there fails; only the key's absence afterwards counts.
    QString output;
    runReg(QStringList{QStringLiteral("delete"), kKeyPath, QStringLiteral("/f")} + viewOption(view), output);
    return !runReg(QStringList{QStringLiteral("query"), kKeyPath} + viewOption(view), output);
}

void TestRegistryOperationResult::init()
{
    // Native needs no call of its own, since it is one of these two views.
    QVERIFY(removeKey(View::Only32));
    QVERIFY(removeKey(View::Only64));
}

void TestRegistryOperationResult::read_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("expected");

    const QString sdk64 = QStringLiteral("C:\\Program Files\\Endpoint\\");
    const QString sdk32 = QStringLiteral("C:\\Program Files (x86)\\Endpoint\\");
    const QString outsideAscii = QString::fromUtf8("C:\\S\xc3\xa9"
                                                   "ance-\xe6\xb5\x8b\xe8\xaf\x95\\");

    QTest::newRow("native view") << QList<Entry>{{View::Native, {}, kName, sdk64}} << true << sdk64;
    QTest::newRow("64-bit view") << QList<Entry>{{View::Only64, {}, kName, sdk64}} << true << sdk64;
    QTest::newRow("32-bit view") << QList<Entry>{{View::Only32, {}, kName, sdk32}} << true << sdk32;
    QTest::newRow("both views, the native 64-bit one first")
        << QList<Entry>{{View::Only32, {}, kName, sdk32}, {View::Only64, {}, kName, sdk64}} << true << sdk64;
    QTest::newRow("64-bit key without the value, 32-bit with")
        << QList<Entry>{{View::Only64, {}, QStringLiteral("DisplayName"), QStringLiteral("Endpoint")},
                        {View::Only32, {}, kName, sdk32}}
        << true << sdk32;
    QTest::newRow("outside ASCII") << QList<Entry>{{View::Native, {}, kName, outsideAscii}} << true
                                   << outsideAscii;
    QTest::newRow("empty text") << QList<Entry>{{View::Native, {}, kName, QString()}} << true << QString();
    QTest::newRow("value name differs in case")
        << QList<Entry>{{View::Native, {}, QStringLiteral("installlocation"), sdk64}} << true << sdk64;

    QTest::newRow("no key") << QList<Entry>{} << false << QString();
    QTest::newRow("key without the value")
        << QList<Entry>{{View::Only32, {}, QStringLiteral("DisplayName"), QStringLiteral("Endpoint")},
                        {View::Only64, {}, QStringLiteral("Version"), QStringLiteral("7")}}
        << false << QString();
    QTest::newRow("value only in a subkey")
        << QList<Entry>{{View::Native, QStringLiteral("Sub"), kName, sdk64}} << false << QString();
}

void TestRegistryOperationResult::read()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(bool, found);
    QFETCH(QString, expected);

    for (const Entry &entry : entries) {
        const QString key = entry.subkey.isEmpty() ? kKeyPath : kKeyPath + QLatin1Char('\\') + entry.subkey;
        QString output;
        // Without /f, reg.exe would ask before overwriting and wait for an answer. On failure its
        // own output becomes the test message.
        QVERIFY2(runReg(QStringList{QStringLiteral("add"), key, QStringLiteral("/v"), entry.name,
                                    QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                                    entry.text, QStringLiteral("/f")} +
                            viewOption(entry.view),
                        output),
                 qPrintable(output));
    }

    const Utils::RegistryOperationResult result(kKeyPath, kName);
    if (found) {
        QCOMPARE(result.nErrorCode, 0);
        QVERIFY(result.qsErrorString.isEmpty());
        QCOMPARE(result.value().toString(), expected);
    } else {
        QCOMPARE(result.nErrorCode, 2);
        QCOMPARE(result.qsErrorString,
                 QStringLiteral("Variable InstallLocation doesn't exist by path: ") + kKeyPath);
        QCOMPARE(result.value(), QVariant(2));
    }
}

QTEST_GUILESS_MAIN(TestRegistryOperationResult)
#include "tst_registryoperationresult_win.moc"
