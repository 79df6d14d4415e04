/*
 * Connects a non-blocking Unix stream socket to a local server within a time limit and asks the
 * kernel which user is at the other end. openLink() builds the address, then retries connect()
 * until it succeeds, fails for good or the deadline passes; failures leave through failed(), which
 * closes the socket and sorts the errno. The descriptor it returns stays non-blocking and is the
 * caller's to give to identifyServer() and closeHandle().
 */
#include "serverlink.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ServerLink {

namespace {

Failure failureOf(int nError)
{
    switch (nError) {
    case ENOENT:
    case ENOTDIR:
        return Failure::NotFound;
    case ECONNREFUSED:
        return Failure::Refused;
    case EACCES:
    case EPERM:
        return Failure::AccessDenied;
    case EAGAIN:
    case ETIMEDOUT:
        return Failure::Timeout;
    default:
        return Failure::Other;
    }
}

// Takes the error by value, so the close() here cannot overwrite an errno passed in; fd is -1 when
// there is no socket to close.
OpenResult failed(int fd, int nError)
{
    if (fd >= 0) {
        ::close(fd);
    }
    OpenResult result;
    result.failure = failureOf(nError);
    result.nError = nError;
    return result;
}

// Waits for a connection in progress to finish; returns 0 or the connection's error.
int finishConnect(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Recomputed on each round, so signals that interrupt poll() do not extend the wait. The
        // cast drops fractions: 0.6 ms left counts as 0 and ends as a time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int nReady = ::poll(&entry, 1, int(left.count()));
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (nReady < 0) {
            return errno;
        }
        if (nReady == 0) {
            return ETIMEDOUT;
        }
        // Being ready only means the attempt is over; SO_ERROR tells whether it succeeded (0) or
        // why it failed.
        int nError = 0;
        socklen_t size = sizeof(nError);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &size) != 0) {
            return errno;
        }
        return nError;
    }
}

} // namespace

OpenResult openLink(const char *tempDir, const char *name, int timeoutMs)
{
    // Same rule as QLocalSocket: an absolute name is the path itself.
    const std::string path = name[0] == '/' ? std::string(name) : std::string(tempDir) + "/" + name;
    sockaddr_un address{};
    // The terminating zero must fit too: with a sun_path of 108 bytes, 107 is the longest path
    // taken.
    if (path.size() >= sizeof(address.sun_path)) {
        return failed(-1, ENAMETOOLONG);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return failed(-1, errno);
    }
    // Non-blocking, so that a full backlog answers EAGAIN instead of blocking past the time-out.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        return failed(fd, errno);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
            break;
        }
        const int nError = errno;
        if (nError == EINTR) {
            continue;
        }
        if (nError == EINPROGRESS) {
            const int nResult = finishConnect(fd, deadline);
            if (nResult != 0) {
                return failed(fd, nResult);
            }
            break;
        }
        // EAGAIN: the server's backlog is full; it is busy, not absent.
        if (nError == EAGAIN && std::chrono::steady_clock::now() < deadline) {
            // No connection is in progress to poll for, so connect() is simply tried again after
            // 10 ms; past the deadline the EAGAIN becomes Failure::Timeout.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        return failed(fd, nError);
    }

    OpenResult result;
    result.handle = fd;
    return result;
}

int identifyServer(Handle handle, ServerIdentity &identity)
{
    // The kernel recorded these for the peer, so they do not rest on anything the server sends.
    // bAdministrators is left as the caller set it.
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(handle), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return errno;
    }
    identity.bSystem = credentials.uid == 0;
    identity.bOwnUser = credentials.uid == ::geteuid();
    identity.account = "uid " + std::to_string(credentials.uid);
    return 0;
}

void closeHandle(Handle handle)
{
    if (handle != invalidHandle) {
        ::close(int(handle));
    }
}

} // namespace ServerLink
