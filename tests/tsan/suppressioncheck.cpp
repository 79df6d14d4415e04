// Built under ThreadSanitizer only, and run by scripts/tsan.sh to show what tests/tsan.supp hides: faults
// planted in code of ours that frees QString data must be reported under it, and the one known case it
// names must be what its race line hides, nothing more.
//
// Each case runs its steps in a fixed order, kept by relaxed atomics, which ThreadSanitizer does not count
// as synchronisation, so the order is certain and nothing hides the fault from it.
//
//   kept-pointer-freed-then-read  a pointer into a shared QString kept past its lock, the text freed by
//                                 our code under the lock, then read through the pointer: use after free
//   kept-pointer-read-then-freed  the same, read through the pointer before the free: a data race
//   product-event, run-result     the known case: the adapter's copies of the SDK's texts, emitted through
//                                 a queued signal, freed on the SDK's thread after the antivirus worker's
//                                 slot read them and Qt's library released its own copies out of sight
//   thread-finishing              not a fault: a thread that Qt reports finished before it has emitted
//                                 finished, which tests/support/tsanqt.cpp must order all the same
//
// Exit code 0 when the case ran to its end unreported, 2 when its order could not be kept within 60 s; a
// report ends it with ThreadSanitizer's code (66).
#include "bitdefenderintegration.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::atomic<int> nStep{0};
volatile ushort nSeen = 0;

// Waits until the other thread has done step nWanted; false after the limit.
bool waitForStep(int nWanted, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (nStep.load(std::memory_order_relaxed) < nWanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void doStep(int nDone)
{
    nStep.store(nDone, std::memory_order_relaxed);
}

struct SharedText
{
    QMutex mutex;
    QString qsText = QString::fromUtf8("a text held by two threads");
};

Q_NEVER_INLINE void readFirstChar(const QChar *pChars)
{
    nSeen = pChars[0].unicode();
}

Q_NEVER_INLINE void replaceSharedText(SharedText &shared)
{
    QMutexLocker locker(&shared.mutex);
    shared.qsText = QString();
}

int keptPointer(bool bFreeFirst)
{
    SharedText shared;
    bool bInOrder = true;
    std::thread reader([&]() {
        const QChar *pChars;
        {
            QMutexLocker locker(&shared.mutex);
            pChars = shared.qsText.constData();
        }
        if (!bFreeFirst) {
            readFirstChar(pChars);
        }
        doStep(1);
        if (!waitForStep(2)) {
            bInOrder = false;
            return;
        }
        if (bFreeFirst) {
            readFirstChar(pChars);
        }
    });
    const bool bReaderReady = waitForStep(1);
    if (bReaderReady) {
        replaceSharedText(shared);
    }
    doStep(2);
    reader.join();
    return bReaderReady && bInOrder ? 0 : 2;
}

// The antivirus worker's side: reads the texts in code of ours, then marks the step once the event that
// carried them, and with it Qt's copies, is gone.
class Reader : public QObject
{
    Q_OBJECT

public slots:
    void slot_Read(const QString &qsFirst, const QString &qsSecond)
    {
        readFirstChar(qsFirst.constData());
        readFirstChar(qsSecond.constData());
        QMetaObject::invokeMethod(
            this, []() { doStep(1); }, Qt::QueuedConnection);
    }
    void slot_ReadRun(const QString &qsContext, int, const QString &qsResult)
    {
        slot_Read(qsContext, qsResult);
    }
};

int queuedCopies(bool bRunResult)
{
    QThread workerThread;
    Reader reader;
    reader.moveToThread(&workerThread);
    CBitDefenderIntegration integration(nullptr);
    bool bInOrder = true;
    // The SDK's thread stays inside the emission until the slot has run: a direct connection made after
    // the queued one runs after Qt has posted its copies.
    const auto holdTheEmission = [&bInOrder]() { bInOrder = waitForStep(1); };
    if (bRunResult) {
        QObject::connect(&integration, &CBitDefenderIntegration::sigOnRan, &reader, &Reader::slot_ReadRun);
        QObject::connect(&integration, &CBitDefenderIntegration::sigOnRan, &integration, holdTheEmission,
                         Qt::DirectConnection);
    } else {
        QObject::connect(&integration, &CBitDefenderIntegration::sigOnProductEvent, &reader,
                         &Reader::slot_Read);
        QObject::connect(&integration, &CBitDefenderIntegration::sigOnProductEvent, &integration,
                         holdTheEmission, Qt::DirectConnection);
    }
    workerThread.start();
    std::thread sdkThread([&]() {
        if (bRunResult) {
            integration.OnRan("a batch context", 0, "{\"k\":\"v\"}");
        } else {
            integration.OnProductEvent("a product event", "{\"k\":\"v\"}");
        }
    });
    sdkThread.join();
    workerThread.quit();
    workerThread.wait();
    return bInOrder ? 0 : 2;
}

// A thread that Qt already reports as finished while it is still in its finishing steps: its writes must
// be ordered before what the thread that saw it finished does next. The finishing steps are held at
// finished, before the release there, until the main thread has written too; under a model that waits for
// the steps, as it must, the hold gives up after a second and the write comes after the release.
int threadFinishing()
{
    auto *pValue = new int(0);
    QThread *pThread = QThread::create([pValue]() { *pValue = 1; });
    // Connected before the start, so it runs before the release that the start connects.
    QObject::connect(
        pThread, &QThread::finished, pThread,
        []() {
            doStep(1);
            waitForStep(2, std::chrono::seconds(1));
        },
        Qt::DirectConnection);
    pThread->start();
    bool bInOrder = waitForStep(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bInOrder && !pThread->isFinished()) {
        bInOrder = std::chrono::steady_clock::now() < deadline;
        std::this_thread::yield();
    }
    *pValue = 2;
    doStep(2);
    pThread->wait();
    delete pThread;
    delete pValue;
    return bInOrder ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const char *name = argc == 2 ? argv[1] : "";
    int nCode = 1;
    if (std::strcmp(name, "kept-pointer-freed-then-read") == 0) {
        nCode = keptPointer(true);
    } else if (std::strcmp(name, "kept-pointer-read-then-freed") == 0) {
        nCode = keptPointer(false);
    } else if (std::strcmp(name, "product-event") == 0) {
        nCode = queuedCopies(false);
    } else if (std::strcmp(name, "run-result") == 0) {
        nCode = queuedCopies(true);
    } else if (std::strcmp(name, "thread-finishing") == 0) {
        nCode = threadFinishing();
    } else {
        std::fprintf(stderr,
                     "usage: %s kept-pointer-freed-then-read|kept-pointer-read-then-freed|"
                     "product-event|run-result|thread-finishing\n",
                     argv[0]);
        return 1;
    }
    if (nCode == 2) {
        std::fprintf(stderr, "%s: the steps did not happen in order within 60 s\n", name);
    }
    return nCode;
}

#include "suppressioncheck.moc"
