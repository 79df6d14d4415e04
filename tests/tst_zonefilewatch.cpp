/*
 * Checks ZoneFileWatch on a real folder tree in a temporary folder, where etc/localtime is a link,
 * a plain file or missing. The first changed() on a new watch returns true, so each test uses that
 * one up before it makes a change. The change must then be reported by the very next call, hence
 * QVERIFY there, while the return to quiet is polled with QTRY_VERIFY. The first test takes its
 * changes from a table of functions that get the root folder and return whether the change itself
 * worked.
 */
#include "zonefilewatch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <functional>

// The folder of a test: zones/Europe/Berlin and zones/Asia/Tokyo, and etc/localtime, a relative link to
// ../zones/Europe/Berlin, as a system lays them out.
using Change = std::function<bool(const QString &root)>;
// Lets a test table hold functions: addColumn and QFETCH need a type known to the meta-type
// system.
Q_DECLARE_METATYPE(Change)

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Opening with Truncate keeps an existing file and replaces its content, so links and watches
    // still refer to the same file. Buffered bytes are written out when the file closes on return,
    // before the caller asks the watch.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool renameOver(const QString &from, const QString &to)
{
    // std::rename replaces an existing target in one step on POSIX systems, whereas QFile::rename
    // refuses when the target exists.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool relink(const QString &root, const QString &target)
{
    const QString fresh = root + QStringLiteral("/etc/localtime.new");
    // QFile::link fails if the link name is taken, so the new link is made beside the old one and
    // renamed over it; localtime is never missing in between. A relative target counts from etc,
    // as in ../zones/Asia/Tokyo.
    return QFile::link(target, fresh) && renameOver(fresh, root + QStringLiteral("/etc/localtime"));
}

} // namespace

class TstZoneFileWatch : public QObject
{
    Q_OBJECT

private slots:
    void reportsEveryChangeOnTheWay_data();
    void reportsEveryChangeOnTheWay();
    void watchesTheNewFileAfterALinkMoved();
    void missingFileIsWatchedForItsCreation();
};

void TstZoneFileWatch::reportsEveryChangeOnTheWay_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("file rewritten in place") << Change([](const QString &root) {
        return writeFile(root + QStringLiteral("/zones/Europe/Berlin"), "changed");
    });
    QTest::newRow("file time set") << Change([](const QString &root) {
        QFile file(root + QStringLiteral("/zones/Europe/Berlin"));
        // Opened for reading only, so the content stays as it was and just the modification time
        // moves, by a full day to make it surely differ.
        return file.open(QIODevice::ReadOnly) && file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-1),
                                                                  QFileDevice::FileModificationTime);
    });
    QTest::newRow("file replaced by a rename") << Change([](const QString &root) {
        const QString fresh = root + QStringLiteral("/zones/Europe/Berlin.new");
        // Afterwards the path names a different file, though neither the link nor the folder names
        // have changed.
        return writeFile(fresh, "new") && renameOver(fresh, root + QStringLiteral("/zones/Europe/Berlin"));
    });
    QTest::newRow("file removed") << Change(
        [](const QString &root) { return QFile::remove(root + QStringLiteral("/zones/Europe/Berlin")); });
    QTest::newRow("link pointed elsewhere")
        << Change([](const QString &root) { return relink(root, QStringLiteral("../zones/Asia/Tokyo")); });
    QTest::newRow("link removed") << Change(
        [](const QString &root) { return QFile::remove(root + QStringLiteral("/etc/localtime")); });
    QTest::newRow("folder on the way renamed") << Change([](const QString &root) {
        // Berlin itself is untouched; only a folder in the link's target path gets another name,
        // so watching the file alone would not be enough.
        return QDir(root + QStringLiteral("/zones")).rename(QStringLiteral("Europe"), QStringLiteral("Old"));
    });
    QTest::newRow("folder of the link renamed") << Change([](const QString &root) {
        // Here the path given to the watch stops existing, while the zone file at the other end
        // remains.
        return QDir(root).rename(QStringLiteral("etc"), QStringLiteral("etc.old"));
    });
}

// Quiet until something on the way changes, then reports it once and is quiet again. The folders above
// the test's own (the shared temporary folder, the root) are watched too, and other processes create
// entries there at any time; such a change is reported as well, so "quiet" is waited for, not assumed.
void TstZoneFileWatch::reportsEveryChangeOnTheWay()
{
    QFETCH(Change, change);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("zones/Europe")));
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("zones/Asia")));
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("etc")));
    QVERIFY(writeFile(root.filePath(QStringLiteral("zones/Europe/Berlin")), "berlin"));
    QVERIFY(writeFile(root.filePath(QStringLiteral("zones/Asia/Tokyo")), "tokyo"));
    QVERIFY(QFile::link(QStringLiteral("../zones/Europe/Berlin"),
                        root.filePath(QStringLiteral("etc/localtime"))));

    ZoneFileWatch watch(QFile::encodeName(root.filePath(QStringLiteral("etc/localtime"))));
    QVERIFY(watch.changed());
    QTRY_VERIFY(!watch.changed());
    // Reading the file, as the C library does, is no change.
    {
        QFile file(root.filePath(QStringLiteral("etc/localtime")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("berlin"));
    }
    QTRY_VERIFY(!watch.changed());
    // The change reports its own success, so a failed preparation is not mistaken for a watch that
    // missed something.
    QVERIFY(change(root.path()));
    QVERIFY(watch.changed());
    QTRY_VERIFY(!watch.changed());
}

// After the link moved, the file it now names is the one watched.
void TstZoneFileWatch::watchesTheNewFileAfterALinkMoved()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("zones")));
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("etc")));
    QVERIFY(writeFile(root.filePath(QStringLiteral("zones/Berlin")), "berlin"));
    QVERIFY(writeFile(root.filePath(QStringLiteral("zones/Tokyo")), "tokyo"));
    // An absolute target this time, where the table test uses a relative one.
    QVERIFY(QFile::link(root.filePath(QStringLiteral("zones/Berlin")),
                        root.filePath(QStringLiteral("etc/localtime"))));

    ZoneFileWatch watch(QFile::encodeName(root.filePath(QStringLiteral("etc/localtime"))));
    QVERIFY(watch.changed());
    QVERIFY(relink(root.path(), root.filePath(QStringLiteral("zones/Tokyo"))));
    QVERIFY(watch.changed());
    // Waits for quiet so that a leftover report of the moved link is not taken for the report of
    // the write below.
    QTRY_VERIFY(!watch.changed());
    QVERIFY(writeFile(root.filePath(QStringLiteral("zones/Tokyo")), "tokyo, changed"));
    QVERIFY(watch.changed());
}

void TstZoneFileWatch::missingFileIsWatchedForItsCreation()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Neither localtime nor its folder etc exists yet; the watch has to accept that and wait for
    // both.
    ZoneFileWatch watch(QFile::encodeName(root.filePath(QStringLiteral("etc/localtime"))));
    QVERIFY(watch.changed());
    QTRY_VERIFY(!watch.changed());
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("etc")));
    // The new folder is reported although the file is still missing.
    QVERIFY(watch.changed());
    QTRY_VERIFY(!watch.changed());
    QVERIFY(writeFile(root.filePath(QStringLiteral("etc/localtime")), "zone"));
    // Seen only if the watch has moved on to the folder created in the meantime.
    QVERIFY(watch.changed());
    QTRY_VERIFY(!watch.changed());
}

QTEST_GUILESS_MAIN(TstZoneFileWatch)

#include "tst_zonefilewatch.moc"
