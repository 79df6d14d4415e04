#include "localclock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

const char *const kZoneInfo = "/usr/share/zoneinfo/";

enum ZoneChange { ReplaceFile, RewriteInPlace, RetargetLink };

// Points TZ at a zone for the lifetime of the object and restores the previous value.
class ZoneSetting
{
public:
    ZoneSetting() : bHadZone(qEnvironmentVariableIsSet("TZ")), previous(qgetenv("TZ")) {}
    ~ZoneSetting()
    {
        if (bHadZone) {
            qputenv("TZ", previous);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }
    void set(const QByteArray &value) { qputenv("TZ", value); }
    void unset() { qunsetenv("TZ"); }

private:
    bool bHadZone;
    QByteArray previous;
};

QString qtTraceStamp(qint64 nMsecs)
{
    return QDateTime::fromMSecsSinceEpoch(nMsecs, Qt::LocalTime).toString(QStringLiteral("hh:mm:ss:zzz"));
}

QString qtFileStamp(qint64 nMsecs)
{
    return QDateTime::fromMSecsSinceEpoch(nMsecs, Qt::LocalTime)
        .toString(QStringLiteral("ddMMyyyy_HH.mm.ss"));
}

// Both stamps of one moment, from LocalClock and from Qt, must be equal.
bool sameAsQt(qint64 nMsecs, QString &failure)
{
    const LocalClock::Fields fields = LocalClock::at(nMsecs);
    const QString trace = LocalClock::traceStamp(fields);
    const QString file = LocalClock::fileStamp(fields);
    if (trace == qtTraceStamp(nMsecs) && file == qtFileStamp(nMsecs)) {
        return true;
    }
    failure = QStringLiteral("at %1 ms: %2 %3, Qt %4 %5")
                  .arg(nMsecs)
                  .arg(trace, file, qtTraceStamp(nMsecs), qtFileStamp(nMsecs));
    return false;
}

bool haveZoneInfo()
{
    return QFile::exists(QString::fromLatin1(kZoneInfo) + QStringLiteral("Europe/Berlin")) &&
           QFile::exists(QString::fromLatin1(kZoneInfo) + QStringLiteral("Asia/Tokyo"));
}

// A summer moment: 2024-07-01T12:00:00.250Z, 14:00 in Berlin and 21:00 in Tokyo.
const qint64 kSummer = QDateTime(QDate(2024, 7, 1), QTime(12, 0, 0, 250), Qt::UTC).toMSecsSinceEpoch();

// The child's side of systemZoneAroundDaylightSavingChanges: TZ unset, /etc/localtime Berlin's.
const char *const kSystemZoneChild = "VELTRANO_LOCALCLOCK_SYSTEM_ZONE_CHILD";

// Every 10 minutes over the 72 hours around 2024-03-31 and 2024-10-27, both stamps against Qt's; many
// moments fall within one second of the clock's last look at the zone, so an offset kept from an earlier
// moment shows. Prints the first mismatch; returns 0 if there is none.
int compareWithTheSystemZone()
{
    qunsetenv("TZ");
    if (LocalClock::at(kSummer).nHour != 14) {
        fprintf(stderr, "the system zone is not Berlin's\n");
        return 2;
    }
    int nWrong = 0;
    QString failure;
    for (const QDate &day : {QDate(2024, 3, 31), QDate(2024, 10, 27)}) {
        const qint64 nFrom = QDateTime(day.addDays(-1), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
        for (int i = 0; i < 432; ++i) {
            if (!sameAsQt(nFrom + qint64(i) * 600000, failure) && nWrong++ == 0) {
                fprintf(stderr, "%s\n", qPrintable(failure));
            }
        }
    }
    fprintf(stderr, "%d wrong stamps\n", nWrong);
    return nWrong == 0 ? 0 : 1;
}

} // namespace

class TstLocalClock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void matchesQtAroundDaylightSavingChanges_data();
    void matchesQtAroundDaylightSavingChanges();
    void aChangeOfTZShowsInTheSameSecond_data();
    void aChangeOfTZShowsInTheSameSecond();
    void followsAChangeOfTheZoneFile_data();
    void followsAChangeOfTheZoneFile();
    void nowIsQtsNow_data();
    void nowIsQtsNow();
    void systemZoneAroundDaylightSavingChanges();
};

void TstLocalClock::initTestCase()
{
    if (!haveZoneInfo()) {
        QSKIP("the zone files of tzdata are not installed");
    }
}

