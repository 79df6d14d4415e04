// The cost of one "SEND: " trace line on the IPC worker, in this process: building the line's text (the
// time stamp, the head, the envelope quoted as Qt's debug stream quotes it), and the whole line through the
// installed log handler (the text, its bytes in the locale's encoding, standard output and the log file).
//
//   traceline_bench [--lines N] [--rounds R]
//
// Each of R rounds (default 11) times N lines (default 20000) of each kind and prints the median and the
// lowest round in ns per line. Envelopes: the product event of notification_bench, and a detection event
// with a Windows path, whose backslashes the JSON doubles and the quoting doubles again. The log goes to a
// file in a private folder under VELTRANO_BENCH_DIR (default /tmp; a tmpfs such as /dev/shm takes the file
// system out of the figure), standard output to /dev/null.
//
// Figures on the development machine (RelWithDebInfo, `taskset -c 13`, C.UTF-8, log on /dev/shm; five runs
// alternated with five of the build before each second's local time was kept, quotes were escaped a block
// at a time, ASCII lines were narrowed straight to their bytes and the head was written without QStrings of
// its own), medians of the five runs' medians:
//   trace text, event       530 ns before, 320 ns after
//   trace text, detection   945 ns before, 592 ns after
//   whole line, event      2611 ns before, 2254 ns after
//   whole line, detection  3356 ns before, 2862 ns after
// Most of what the whole line costs beyond its text is the kernel's: the append to the log file.
#include "logfolders.h"

#include "logoutput.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kEvent = QStringLiteral("{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|1\", "
                                      "\"data\":{\"data\":{\"seq\":48213,\"t\":5},\"name\":\"TestEvent\"}}");

const QString kDetection = QStringLiteral(
    "{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|1\", \"data\":{\"data\":{\"ActionTaken\":"
    "\"Quarantined\",\"DetectionTime\":\"2027-01-03T02:51:07Z\",\"FilePath\":\"C:\\\\Users\\\\Public\\\\"
    "Downloads\\\\setup-2.4.1\\\\bin\\\\installer.exe\",\"ScanTaskId\":\"7f3c2a90-1b4e-4d2f-9c61-"
    "0e8b5a7d4c13\",\"ThreatId\":9182736,\"ThreatName\":\"Gen:Variant.Application.Generic.4812\","
    "\"ThreatType\":\"PUA\"},\"name\":\"Detection\"}}");

double nsPerLine(const QElapsedTimer &timer, int nLines)
{
    return double(timer.nsecsElapsed()) / nLines;
}

template <typename Body> QVector<double> rounds(int nRounds, int nLines, Body body)
{
    QVector<double> figures;
    for (int nRound = 0; nRound < nRounds; ++nRound) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < nLines; ++i) {
            body();
        }
        figures << nsPerLine(timer, nLines);
    }
    std::sort(figures.begin(), figures.end());
    return figures;
}

void print(FILE *report, const char *what, const char *envelope, const QVector<double> &figures)
{
    std::fprintf(report, "%-12s %-10s median %7.1f ns, lowest %7.1f ns per line\n", what, envelope,
                 figures.at(figures.size() / 2), figures.first());
}

} // namespace

int main(int argc, char *argv[])
{
    int nLines = 20000;
    int nRounds = 11;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--lines")) {
            nLines = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--rounds")) {
            nRounds = std::atoi(argv[i + 1]);
        }
    }
    if (nLines < 1 || nRounds < 1) {
        std::fprintf(stderr, "usage: %s [--lines N] [--rounds R]\n", argv[0]);
        return 2;
    }
    QByteArray folder = qgetenv("VELTRANO_BENCH_DIR");
    folder = (folder.isEmpty() ? QByteArray("/tmp") : folder) + "/traceline-XXXXXX";
    if (!mkdtemp(folder.data()) ||
        !makeLogFolders(QString::fromLocal8Bit(folder) + QStringLiteral("/data"))) {
        std::perror("private folders");
        return 1;
    }
    qputenv("XDG_DATA_DIRS", folder + "/data");
    // As main does: the path is worked out before the application object, which would add its name to it.
    initLogFilePath();
    QCoreApplication application(argc, argv);
    // The report goes to the terminal; the handler's standard output to /dev/null.
    FILE *report = fdopen(dup(STDOUT_FILENO), "w");
    const int nNull = open("/dev/null", O_WRONLY);
    dup2(nNull, STDOUT_FILENO);
    close(nNull);
    setvbuf(report, nullptr, _IOLBF, 0);
    qInstallMessageHandler(logMessageHandler);

    const struct
    {
        const char *name;
        const QString &text;
    } envelopes[] = {{"event", kEvent}, {"detection", kDetection}};
    for (const auto &envelope : envelopes) {
        QString qsSink;
        const QVector<double> text = rounds(nRounds, nLines, [&]() {
            qsSink = TraceDetail::text("..\\qtstatic\\veltrano\\ipcproxy", 308, "SEND: ", envelope.text);
        });
        const QVector<double> whole = rounds(nRounds, nLines, [&]() {
            traceDebug("..\\qtstatic\\veltrano\\ipcproxy", 308, "SEND: ", envelope.text);
        });
        print(report, "trace text", envelope.name, text);
        print(report, "whole line", envelope.name, whole);
    }
    drainStandardOutput(10000);
    qInstallMessageHandler(nullptr);
    QDir(QString::fromLocal8Bit(folder)).removeRecursively();
    return 0;
}
