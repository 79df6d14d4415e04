#include "logoutput.h"
#include "logoutput_p.h"

#include "lineencoding.h"
#include "localclock.h"
#include "logbound.h"
#include "logfile.h"
#include "logwritehold.h"
#include "stdoutbacklog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QStandardPaths>
#include <QTextStream>

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace {

// Lives until the process ends: Qt may still log from its own global destructors after main returns.
QString &storedLogFilePath()
{
    static QString *path = new QString;
    return *path;
}

// The file and its bound, all under the log lock. Nothing done under that lock emits a Qt message: such a
// message would enter the handler again, on this thread straight to standard error, but from a path that
// does not go through Qt's message output (logWithoutWaiting) into a wait for the lock this thread holds.
struct LogState
{
    QMutex lock;
    std::unique_ptr<LogFile> pFile;                 // set by initLogFilePath
    std::shared_ptr<StdoutBacklog> pStandardOutput; // set by setLogStandardOutput
    LogBound bound;
    bool bRefused = false;
    // Since the open file was last found at the path (a monotonic clock), and how often to look again.
    QElapsedTimer sinceFileFound;
    qint64 nFileCheckMs = 1000;
    // The last write reached the file in part only: the next line that can be written starts a new line.
    bool bLineCut = false;
    // Open LogWriteHolds, and the admitted lines they hold back: their bytes, and where each line ends.
    int nHolds = 0;
    QByteArray heldBytes;
    std::vector<int> heldLineEnds;
    // Lines that logWithoutWaiting left out for want of the lock, and trace lines too large to be built, not
    // yet in a count.
    std::atomic<quint64> nSkipped{0};
    // Set by logStopBegins without the lock, so that the stop never waits for it; the next line under the
    // lock opens the reserve.
    std::atomic<bool> bStopBegun{false};
};

LogState &logState()
{
    static LogState *pState = new LogState;
    return *pState;
}

// The bound, for the trace functions to judge a line by before they take the lock.
std::atomic<qint64> &lineLimit()
{
    static std::atomic<qint64> nLimit{LogBound::kBoundBytes};
    return nLimit;
}

// What a write under the lock leaves to be said once the lock is released.
struct Notice
{
    LogFile::Refusal refusal; // what of the path was refused, and why, now
    qint64 nBoundReached = 0; // the bound, when it was reached now
};

// The text before the message for each level ("Debug: %1" and so on, with the message for %1);
// unknown types write an empty line.
const char *levelPrefix(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: ";
    case QtWarningMsg:
        return "Warning: ";
    case QtCriticalMsg:
        return "Critical: ";
    case QtFatalMsg:
        return "Fatal: ";
    case QtInfoMsg:
        return "Info: ";
    }
    return nullptr;
}

// Lines reach standard output through the backlog main set, if any.
void toStandardOutput(LogState &state, const QByteArray &bytes)
{
    if (state.pStandardOutput) {
        state.pStandardOutput->push(bytes);
    }
}

} // namespace

void setLogStandardOutput(std::shared_ptr<StdoutBacklog> pBacklog)
{
    LogState &state = logState();
    QMutexLocker locker(&state.lock);
    state.pStandardOutput = std::move(pBacklog);
}

void initLogFilePath()
{
    QString &path = storedLogFilePath();
    if (!path.isEmpty()) {
        return;
    }
    const QString stamp = LocalClock::fileStamp(LocalClock::now());
    const QString base = QStandardPaths::standardLocations(QStandardPaths::DataLocation).value(1);
    // The fixed parts use the platform's separator; the doubled one before the file name is kept.
    const QString sep = QDir::separator();
    const QString agentFolder = QStringLiteral("QuorvaneAgent") + sep + QStringLiteral("logs") + sep;
    const QString folder = QString(QStringLiteral("%1") + sep + QStringLiteral("%2")).arg(base, agentFolder);
    path = QString(QStringLiteral("%1") + sep + QStringLiteral("%2_%3.log"))
               .arg(folder, QStringLiteral("Veltrano"), stamp);
    auto pFile = std::make_unique<LogFile>(base, path);
    {
        QMutexLocker locker(&logState().lock);
        logState().pFile = std::move(pFile);
    }

    const QString announcement = QStringLiteral("Log file: ") + path + QLatin1Char('\n');
    for (FILE *console : {stdout, stderr}) {
        QTextStream stream(console);
        stream << announcement;
        stream.flush();
    }
}

