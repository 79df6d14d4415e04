// The log file's bound on its own, as the log handler drives it: each line judged, what is written added
// up, and the lines left out counted for the count line.
#include "logbound.h"

#include <QVector>
#include <QtTest>

namespace {

// One call, in order, and what it must answer. A line or notice that is let in is written whole, as the
// log handler does with it.
struct Call
{
    enum Kind { Line, Notice, BeginStop, Failed };
    Kind kind;
    qint64 nBytes;
    // A line's verdict; for a notice, whether it is let in.
    LogBound::Verdict verdict;
};
using Calls = QVector<Call>;

Call written(qint64 nBytes)
{
    return Call{Call::Line, nBytes, LogBound::Verdict::Write};
}
Call counted(qint64 nBytes)
{
    return Call{Call::Line, nBytes, LogBound::Verdict::Count};
}
Call countedFirst(qint64 nBytes)
{
    return Call{Call::Line, nBytes, LogBound::Verdict::CountFirst};
}
Call notice(qint64 nBytes, bool bLetIn)
{
    return Call{Call::Notice, nBytes, bLetIn ? LogBound::Verdict::Write : LogBound::Verdict::Count};
}
Call beginStop()
{
    return Call{Call::BeginStop, 0, LogBound::Verdict::Write};
}
Call failed()
{
    return Call{Call::Failed, 0, LogBound::Verdict::Write};
}

const char *verdictName(LogBound::Verdict verdict)
{
    switch (verdict) {
    case LogBound::Verdict::Write:
        return "Write";
    case LogBound::Verdict::Count:
        return "Count";
    case LogBound::Verdict::CountFirst:
        return "CountFirst";
    }
    return "?";
}

} // namespace

Q_DECLARE_METATYPE(Calls)

class TstLogBound : public QObject
{
    Q_OBJECT

private slots:
    void linesAndNoticesAgainstTheBound_data();
    void linesAndNoticesAgainstTheBound();
    void countLinesTakeWhatTheyReport();
};

void TstLogBound::linesAndNoticesAgainstTheBound_data()
{
    QTest::addColumn<qint64>("nBound"); // 0: the built-in limits
    QTest::addColumn<qint64>("nReserve");
    QTest::addColumn<Calls>("calls");
    QTest::addColumn<quint64>("nLeftOut");

    const qint64 nRoom = LogBound::kNoticeRoomBytes;
    QTest::newRow("exactly at the bound is written")
        << qint64(100) << qint64(1024) << Calls{written(60), written(40), countedFirst(1), counted(1)}
        << quint64(2);
    // Once a line found no room, a shorter one that would fit is counted too: the file ends where the
    // notice of the bound says.
    QTest::newRow("one byte over the bound is counted, and all after it")
        << qint64(100) << qint64(1024) << Calls{written(60), countedFirst(41), counted(1), counted(40)}
        << quint64(3);
    QTest::newRow("the stop's lines fill the reserve up to the notices' room")
        << qint64(100) << qint64(1024)
        << Calls{written(100), countedFirst(1), beginStop(), written(1024 - nRoom), counted(1)} << quint64(2);
    QTest::newRow("a stop line one byte into the notices' room is counted")
        << qint64(100) << qint64(1024)
        << Calls{beginStop(), countedFirst(100 + 1024 - nRoom + 1), written(100 + 1024 - nRoom), counted(1)}
        << quint64(2);
    // The reserve is above the bound whether the bound was reached or not.
    QTest::newRow("the stop's lines go on where the ordinary ones left off")
        << qint64(100) << qint64(1024)
        << Calls{written(50), beginStop(), written(100), written(1024 - nRoom - 50)} << quint64(0);
    QTest::newRow("the notices take the reserve's last bytes")
        << qint64(100) << qint64(1024) << Calls{written(100),          countedFirst(1),     beginStop(),
                                                written(1024 - nRoom), notice(nRoom, true), notice(1, false)}
        << quint64(1);
    QTest::newRow("a notice one byte over the reserve is refused, one at its top let in")
        << qint64(100) << qint64(1024) << Calls{notice(100 + 1024 + 1, false), notice(100 + 1024, true)}
        << quint64(0);
    // A notice that is refused is not a line of the log: it is not counted.
    QTest::newRow("notices beyond the bound before the stop")
        << qint64(100) << qint64(1024)
        << Calls{written(100), notice(1000, true), countedFirst(1), notice(25, false)} << quint64(1);
    QTest::newRow("a failed write is counted and leaves the bound as it was")
        << qint64(100) << qint64(1024) << Calls{written(50), failed(), written(50), countedFirst(1)}
        << quint64(2);
    QTest::newRow("built-in limits: 1 GiB and a reserve of 1 MiB") << qint64(0) << qint64(0)
                                                                   << Calls{written(LogBound::kBoundBytes),
                                                                            countedFirst(1),
                                                                            beginStop(),
                                                                            written(1024 * 1024 - nRoom),
                                                                            counted(1),
                                                                            notice(nRoom, true),
                                                                            notice(1, false)}
                                                                   << quint64(2);
}

void TstLogBound::linesAndNoticesAgainstTheBound()
{
    QFETCH(qint64, nBound);
    QFETCH(qint64, nReserve);
    QFETCH(Calls, calls);
    QFETCH(quint64, nLeftOut);

    LogBound bound;
    if (nBound > 0) {
        bound.setLimits(nBound, nReserve);
    }
    QCOMPARE(bound.bound(), nBound > 0 ? nBound : LogBound::kBoundBytes);
    for (int i = 0; i < calls.size(); ++i) {
        const Call &call = calls.at(i);
        const QByteArray where = "call " + QByteArray::number(i);
        switch (call.kind) {
        case Call::Line: {
            const LogBound::Verdict verdict = bound.admitLine(call.nBytes);
            QVERIFY2(
                verdict == call.verdict,
                (where + ": " + verdictName(verdict) + ", not " + verdictName(call.verdict)).constData());
            if (verdict == LogBound::Verdict::Write) {
                bound.wrote(call.nBytes);
            }
            break;
        }
        case Call::Notice: {
            const bool bLetIn = bound.admitNotice(call.nBytes);
            QVERIFY2(bLetIn == (call.verdict == LogBound::Verdict::Write), where.constData());
            if (bLetIn) {
                bound.wrote(call.nBytes);
            }
            break;
        }
        case Call::BeginStop:
            bound.beginStop();
            break;
        case Call::Failed:
            QCOMPARE(bound.admitLine(1), LogBound::Verdict::Write);
            bound.countFailed();
            break;
        }
    }
    QCOMPARE(bound.leftOut(), nLeftOut);
}

// A count line reports the lines left out so far; those left out while it is written stay for the next.
void TstLogBound::countLinesTakeWhatTheyReport()
{
    LogBound bound;
    bound.setLimits(10, 1024);
    QCOMPARE(bound.admitLine(11), LogBound::Verdict::CountFirst);
    QCOMPARE(bound.admitLine(1), LogBound::Verdict::Count);
    const quint64 nReported = bound.leftOut();
    QCOMPARE(nReported, quint64(2));
    bound.countFailed();
    bound.subtract(nReported);
    QCOMPARE(bound.leftOut(), quint64(1));
    // A report of more than is left out takes what there is.
    bound.subtract(5);
    QCOMPARE(bound.leftOut(), quint64(0));
}

QTEST_GUILESS_MAIN(TstLogBound)
#include "tst_logbound.moc"
