#include "stdoutbacklog.h"

#include "processplatform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct Backlog
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<QByteArray> lines;
    qint64 nBytes = 0;
    quint64 nDropped = 0;
    bool bWriting = false;
    bool bWriterStarted = false;
};

// Lives as long as the process, as does its thread: lines logged during exit still find it.
Backlog &backlog()
{
    static Backlog *instance = new Backlog;
    return *instance;
}

void writeLines()
{
    Backlog &state = backlog();
    std::unique_lock<std::mutex> locker(state.mutex);
    for (;;) {
        state.wake.wait(locker, [&]() { return !state.lines.empty(); });
        const QByteArray line = std::move(state.lines.front());
        state.lines.pop_front();
        state.bWriting = true;
        locker.unlock();
        // A reader that has gone away fails the write; the line is dropped like any other it missed.
        ProcessPlatform::writeStandardOutput(line.constData(), std::size_t(line.size()));
        locker.lock();
        state.nBytes -= line.size();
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
    if (state.nDropped > 0) {
        const QByteArray note = "Warning: standard output fell behind, log lines not written to it: " +
                                QByteArray::number(state.nDropped) + '\n';
        state.nDropped = 0;
        state.nBytes += note.size();
        state.lines.push_back(note);
    }
    state.nBytes += line.size();
    state.lines.push_back(line);
    state.wake.notify_one();
}

bool StdoutBacklog::drain(int nTimeoutMs)
{
    Backlog &state = backlog();
    std::unique_lock<std::mutex> locker(state.mutex);
    return state.idle.wait_for(locker, std::chrono::milliseconds(nTimeoutMs),
                               [&]() { return state.lines.empty() && !state.bWriting; });
}
