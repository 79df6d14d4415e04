#include "quitsignals.h"

#include "shutdownwatchdog.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
// Lock-free, so usable from a signal handler; exchanged, so two signals at once cannot both be "first".
std::atomic<bool> quitRequested{false};
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the signal handler needs a lock-free flag");
// The watchdog the signals go to; set before the handlers are installed.
std::atomic<ShutdownWatchdog *> watchdogToArm{nullptr};
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "the signal handler needs a lock-free pointer");

void restoreDefaultAction(int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

const char *signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal";
    }
}

// Only async-signal-safe work: the watchdog takes each signal (it logs, and ends the process at the second),
// and the first one wakes the event loop through the pipe. Without a watchdog a second signal takes the
// default action.
void onQuitSignal(int signalNumber)
{
    const int savedErrno = errno;
    const bool bFirst = !quitRequested.exchange(true);
    ShutdownWatchdog *pWatchdog = watchdogToArm.load();
    if (pWatchdog) {
        pWatchdog->requestQuit(signalName(signalNumber), ShutdownWatchdog::Repeat::EndsTheProcess);
    }
    if (bFirst) {
        const char byte = 1;
        ssize_t written = write(signalPipe[1], &byte, 1);
        (void)written;
    } else if (!pWatchdog) {
        restoreDefaultAction(signalNumber);
        raise(signalNumber);
    }
    errno = savedErrno;
}

bool makePipe(int fds[2])
{
    if (pipe(fds) != 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
    return true;
}

// Reads the wake-up bytes on the main thread and asks the event loop to quit.
class QuitSignalListener : public QObject
{
    Q_OBJECT

public:
    QuitSignalListener(int fd, QCoreApplication *application)
        : QObject(application), notifier(fd, QSocketNotifier::Read, this)
    {
        connect(&notifier, SIGNAL(activated(int)), this, SLOT(slot_OnSignal()));
    }

private slots:
    void slot_OnSignal()
    {
        char buffer[16];
        while (read(notifier.socket(), buffer, sizeof buffer) > 0) {
        }
        notifier.setEnabled(false);
        QCoreApplication::quit();
    }

private:
    QSocketNotifier notifier;
};

} // namespace

void installQuitOnSignals(QCoreApplication *application, ShutdownWatchdog *pWatchdog)
{
    if (signalPipe[0] >= 0 || !makePipe(signalPipe)) {
        return;
    }
    new QuitSignalListener(signalPipe[0], application);
    watchdogToArm.store(pWatchdog);

    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool quitWasRequested()
{
    return quitRequested.load();
}

void noteQuitReachedTheEventLoop()
{
    // Every quit here comes through a signal, which has told the watchdog already.
}

void noteOrderlyStopEnded()
{
    // Nothing waits for it here.
}

#include "quitsignals_unix.moc"
