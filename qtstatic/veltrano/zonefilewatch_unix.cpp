#include "zonefilewatch.h"

#include <QSet>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

const uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
const uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
const int kMaxLinks = 40;

QByteArray folderOf(const QByteArray &path)
{
    const int nSlash = path.lastIndexOf('/');
    return nSlash <= 0 ? QByteArray("/") : path.left(nSlash);
}

// The path and every folder above it, up to the root.
void addFoldersAbove(const QByteArray &path, QSet<QByteArray> &folders)
{
    QByteArray folder = path;
    while (folder != "/") {
        folder = folderOf(folder);
        folders.insert(folder);
    }
}

bool drained(int nFd)
{
    char buffer[4096];
    bool bAny = false;
    for (;;) {
        const ssize_t nRead = ::read(nFd, buffer, sizeof buffer);
        if (nRead > 0) {
            bAny = true;
            continue;
        }
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        return !bAny && nRead < 0 && errno == EAGAIN;
    }
}

} // namespace

ZoneFileWatch::ZoneFileWatch(const QByteArray &path) : qbaPath(path) {}

ZoneFileWatch::~ZoneFileWatch()
{
    close();
}

bool ZoneFileWatch::changed()
{
    if (bUnavailable) {
        return true;
    }
    if (nFd >= 0) {
        char buffer[4096];
        ssize_t nRead;
        do {
            nRead = ::read(nFd, buffer, sizeof buffer);
        } while (nRead < 0 && errno == EINTR);
        if (nRead < 0 && errno == EAGAIN) {
            return false;
        }
    }
    // Watched anew until the way stays still while it is being watched; otherwise left unwatched, so that
    // the next call reports a change again.
    for (int nAttempt = 0; nAttempt < 3 && !bUnavailable; ++nAttempt) {
        if (arm() && drained(nFd)) {
            return true;
        }
    }
    close();
    return true;
}

bool ZoneFileWatch::arm()
{
    close();
    nFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (nFd < 0) {
        bUnavailable = true;
        return false;
    }
    // Follows the links from the path to the file, noting every folder above each step, both as written
    // and as resolved (a folder on the way may itself be a link).
    QSet<QByteArray> folders;
    QByteArray current = qbaPath;
    for (int nLinks = 0; nLinks < kMaxLinks; ++nLinks) {
        addFoldersAbove(current, folders);
        if (char *pResolved = ::realpath(folderOf(current).constData(), nullptr)) {
            const QByteArray resolved(pResolved);
            std::free(pResolved);
            folders.insert(resolved);
            addFoldersAbove(resolved, folders);
        }
        char target[PATH_MAX];
        const ssize_t nLength = ::readlink(current.constData(), target, sizeof target - 1);
        if (nLength < 0) {
            break;
        }
        const QByteArray next(target, int(nLength));
        current = next.startsWith('/') ? next : folderOf(current) + '/' + next;
    }
    // A part of the way that is missing shows up in the folder above it when it is created. Anything else
    // that stops a watch (no permission, the limit of watches) leaves the change unseen: give up watching.
    const auto watch = [this](const QByteArray &path, uint32_t nEvents) {
        if (inotify_add_watch(nFd, path.constData(), nEvents) >= 0 || errno == ENOENT || errno == ENOTDIR) {
            return true;
        }
        bUnavailable = true;
        close();
        return false;
    };
    for (const QByteArray &folder : folders) {
        if (!watch(folder, kFolderEvents)) {
            return false;
        }
    }
    return watch(current, kFileEvents);
}

void ZoneFileWatch::close()
{
    if (nFd >= 0) {
        ::close(nFd);
        nFd = -1;
    }
}
