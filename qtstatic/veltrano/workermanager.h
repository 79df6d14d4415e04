#pragma once

#include <QHash>
#include <QMap>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <climits>

// Registry of the process's workers under their keys. It owns the workers. The indexes are filled before
// any worker thread starts and only read afterwards, so only addWorker and findWorker take the lock.
template <typename Key, typename Worker> class WorkerManager
{
public:
    WorkerManager() = default;
    WorkerManager(const WorkerManager &) = delete;
    WorkerManager &operator=(const WorkerManager &) = delete;

    virtual ~WorkerManager()
    {
        if (ordered.isEmpty()) {
            return;
        }
        auto it = ordered.end();
        do {
            --it;
            delete it.value();
        } while (it != ordered.begin());
    }

    // Creates a T under key. A key that is already registered creates nothing: the registered worker is
    // returned if it is a T, null otherwise, so nothing is leaked or orphaned.
    template <typename T> T *addWorker(const Key &key)
    {
        QMutexLocker locker(&lock);
        if (Worker *existing = byKey.value(key, nullptr)) {
            return dynamic_cast<T *>(existing);
        }
        T *worker = new T(5000, nullptr);
        byKey.insert(key, worker);
        ordered.insert(key, worker);
        return worker;
    }

    Worker *findWorker(const Key &key)
    {
        QMutexLocker locker(&lock);
        return byKey.value(key, nullptr);
    }

    void initWorkers()
    {
        initWorkers([](const Key &, Worker *) { return true; });
    }

    // The same in key order, asking beforeEach(key, worker) first; false from it ends the set-up there, and
    // so does this call's result.
    template <typename BeforeEach> bool initWorkers(BeforeEach beforeEach)
    {
        const QMap<Key, Worker *> snapshot = ordered;
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
            if (!it.value()) {
                continue;
            }
            if (!beforeEach(it.key(), it.value())) {
                return false;
            }
            it.value()->init();
        }
        return true;
    }

    bool startWorkers()
    {
        const QMap<Key, Worker *> snapshot = ordered;
        for (Worker *worker : snapshot) {
            if (!worker || worker->thread()->isRunning()) {
                return false;
            }
            worker->start();
        }
        return true;
    }

    // Stops the workers in descending key order, each on its own thread, and waits for its thread to end.
    // Each worker's stop request is set just before its blocking stop, so that the stop overtakes what is
    // still queued for it. A worker whose thread is not running could never take the blocking call, so it
    // is skipped; one that lives on the calling thread would wait for itself, so it is stopped directly.
    bool stopWorkers()
    {
        return stopWorkers([](const Key &, Worker *) {});
    }

    // The same, calling onStopping(key, worker) before each worker is told to stop.
    template <typename OnStopping> bool stopWorkers(OnStopping onStopping)
    {
        if (ordered.isEmpty()) {
            return true;
        }
        auto it = ordered.end();
        do {
            --it;
            Worker *worker = it.value();
            if (!worker) {
                continue;
            }
            onStopping(it.key(), worker);
            worker->requestStop();
            QThread *workerThread = worker->thread();
            if (workerThread == QThread::currentThread()) {
                worker->stop();
                continue;
            }
            if (!workerThread->isRunning()) {
                continue;
            }
            QMetaObject::invokeMethod(worker, "stop", Qt::BlockingQueuedConnection);
            workerThread->wait(ULONG_MAX);
        } while (it != ordered.begin());
        return true;
    }

    // Called on the IPC worker's thread when the link comes up; the greeting runs on the calling thread.
    bool broadcastHello()
    {
        const QHash<Key, Worker *> snapshot = byKey;
        for (Worker *worker : snapshot) {
            if (worker && worker->thread()->isRunning()) {
                worker->sendHelloToMother();
            }
        }
        return true;
    }

private:
    QHash<Key, Worker *> byKey;
    QMap<Key, Worker *> ordered;
    QMutex lock;
};
