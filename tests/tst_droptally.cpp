// The cadence of the drop lines on a clock the test sets: the first drop at once, later ones at most once
// per interval while drops go on, and the rest at stop, so that the lines of a run add up to its drops.
#include "droptally.h"

#include <QVector>
#include <QtTest>

namespace {

// At nAtMs, nAdd more drops, then a take: of what is due, or of everything (the stop's). nLine is what the
// take must return, the count of the line it writes (0: no line).
struct Step
{
    qint64 nAtMs;
    quint64 nAdd;
    bool bAll;
    quint64 nLine;
};
using Steps = QVector<Step>;

Step due(qint64 nAtMs, quint64 nAdd, quint64 nLine)
{
    return Step{nAtMs, nAdd, false, nLine};
}
Step atStop(qint64 nAtMs, quint64 nAdd, quint64 nLine)
{
    return Step{nAtMs, nAdd, true, nLine};
}

} // namespace

Q_DECLARE_METATYPE(Steps)

class TstDropTally : public QObject
{
    Q_OBJECT

private slots:
    void linesComeAtMostOncePerInterval_data();
    void linesComeAtMostOncePerInterval();
};

void TstDropTally::linesComeAtMostOncePerInterval_data()
{
    QTest::addColumn<Steps>("steps");
    const qint64 nInterval = DropTally::ReportIntervalMs;

    QTest::newRow("first drop at once") << Steps{due(5, 1, 1)};
    QTest::newRow("no drop, no line, and no interval begun")
        << Steps{due(0, 0, 0), due(1, 0, 0), due(2, 3, 3)};
    QTest::newRow("held back within the interval, due at its end")
        << Steps{due(0, 1, 1), due(nInterval - 1, 2, 0), due(nInterval, 0, 2)};
    // A take of nothing, within the interval or after it, does not start it again.
    QTest::newRow("interval counts from the last line") << Steps{due(0, 1, 1),
                                                                 due(nInterval / 2, 0, 0),
                                                                 due(nInterval + 1, 0, 0),
                                                                 due(nInterval + 2, 1, 1),
                                                                 due(2 * nInterval + 1, 1, 0),
                                                                 due(2 * nInterval + 2, 0, 1)};
    QTest::newRow("first drop after a quiet spell at once") << Steps{due(0, 1, 1), due(6 * nInterval, 4, 4)};
    QTest::newRow("stop takes the rest, interval or not")
        << Steps{due(0, 1, 1), due(100, 5, 0), atStop(200, 2, 7), due(nInterval, 0, 0)};
    QTest::newRow("stop with nothing left writes no line") << Steps{due(0, 1, 1), atStop(1, 0, 0)};
    QTest::newRow("stop before any line") << Steps{atStop(0, 9, 9)};

    // Drops every second for a minute: a line every 10 s, each with what came since the one before.
    Steps steady;
    for (qint64 nSecond = 0; nSecond <= 60; ++nSecond) {
        steady << due(nSecond * 1000, 1, nSecond == 0 ? 1 : nSecond % 10 == 0 ? 10 : 0);
    }
    QTest::newRow("steady drops, a line per interval") << steady;

    // Drops every 3 s: due at 12 s, 24 s, ... the first take at least 10 s after the last line.
    Steps uneven;
    for (qint64 nStep = 0; nStep <= 12; ++nStep) {
        uneven << due(nStep * 3000, 1, nStep == 0 ? 1 : nStep % 4 == 0 ? 4 : 0);
    }
    uneven << atStop(37000, 2, 2);
    QTest::newRow("uneven drops, then the stop") << uneven;
}

void TstDropTally::linesComeAtMostOncePerInterval()
{
    QFETCH(Steps, steps);
    qint64 nNowMs = 1000000;
    const qint64 nStartMs = nNowMs;
    DropTally tally;
    tally.setClock([&nNowMs]() { return nNowMs; });

    quint64 nAdded = 0;
    quint64 nLogged = 0;
    for (int i = 0; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        nNowMs = nStartMs + step.nAtMs;
        if (step.nAdd > 0) {
            tally.add(step.nAdd);
        }
        nAdded += step.nAdd;
        const quint64 nLine = tally.take(step.bAll);
        QVERIFY2(nLine == step.nLine, qPrintable(QStringLiteral("step %1 at %2 ms: %3, not %4")
                                                     .arg(i)
                                                     .arg(step.nAtMs)
                                                     .arg(nLine)
                                                     .arg(step.nLine)));
        nLogged += nLine;
    }
    QCOMPARE(tally.total(), nAdded);
    // The lines and a last one at stop make up every drop, none twice.
    QCOMPARE(nLogged + tally.takeAll(), nAdded);
    QCOMPARE(tally.takeAll(), quint64(0));
}

QTEST_GUILESS_MAIN(TstDropTally)
#include "tst_droptally.moc"
