#include "localclock.h"

#include <QDateTime>
#include <QTest>
#include <QVector>

// LocalClock against Qt's own conversion in the process's zone, on every platform, for readings in any
// order: the breakdown of a second is kept between readings, and must serve the moments of that second only,
// whichever way the clock goes. CTest runs it in the system's zone and, on Linux, in zones with
// daylight-saving changes at the moments below.
class TstLocalClockReadings : public QObject
{
    Q_OBJECT

private slots:
    void matchesQtInAnyOrder_data();
    void matchesQtInAnyOrder();
};

void TstLocalClockReadings::matchesQtInAnyOrder_data()
{
    QTest::addColumn<QVector<qint64>>("moments");
    // Daylight-saving changes of 2024: Europe's (01:00Z), North America's (Newfoundland's at 05:30Z and
    // 04:30Z), Lord Howe's half hour (15:00Z, 15:30Z).
    const QVector<QDateTime> changes = {QDateTime(QDate(2024, 3, 31), QTime(1, 0), Qt::UTC),
                                        QDateTime(QDate(2024, 10, 27), QTime(1, 0), Qt::UTC),
                                        QDateTime(QDate(2024, 3, 10), QTime(5, 30), Qt::UTC),
                                        QDateTime(QDate(2024, 11, 3), QTime(4, 30), Qt::UTC),
                                        QDateTime(QDate(2024, 4, 6), QTime(15, 0), Qt::UTC),
                                        QDateTime(QDate(2024, 10, 5), QTime(15, 30), Qt::UTC)};
    // Milliseconds from each change, in the order they are read.
    const QVector<QPair<const char *, QVector<qint64>>> orders = {
        {"forward over a second's end", {-1002, -1001, -1000, -999, -1, 0, 1, 999, 1000}},
        {"backward over a second's end", {1000, 999, 1, 0, -1, -999, -1000, -1001}},
        {"back and forth over the change", {-1, 0, -1, 0, 1, -1, 3599999, -3600000, 1800000, -1800001, 0}},
        {"the same second again after others", {0, 86400000, -86400000, 0, 500, -500, 999}},
        {"a year back and again", {5, -31536000000, 5, -31536000000 + 999, 6}},
    };
    for (const auto &order : orders) {
        QVector<qint64> moments;
        for (const QDateTime &change : changes) {
            for (const qint64 nOffset : order.second) {
                moments << change.toMSecsSinceEpoch() + nOffset;
            }
        }
        QTest::newRow(order.first) << moments;
    }
}

void TstLocalClockReadings::matchesQtInAnyOrder()
{
    QFETCH(QVector<qint64>, moments);
    for (const qint64 nAt : moments) {
        const LocalClock::Fields fields = LocalClock::at(nAt);
        const LocalClock::Fields qt =
            LocalClock::fieldsOf(QDateTime::fromMSecsSinceEpoch(nAt, Qt::LocalTime));
        const auto text = [](const LocalClock::Fields &f) {
            return QStringLiteral("%1-%2-%3 %4:%5:%6.%7")
                .arg(f.nYear)
                .arg(f.nMonth)
                .arg(f.nDay)
                .arg(f.nHour)
                .arg(f.nMinute)
                .arg(f.nSecond)
                .arg(f.nMsec);
        };
        QVERIFY2(text(fields) == text(qt),
                 qPrintable(QStringLiteral("at %1 ms: %2, Qt %3").arg(nAt).arg(text(fields), text(qt))));
    }
}

QTEST_GUILESS_MAIN(TstLocalClockReadings)

#include "tst_localclockreadings.moc"