QString logFilePath()
{
    return storedLogFilePath();
}

namespace {

// The line is encoded once and the same bytes go to standard output and to the file: a line may carry a
// whole 16 MiB reply.
QByteArray encodedLine(QtMsgType type, const QString &message)
{
    const char *prefix = levelPrefix(type);
    if (!prefix) {
        return QByteArray("\n");
    }
    return LineEncoding::line(prefix, message);
}

// The line encoded, before the lock is taken; a line that cannot be for want of memory is counted as left
// out.
bool encodedOrCounted(QtMsgType type, const QString &message, QByteArray &bytes)
{
    try {
        bytes = encodedLine(type, message);
        return true;
    } catch (const std::bad_alloc &) {
        ++logState().nSkipped;
        return false;
    }
}

// Writes a line that was admitted; a line that does not reach the file whole is counted.
void writeAtOnce(LogState &state, const char *pLine, qint64 nSize)
{
    if (state.bLineCut) {
        if (state.pFile->append("\n", 1) != 1) {
            state.bound.countFailed();
            return;
        }
        state.bLineCut = false;
        state.bound.wrote(1);
    }
    const qint64 nWritten = state.pFile->append(pLine, nSize);
    state.bound.wrote(nWritten);
    if (nWritten < nSize) {
        state.bound.countFailed();
        state.bLineCut = nWritten > 0;
    }
}

// Writes the held lines in one write, each counted as if written at once: the lines that reached the file
// whole, the one cut short, and those after a failure each tried again on its own, as they would have been.
void writeHeld(LogState &state)
{
    if (state.heldBytes.isEmpty()) {
        return;
    }
    const char *pHeld = state.heldBytes.constData();
    state.bound.released(state.heldBytes.size());
    // After a cut line, the first line must go through the step that starts a new line.
    const qint64 nDone = state.bLineCut ? 0 : state.pFile->append(pHeld, state.heldBytes.size());
    std::size_t nLine = 0;
    qint64 nStart = 0;
    while (nLine < state.heldLineEnds.size() && state.heldLineEnds[nLine] <= nDone) {
        nStart = state.heldLineEnds[nLine++];
    }
    state.bound.wrote(nStart);
    if (nLine < state.heldLineEnds.size() && nDone > nStart) {
        state.bound.wrote(nDone - nStart);
        state.bound.countFailed();
        state.bLineCut = true;
        nStart = state.heldLineEnds[nLine++];
    }
    for (; nLine < state.heldLineEnds.size(); ++nLine) {
        writeAtOnce(state, pHeld + nStart, state.heldLineEnds[nLine] - nStart);
        nStart = state.heldLineEnds[nLine];
    }
    // Emptied in place: the buffer's room is kept for the next hold.
    state.heldBytes.resize(0);
    state.heldLineEnds.clear();
}

// Writes bytes that were admitted, at once or, while a hold is open, into the held buffer, which is written
// first if they would make it pass its size; a line larger than that is written at once after it.
void writeAdmitted(LogState &state, const QByteArray &bytes)
{
    if (state.nHolds == 0) {
        writeAtOnce(state, bytes.constData(), bytes.size());
        return;
    }
    if (state.heldBytes.size() + qint64(bytes.size()) > LogWriteHold::HeldBytes) {
        writeHeld(state);
    }
    if (bytes.size() > LogWriteHold::HeldBytes) {
        writeAtOnce(state, bytes.constData(), bytes.size());
        return;
    }
    if (state.heldBytes.capacity() < LogWriteHold::HeldBytes) {
        state.heldBytes.reserve(int(LogWriteHold::HeldBytes));
    }
    state.heldBytes.append(bytes);
    state.heldLineEnds.push_back(state.heldBytes.size());
    state.bound.held(bytes.size());
}

// Opens the file at the first line that finds it there to open; false while there is none. At most once
// every nFileCheckMs, the open file is looked for at the path again: one deleted, renamed or replaced (by
// an operator freeing space, a rotation tool) is closed and the path opened again, with every check, so the
// line at hand goes to the new file. The bound stays the run's, whatever the number of files. Under the
// lock.
bool fileIsOpen(LogState &state, Notice &notice)
{
    if (!state.pFile || state.bRefused) {
        return false;
    }
    if (state.pFile->isOpen()) {
        if (state.sinceFileFound.elapsed() < state.nFileCheckMs) {
            return true;
        }
        if (state.pFile->isStillAtPath()) {
            state.sinceFileFound.start();
            return true;
        }
        // The held lines belong to the file they were admitted for.
        writeHeld(state);
        state.pFile->close();
        // A line cut short belongs to the file it was cut in.
        state.bLineCut = false;
    }
    switch (state.pFile->open(notice.refusal)) {
    case LogFile::Opening::Opened:
        state.sinceFileFound.start();
        return true;
    case LogFile::Opening::Refused:
        state.bRefused = true;
        return false;
    case LogFile::Opening::Retry:
        break;
    }
    return false;
}

// One line to standard output and, within the bound, to the file. Under the lock.
Notice writeLine(LogState &state, const QByteArray &bytes)
{
    Notice notice;
    // Queued under the lock, so standard output gets the lines in the file's order.
    toStandardOutput(state, bytes);
    if (!fileIsOpen(state, notice)) {
        return notice;
    }
    if (state.bStopBegun.load()) {
        state.bound.beginStop();
    }
    switch (state.bound.admitLine(bytes.size())) {
    case LogBound::Verdict::Write:
        writeAdmitted(state, bytes);
        break;
    case LogBound::Verdict::CountFirst:
        notice.nBoundReached = state.bound.bound();
        break;
    case LogBound::Verdict::Count:
        break;
    }
    return notice;
}

// Says on standard error, with no lock held, what of the path was refused: not a line of the log, as the
// path's announcement.
void announceRefusal(const LogFile::Refusal &refusal)
{
    if (!refusal.pReason) {
        return;
    }
    QTextStream stream(stderr);
    stream << QStringLiteral("Log file refused, ") << QLatin1String(refusal.pReason) << QStringLiteral(": ")
           << refusal.qsPart << QLatin1Char('\n');
    stream.flush();
}

// One of the log's own lines, to standard output and, while the reserve holds it, to the file, and with it
// what is held if bLast (the process ends after it); false if the lock was not had in time.
bool writeOwnLine(const QString &text, int nWaitMs, bool bLast = false)
{
    const QByteArray bytes = encodedLine(QtDebugMsg, text);
    LogState &state = logState();
    if (!state.lock.tryLock(nWaitMs)) {
        return false;
    }
    toStandardOutput(state, bytes);
    Notice notice;
    if (fileIsOpen(state, notice) && state.bound.admitNotice(bytes.size())) {
        writeAdmitted(state, bytes);
    }
    if (bLast) {
        writeHeld(state);
    }
    state.lock.unlock();
    announceRefusal(notice.refusal);
    return true;
}

// Says, with no lock held, what the write left to be said.
void announce(const Notice &notice, int nWaitMs)
{
    announceRefusal(notice.refusal);
    if (notice.nBoundReached > 0) {
        writeOwnLine(TraceDetail::text(VELTRANO_SOURCE_LOCATION, __LINE__, "LOG FILE BOUND REACHED,",
                                       notice.nBoundReached,
                                       "BYTES: LINES FROM HERE ON ARE COUNTED, NOT WRITTEN"),
                     nWaitMs);
    }
}

} // namespace

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(context);
    initLogFilePath();
    QByteArray bytes;
    if (!encodedOrCounted(type, message, bytes)) {
        return;
    }
    LogState &state = logState();
    state.lock.lock();
    const Notice notice = writeLine(state, bytes);
    if (type == QtFatalMsg) {
        // Qt ends the process when the handler returns.
        writeHeld(state);
    }
    state.lock.unlock();
    announce(notice, -1);
}

