#include "iofloor.h"

#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// As the IPC worker batches small frames, and as a pipe's reader takes them.
const int kBatchBytes = 64 * 1024;

bool writeAll(int fd, const char *pData, size_t nBytes)
{
    while (nBytes > 0) {
        const ssize_t n = ::write(fd, pData, nBytes);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        pData += n;
        nBytes -= size_t(n);
    }
    return true;
}

// nItems copies of item, packed into batches of about kBatchBytes and written to fds[1] while a thread
// reads fds[0] to the end. Returns the microseconds per item, or -1.
double timeBatched(int fds[2], const QByteArray &item, int nItems)
{
    const qint64 nExpected = qint64(item.size()) * nItems;
    qint64 nRead = 0;
    std::thread reader([&]() {
        QByteArray buffer(kBatchBytes, Qt::Uninitialized);
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer.data(), size_t(buffer.size()));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            nRead += n;
        }
    });
    QElapsedTimer timer;
    timer.start();
    QByteArray batch;
    batch.reserve(kBatchBytes + item.size());
    bool bOk = true;
    for (int i = 0; i < nItems && bOk; ++i) {
        batch.append(item);
        if (batch.size() >= kBatchBytes || i + 1 == nItems) {
            bOk = writeAll(fds[1], batch.constData(), size_t(batch.size()));
            batch.resize(0);
        }
    }
    ::close(fds[1]);
    reader.join();
    const double us = timer.nsecsElapsed() / 1e3 / nItems;
    ::close(fds[0]);
    return bOk && nRead == nExpected ? us : -1;
}

double timeFileLines(const QString &path, const QByteArray &line, int nLines)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    QElapsedTimer timer;
    timer.start();
    bool bOk = true;
    for (int i = 0; i < nLines && bOk; ++i) {
        bOk = writeAll(fd, line.constData(), size_t(line.size()));
    }
    const double us = timer.nsecsElapsed() / 1e3 / nLines;
    ::close(fd);
    QFile::remove(path);
    return bOk ? us : -1;
}

} // namespace

QByteArray floorLogLine()
{
    return QByteArrayLiteral(
        "Debug: [  \"12:34:56:789\"  ]  qtstatic/veltrano/ipcproxy  ( 205 )   **  SEND:  \"{\\\"user\\\":"
        "\\\"BITDEFENDER_PW\\\", \\\"command\\\":\\\"BITDEFENDER_PW|1\\\", \\\"data\\\":{\\\"data\\\":"
        "{\\\"i\\\":12345,\\\"thread\\\":3},\\\"name\\\":\\\"product-event\\\"}}\"\n");
}

QByteArray floorFrame()
{
    const QByteArray text = QByteArrayLiteral(
        "{\"user\":\"BITDEFENDER_PW\", \"command\":\"BITDEFENDER_PW|1\", \"data\":{\"data\":"
        "{\"i\":12345,\"thread\":3},\"name\":\"product-event\"}}");
    // The byte count, then the text as UTF-16 big-endian.
    const quint32 nBytes = quint32(2 * text.size());
    QByteArray frame;
    frame.append(char(nBytes >> 24))
        .append(char(nBytes >> 16))
        .append(char(nBytes >> 8))
        .append(char(nBytes));
    for (const char c : text) {
        frame.append('\0').append(c);
    }
    return frame;
}

IoFloor measureIoFloor(const QString &folder, int nEvents)
{
    IoFloor floor;
    floor.fileLineUs = timeFileLines(folder + QStringLiteral("/iofloor.log"), floorLogLine(), nEvents);
    int pipeFds[2];
    if (::pipe(pipeFds) == 0) {
        floor.pipeLineUs = timeBatched(pipeFds, floorLogLine(), nEvents);
    }
    int socketFds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, socketFds) == 0) {
        floor.socketFrameUs = timeBatched(socketFds, floorFrame(), nEvents);
    }
    return floor;
}
