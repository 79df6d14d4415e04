// The queue between the SDK's threads and the antivirus worker on its own: the order of what is taken, the
// turns, and when a take must be asked for.
#include "notificationqueue.h"

#include <QtTest>

#include <thread>
#include <vector>

using Kind = NotificationBound::Kind;

class TestNotificationQueue : public QObject
{
    Q_OBJECT

private slots:
    void takesInOrderByTurns_data();
    void takesInOrderByTurns();
    void failedPostIsAskedForAgain();
    void pushesFromManyThreadsAreTakenOnce();
};

void TestNotificationQueue::takesInOrderByTurns_data()
{
    QTest::addColumn<int>("nNotifications");
    const int nTurn = NotificationQueue::TurnNotifications;
    QTest::newRow("one") << 1;
    QTest::newRow("one turn's worth") << nTurn;
    QTest::newRow("one more than a turn") << nTurn + 1;
    QTest::newRow("several turns") << 3 * nTurn + 5;
}

// Only the first push asks for a take; each turn takes up to TurnNotifications in the order pushed, and
// asks again while any are left, those pushed during a turn included. Once all are taken, the next push
// asks again.
void TestNotificationQueue::takesInOrderByTurns()
{
    QFETCH(int, nNotifications);
    NotificationQueue queue;
    for (int i = 0; i < nNotifications; ++i) {
        QString qsFirst = QStringLiteral("first %1").arg(i);
        QString qsSecond = QStringLiteral("second %1").arg(i);
        QCOMPARE(queue.push(i % 3 ? Kind::ProductEvent : Kind::RunResult, qsFirst, qsSecond, -i), i == 0);
        // The texts are the queue's now.
        QVERIFY(qsFirst.isNull() && qsSecond.isNull());
    }
    int nTaken = 0;
    int nPushedLate = 0;
    for (;;) {
        int nTurn = 0;
        NotificationQueue::Notification notification;
        while (nTurn < NotificationQueue::TurnNotifications && queue.take(notification)) {
            QCOMPARE(notification.qsFirst, QStringLiteral("first %1").arg(nTaken));
            QCOMPARE(notification.qsSecond, QStringLiteral("second %1").arg(nTaken));
            QCOMPARE(notification.kind, nTaken % 3 ? Kind::ProductEvent : Kind::RunResult);
            QCOMPARE(notification.nError, -nTaken);
            ++nTaken;
            ++nTurn;
        }
        if (nTaken == 1 && nPushedLate == 0) {
            // Pushed during the turn: behind everything pushed before, and no new take asked for.
            QString qsFirst = QStringLiteral("first %1").arg(nNotifications);
            QString qsSecond = QStringLiteral("second %1").arg(nNotifications);
            QVERIFY(!queue.push(nNotifications % 3 ? Kind::ProductEvent : Kind::RunResult, qsFirst, qsSecond,
                                -nNotifications));
            ++nPushedLate;
        }
        const bool bAgain = queue.endTurn();
        QCOMPARE(bAgain, nTaken < nNotifications + nPushedLate);
        if (!bAgain) {
            break;
        }
    }
    QCOMPARE(nTaken, nNotifications + nPushedLate);
    QString qsFirst = QStringLiteral("after");
    QString qsSecond;
    QVERIFY(queue.push(Kind::ProductEvent, qsFirst, qsSecond, 0));
}

void TestNotificationQueue::failedPostIsAskedForAgain()
{
    NotificationQueue queue;
    QString qsFirst = QStringLiteral("a");
    QString qsSecond = QStringLiteral("b");
    QVERIFY(queue.push(Kind::ProductEvent, qsFirst, qsSecond, 0));
    queue.postFailed();
    qsFirst = QStringLiteral("c");
    QVERIFY(queue.push(Kind::ProductEvent, qsFirst, qsSecond, 0));
    NotificationQueue::Notification notification;
    QVERIFY(queue.take(notification));
    QCOMPARE(notification.qsFirst, QStringLiteral("a"));
    QVERIFY(queue.take(notification));
    QCOMPARE(notification.qsFirst, QStringLiteral("c"));
    QVERIFY(!queue.take(notification));
    QVERIFY(!queue.endTurn());
}

// Threads push while the worker's side takes: every notification is taken exactly once, each thread's in
// its own order, and exactly one take is asked for whenever the worker has found the queue empty.
void TestNotificationQueue::pushesFromManyThreadsAreTakenOnce()
{
    NotificationQueue queue;
    const int nThreads = 4;
    const int nEach = 20000;
    std::atomic<int> nAsked{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < nThreads; ++t) {
        pushers.emplace_back([&, t]() {
            for (int i = 0; i < nEach; ++i) {
                QString qsFirst = QString::number(t);
                QString qsSecond = QString::number(i);
                nAsked += queue.push(Kind::ProductEvent, qsFirst, qsSecond, 0) ? 1 : 0;
            }
        });
    }
    std::vector<int> nextOf(nThreads, 0);
    int nTaken = 0;
    int nTurnsEnded = 0;
    while (nTaken < nThreads * nEach) {
        // A turn runs only when one has been asked for, as the worker's queued call does.
        if (nAsked.load() == nTurnsEnded) {
            std::this_thread::yield();
            continue;
        }
        QCOMPARE(nAsked.load(), nTurnsEnded + 1);
        NotificationQueue::Notification notification;
        while (queue.take(notification)) {
            const int t = notification.qsFirst.toInt();
            QCOMPARE(notification.qsSecond.toInt(), nextOf[t]);
            ++nextOf[t];
            ++nTaken;
        }
        nTurnsEnded += queue.endTurn() ? 0 : 1;
    }
    for (std::thread &pusher : pushers) {
        pusher.join();
    }
    QCOMPARE(nAsked.load(), nTurnsEnded);
    QCOMPARE(nextOf, std::vector<int>(nThreads, nEach));
}

QTEST_GUILESS_MAIN(TestNotificationQueue)
#include "tst_notificationqueue.moc"
