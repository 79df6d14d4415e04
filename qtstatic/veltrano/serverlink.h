#pragma once

// Opens the client end of the link to the agent service and tells who serves it, with plain handles and
// values only (no Qt), one source file per platform. The caller hands the open handle to its QLocalSocket.

#include <cstdint>
#include <functional>
#include <string>

namespace ServerLink {

// A Unix socket descriptor, or a Windows pipe HANDLE, as QLocalSocket::setSocketDescriptor takes it.
using Handle = std::intptr_t;
constexpr Handle invalidHandle = -1;

enum class Failure {
    None,
    NotFound,     // no server under that name
    Refused,      // the server exists but does not accept
    Timeout,      // busy for the whole wait
    AccessDenied, // not allowed to open it
    Other,        // anything else, including a name the platform cannot address
};

struct OpenResult
{
    Handle handle = invalidHandle; // the open link, owned by the caller; invalid unless failure is None
    Failure failure = Failure::None;
    int nError = 0; // errno or the Windows error number of the step that failed
};

// Who runs the server at the other end.
struct ServerIdentity
{
    bool bSystem = false;         // root, or LocalSystem on Windows
    bool bAdministrators = false; // Windows: BUILTIN\Administrators, the owner of an elevated admin's objects
    bool bOwnUser = false;        // the effective user of this process
    std::string account;          // "uid 1000" or a SID such as "S-1-5-18", for the log
};

// Connects to the local server qsName. On Unix the socket lies at tempDir + "/" + name; on Windows the
// pipe is \\.\pipe\<name> and tempDir is not used. A server that is busy is waited for up to timeoutMs.
// Both strings are UTF-8.
OpenResult openLink(const char *tempDir, const char *name, int timeoutMs);

// Fills identity from the server end of an open link. Returns 0, or the error number of the failed step.
// On Unix it is the peer's user; on Windows the owner of the pipe object, or, for a pipe that names no
// owner, the user of the server's process.
int identifyServer(Handle handle, ServerIdentity &identity);

void closeHandle(Handle handle);

// Who may serve this process: the system itself, the administrators or the same user. Anything else could
// feed commands that run with this process's rights.
inline bool defaultTrustRule(const ServerIdentity &identity)
{
    return identity.bSystem || identity.bAdministrators || identity.bOwnUser;
}

using TrustRule = std::function<bool(const ServerIdentity &)>;

} // namespace ServerLink
