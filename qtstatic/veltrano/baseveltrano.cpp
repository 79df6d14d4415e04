#include "baseveltrano.h"

#include "logoutput.h"

#include <QThread>
#include <QTimerEvent>
#include <QVariant>

BaseVeltrano::BaseVeltrano(const QString &logIdentity, QObject *parent, int heartBeatInterval)
    : QObject(parent), qsLogIdentity(logIdentity), heartBeatInterval(heartBeatInterval)
{
    workerThread = new QThread;
    // The subclass does not exist yet, so the identity names the base class and the creating thread.
    qsName = generatedIdentity(&BaseVeltrano::staticMetaObject);

    connect(this, &BaseVeltrano::threadize, this, [this]() {
        if (workerThread) {
            moveToThread(workerThread);
            connect(workerThread, &QThread::started, this, &BaseVeltrano::afterStart);
        }
    });
    workerThread->setProperty("logIdentity", logIdentity);
    // The thread's name in the system (at most 15 bytes on Linux), for profilers and /proc; the log never
    // shows it.
    workerThread->setObjectName(logIdentity);
}

BaseVeltrano::~BaseVeltrano()
{
    // The thread must have finished by now: quit() does not wait, and destroying a running QThread
    // aborts the process.
    delete workerThread;
}

QString BaseVeltrano::generatedIdentity(const QMetaObject *metaObject) const
{
    const auto hex = [](const void *address) {
        return QStringLiteral("0x%1").arg(quint64(quintptr(address)), 16, 16, QLatin1Char('0'));
    };
    return QStringLiteral("%1__%2__TH:%3")
        .arg(QString::fromLatin1(metaObject->className()), hex(this), hex(QThread::currentThread()));
}

void BaseVeltrano::start()
{
    workerThread->start();
}

void BaseVeltrano::stop()
{
    stopTimer();
    // Everything queued before this stop has returned at once by now; what was queued after it never runs.
    reportDroppedAtStop();
    if (workerThread->isRunning()) {
        workerThread->quit();
    }
}

void BaseVeltrano::requestStop()
{
    bStopRequested.store(true);
}

bool BaseVeltrano::isStopRequested() const
{
    return bStopRequested.load();
}

bool BaseVeltrano::dropForStop()
{
    if (!bStopRequested.load()) {
        return false;
    }
    // A plain counter, so only the atomic flag may be touched from other threads.
    ++nDroppedAtStop;
    return true;
}

void BaseVeltrano::reportDroppedAtStop()
{
    if (nDroppedAtStop > 0) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, qsLogIdentity,
                   " QUEUED ITEMS DROPPED AT STOP: ", nDroppedAtStop);
    }
    // Restarting from zero lets a later report log only newer drops: 5 at stop, then 2 more, logs
    // 2, not 7.
    nDroppedAtStop = 0;
}

void BaseVeltrano::stopTimer()
{
    if (timerId != 0) {
        killTimer(timerId);
    }
}

bool BaseVeltrano::isTimerStarted()
{
    return timerId != 0;
}

QString BaseVeltrano::info()
{
    return QStringLiteral("Worker: %1, started: %2").arg(name(), QString::number(timerId != 0 ? 1 : 0));
}

QString BaseVeltrano::name()
{
    return qsName;
}

QString BaseVeltrano::shortClassName()
{
    return QString::fromLatin1(metaObject()->className()).remove(QStringLiteral("Worker"));
}

bool BaseVeltrano::isReady()
{
    return ready.load();
}

QString BaseVeltrano::logIdentity()
{
    return qsLogIdentity;
}

void BaseVeltrano::init()
{
    // Runs the move directly, so readyToStart finds the object already moved.
    emit threadize();
    emit readyToStart();
}

void BaseVeltrano::getIncomingMessage(QString msg)
{
    Q_UNUSED(msg);
}

void BaseVeltrano::sendHelloToMother() {}

void BaseVeltrano::setHeartBeatInterval(uint ms)
{
    // Once the timer has started, a new interval is ignored.
    if (timerId == 0) {
        heartBeatInterval = int(ms);
    }
}

void BaseVeltrano::timerEvent(QTimerEvent *event)
{
    Q_UNUSED(event);
}

void BaseVeltrano::afterStart()
{
    if (heartBeatInterval > 0) {
        timerId = startTimer(heartBeatInterval, Qt::CoarseTimer);
    }
    // metaObject() now resolves to the subclass; the name is set before ready is published.
    qsName = generatedIdentity(metaObject());
    ready.store(true);
}