void logWithoutWaiting(QtMsgType type, const QString &message, int nWaitMs)
{
    initLogFilePath();
    QByteArray bytes;
    if (!encodedOrCounted(type, message, bytes)) {
        return;
    }
    LogState &state = logState();
    if (!state.lock.tryLock(nWaitMs)) {
        // The lock's holder is stuck: the line still goes to standard output, whose queue has a lock of its
        // own that nothing holds for long, and is left out of the file and counted.
        toStandardOutput(state, bytes);
        ++state.nSkipped;
        return;
    }
    const Notice notice = writeLine(state, bytes);
    state.lock.unlock();
    announce(notice, nWaitMs);
}

void logStopBegins()
{
    logState().bStopBegun = true;
}

void logFinalCount(int nWaitMs)
{
    LogState &state = logState();
    if (!state.lock.tryLock(nWaitMs)) {
        return;
    }
    // The process ends after the count: what is held is written first, and what fails of it is in the count.
    writeHeld(state);
    const quint64 nLeftOut = state.bound.leftOut() + state.nSkipped.exchange(0);
    state.bound.subtract(state.bound.leftOut());
    state.lock.unlock();
    if (nLeftOut > 0 && !writeOwnLine(TraceDetail::text(VELTRANO_SOURCE_LOCATION, __LINE__,
                                                        "LOG FILE, LINES DROPPED:", nLeftOut),
                                      nWaitMs, true)) {
        // Kept for a later count.
        state.nSkipped += nLeftOut;
    }
}

