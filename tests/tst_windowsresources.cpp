// The resources of the Windows files as Windows reads them: the version information of the program, the
// stand-in service and the stand-in SDK, with the project's version and the build number, and the
// program's manifest.
#include <QtTest>

#include <windows.h>

namespace {

// Both readers look things up in the same raw block, so readVersionInfo must have filled it first.
// A pointer from fixed() points into that block and is good only while the block is neither
// changed nor destroyed.
struct VersionInfo
{
    QByteArray block;

    QString value(const QString &name) const
    {
        // Only the string table 040904B0 is searched. A file that keeps its strings under another
        // table yields an empty string for every name, just as a missing name does.
        const QString path = QStringLiteral("\\StringFileInfo\\040904B0\\") + name;
        void *pValue = nullptr;
        UINT nLength = 0;
        if (!VerQueryValueW(block.constData(), reinterpret_cast<const wchar_t *>(path.utf16()), &pValue,
                            &nLength) ||
            nLength == 0) {
            return QString();
        }
        // The length counts the terminating null.
        return QString::fromWCharArray(static_cast<const wchar_t *>(pValue), int(nLength) - 1);
    }

    const VS_FIXEDFILEINFO *fixed() const
    {
        void *pValue = nullptr;
        UINT nLength = 0;
        // The path "\\" asks for the root block, the fixed binary part, not a named string. The
        // size check keeps callers from reading fields past the end of a shorter block.
        if (!VerQueryValueW(block.constData(), L"\\", &pValue, &nLength) ||
            nLength < sizeof(VS_FIXEDFILEINFO)) {
            return nullptr;
        }
        return static_cast<const VS_FIXEDFILEINFO *>(pValue);
    }
};

bool readVersionInfo(const QString &path, VersionInfo &info)
{
    const QString native = QDir::toNativeSeparators(path);
    // This points into the buffer of native, which therefore has to stay alive and unchanged until
    // the last call below.
    const auto *name = reinterpret_cast<const wchar_t *>(native.utf16());
    DWORD handle = 0;
    const DWORD nSize = GetFileVersionInfoSizeW(name, &handle);
    if (nSize == 0) {
        return false;
    }
    info.block.resize(int(nSize));
    return GetFileVersionInfoW(name, 0, nSize, info.block.data()) != 0;
}

// Returns an empty array both when the file cannot be loaded and when it has no manifest, so the
// caller cannot tell the two apart.
QByteArray manifestOf(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    // Loaded as data only: none of the program's code runs and its imports are not resolved.
    const HMODULE module = LoadLibraryExW(reinterpret_cast<const wchar_t *>(native.utf16()), nullptr,
                                          LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        return QByteArray();
    }
    QByteArray text;
    // Type 24 is RT_MANIFEST, and ID 1 is where a program's own manifest sits.
    if (HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        if (HGLOBAL loaded = LoadResource(module, resource)) {
            // This constructor copies the bytes. The copy has to be made before FreeLibrary, which
            // unmaps the memory that LockResource points to.
            text = QByteArray(static_cast<const char *>(LockResource(loaded)),
                              int(SizeofResource(module, resource)));
        }
    }
    FreeLibrary(module);
    return text;
}

// The four parts that Windows reads: the project's version, 0 for the parts it leaves out, and the build
// number last.
QVector<DWORD> fileVersionParts()
{
    QVector<DWORD> parts;
    for (const QString &part : QStringLiteral(VELTRANO_PROJECT_VERSION).split(QLatin1Char('.'))) {
        // A part that is not a plain number converts to 0.
        parts << part.toULong();
    }
    // Pads with zeros or cuts to three parts, so the build number always lands at index 3. Project
    // version 1.2 with build 57 gives 1, 2, 0, 57.
    parts.resize(3);
    parts << DWORD(VELTRANO_BUILD_NUMBER);
    return parts;
}

QString fileVersionText()
{
    QStringList parts;
    for (DWORD part : fileVersionParts()) {
        parts << QString::number(part);
    }
    return parts.join(QLatin1Char('.'));
}

} // namespace

class TstWindowsResources : public QObject
{
    Q_OBJECT

private slots:
    void versionInformation_data();
    void versionInformation();
    void programManifest();
};

