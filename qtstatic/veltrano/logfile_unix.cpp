#include "logfile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why a file that was opened is not taken; nullptr for a regular file with one name.
const char *refusalOf(const struct stat &status)
{
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    // A second name for a file elsewhere would make the log's lines land there.
    if (status.st_nlink > 1) {
        return "a hard link";
    }
    return nullptr;
}

} // namespace

LogFile::LogFile(const QString &path) : nativePath(QFile::encodeName(path)) {}

LogFile::~LogFile()
{
    if (nHandle >= 0) {
        ::close(int(nHandle));
    }
}

LogFile::Opening LogFile::open(const char **pReason)
{
    // No link is followed at the last component, a FIFO without a reader fails at once instead of
    // blocking, one with a reader opens without blocking and is refused below, and a terminal never
    // becomes the controlling one. Created rw-r--r-- (less what the umask takes): never writable by others.
    const int fd =
        ::open(nativePath.constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        switch (errno) {
        case ELOOP:
            *pReason = "a symbolic link";
            return Opening::Refused;
        case ENXIO: // a FIFO without a reader, or a socket
        case EISDIR:
            *pReason = "not a regular file";
            return Opening::Refused;
        default:
            return Opening::Retry;
        }
    }
    // What was opened is what counts, whatever the path names by now. A device node there could only be
    // made by root; a link to one is refused above.
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return Opening::Retry;
    }
    if (const char *pRefusal = refusalOf(status)) {
        ::close(fd);
        *pReason = pRefusal;
        return Opening::Refused;
    }
    nHandle = fd;
    return Opening::Opened;
}

bool LogFile::isOpen() const
{
    return nHandle >= 0;
}

qint64 LogFile::append(const char *pData, qint64 nSize)
{
    qint64 nDone = 0;
    while (nHandle >= 0 && nDone < nSize) {
        const ssize_t nWritten = ::write(int(nHandle), pData + nDone, std::size_t(nSize - nDone));
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            break;
        }
        nDone += nWritten;
    }
    return nDone;
}
