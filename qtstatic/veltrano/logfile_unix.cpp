#include "logfile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes a descriptor at the end of its scope.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : nFd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return nFd; }
    int release()
    {
        const int fd = nFd;
        nFd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (nFd >= 0) {
            ::close(nFd);
        }
        nFd = fd;
    }

private:
    int nFd;
};

// Only the owner may change what a folder or the file holds, as ssh's StrictModes asks of its files.
bool othersMayWrite(const struct stat &status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Why a folder of the chain is not taken; nullptr for one of root or of the process's user that no one else
// may write to. Anyone who may write to a folder may put a link or a file of their own in it.
const char *folderRefusal(const struct stat &status)
{
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        return "a folder of another user";
    }
    if (othersMayWrite(status)) {
        return "a folder others may write to";
    }
    return nullptr;
}

// Why a file that was opened is not taken; nullptr for a regular file with one name, of the process's own
// user, that no one else may write to. A file that someone else made in advance would let them read the
// log, or change it.
const char *fileRefusal(const struct stat &status)
{
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    // A second name for a file elsewhere would make the log's lines land there.
    if (status.st_nlink > 1) {
        return "a hard link";
    }
    if (status.st_uid != ::geteuid()) {
        return "a file of another user";
    }
    if (othersMayWrite(status)) {
        return "a file others may write to";
    }
    return nullptr;
}

// Opens a folder named in parent without following a link. O_NONBLOCK: a FIFO put there never makes the
// open wait (O_DIRECTORY refuses it before it is opened anyway).
int openFolderIn(int parent, const char *name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

LogFile::LogFile(const QString &dataFolder, const QString &path) : chain(dataFolder, path)
{
    for (int i = 0; i < chain.partCount(); ++i) {
        nativeParts << QFile::encodeName(chain.name(i));
    }
}

LogFile::~LogFile()
{
    close();
}

namespace {

// Walks from the data folder down to the folder that holds the file, each folder below the data folder
// opened without following a link and checked on what was opened. The data folder comes from the
// environment and is taken as it is. On Opened, *pFolder holds the last folder.
LogFile::Opening openFolders(const QList<QByteArray> &parts, const LogPathChain &chain, Descriptor *pFolder,
                             LogFile::Refusal &refusal)
{
    Descriptor folder(::open(parts.first().constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (folder.get() < 0) {
        return LogFile::Opening::Retry;
    }
    for (int i = 1; i + 1 < parts.size(); ++i) {
        const int fd = openFolderIn(folder.get(), parts.at(i).constData());
        if (fd < 0) {
            // A link fails as "not a folder" does; only a link is refused, anything else is waited out.
            struct stat status = {};
            if ((errno == ENOTDIR || errno == ELOOP) &&
                ::fstatat(folder.get(), parts.at(i).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode)) {
                refusal.pReason = "a symbolic link";
                refusal.qsPart = chain.pathTo(i);
                return LogFile::Opening::Refused;
            }
            return LogFile::Opening::Retry;
        }
        folder.reset(fd);
        struct stat status = {};
        if (::fstat(folder.get(), &status) != 0) {
            return LogFile::Opening::Retry;
        }
        if (const char *pRefusal = folderRefusal(status)) {
            refusal.pReason = pRefusal;
            refusal.qsPart = chain.pathTo(i);
            return LogFile::Opening::Refused;
        }
    }
    pFolder->reset(folder.release());
    return LogFile::Opening::Opened;
}

// Opens the file named in folder for appending: made new if it is not there, else what is there, never
// following a link, never waiting. -1 with errno set if neither open succeeded.
int openFileIn(int folder, const char *name)
{
    // A FIFO without a reader fails at once instead of blocking, one with a reader opens without blocking
    // and is refused on what was opened, and a terminal never becomes the controlling one.
    const int nFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int nTry = 0; nTry < 3; ++nTry) {
        // Made new, rw-r--r-- less what the umask takes: never writable by others. O_EXCL: whatever is
        // at the name, a link included, is not taken here.
        int fd = ::openat(folder, name, nFlags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
        fd = ::openat(folder, name, nFlags);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        // Gone between the two: try to make it again.
    }
    return -1;
}

} // namespace

LogFile::Opening LogFile::open(Refusal &refusal)
{
    if (nativeParts.size() < 2) {
        return Opening::Retry;
    }
    Descriptor folder;
    const Opening folders = openFolders(nativeParts, chain, &folder, refusal);
    if (folders != Opening::Opened) {
        return folders;
    }
    const int nFile = chain.partCount() - 1;
    Descriptor file(openFileIn(folder.get(), nativeParts.last().constData()));
    if (file.get() < 0) {
        switch (errno) {
        case ELOOP:
            refusal.pReason = "a symbolic link";
            refusal.qsPart = chain.pathTo(nFile);
            return Opening::Refused;
        case ENXIO: // a FIFO without a reader, or a socket
        case EISDIR:
            refusal.pReason = "not a regular file";
            refusal.qsPart = chain.pathTo(nFile);
            return Opening::Refused;
        default:
            return Opening::Retry;
        }
    }
    // What was opened is what counts, whatever the path names by now. A device node there could only be
    // made by root; a link to one is refused above.
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        return Opening::Retry;
    }
    if (const char *pRefusal = fileRefusal(status)) {
        refusal.pReason = pRefusal;
        refusal.qsPart = chain.pathTo(nFile);
        return Opening::Refused;
    }
    nHandle = file.release();
    return Opening::Opened;
}

bool LogFile::isOpen() const
{
    return nHandle >= 0;
}

void LogFile::close()
{
    if (nHandle >= 0) {
        ::close(int(nHandle));
        nHandle = -1;
    }
}

bool LogFile::isStillAtPath() const
{
    Descriptor folder;
    Refusal ignored;
    if (nHandle < 0 || nativeParts.size() < 2 ||
        openFolders(nativeParts, chain, &folder, ignored) != Opening::Opened) {
        return false;
    }
    struct stat named = {};
    struct stat opened = {};
    return ::fstatat(folder.get(), nativeParts.last().constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(int(nHandle), &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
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
