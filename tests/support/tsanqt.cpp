// Linked into the tests of a ThreadSanitizer build only. Qt 5 as Debian ships it is not built with
// ThreadSanitizer: its QMutex waits on futexes and its atomics are uninstrumented, so neither a lock, nor
// the end of a QThread, nor the hand-over of a queued call through Qt's event queue is an edge that
// ThreadSanitizer sees. Each would be reported as a race between code of ours on both sides.
//
// The functions below take the place of Qt's for calls from our code (Qt binds its own calls to itself)
// and tell ThreadSanitizer of the edge, then call Qt's function:
// - QMutex: acquired after lock, released before unlock;
// - QThread: released as the thread emits finished, acquired when wait() returns true or when
//   isFinished() or isRunning() tells that the thread is no longer running. Qt tells so from the moment
//   the thread begins its finishing steps, before it emits finished; those two then wait for the steps to
//   end, as QThread's destructor does, so that the acquire comes after the release;
// - a functor queued with QMetaObject::invokeMethod: released when posted, acquired as it starts on the
//   receiving thread, and, for a blocking call, released as it ends and acquired when the call returns.
// Nothing of Qt's own is made visible, and nothing is suppressed.
#include <QMetaObject>
#include <QMutex>
#include <QThread>

#include <dlfcn.h>

#include <cstdlib>

extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);

namespace {

template <typename Fn> Fn qtFunction(const char *symbol)
{
    void *address = dlvsym(RTLD_NEXT, symbol, "Qt_5");
    if (!address) {
        std::abort();
    }
    return reinterpret_cast<Fn>(address);
}

// Wraps the slot object of a queued functor to mark where it starts and ends on the receiving thread.
class HandOffSlot : public QtPrivate::QSlotObjectBase
{
public:
    HandOffSlot(QtPrivate::QSlotObjectBase *pInner, void *pReturnToken)
        : QSlotObjectBase(&HandOffSlot::impl), pInner(pInner), pReturnToken(pReturnToken)
    {}

private:
    static void impl(int which, QSlotObjectBase *pThis, QObject *pReceiver, void **args, bool *pResult)
    {
        auto *self = static_cast<HandOffSlot *>(pThis);
        switch (which) {
        case Call: {
            __tsan_acquire(self);
            self->pInner->call(pReceiver, args);
            void *pReturnToken = self->pReturnToken;
            __tsan_release(self);
            if (pReturnToken) {
                __tsan_release(pReturnToken);
            }
            break;
        }
        case Destroy:
            // The last reference may go on either thread.
            __tsan_acquire(self);
            self->pInner->destroyIfLastRef();
            delete self;
            break;
        case Compare:
            *pResult = false;
            break;
        }
    }

    QtPrivate::QSlotObjectBase *pInner;
    void *pReturnToken;
};

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto qtLock = qtFunction<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    qtLock(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto qtTryLock = qtFunction<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool bLocked = qtTryLock(this, timeout);
    if (bLocked) {
        __tsan_acquire(this);
    }
    return bLocked;
}

void QMutex::unlock() noexcept
{
    static const auto qtUnlock = qtFunction<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    qtUnlock(this);
}

void QThread::start(Priority priority)
{
    static const auto qtStart = qtFunction<void (*)(QThread *, Priority)>("_ZN7QThread5startENS_8PriorityE");
    // Connected last, so it runs after every slot of ours on finished.
    connect(
        this, &QThread::finished, this, [this]() { __tsan_release(this); }, Qt::DirectConnection);
    qtStart(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto qtWait =
        qtFunction<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool bEnded = qtWait(this, deadline);
    if (bEnded) {
        __tsan_acquire(this);
    }
    return bEnded;
}

bool QThread::wait(unsigned long time)
{
    static const auto qtWait = qtFunction<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
    const bool bEnded = qtWait(this, time);
    if (bEnded) {
        __tsan_acquire(this);
    }
    return bEnded;
}

namespace {

// A thread that Qt no longer counts as running may still be in its finishing steps (emitting finished
// among them); waits for them unless asked on that thread itself, then acquires what the thread released.
void acquireEndedThread(const QThread *pThread)
{
    static const auto qtWait =
        qtFunction<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    auto *pEnded = const_cast<QThread *>(pThread);
    if (QThread::currentThread() != pEnded) {
        qtWait(pEnded, QDeadlineTimer(QDeadlineTimer::Forever));
    }
    __tsan_acquire(pEnded);
}

} // namespace

bool QThread::isFinished() const
{
    static const auto qtIsFinished = qtFunction<bool (*)(const QThread *)>("_ZNK7QThread10isFinishedEv");
    const bool bFinished = qtIsFinished(this);
    if (bFinished) {
        acquireEndedThread(this);
    }
    return bFinished;
}

bool QThread::isRunning() const
{
    static const auto qtIsRunning = qtFunction<bool (*)(const QThread *)>("_ZNK7QThread9isRunningEv");
    const bool bRunning = qtIsRunning(this);
    if (!bRunning) {
        acquireEndedThread(this);
    }
    return bRunning;
}

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type,
                                   void *ret)
{
    static const auto qtInvoke = qtFunction<bool (*)(QObject *, QtPrivate::QSlotObjectBase *,
                                                     Qt::ConnectionType, void *)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    int returnToken = 0;
    auto *pHandOff = new HandOffSlot(slot, type == Qt::BlockingQueuedConnection ? &returnToken : nullptr);
    __tsan_release(pHandOff);
    const bool bInvoked = qtInvoke(object, pHandOff, type, ret);
    if (type == Qt::BlockingQueuedConnection) {
        __tsan_acquire(&returnToken);
    }
    return bInvoked;
}
