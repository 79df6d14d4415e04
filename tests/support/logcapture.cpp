/*
 * Diverts Qt's messages into a list while a capture exists. Qt's handler is a plain function, so
 * an atomic pointer leads it to the active object, whose mutex guards the list and the echo flag
 * between logging threads and the test.
 */
#include "logcapture.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<LogCapture *> activeCapture{nullptr};
}

LogCapture::LogCapture()
{
    // Stored before the handler is installed, so that its first message already finds the capture.
    activeCapture.store(this);
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    // Only the active capture restores the handler it replaced, so destroying a stale one is harmless.
    LogCapture *expected = this;
    if (activeCapture.compare_exchange_strong(expected, nullptr)) {
        qInstallMessageHandler(previous);
    }
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(context);
    LogCapture *capture = activeCapture.load();
    // The destructor clears the pointer before it restores the previous handler; a message in
    // between is dropped.
    if (!capture) {
        return;
    }
    QMutexLocker locker(&capture->mutex);
    capture->captured.append(qMakePair(type, message));
    if (capture->echo) {
        fprintf(stderr, "%s\n", qPrintable(message));
    }
}

QStringList LogCapture::lines() const
{
    QMutexLocker locker(&mutex);
    QStringList result;
    for (const auto &entry : captured) {
        result << entry.second;
    }
    return result;
}

QList<QPair<QtMsgType, QString>> LogCapture::entries() const
{
    QMutexLocker locker(&mutex);
    return captured;
}

bool LogCapture::contains(const QString &part) const
{
    // count() takes the mutex, which is not recursive, so locking it here as well would deadlock.
    return count(part) > 0;
}

int LogCapture::count(const QString &part) const
{
    QMutexLocker locker(&mutex);
    int n = 0;
    for (const auto &entry : captured) {
        if (entry.second.contains(part)) {
            ++n;
        }
    }
    return n;
}

void LogCapture::clear()
{
    QMutexLocker locker(&mutex);
    captured.clear();
}

void LogCapture::setEcho(bool on)
{
    QMutexLocker locker(&mutex);
    echo = on;
}
