/*
 * Checks how Utils::RegistryOperationResult looks a value up on Unix, where two INI files,
 * registry64.ini and registry32.ini, play the two registry views. Each test creates a
 * RegistryFolder, which points VELTRANO_REGISTRY_DIR at a fresh directory, writes the files it
 * needs and then constructs the result; the fields are read right after construction, so the files
 * must be in place before it. A hit yields code 0 and the text, a miss code 2, a message and the
 * number 2 as the value. The variable belongs to the whole process, so only one RegistryFolder may
 * live at a time.
 */
#include "utils/registryoperationresult.h"
#include "veltranoconstants.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

const QString kKeyPath = QString::fromLatin1(Veltrano::kSdkRegistryKey);
const QString kName = QString::fromLatin1(Veltrano::kSdkRegistryValue);
// Ends in a newline so that value lines can follow directly. The malformed rows take a copy and
// strip its ']' to leave the section line unterminated.
const QByteArray kSection = QByteArray("[") + Veltrano::kSdkRegistryKey + "]\n";

// The contents of one stand-in file; a null array means that the file does not exist.
QByteArray keyWith(const QByteArray &lines)
{
    // Never null, even for empty lines, so a file built here is always written.
    return kSection + lines;
}

// Bytes that are the same on every run. The factor 37 is odd, so 256 steps in a row pass through
// each byte value once and 512 do it twice: i = 0 gives 11, i = 1 gives 48, i = 7 gives 270 & 0xff
// = 14. Line breaks, brackets and zero bytes are therefore all among them.
QByteArray binaryGarbage()
{
    QByteArray bytes;
    for (int i = 0; i < 512; ++i) {
        bytes.append(char((i * 37 + 11) & 0xff));
    }
    return bytes;
}

// A registry folder of its own, named by VELTRANO_REGISTRY_DIR for as long as it exists.
class RegistryFolder
{
public:
    // The member dir is constructed before this body runs, so its path already exists here.
    RegistryFolder() { qputenv("VELTRANO_REGISTRY_DIR", QFile::encodeName(dir.path())); }
    // Runs before dir is destroyed, so the variable never names a folder that has been removed.
    ~RegistryFolder() { qunsetenv("VELTRANO_REGISTRY_DIR"); }

    bool isValid() const { return dir.isValid(); }
    QString filePath(const QString &qsName) const { return dir.filePath(qsName); }

    // Creates or replaces one file; a null array succeeds without creating anything.
    bool write(const QString &qsName, const QByteArray &contents)
    {
        // isNull, not isEmpty: QByteArray("") is empty but not null and must give a file of zero
        // bytes, which is how the "empty files" row differs from "no files".
        if (contents.isNull()) {
            return true;
        }
        // WriteOnly truncates, so a second write under the same name replaces the old text. The
        // local QFile flushes and closes on return, before a test constructs its result.
        QFile file(filePath(qsName));
        return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
    }

