/*
 * Decides from running byte totals whether a line fits; a verdict adds no bytes itself, so the
 * caller reports them through wrote() or held() before asking again.
 */
#include "logbound.h"

void LogBound::setLimits(qint64 nBoundBytes, qint64 nReserveBytes)
{
    nBound = nBoundBytes;
    nReserve = nReserveBytes;
}

void LogBound::beginStop()
{
    bStopping = true;
}

LogBound::Verdict LogBound::admitLine(qint64 nBytes)
{
    const qint64 nTaken = nWritten + nHeld;
    // With bound 100 and 90 taken, a 20-byte line latches bBoundReached, and a later 5-byte line
    // is counted though it would fit; stopping ignores the latch.
    if (bStopping ? nTaken + nBytes <= nBound + nReserve - kNoticeRoomBytes
                  : !bBoundReached && nTaken + nBytes <= nBound) {
        return Verdict::Write;
    }
    ++nLeftOut;
    if (bBoundReached) {
        return Verdict::Count;
    }
    bBoundReached = true;
    return Verdict::CountFirst;
}

bool LogBound::admitNotice(qint64 nBytes) const
{
    return nWritten + nHeld + nBytes <= nBound + nReserve;
}

void LogBound::wrote(qint64 nBytes)
{
    nWritten += nBytes;
}

void LogBound::held(qint64 nBytes)
{
    nHeld += nBytes;
}

void LogBound::released(qint64 nBytes)
{
    nHeld -= nBytes;
}

void LogBound::countFailed()
{
    ++nLeftOut;
}

qint64 LogBound::bound() const
{
    return nBound;
}

quint64 LogBound::leftOut() const
{
    return nLeftOut;
}

void LogBound::subtract(quint64 nReported)
{
    // Clamped because the count is unsigned: reporting 5 with 3 left gives 0, not a wrapped value.
    nLeftOut -= qMin(nReported, nLeftOut);
}
