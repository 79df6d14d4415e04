// The standard output backlog against a reader that stops: standard output is a pipe of the test's own,
// not read while the lines are pushed, so the writer blocks and the backlog fills to its bound. What is
// beyond it is dropped and counted; once the reader reads again, every line it gets is whole and in order,
// and the count note says how many it missed. The backlog's end never waits on such a reader.
#include "stdoutbacklog.h"

#include <QScopeGuard>
#include <QTest>

#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

QByteArray numberedLine(int n, int nBytes)
{
    QByteArray line = "line " + QByteArray::number(n) + ' ';
    line += QByteArray(nBytes - line.size() - 1, 'x');
    line += '\n';
    return line;
}

// Standard output made the write end of a pipe for the fixture's life; the read end is the test's.
class StdoutPipe
{
public:
    StdoutPipe()
    {
        if (pipe(fds) != 0) {
            return;
        }
        saved = dup(STDOUT_FILENO);
        bValid = saved >= 0 && dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO;
        close(fds[1]);
    }
    ~StdoutPipe()
    {
        restore();
        if (fds[0] >= 0) {
            close(fds[0]);
        }
    }
    bool isValid() const { return bValid; }
    int readEnd() const { return fds[0]; }
    // Standard output is the test's own again; a write still inside the pipe keeps its end open.
    void restore()
    {
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
            saved = -1;
        }
    }
    int bytesWaiting() const
    {
        int nBytes = 0;
        return ioctl(fds[0], FIONREAD, &nBytes) == 0 ? nBytes : -1;
    }
    // Everything until the last write end is closed.
    QByteArray readToEnd() const
    {
        QByteArray received;
        char buffer[65536];
        ssize_t nRead = 0;
        while ((nRead = read(fds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, int(nRead));
        }
        return received;
    }

private:
    int fds[2] = {-1, -1};
    int saved = -1;
    bool bValid = false;
};

} // namespace

class TstStdoutBacklog : public QObject
{
    Q_OBJECT

private slots:
    void boundsAndCountsWhatAStoppedReaderMisses_data();
    void boundsAndCountsWhatAStoppedReaderMisses();
    void endNeverWaitsOnAStoppedReader_data();
    void endNeverWaitsOnAStoppedReader();
};

void TstStdoutBacklog::boundsAndCountsWhatAStoppedReaderMisses_data()
{
    QTest::addColumn<int>("nLineBytes");
    QTest::addColumn<int>("nLines");
    // Short lines are joined into larger writes; lines of 64 KiB and more go out alone.
    QTest::newRow("short lines") << 200 << int(2 * StdoutBacklog::MaxBacklogBytes / 200);
    QTest::newRow("long lines") << 256 * 1024 << int(2 * StdoutBacklog::MaxBacklogBytes / (256 * 1024));
}

void TstStdoutBacklog::boundsAndCountsWhatAStoppedReaderMisses()
{
    QFETCH(int, nLineBytes);
    QFETCH(int, nLines);

    int pipeFds[2];
    QVERIFY(pipe(pipeFds) == 0);
    const int savedStdout = dup(STDOUT_FILENO);
    QVERIFY(savedStdout >= 0);
    QVERIFY(dup2(pipeFds[1], STDOUT_FILENO) == STDOUT_FILENO);
    close(pipeFds[1]);
    StdoutBacklog backlog;
    QByteArray received;
    std::thread reader;
    // Standard output is the test's own again however the case ends.
    const auto restore = qScopeGuard([&]() {
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
        if (reader.joinable()) {
            reader.join();
        }
        close(pipeFds[0]);
    });

    for (int n = 0; n < nLines; ++n) {
        backlog.push(numberedLine(n, nLineBytes));
    }
    // Not drained: the pipe holds a few KiB, the backlog its bound.
    QVERIFY(!backlog.drain(0));
    reader = std::thread([&]() {
        char buffer[65536];
        ssize_t nRead = 0;
        while ((nRead = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, int(nRead));
        }
    });
    QVERIFY(backlog.drain(30000));
    backlog.push("last\n");
    QVERIFY(backlog.drain(30000));
    // The write end goes with the restore; the reader then sees the end of the pipe.
    dup2(savedStdout, STDOUT_FILENO);
    reader.join();

    QList<QByteArray> lines = received.split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.takeLast(), QByteArray("last"));
    const QByteArray notePrefix = "Warning: standard output fell behind, log lines not written to it: ";
    QVERIFY2(lines.last().startsWith(notePrefix), lines.last().left(100).constData());
    bool bNumber = false;
    const int nDropped = lines.takeLast().mid(notePrefix.size()).toInt(&bNumber);
    QVERIFY(bNumber);
    // What got through is the first lines, whole and in order; the rest is counted.
    QVERIFY(nDropped > 0);
    QCOMPARE(lines.size() + nDropped, nLines);
    for (int n = 0; n < lines.size(); ++n) {
        QVERIFY2(lines.at(n) + '\n' == numberedLine(n, nLineBytes), lines.at(n).left(40).constData());
    }
    // The bound held: what was written before the drops is at most the backlog and what the pipe took.
    QVERIFY2(qint64(lines.size()) * nLineBytes <= StdoutBacklog::MaxBacklogBytes + 1024 * 1024,
             qPrintable(QString::number(lines.size())));
}

void TstStdoutBacklog::endNeverWaitsOnAStoppedReader_data()
{
    QTest::addColumn<bool>("bReaderStopped");
    QTest::newRow("writer idle") << false;
    QTest::newRow("writer inside a write the reader holds up") << true;
}

// The owner ends the writer and goes on without waiting for a reader that stopped: a writer inside such a
// write finishes it on its own once the reader reads again, after its owner is gone, and writes nothing
// more; nothing pushed after the end is written.
void TstStdoutBacklog::endNeverWaitsOnAStoppedReader()
{
    QFETCH(bool, bReaderStopped);

    StdoutPipe stdoutPipe;
    QVERIFY(stdoutPipe.isValid());
    auto pBacklog = std::make_unique<StdoutBacklog>();
    // More than the pipe holds: the writer stays inside the write until the pipe is read.
    const int nPipeBytes = fcntl(stdoutPipe.readEnd(), F_GETPIPE_SZ);
    QVERIFY(nPipeBytes > 0);
    const QByteArray first = bReaderStopped ? numberedLine(0, 4 * nPipeBytes) : numberedLine(0, 100);
    pBacklog->push(first);
    if (bReaderStopped) {
        QTRY_COMPARE(stdoutPipe.bytesWaiting(), nPipeBytes);
        // Queued behind the write: dropped at the end.
        pBacklog->push(numberedLine(1, 100));
    } else {
        QVERIFY(pBacklog->drain(30000));
    }
    pBacklog->end();
    pBacklog->push(numberedLine(2, 100));
    pBacklog.reset();
    stdoutPipe.restore();

    QCOMPARE(stdoutPipe.readToEnd(), first);
}

QTEST_GUILESS_MAIN(TstStdoutBacklog)

#include "tst_stdoutbacklog.moc"
