#pragma once

#include <QtGlobal>

// How much of its log file one run may fill. Ordinary lines go in up to the bound; from the first line that
// does not fit on, lines are counted instead of written. Once the stop begins, its lines go into a reserve
// above the bound, while they fit; the log's own notices (the bound reached, the final count) may take the
// reserve's last bytes too. Lines that could not be written for any other reason are counted the same way.
// Not thread-safe: the log lock serialises every call.
class LogBound
{
public:
    static constexpr qint64 kBoundBytes = 1073741824;
    static constexpr qint64 kReserveBytes = 1024 * 1024;
    // The top of the reserve that only the log's own notices may take.
    static constexpr qint64 kNoticeRoomBytes = 512;

    enum class Verdict {
        Write,
        Count,
        // Counted, and the first line that found no room: the notice of the bound is due.
        CountFirst,
    };

    void setLimits(qint64 nBoundBytes, qint64 nReserveBytes);
    void beginStop();

    // Whether an ordinary line of nBytes goes into the file; a line not written is counted.
    Verdict admitLine(qint64 nBytes);
    // Whether one of the log's own notices of nBytes goes into the file.
    bool admitNotice(qint64 nBytes) const;

    // Bytes that reached the file.
    void wrote(qint64 nBytes);
    // Bytes of admitted lines held back to be written later: they count as written for every verdict until
    // released, when wrote() says how many of them reached the file.
    void held(qint64 nBytes);
    void released(qint64 nBytes);
    // A line that was admitted and still did not reach the file whole.
    void countFailed();

    qint64 bound() const;
    // Lines left out since the last count; subtract() takes those a count line reports.
    quint64 leftOut() const;
    void subtract(quint64 nReported);

private:
    qint64 nBound = kBoundBytes;
    qint64 nReserve = kReserveBytes;
    qint64 nWritten = 0;
    qint64 nHeld = 0;
    quint64 nLeftOut = 0;
    bool bBoundReached = false;
    bool bStopping = false;
};