void TstLocalClock::matchesQtAroundDaylightSavingChanges_data()
{
    QTest::addColumn<QByteArray>("zone");
    // Whole-hour, half-hour and 45-minute offsets, a half-hour daylight-saving step, southern summers and a
    // zone without daylight-saving time.
    for (const char *zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/St_Johns",
                             "Pacific/Chatham", "Asia/Kolkata", "Europe/London", "UTC"}) {
        QTest::newRow(zone) << QByteArray(zone);
    }
}

void TstLocalClock::matchesQtAroundDaylightSavingChanges()
{
    QFETCH(QByteArray, zone);
    ZoneSetting setting;
    setting.set(zone);

    const QDateTime from(QDate(2023, 12, 1), QTime(0, 0), Qt::UTC);
    const QDateTime to(QDate(2025, 1, 31), QTime(0, 0), Qt::UTC);
    QVector<qint64> moments;
    // Around every change: the last millisecond before it, the change itself and the time after it.
    const QTimeZone::OffsetDataList transitions = QTimeZone(zone).transitions(from, to);
    if (zone != "UTC" && zone != "Asia/Kolkata") {
        QVERIFY2(transitions.size() >= 2, "no daylight-saving changes found to test");
    }
    for (const QTimeZone::OffsetData &transition : transitions) {
        const qint64 nAt = transition.atUtc.toMSecsSinceEpoch();
        for (qint64 nDelta : {-3600001, -1800000, -1001, -1, 0, 1, 999, 1000, 1800000, 3599999, 3600000}) {
            moments << nAt + nDelta;
        }
    }
    // And the whole span in steps that meet every minute and millisecond value over time.
    for (qint64 nAt = from.toMSecsSinceEpoch(); nAt < to.toMSecsSinceEpoch(); nAt += 3671 * 1000 + 7) {
        moments << nAt;
    }
    QString failure;
    for (qint64 nAt : moments) {
        QVERIFY2(sameAsQt(nAt, failure), qPrintable(failure));
    }
}

void TstLocalClock::aChangeOfTZShowsInTheSameSecond_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("Berlin to Tokyo") << QByteArray("Europe/Berlin") << QByteArray("Asia/Tokyo");
    QTest::newRow("Tokyo to Berlin") << QByteArray("Asia/Tokyo") << QByteArray("Europe/Berlin");
    QTest::newRow("Kolkata to unset") << QByteArray("Asia/Kolkata") << QByteArray();
    QTest::newRow("unset to Chatham") << QByteArray() << QByteArray("Pacific/Chatham");
    QTest::newRow("Berlin to its spelling with a colon")
        << QByteArray("Europe/Berlin") << QByteArray(":Europe/Berlin");
}

// The breakdown of a second is not kept over a change of TZ: the same moment, read again at once under
// another zone, is that zone's.
void TstLocalClock::aChangeOfTZShowsInTheSameSecond()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    ZoneSetting setting;
    QString failure;
    for (const QByteArray &zone : {first, second, first}) {
        if (zone.isEmpty()) {
            setting.unset();
        } else {
            setting.set(zone);
        }
        QVERIFY2(sameAsQt(kSummer, failure), qPrintable(failure));
        QVERIFY2(sameAsQt(kSummer + 1, failure), qPrintable(failure));
    }
}

void TstLocalClock::followsAChangeOfTheZoneFile_data()
{
    QTest::addColumn<int>("nHow");
    QTest::newRow("file replaced") << int(ReplaceFile);
    QTest::newRow("file rewritten in place") << int(RewriteInPlace);
    QTest::newRow("link pointed elsewhere") << int(RetargetLink);
}