    // Hidden and system entries are listed too, so that a lock or temporary file left behind by a
    // read would show up. Sorting by name makes two listings comparable.
    QStringList entries() const
    {
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

private:
    QTemporaryDir dir;
};

// A file that cannot be opened gives a null array, which compares equal to an empty one; telling a
// missing file from an empty one is left to entries().
QByteArray readAll(const QString &qsPath)
{
    QFile file(qsPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TstRegistryOperationResult : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void notFoundText_data();
    void notFoundText();
    void unreadableFile();
    void malformedFileStaysRejectedUntilRewritten();

private:
    // A QCOMPARE that fails in here returns from this helper only. A caller with further steps
    // that depend on it has to ask QTest::currentTestFailed() itself.
    static void verifyNotFound(const Utils::RegistryOperationResult &result);
};

void TstRegistryOperationResult::verifyNotFound(const Utils::RegistryOperationResult &result)
{
    QCOMPARE(result.nErrorCode, 2);
    QCOMPARE(result.qsErrorString,
             QStringLiteral("Variable InstallLocation doesn't exist by path: "
                            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                            "Uninstall\\Endpoint Security"));
    // The type is checked as well, because toInt() would also turn the text "2" into 2.
    QCOMPARE(result.varValue.userType(), int(QMetaType::Int));
    QCOMPARE(result.value().toInt(), 2);
}

void TstRegistryOperationResult::read_data()
{
    QTest::addColumn<QByteArray>("registry64");
    QTest::addColumn<QByteArray>("registry32");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("expected");

    const QByteArray none;
    const QByteArray garbage = binaryGarbage();

    QTest::newRow("64-bit view only")
        << keyWith("InstallLocation=/opt/epsdk/\n") << none << true << "/opt/epsdk/";
    QTest::newRow("32-bit view only")
        << none << keyWith("InstallLocation=/opt/epsdk32/\n") << true << "/opt/epsdk32/";
    QTest::newRow("both views, 64-bit wins")
        << keyWith("InstallLocation=/opt/sixtyfour/\n") << keyWith("InstallLocation=/opt/thirtytwo/\n")
        << true << "/opt/sixtyfour/";
    QTest::newRow("64-bit key without the value, 32-bit with")
        << keyWith("DisplayName=Endpoint Security\n") << keyWith("InstallLocation=/opt/thirtytwo/\n") << true
        << "/opt/thirtytwo/";
    // A value that is present but empty counts as found, with code 0, and is not mixed up with a
    // missing one.
    QTest::newRow("empty string") << keyWith("InstallLocation=\n") << none << true << "";
    // After C++ escaping the file holds "C:\\SDK\\" in quotes with doubled backslashes; the INI
    // reader undoes the doubling and the quotes and gives C:\SDK\.
    QTest::newRow("quoted backslashes")
        << keyWith("InstallLocation=\"C:\\\\SDK\\\\\"\n") << none << true << "C:\\SDK\\";
    QTest::newRow("UTF-8 text") << keyWith("InstallLocation=/opt/\xc3\xa9psdk \xe2\x82\xac/\n") << none
                                << true << QString::fromUtf8("/opt/\xc3\xa9psdk \xe2\x82\xac/");
    QTest::newRow("comments and blank lines")
        << "; stand-in registry\n\n" + keyWith("\n; the SDK folder\n  InstallLocation = /opt/epsdk/  \n\n")
        << none << true << "/opt/epsdk/";
    // The %1 is plain text and has to come back as it was written.
    QTest::newRow("placeholder in the value")
        << keyWith("InstallLocation=/opt/%1/\n") << none << true << "/opt/%1/";

    // Both files are well formed and hold the key, so this miss comes from the value name alone.
    QTest::newRow("value missing") << keyWith("DisplayName=Endpoint Security\n") << keyWith("Version=7\n")
                                   << false << "";
    QTest::newRow("key missing")
        << QByteArray("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\nInstallLocation=/opt/other/\n") << none << false
        << "";
    // This row and the next pin the match to the exact key: neither a child nor the parent may
    // supply the value.
    QTest::newRow("value only in a subkey")
        << QByteArray(
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Endpoint "
               "Security\\Sub]\nInstallLocation=/opt/sub/\n")
        << none << false << "";
    QTest::newRow("value only in the parent key")
        << QByteArray("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall]\n"
                      "InstallLocation=/opt/parent/\n")
        << none << false << "";
    QTest::newRow("no files") << none << none << false << "";
    QTest::newRow("empty files") << QByteArray("") << QByteArray("") << false << "";

    // QSettings keeps what it parsed of a malformed file; such a view must not count.
    QTest::newRow("unterminated section line")
        << QByteArray(kSection).replace(']', "") + "InstallLocation=/opt/broken/\n"
        << none << false << "";
    // The wanted section is intact here, yet one bad line elsewhere rejects the whole file.
    QTest::newRow("broken line in another key")
        << keyWith(
               "InstallLocation=/opt/broken/\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\njunk without a value\n")
        << none << false << "";
    QTest::newRow("binary garbage") << garbage << garbage << false << "";
    QTest::newRow("value after binary garbage")
        << garbage + "\n" + keyWith("InstallLocation=/opt/g/\n") << none << false << "";
    // Rejection applies to one view at a time: the other file still answers, here and in the next
    // row with the roles swapped.
    QTest::newRow("malformed 64-bit file, 32-bit used")
        << QByteArray(kSection).replace(']', "") + "InstallLocation=/opt/broken/\n"
        << keyWith("InstallLocation=/opt/thirtytwo/\n") << true << "/opt/thirtytwo/";
    QTest::newRow("malformed 32-bit file, 64-bit used")
        << keyWith("InstallLocation=/opt/sixtyfour/\n") << garbage << true << "/opt/sixtyfour/";
}

void TstRegistryOperationResult::read()
{
    QFETCH(QByteArray, registry64);
    QFETCH(QByteArray, registry32);
    QFETCH(bool, found);
    QFETCH(QString, expected);

    RegistryFolder folder;
    QVERIFY(folder.isValid());
    QVERIFY(folder.write(QStringLiteral("registry64.ini"), registry64));
    QVERIFY(folder.write(QStringLiteral("registry32.ini"), registry32));
    // Taken after the writes and before the lookup, so that any later difference comes from the
    // read.
    const QStringList before = folder.entries();

    const Utils::RegistryOperationResult result(kKeyPath, kName);
    if (found) {
        QCOMPARE(result.nErrorCode, 0);
        QVERIFY(result.qsErrorString.isEmpty());
        QCOMPARE(result.value().userType(), int(QMetaType::QString));
        QCOMPARE(result.value().toString(), expected);
    } else {
        verifyNotFound(result);
    }

    // A read leaves the stand-in as it was.
    QCOMPARE(folder.entries(), before);
    QCOMPARE(readAll(folder.filePath(QStringLiteral("registry64.ini"))),
             registry64.isNull() ? QByteArray() : registry64);
    QCOMPARE(readAll(folder.filePath(QStringLiteral("registry32.ini"))),
             registry32.isNull() ? QByteArray() : registry32);
}

void TstRegistryOperationResult::notFoundText_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("other key and name")
        << "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product"
        << "Folder"
        << "Variable Folder doesn't exist by path: HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product";
    // Fails if the message is built by chained arg() calls: with a pattern "Variable %1 ... %2",
    // inserting the name first would leave the %2 of "%2Value" to be replaced by the path.
    QTest::newRow("placeholders kept")
        << "HKEY_LOCAL_MACHINE\\SOFTWARE\\%1"
        << "%2Value"
        << "Variable %2Value doesn't exist by path: HKEY_LOCAL_MACHINE\\SOFTWARE\\%1";
}

void TstRegistryOperationResult::notFoundText()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    // Left empty, so both views lack a file and any key and name must miss.
    RegistryFolder folder;
    QVERIFY(folder.isValid());
    const Utils::RegistryOperationResult result(path, name);
    QCOMPARE(result.nErrorCode, 2);
    QCOMPARE(result.qsErrorString, expected);
    QCOMPARE(result.value(), QVariant(2));
}

