#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

// A count of items dropped for one reason, and the part of it already logged. add() may be called from any
// thread; the take functions only from the one thread that logs the count. Each line reports what was
// dropped since the previous line of its kind, never a running total, so that a log's lines can be summed.
class DropTally
{
public:
    // While drops go on, a line at most this often.
    static constexpr int ReportIntervalMs = 10000;

    // Milliseconds on a monotonic clock, by which the interval is kept; a test sets one of its own.
    using Clock = std::function<qint64()>;
    void setClock(Clock newClock) { clock = std::move(newClock); }

    void add(quint64 n = 1) { nTotal.fetch_add(n, std::memory_order_relaxed); }
    quint64 total() const { return nTotal.load(std::memory_order_relaxed); }

    // What was dropped since the last line if a line is due: the first drop at once, later ones once the
    // interval since the last line has passed. 0 when no line is due.
    quint64 takeDue()
    {
        const qint64 nNowMs = nowMs();
        if (bReported && nNowMs - nLastReportMs < ReportIntervalMs) {
            return 0;
        }
        const quint64 n = takeAll();
        if (n > 0) {
            bReported = true;
            nLastReportMs = nNowMs;
        }
        return n;
    }

    // What was dropped since the last line, whatever the interval: the last line at stop.
    quint64 takeAll()
    {
        const quint64 nNow = total();
        const quint64 n = nNow - nReported;
        nReported = nNow;
        return n;
    }

    quint64 take(bool bAll) { return bAll ? takeAll() : takeDue(); }

private:
    qint64 nowMs() const
    {
        if (clock) {
            return clock();
        }
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    std::atomic<quint64> nTotal{0};
    quint64 nReported = 0;
    Clock clock;
    bool bReported = false;
    qint64 nLastReportMs = 0;
};
