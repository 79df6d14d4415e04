// The bound on the notifications waiting for the antivirus worker, on its own: what it admits and refuses
// by weight, what it gives back as the worker takes them, and what it counts at the stop.
#include "notificationbound.h"

#include <QVector>
#include <QtTest>

#include <atomic>

namespace {

using Kind = NotificationBound::Kind;

// One call, in order: a notification of nWeight offered (and whether it must be admitted), the oldest
// taken by the worker, or the last admitted withdrawn.
struct Call
{
    enum Op { Admit, Take, Withdraw };
    Op op;
    qint64 nWeight;
    bool bAdmitted;
};
using Calls = QVector<Call>;

Call admitted(qint64 nWeight)
{
    return Call{Call::Admit, nWeight, true};
}
Call refused(qint64 nWeight)
{
    return Call{Call::Admit, nWeight, false};
}
Call taken()
{
    return Call{Call::Take, 0, false};
}
Call withdrawn()
{
    return Call{Call::Withdraw, 0, false};
}

} // namespace

Q_DECLARE_METATYPE(Calls)

class TstNotificationBound : public QObject
{
    Q_OBJECT

private slots:
    void admitsByPendingWeight_data();
    void admitsByPendingWeight();
    void workerKeepingUpPassesFarMoreThanTheBound_data();
    void workerKeepingUpPassesFarMoreThanTheBound();
    void stopCountsWhatWasNeverTaken();
};

void TstNotificationBound::admitsByPendingWeight_data()
{
    QTest::addColumn<Calls>("calls"); // against a bound of 100
    QTest::addColumn<quint64>("nOverBound");

    QTest::newRow("exactly at the bound is admitted") << Calls{admitted(60), admitted(40)} << quint64(0);
    QTest::newRow("one byte over is refused") << Calls{admitted(60), refused(41), admitted(40)} << quint64(1);
    QTest::newRow("one larger when nothing waits")
        << Calls{admitted(1000), refused(1), taken(), admitted(101)} << quint64(1);
    QTest::newRow("a larger one waits for the bound like any other")
        << Calls{admitted(1), refused(100), refused(1000)} << quint64(2);
    // The worker takes the oldest first: its weight comes back, not the newest one's.
    QTest::newRow("taking gives back the oldest's weight")
        << Calls{admitted(60), admitted(40), taken(), admitted(60), refused(1)} << quint64(1);
    QTest::newRow("withdrawing gives back the newest's weight")
        << Calls{admitted(60), admitted(40), withdrawn(), refused(41), admitted(40)} << quint64(1);
    QTest::newRow("a take with nothing admitted changes nothing")
        << Calls{taken(), admitted(100), taken(), taken(), admitted(100), refused(1)} << quint64(1);
    QTest::newRow("a withdrawal with nothing admitted changes nothing")
        << Calls{withdrawn(), admitted(60), admitted(40), refused(1)} << quint64(1);
}

void TstNotificationBound::admitsByPendingWeight()
{
    QFETCH(Calls, calls);
    QFETCH(quint64, nOverBound);
    const std::atomic<bool> bStop{false};
    NotificationBound bound(bStop);
    bound.setMaxBytes(100);

    for (int i = 0; i < calls.size(); ++i) {
        const Call &call = calls.at(i);
        switch (call.op) {
        case Call::Admit:
            QVERIFY2(bound.admit(Kind::ProductEvent, call.nWeight) == call.bAdmitted,
                     qPrintable(QStringLiteral("call %1").arg(i)));
            break;
        case Call::Take:
            bound.taken();
            break;
        case Call::Withdraw:
            bound.withdrawLast();
            break;
        }
    }
    QCOMPARE(bound.overBound(Kind::ProductEvent).total(), nOverBound);
    QCOMPARE(bound.overBound(Kind::RunResult).total(), quint64(0));
    QCOMPARE(bound.atStop().total(), quint64(0));
}

void TstNotificationBound::workerKeepingUpPassesFarMoreThanTheBound_data()
{
    QTest::addColumn<qint64>("nMaxBytes");
    QTest::addColumn<qint64>("nWeight");
    QTest::addColumn<int>("nWaiting"); // how many the worker lets wait before it takes the oldest

    // The built-in bound, passed ten times over by notifications of 1 MiB, two waiting at a time.
    QTest::newRow("built-in bound") << NotificationBound::DefaultMaxBytes << qint64(1024 * 1024) << 2;
    QTest::newRow("full to the byte each time") << qint64(1000) << qint64(250) << 4;
    QTest::newRow("each one larger than the bound") << qint64(1000) << qint64(5000) << 1;
}

// The SDK's threads offer notification after notification and the worker takes each soon: many times the
// bound's size passes through, and none is dropped.
void TstNotificationBound::workerKeepingUpPassesFarMoreThanTheBound()
{
    QFETCH(qint64, nMaxBytes);
    QFETCH(qint64, nWeight);
    QFETCH(int, nWaiting);
    const std::atomic<bool> bStop{false};
    NotificationBound bound(bStop);
    bound.setMaxBytes(nMaxBytes);

    const qint64 nPassed = 10 * qMax(nMaxBytes, nWeight);
    int nAdmitted = 0;
    for (qint64 nOffered = 0; nOffered < nPassed; nOffered += nWeight) {
        const Kind kind = nAdmitted % 2 == 0 ? Kind::ProductEvent : Kind::RunResult;
        QVERIFY2(bound.admit(kind, nWeight),
                 qPrintable(QStringLiteral("refused after %1 bytes").arg(nOffered)));
        if (++nAdmitted >= nWaiting) {
            bound.taken();
        }
    }
    QCOMPARE(bound.overBound(Kind::ProductEvent).total() + bound.overBound(Kind::RunResult).total(),
             quint64(0));
    // Those still waiting when the worker's thread has ended are the stop's.
    QCOMPARE(bound.countNeverTakenAtStop(), quint64(nWaiting - 1));
}

// What was admitted and never taken is counted once the worker's thread has ended; what is offered after
// the stop request is refused and counted at once; both in the stop's tally, and nothing twice.
void TstNotificationBound::stopCountsWhatWasNeverTaken()
{
    std::atomic<bool> bStop{false};
    NotificationBound bound(bStop);
    bound.setMaxBytes(100);
    QVERIFY(bound.admit(Kind::ProductEvent, 30));
    QVERIFY(bound.admit(Kind::RunResult, 30));
    QVERIFY(bound.admit(Kind::ProductEvent, 30));
    bound.taken();

    bStop = true;
    // Room enough, and still refused.
    QVERIFY(!bound.admit(Kind::RunResult, 1));
    QCOMPARE(bound.atStop().total(), quint64(1));
    QCOMPARE(bound.countNeverTakenAtStop(), quint64(2));
    QCOMPARE(bound.atStop().total(), quint64(3));
    // A slot that still runs afterwards takes nothing that was counted.
    bound.taken();
    QCOMPARE(bound.countNeverTakenAtStop(), quint64(0));
    QCOMPARE(bound.atStop().takeAll(), quint64(3));
    QCOMPARE(bound.overBound(Kind::ProductEvent).total() + bound.overBound(Kind::RunResult).total(),
             quint64(0));
}

QTEST_GUILESS_MAIN(TstNotificationBound)
#include "tst_notificationbound.moc"
