#include "stdoutbacklog.h"

#include "processplatform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// A writer that has just written lines stays awake this long for more, so that a burst of lines costs no
// wake-up call each; lines written together go out in writes of about kJoinBytes. A line that comes while
// the writer lingers reaches standard output at most this much later than the file.
const auto kLinger = std::chrono::microseconds(500);
const int kJoinBytes = 64 * 1024;

// A reader that has gone away fails the write; the lines are dropped like any others it missed.
void writeOut(QByteArray &joined)
{
    ProcessPlatform::writeStandardOutput(joined.constData(), std::size_t(joined.size()));
    joined.resize(0);
}

} // namespace

struct StdoutBacklog::State
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<QByteArray> lines;
    qint64 nBytes = 0;
    quint64 nDropped = 0;
    bool bWriting = false;
    bool bWriterAsleep = false;
    bool bEnding = false;
};

void StdoutBacklog::writeLines(const std::shared_ptr<State> &pShared)
{
    State &state = *pShared;
    QByteArray joined;
    joined.reserve(kJoinBytes);
    std::deque<QByteArray> taken;
    std::unique_lock<std::mutex> locker(state.mutex);
    const auto hasWork = [&]() { return !state.lines.empty() || state.bEnding; };
    for (;;) {
        if (!state.wake.wait_for(locker, kLinger, hasWork)) {
            state.bWriterAsleep = true;
            state.wake.wait(locker, hasWork);
            state.bWriterAsleep = false;
        }
        if (state.bEnding) {
            return;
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

StdoutBacklog::StdoutBacklog() : pState(std::make_shared<State>()), writer(writeLines, pState) {}

StdoutBacklog::~StdoutBacklog()
{
    end();
}

void StdoutBacklog::push(const QByteArray &line)
{
    State &state = *pState;
    std::lock_guard<std::mutex> locker(state.mutex);
    if (state.bEnding) {
        return;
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
    State &state = *pState;
    std::unique_lock<std::mutex> locker(state.mutex);
    return state.idle.wait_for(locker, std::chrono::milliseconds(nTimeoutMs),
                               [&]() { return state.lines.empty() && !state.bWriting; });
}

void StdoutBacklog::end()
{
    if (!writer.joinable()) {
        return;
    }
    bool bInsideAWrite = false;
    {
        State &state = *pState;
        std::lock_guard<std::mutex> locker(state.mutex);
        state.bEnding = true;
        state.lines.clear();
        // Not writing: the writer waits, or is about to look at the queue, and sees the end either way.
        bInsideAWrite = state.bWriting;
        state.wake.notify_all();
        state.idle.notify_all();
    }
    if (bInsideAWrite) {
        writer.detach();
    } else {
        writer.join();
    }
}
