#pragma once

// A counting wake-up that a signal handler may give: post() is async-signal-safe (Linux: a POSIX
// semaphore; Windows: a semaphore object, posted from a console handler's or window's thread).
class SignalSafeEvent
{
public:
    SignalSafeEvent();
    ~SignalSafeEvent();
    SignalSafeEvent(const SignalSafeEvent &) = delete;
    SignalSafeEvent &operator=(const SignalSafeEvent &) = delete;

    void post();
    // Waits up to nTimeoutMs (forever when negative) for a post and takes it; false on time-out.
    bool wait(int nTimeoutMs);

private:
    // Room for the platform's native object, built in place by the platform's source file.
    alignas(alignof(void *)) unsigned char storage[64];
};
