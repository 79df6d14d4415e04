/*
 * Builds a counting wake-up on a POSIX semaphore placed in the object's own storage. A post() adds
 * one and a successful wait() takes one, so a post made before the wait is not lost.
 */
#include "signalsafeevent.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <semaphore.h>

namespace {

sem_t *semaphoreIn(unsigned char *storage)
{
    return reinterpret_cast<sem_t *>(storage);
}

} // namespace

static_assert(sizeof(sem_t) <= 64, "the storage holds a semaphore");

SignalSafeEvent::SignalSafeEvent()
{
    sem_init(new (storage) sem_t, 0, 0);
}

SignalSafeEvent::~SignalSafeEvent()
{
    sem_destroy(semaphoreIn(storage));
}

void SignalSafeEvent::post()
{
    sem_post(semaphoreIn(storage));
}

bool SignalSafeEvent::wait(int nTimeoutMs)
{
    sem_t *pSemaphore = semaphoreIn(storage);
    if (nTimeoutMs < 0) {
        while (sem_wait(pSemaphore) != 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }
    // Against the monotonic clock, so that a change of the system time neither shortens nor lengthens it.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += nTimeoutMs / 1000;
    deadline.tv_nsec += long(nTimeoutMs % 1000) * 1000000L;
    // tv_nsec must stay below one second: 1500 ms added to 7 s 700000000 ns gives 8 s 1200000000
    // ns, carried over to 9 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so a retry after EINTR waits only for what is left.
    while (sem_clockwait(pSemaphore, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}