void TstWindowsResources::versionInformation_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("bProgram");
    QTest::newRow("veltrano.exe") << QStringLiteral(VELTRANO_EXECUTABLE) << QStringLiteral("veltrano.exe")
                                  << true;
    QTest::newRow("veltrano-agentservice.exe")
        << QStringLiteral(VELTRANO_AGENTSERVICE_PATH) << QStringLiteral("veltrano-agentservice.exe") << true;
    // The false makes the test expect the DLL file type; the two programs above expect the
    // application type.
    QTest::newRow("epsdk.dll") << QStringLiteral(VELTRANO_EPSDK_PATH) << QStringLiteral("epsdk.dll") << false;
}

void TstWindowsResources::versionInformation()
{
    QFETCH(QString, path);
    QFETCH(QString, fileName);
    QFETCH(bool, bProgram);

    VersionInfo info;
    QVERIFY2(readVersionInfo(path, info), qPrintable(path));
    const QString version = fileVersionText();
    QCOMPARE(info.value(QStringLiteral("FileVersion")), version);
    QCOMPARE(info.value(QStringLiteral("ProductVersion")), version);
    QCOMPARE(info.value(QStringLiteral("ProductName")), QStringLiteral("Veltrano"));
    QCOMPARE(info.value(QStringLiteral("OriginalFilename")), fileName);
    QVERIFY(info.value(QStringLiteral("FileDescription")).startsWith(QLatin1String("Veltrano ")));
    const QString company = info.value(QStringLiteral("CompanyName"));
    QCOMPARE(company, QStringLiteral("The Veltrano developers"));
    const QRegularExpression copyright(QStringLiteral("^Copyright \\(C\\) \\d{4}(-\\d{4})? (.*)$"));
    const QRegularExpressionMatch copyrightMatch =
        copyright.match(info.value(QStringLiteral("LegalCopyright")));
    QVERIFY2(copyrightMatch.hasMatch(), qPrintable(info.value(QStringLiteral("LegalCopyright"))));
    QCOMPARE(copyrightMatch.captured(2), company);

    // The numbers that Explorer and an installer's version rules read.
    const VS_FIXEDFILEINFO *fixed = info.fixed();
    // A failed check returns from the test here, so the null pointer is not dereferenced below.
    QVERIFY(fixed);
    QCOMPARE(fixed->dwSignature, DWORD(0xFEEF04BD));
    const QVector<DWORD> parts = fileVersionParts();
    QCOMPARE(fixed->dwFileVersionMS, (parts[0] << 16) | parts[1]);
    QCOMPARE(fixed->dwFileVersionLS, (parts[2] << 16) | parts[3]);
    QCOMPARE(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    QCOMPARE(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    QCOMPARE(fixed->dwFileType, DWORD(bProgram ? VFT_APP : VFT_DLL));
}

void TstWindowsResources::programManifest()
{
    const QByteArray manifest = manifestOf(QStringLiteral(VELTRANO_EXECUTABLE));
    QVERIFY2(!manifest.isEmpty(), "veltrano.exe carries no manifest");
    // The side-by-side loader refuses a program whose identity has fewer than four parts.
    const QRegularExpression identity(QStringLiteral("<assemblyIdentity [^>]*\\bversion=\"([^\"]*)\""));
    const QRegularExpressionMatch identityMatch = identity.match(QString::fromUtf8(manifest));
    QVERIFY2(identityMatch.hasMatch(), manifest.constData());
    // Checked before the comparison, so an identity with too few parts fails with its own text
    // shown.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"))
                 .match(identityMatch.captured(1))
                 .hasMatch(),
             qPrintable(identityMatch.captured(1)));
    QCOMPARE(identityMatch.captured(1), fileVersionText());
    // A byte-for-byte search: another attribute order or spacing in the manifest fails it, even if
    // the meaning is the same.
    QVERIFY2(manifest.contains(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"),
             manifest.constData());
    // Windows 7, 8, 8.1, 10 and 11.
    for (const char *id :
         {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
          "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        // Four ids are enough for the five versions because Windows 11 shares the id of Windows
        // 10. On failure the message is the id that was not found.
        QVERIFY2(manifest.contains(QByteArray(R"(<supportedOS Id=")") + id + "\"/>"), id);
    }
    // The log is written in the ANSI code page: no other is asked for.
    QVERIFY(!manifest.contains("activeCodePage"));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstWindowsResources)
#include "tst_windowsresources.moc"
