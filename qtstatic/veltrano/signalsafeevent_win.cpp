/*
 * Builds the counting wake-up on a Windows semaphore object whose HANDLE is kept in the event's
 * storage; the count starts at zero, so wait() blocks until a post().
 */
#include "signalsafeevent.h"

#include <windows.h>

#include <climits>

namespace {

HANDLE &handleIn(unsigned char *storage)
{
    return *reinterpret_cast<HANDLE *>(storage);
}

} // namespace

SignalSafeEvent::SignalSafeEvent()
{
    handleIn(storage) = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
}

SignalSafeEvent::~SignalSafeEvent()
{
    if (handleIn(storage)) {
        CloseHandle(handleIn(storage));
    }
}

void SignalSafeEvent::post()
{
    ReleaseSemaphore(handleIn(storage), 1, nullptr);
}

bool SignalSafeEvent::wait(int nTimeoutMs)
{
    const DWORD nWait = nTimeoutMs < 0 ? INFINITE : DWORD(nTimeoutMs);
    // A time-out and a failed wait both give false.
    return WaitForSingleObject(handleIn(storage), nWait) == WAIT_OBJECT_0;
}