LogWriteHold::LogWriteHold()
{
    LogState &state = logState();
    QMutexLocker locker(&state.lock);
    ++state.nHolds;
}

LogWriteHold::~LogWriteHold()
{
    LogState &state = logState();
    QMutexLocker locker(&state.lock);
    if (--state.nHolds == 0) {
        writeHeld(state);
    }
}

void setLogFileBoundForTests(qint64 nBoundBytes, qint64 nReserveBytes)
{
    LogState &state = logState();
    QMutexLocker locker(&state.lock);
    state.bound.setLimits(nBoundBytes, nReserveBytes);
    lineLimit().store(nBoundBytes, std::memory_order_relaxed);
}

qint64 TraceDetail::lineLimitBytes()
{
    return lineLimit().load(std::memory_order_relaxed);
}

void TraceDetail::lineLeftOut()
{
    ++logState().nSkipped;
}

void setLogFileCheckIntervalForTests(qint64 nIntervalMs)
{
    LogState &state = logState();
    QMutexLocker locker(&state.lock);
    state.nFileCheckMs = nIntervalMs;
}

QMutex &logLockForTests()
{
    return logState().lock;
}

bool logWriteHeldForTests()
{
    LogState &state = logState();
    QMutexLocker locker(&state.lock);
    return state.nHolds > 0;
}

bool drainStandardOutput(int nTimeoutMs)
{
    const std::shared_ptr<StdoutBacklog> &pBacklog = logState().pStandardOutput;
    return !pBacklog || pBacklog->drain(nTimeoutMs);
}

void TraceDetail::output(QtMsgType type, const QString &text)
{
    qt_message_output(type, QMessageLogContext(nullptr, 0, nullptr, "default"), text);
}