// TZ names a file in a folder of the test. The file is rewritten (or the link retargeted) from Berlin's
// zone to Tokyo's: the text stays Qt's all along, the old zone while the C library keeps it and the new one
// once TZ is read again.
void TstLocalClock::followsAChangeOfTheZoneFile()
{
    QFETCH(int, nHow);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString berlin = QString::fromLatin1(kZoneInfo) + QStringLiteral("Europe/Berlin");
    const QString tokyo = QString::fromLatin1(kZoneInfo) + QStringLiteral("Asia/Tokyo");
    const QString zone = folder.filePath(QStringLiteral("zone"));
    // A file or link written beside it and renamed over it, as packages replace files (a new inode), or the
    // same file rewritten with a new modification time: what the C library checks to tell a change.
    const QString fresh = folder.filePath(QStringLiteral("zone.new"));
    int nRewrites = 0;
    const auto pointAt = [&](const QString &source) {
        if (nHow == RewriteInPlace) {
            QFile from(source);
            QFile to(zone);
            if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::ReadWrite | QIODevice::Truncate) ||
                to.write(from.readAll()) != from.size() || !to.flush()) {
                return false;
            }
            ++nRewrites;
            return to.setFileTime(QDateTime::currentDateTimeUtc().addSecs(10 * nRewrites),
                                  QFileDevice::FileModificationTime);
        }
        QFile::remove(fresh);
        const bool bMade = nHow == RetargetLink ? QFile::link(source, fresh) : QFile::copy(source, fresh);
        return bMade &&
               std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(zone).constData()) == 0;
    };
    QVERIFY(pointAt(berlin));

    ZoneSetting setting;
    QString failure;
    setting.set(QFile::encodeName(zone));
    QVERIFY2(sameAsQt(kSummer, failure), qPrintable(failure));
    QCOMPARE(LocalClock::at(kSummer).nHour, 14);

    QVERIFY(pointAt(tokyo));
    QVERIFY2(sameAsQt(kSummer, failure), qPrintable(failure));

    // The same file under another spelling of its path makes the C library read it again.
    setting.set(QFile::encodeName(folder.path() + QStringLiteral("/./zone")));
    QVERIFY2(sameAsQt(kSummer, failure), qPrintable(failure));
    QCOMPARE(LocalClock::at(kSummer).nHour, 21);

    QVERIFY(pointAt(berlin));
    setting.set(QFile::encodeName(zone));
    QVERIFY2(sameAsQt(kSummer, failure), qPrintable(failure));
    QCOMPARE(LocalClock::at(kSummer).nHour, 14);

    // TZ unset: the system's zone, /etc/localtime.
    setting.unset();
    QVERIFY2(sameAsQt(kSummer, failure), qPrintable(failure));
}

void TstLocalClock::nowIsQtsNow_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("system zone") << QByteArray();
    QTest::newRow("Berlin") << QByteArray("Europe/Berlin");
    QTest::newRow("Kolkata") << QByteArray("Asia/Kolkata");
}

// The stamp of now lies between Qt's stamps taken just before and just after it.
void TstLocalClock::nowIsQtsNow()
{
    QFETCH(QByteArray, zone);
    ZoneSetting setting;
    if (zone.isEmpty()) {
        setting.unset();
    } else {
        setting.set(zone);
    }
    for (int nAttempt = 0; nAttempt < 100; ++nAttempt) {
        const QDateTime before = QDateTime::currentDateTime();
        const LocalClock::Fields fields = LocalClock::now();
        const QDateTime after = QDateTime::currentDateTime();
        if (before.date() != after.date()) {
            continue; // midnight in between: the texts do not sort by time
        }
        const QString stamp = LocalClock::traceStamp(fields);
        QVERIFY2(before.toString(QStringLiteral("hh:mm:ss:zzz")) <= stamp &&
                     stamp <= after.toString(QStringLiteral("hh:mm:ss:zzz")),
                 qPrintable(stamp));
        const QString file = LocalClock::fileStamp(fields);
        QVERIFY2(file == before.toString(QStringLiteral("ddMMyyyy_HH.mm.ss")) ||
                     file == after.toString(QStringLiteral("ddMMyyyy_HH.mm.ss")),
                 qPrintable(file));
        return;
    }
    QFAIL("the date kept changing");
}

// With TZ unset the C library reads /etc/localtime, which a test cannot point elsewhere; a child in a
// mount namespace of its own gets Berlin's zone bound over it.
void TstLocalClock::systemZoneAroundDaylightSavingChanges()
{
    if (geteuid() != 0) {
        QSKIP("needs root, for a mount namespace with Berlin's zone at /etc/localtime");
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TZ"));
    environment.insert(QString::fromLatin1(kSystemZoneChild), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString berlin = QString::fromLatin1(kZoneInfo) + QStringLiteral("Europe/Berlin");
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-m"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                 QStringLiteral("mount --bind \"$1\" /etc/localtime || exit 77; exec \"$0\""),
                 QCoreApplication::applicationFilePath(), berlin});
    QVERIFY2(child.waitForFinished(120000), "the child did not end");
    if (child.exitCode() == 77) {
        QSKIP("no mount namespace here (unshare -m or mount --bind refused)");
    }
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kSystemZoneChild)) {
        QCoreApplication application(argc, argv);
        return compareWithTheSystemZone();
    }
    QCoreApplication application(argc, argv);
    TstLocalClock test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localclock.moc"
