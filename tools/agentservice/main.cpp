// veltrano-agentservice: a stand-in for the agent service at the other end of Veltrano's link.
#include "agentservice.h"
#include "stdinreader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// The signal handler may do little more than set a flag of this type; Qt calls are not allowed
// there, so the timer in main() looks at the flag.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("veltrano-agentservice"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Stand-in agent service: listens on a local server, prints every text it receives as one line on\n"
        "standard output (\\ as \\\\, line feed as \\n, carriage return as \\r) and sends every line of\n"
        "standard input, or every --send argument, as one frame to the connected client.\n"
        "A line \"hex:<hex digits>\" sends those raw bytes; \"text:<rest>\" sends <rest> as a text.\n"
        "Standard error reports \"LISTENING <socket path>\" once the server listens, then\n"
        "\"CLIENT CONNECTED\" / \"CLIENT DISCONNECTED\". At the end of input (or after the --send texts) it\n"
        "exits once everything has been sent; SIGTERM or SIGINT end it at once. Exit code 0; 1 when it\n"
        "cannot listen."));
    parser.addHelpOption();
    const QCommandLineOption nameOption(QStringList{QStringLiteral("n"), QStringLiteral("name")},
                                        QStringLiteral("Local server name (default bitdefender_ipc)."),
                                        QStringLiteral("name"), QStringLiteral("bitdefender_ipc"));
    const QCommandLineOption sendOption(QStringLiteral("send"),
                                        QStringLiteral("Send <line> instead of reading standard input "
                                                       "(repeatable, same forms as an input line)."),
                                        QStringLiteral("line"));
    const QCommandLineOption expectOption(QStringLiteral("expect"),
                                          QStringLiteral("At the end of input, keep running until <count> "
                                                         "texts have been received."),
                                          QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption stayOption(
        QStringLiteral("stay"), QStringLiteral("Keep running after the end of input, until SIGTERM."));
    const QCommandLineOption readAtMostOption(
        QStringLiteral("read-at-most"),
        QStringLiteral("Stop reading once <count> texts have been received, as a service that hangs would."),
        QStringLiteral("count"), QStringLiteral("-1"));
    parser.addOptions({nameOption, sendOption, expectOption, stayOption, readAtMostOption});
    // Ends the program itself for --help or an unknown option.
    parser.process(application);

    AgentService::Options options;
    options.qsName = parser.value(nameOption);
    options.bStay = parser.isSet(stayOption);
    options.nExpect = parser.value(expectOption).toInt();
    // toInt() gives 0 for a value that is not a number, and 0 here means that no text is read at
    // all; only a negative count means no limit.
    options.nReadAtMost = parser.value(readAtMostOption).toInt();

    AgentService service(options);
    QString qsError;
    // Listening comes before any input is taken, so a failure ends the program with code 1 and
    // nothing half done.
    if (!service.listen(qsError)) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", qPrintable(options.qsName), qPrintable(qsError));
        return 1;
    }

    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, &service, [&service]() {
        if (stopRequested) {
            service.slot_Shutdown();
        }
    });
    // A signal takes effect up to 100 ms after it arrives. The timer may fire again after the
    // shutdown, which finish() ignores.
    stopPoll.start(100);

    // Declared after service, so it is destroyed before the object its signals go to.
    StdinReader reader;
    if (parser.isSet(sendOption)) {
        for (const QString &line : parser.values(sendOption)) {
            // The event loop is not running yet, so no client has been accepted and these frames
            // wait in pendingFrames for the first one.
            service.slot_InputLine(line);
        }
        // Queued so that it runs inside exec(): an exit() before the loop starts has no effect.
        // With just "--send hex:0", a bad line, nothing is pending, and a direct call would finish
        // too early and leave the program running.
        QMetaObject::invokeMethod(&service, "slot_EndOfInput", Qt::QueuedConnection);
    } else {
        QObject::connect(&reader, &StdinReader::sigLine, &service, &AgentService::slot_InputLine);
        QObject::connect(&reader, &StdinReader::sigEndOfInput, &service, &AgentService::slot_EndOfInput);
        // Started after both connections are made, so that no line and no end of input can be
        // missed.
        reader.start();
    }

    const int nExitCode = application.exec();
    if (reader.isRunning()) {
        // Stopped by a signal while the reader still blocks on standard input, which nothing can
        // interrupt portably: everything is flushed, so end here.
        std::fflush(stdout);
        std::fflush(stderr);
        // Skips destructors and the wait for the reader, which might never return. It need not
        // flush the C streams either, hence the two calls above.
        std::_Exit(nExitCode);
    }
    // Reached when the reader has finished, or was never started because of --send.
    reader.wait();
    return nExitCode;
}
