#include "stdoutbacklog.h"

#include "processplatform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// A writer that has just written lines stays awake this long for more, so that a burst of lines costs no
// wake-up call each; lines written together go out in writes of about kJoinBytes. A line that comes while
// the writer lingers reaches standard output at most this much later than the file.
const auto kLinger = std::chrono::microseconds(500);
const int kJoinBytes = 64 * 1024;

struct Backlog
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<QByteArray> lines;
    qint64 nBytes = 0;
    quint64 nDropped = 0;
    bool bWriting = false;
    bool bWriterAsleep = false;
    bool bWriterStarted = false;
};

// Lives as long as the process, as does its thread: lines logged during exit still find it.
Backlog &backlog()
{
    static Backlog *instance = new Backlog;
    return *instance;
}

// A reader that has gone away fails the write; the lines are dropped like any others it missed.
void writeOut(QByteArray &joined)
{
    ProcessPlatform::writeStandardOutput(joined.constData(), std::size_t(joined.size()));
    joined.resize(0);
}

void writeLines()
{
    Backlog &state = backlog();
    QByteArray joined;
    joined.reserve(kJoinBytes);
    std::deque<QByteArray> taken;
    std::unique_lock<std::mutex> locker(state.mutex);
    const auto hasLines = [&]() { return !state.lines.empty(); };
    for (;;) {
        if (!state.wake.wait_for(locker, kLinger, hasLines)) {
            state.bWriterAsleep = true;
            state.wake.wait(locker, hasLines);
            state.bWriterAsleep = false;
        }
        taken.swap(state.lines);
        state.bWriting = true;
        locker.unlock();
        qint64 nTakenBytes = 0;
        for (const QByteArray &line : taken) {
            nTakenBytes += line.size();
            if (joined.size() + line.size() > kJoinBytes && !joined.isEmpty()) {
                writeOut(joined);
            }
            if (line.size() >= kJoinBytes) {
                ProcessPlatform::writeStandardOutput(line.constData(), std::size_t(line.size()));
            } else {
                joined += line;
            }
        }
        if (!joined.isEmpty()) {
            writeOut(joined);
        }
        taken.clear();
        locker.lock();
        state.nBytes -= nTakenBytes;
        state.bWriting = false;
        if (state.lines.empty()) {
            state.idle.notify_all();
        }
    }
}

} // namespace

void StdoutBacklog::push(const QByteArray &line)
{
    Backlog &state = backlog();
    std::lock_guard<std::mutex> locker(state.mutex);
    if (!state.bWriterStarted) {
        state.bWriterStarted = true;
        std::thread(writeLines).detach();
    }
    if (state.nBytes > 0 && state.nBytes + line.size() > MaxBacklogBytes) {
        ++state.nDropped;
        return;
    }
    // Only a writer that found nothing to write for a while is woken: a wake for every line would cost a
    // system call each.
    const bool bWake = state.bWriterAsleep;
    if (state.nDropped > 0) {
        const QByteArray note = "Warning: standard output fell behind, log lines not written to it: " +
                                QByteArray::number(state.nDropped) + '\n';
        state.nDropped = 0;
        state.nBytes += note.size();
        state.lines.push_back(note);
    }
    state.nBytes += line.size();
    state.lines.push_back(line);
    if (bWake) {
        state.wake.notify_one();
    }
}

bool StdoutBacklog::drain(int nTimeoutMs)
{
    Backlog &state = backlog();
    std::unique_lock<std::mutex> locker(state.mutex);
    return state.idle.wait_for(locker, std::chrono::milliseconds(nTimeoutMs),
                               [&]() { return state.lines.empty() && !state.bWriting; });
}
