#include "serverlink.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>

#include "windowsaccount.h"

#include <aclapi.h>

#include <memory>
#include <string>

namespace ServerLink {

namespace {

std::wstring widen(const char *utf8)
{
    const int nLength = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (nLength <= 1) {
        return std::wstring();
    }
    std::wstring wide(size_t(nLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &wide[0], nLength);
    wide.resize(size_t(nLength - 1));
    return wide;
}

Failure failureOf(DWORD nError)
{
    switch (nError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Failure::NotFound;
    case ERROR_ACCESS_DENIED:
        return Failure::AccessDenied;
    case ERROR_PIPE_BUSY:
    case ERROR_SEM_TIMEOUT:
        return Failure::Timeout;
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
        return Failure::Refused;
    default:
        return Failure::Other;
    }
}

OpenResult failed(DWORD nError)
{
    OpenResult result;
    result.failure = failureOf(nError);
    result.nError = int(nError);
    return result;
}

struct HandleCloser
{
    void operator()(void *handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

using WindowsAccount::copyOf;
using WindowsAccount::SidBytes;

// The owner of the pipe object, read through the client's own handle: it needs only the READ_CONTROL that
// GENERIC_READ brings, whereas the server's process token is refused to a client that is not elevated
// when the service runs as LocalSystem. Empty when the pipe reports no owner.
SidBytes pipeOwner(HANDLE pipe)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return SidBytes();
    }
    SidBytes sid = owner && IsValidSid(owner) ? copyOf(owner) : SidBytes();
    LocalFree(descriptor);
    return sid;
}

// The user of the process that serves the pipe.
DWORD serverProcessUser(HANDLE pipe, SidBytes &sid)
{
    ULONG serverProcessId = 0;
    if (!GetNamedPipeServerProcessId(pipe, &serverProcessId)) {
        return GetLastError();
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverProcessId);
    if (!process) {
        return GetLastError();
    }
    const OwnedHandle ownedProcess(process);
    return WindowsAccount::processUser(process, sid);
}

} // namespace

OpenResult openLink(const char *tempDir, const char *name, int timeoutMs)
{
    (void)tempDir;
    // Same rule as QLocalSocket: a name that already is a pipe path is taken as it is.
    const std::wstring prefix = L"\\\\.\\pipe\\";
    const std::wstring wideName = widen(name);
    const std::wstring path = wideName.compare(0, prefix.size(), prefix) == 0 ? wideName : prefix + wideName;

    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeoutMs > 0 ? timeoutMs : 0);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        // SECURITY_IDENTIFICATION: the server may learn who we are but cannot act as us. Without
        // SECURITY_SQOS_PRESENT a pipe client grants full impersonation.
        pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            break;
        }
        const DWORD nError = GetLastError();
        if (nError != ERROR_PIPE_BUSY) {
            return failed(nError);
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            return failed(ERROR_SEM_TIMEOUT);
        }
        // Returns when an instance is free; another client may still take it first, so loop.
        if (!WaitNamedPipeW(path.c_str(), DWORD(deadline - now))) {
            const DWORD nWaitError = GetLastError();
            if (nWaitError != ERROR_PIPE_BUSY) {
                return failed(nWaitError == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_SEM_TIMEOUT);
            }
        }
    }

    // A name under \\.\pipe\ could only be something else through a misconfigured path; refuse it.
    if (GetFileType(pipe) != FILE_TYPE_PIPE) {
        CloseHandle(pipe);
        return failed(ERROR_BAD_PIPE);
    }

    OpenResult result;
    result.handle = reinterpret_cast<Handle>(pipe);
    return result;
}

int identifyServer(Handle handle, ServerIdentity &identity)
{
    const HANDLE pipe = reinterpret_cast<HANDLE>(handle);
    SidBytes serverSid = pipeOwner(pipe);
    if (serverSid.empty()) {
        const DWORD nError = serverProcessUser(pipe, serverSid);
        if (nError != ERROR_SUCCESS) {
            return int(nError);
        }
    }
    return WindowsAccount::identify(serverSid.data(), identity);
}

void closeHandle(Handle handle)
{
    if (handle != invalidHandle) {
        CloseHandle(reinterpret_cast<HANDLE>(handle));
    }
}

} // namespace ServerLink