void TstRegistryOperationResult::unreadableFile()
{
    if (::geteuid() == 0) {
        QSKIP("file permissions do not keep root from reading");
    }
    RegistryFolder folder;
    QVERIFY(folder.isValid());
    const QString qsFile = folder.filePath(QStringLiteral("registry64.ini"));
    QVERIFY(folder.write(QStringLiteral("registry64.ini"), keyWith("InstallLocation=/opt/hidden/\n")));
    // Clears every permission bit, and only after the write, which needs the file open. The folder
    // can still be removed, since deleting a file takes rights on its directory, not on the file.
    QVERIFY(QFile::setPermissions(qsFile, QFileDevice::Permissions()));
    verifyNotFound(Utils::RegistryOperationResult(kKeyPath, kName));
    // The helper's failure did not end this function, so stop here rather than report follow-on
    // errors.
    if (QTest::currentTestFailed()) {
        return;
    }

    // The readable view is still used.
    QVERIFY(folder.write(QStringLiteral("registry32.ini"), keyWith("InstallLocation=/opt/thirtytwo/\n")));
    const Utils::RegistryOperationResult result(kKeyPath, kName);
    QCOMPARE(result.nErrorCode, 0);
    QCOMPARE(result.value().toString(), QStringLiteral("/opt/thirtytwo/"));
}

void TstRegistryOperationResult::malformedFileStaysRejectedUntilRewritten()
{
    // QSettings reads an unchanged file only once per process and reports its fault only then, so a
    // second read, or the second view on the same file, must not see the value either.
    RegistryFolder folder;
    QVERIFY(folder.isValid());
    const QByteArray broken = QByteArray(kSection).replace(']', "") + "InstallLocation=/opt/broken/\n";
    QVERIFY(folder.write(QStringLiteral("registry64.ini"), broken));
    // The first pass meets the file fresh, the second finds it unchanged; both must miss.
    for (int i = 0; i < 2 && !QTest::currentTestFailed(); ++i) {
        verifyNotFound(Utils::RegistryOperationResult(kKeyPath, kName));
    }
    if (QTest::currentTestFailed()) {
        return;
    }

    // The new text is four bytes longer than the broken one, one for the bracket and three for the
    // path, so the change shows in the file size even if both writes get the same timestamp. With
    // /opt/fixed/ as the path the sizes would be equal.
    QVERIFY(folder.write(QStringLiteral("registry64.ini"), keyWith("InstallLocation=/opt/fixed/sdk/\n")));
    const Utils::RegistryOperationResult result(kKeyPath, kName);
    QCOMPARE(result.nErrorCode, 0);
    QCOMPARE(result.value().toString(), QStringLiteral("/opt/fixed/sdk/"));
}

QTEST_GUILESS_MAIN(TstRegistryOperationResult)
#include "tst_registryoperationresult_unix.moc"
