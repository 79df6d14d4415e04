/*
 * Weighs each line against a byte total that grows only through wrote(), so callers must report
 * what reached the file.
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
    // Bound 100, 90 written: 10 bytes pass, 11 do not, and then even 1 byte is counted until the
    // stop begins.
    if (bStopping ? nWritten + nBytes <= nBound + nReserve - kNoticeRoomBytes
                  : !bBoundReached && nWritten + nBytes <= nBound) {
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
    return nWritten + nBytes <= nBound + nReserve;
}

void LogBound::wrote(qint64 nBytes)
{
    nWritten += nBytes;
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
    // Capped, since the unsigned count would wrap below zero.
    nLeftOut -= qMin(nReported, nLeftOut);
}
