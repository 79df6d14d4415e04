/*
 * Keeps descriptors 0-2 occupied, pushes bytes out through partial writes, and ends the process
 * through plain POSIX calls.
 */
#include "processplatform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ProcessPlatform {

void prepareStandardStreams()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);

    // Ascending order matters: with 0 and 1 both closed, 0 is filled first, so the next open()
    // yields 1.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() returns the lowest free descriptor, which is this one.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

bool writeStandardOutput(const char *data, std::size_t nSize)
{
    while (nSize > 0) {
        const ssize_t nWritten = write(STDOUT_FILENO, data, nSize);
        if (nWritten < 0) {
            // Interrupted before any byte went out, so the same range is retried.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may be partial: 60 of 100 bytes taken leaves 40 for the next pass.
        data += nWritten;
        nSize -= std::size_t(nWritten);
    }
    return true;
}

void endProcessAtOnce(int nExitCode)
{
    _exit(nExitCode);
}

} // namespace ProcessPlatform
