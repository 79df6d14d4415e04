// Very large texts from the SDK through the real veltrano process: for each case one command makes the
// stand-in SDK hand over one text (a synchronous result, a run result or a product event) of a given size
// and content; printed are the peak resident size of the process (VmHWM), whether it still runs, and what
// its log says of the text. One case at a time, each in a process of its own. See README.md.
#include "bridgeprocess.h"
#include "procstatus.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Case
{
    const char *name;
    const char *command; // the "data" of the command, escaped for a JSON string
    bool bAsync;
    int nFrames;         // frames that show the text was handled, the greeting included; 0: a log line does
    const char *logPart; // the log line to wait for (and print), when nFrames is 0 or beside it
};

const qint64 kMiB = 1024 * 1024;

// Sizes: the cap (96 MiB) taken whole, in several contents; beyond it, in memory and mapped. The contents:
// "x" (one byte, one unit in the log), U+0080 (two bytes, six units) and U+0001 (one byte, six units).
const Case kCases[] = {
    {"reply-96MiB", R"({\"op\":\"big\",\"size\":100663296})", false, 2, nullptr},
    {"reply-96MiB-c1", R"({\"op\":\"big\",\"size\":100663295,\"fill\":\"\\u0080\"})", false, 2, nullptr},
    {"reply-96MiB-c0", R"({\"op\":\"big\",\"size\":100663296,\"fill\":\"\\u0001\"})", false, 2, nullptr},
    {"event-96MiB", R"({\"op\":\"big\",\"size\":100663296,\"event\":\"e\"})", false, 3, nullptr},
    {"event-96MiB-c1", R"({\"op\":\"big\",\"size\":100663295,\"fill\":\"\\u0080\",\"event\":\"e\"})", false,
     3, nullptr},
    {"runresult-96MiB", R"({\"op\":\"big\",\"size\":100663296})", true, 2, nullptr},
    {"reply-256MiB", R"({\"op\":\"big\",\"size\":268435456})", false, 2, "SDK RESULT TOO LARGE"},
    {"reply-800MB", R"({\"op\":\"big\",\"size\":800000000})", false, 2, "SDK RESULT TOO LARGE"},
    {"runresult-1GiB", R"({\"op\":\"big\",\"size\":1073741824})", true, 0, "NOTIFICATION TOO LARGE"},
    {"event-2GiB", R"({\"op\":\"big\",\"size\":2147483648,\"event\":\"e\"})", false, 2,
     "NOTIFICATION TOO LARGE"},
    {"reply-800MB-mapped", R"({\"op\":\"big\",\"size\":800000000,\"mapped\":true})", false, 2,
     "SDK RESULT TOO LARGE"},
    {"runresult-1GiB-mapped", R"({\"op\":\"big\",\"size\":1073741824,\"mapped\":true})", true, 0,
     "NOTIFICATION TOO LARGE"},
    {"event-2GiB-mapped", R"({\"op\":\"big\",\"size\":2147483648,\"mapped\":true,\"event\":\"e\"})", false, 2,
     "NOTIFICATION TOO LARGE"},
    {"reply-4GiB-mapped", R"({\"op\":\"big\",\"size\":4294967396,\"mapped\":true})", false, 2,
     "SDK RESULT TOO LARGE"},
};

int runCase(const QString &root, const Case &c)
{
    BridgeProcess bridge(root, QString::fromLatin1(c.name), QStringLiteral(VELTRANO_EPSDK_DIR));
    if (!bridge.start() || !bridge.waitForGreeting(30000)) {
        std::printf("%-24s no greeting\n", c.name);
        return 1;
    }
    const QString command =
        QStringLiteral("{\"dst\":\"BITDEFENDER_PW\",%1\"data\":\"%2\"}")
            .arg(QLatin1String(c.bAsync ? "\"async\":\"true\"," : ""), QLatin1String(c.command));
    bridge.send(command);
    const QByteArray part = c.logPart ? QByteArray(c.logPart) : QByteArray();
    const bool bDone = bridge.runUntil(
        [&]() {
            return bridge.nFrames >= c.nFrames && (part.isEmpty() || !bridge.logMessagesWith(part).isEmpty());
        },
        600000);
    // Whatever the process still does with the text ends with its lines.
    bridge.runFor(3000);
    const qint64 nPeakKiB = procStatusKiB(QString::number(bridge.pid()), "VmHWM");
    const bool bRunning = bridge.isRunning();
    const qint64 nStopMs = bridge.terminate(60000);
    const QByteArrayList lines = part.isEmpty() ? QByteArrayList() : bridge.logMessagesWith(part);
    const int nLeftOut = bridge.logMessagesWith("LOG FILE, LINES DROPPED").size();
    std::printf("%-24s %s  peak %6lld MiB  %s  exit %d after %lld ms  frames %lld  %s%s\n", c.name,
                bDone ? "handled" : "NOT HANDLED", nPeakKiB / 1024, bRunning ? "running" : "ENDED",
                bridge.exitCode(), nStopMs, bridge.nFrames, lines.isEmpty() ? "" : lines.first().constData(),
                nLeftOut ? bridge.logMessagesWith("LOG FILE, LINES DROPPED").first().prepend("; ").constData()
                         : "");
    std::fflush(stdout);
    return bDone && bRunning && nStopMs >= 0 && bridge.exitCode() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QStringList names = application.arguments().mid(1);
    QTemporaryDir root(qEnvironmentVariable("VELTRANO_BENCH_DIR", QStringLiteral("/tmp")) +
                       QStringLiteral("/sdktext-bench-XXXXXX"));
    int rc = 0;
    for (const Case &c : kCases) {
        if (names.isEmpty() || names.contains(QLatin1String(c.name))) {
            rc |= runCase(root.path(), c);
        }
    }
    return rc;
}
