#pragma once

#include <QObject>
#include <QString>

#include <atomic>

class QThread;
class QTimerEvent;

// Base of every worker: an identity, a thread of its own onto which the worker moves itself, and a
// heartbeat timer whose ticks the subclass turns into work. The registry drives the life cycle:
// init() on the main thread, start(), then stop() by a blocking queued call on the worker's thread.
class BaseVeltrano : public QObject
{
    Q_OBJECT

public:
    BaseVeltrano(const QString &logIdentity, QObject *parent, int heartBeatInterval);
    ~BaseVeltrano() override;

    // Set by the quit handler just before the blocking stop, from the main thread. From then on the worker
    // drops what is still queued for it instead of working through it, so that the stop, queued behind
    // all of it, runs at once. Readable from any thread.
    void requestStop();
    bool isStopRequested() const;

signals:
    void readyToStart();
    void threadize();

public slots:
    virtual void start();
    virtual void stop();
    virtual void stopTimer();
    bool isTimerStarted();
    virtual QString info();
    virtual QString name();
    virtual QString shortClassName();
    virtual bool isReady();
    virtual QString logIdentity();
    virtual void init();
    virtual void getIncomingMessage(QString msg);
    virtual void sendHelloToMother();
    void setHeartBeatInterval(uint ms);

protected slots:
    void timerEvent(QTimerEvent *event) override;
    virtual void afterStart();

protected:
    // "<class>__0x<object address>__TH:0x<current thread address>", both addresses as 16 hex digits.
    QString generatedIdentity(const QMetaObject *metaObject) const;
    // On the worker's thread: true, and the item counted, when a stop has been requested. The count is
    // logged in one line when the stop runs.
    bool dropForStop();
    // Logs the items dropped at stop since the last such line, if any.
    void reportDroppedAtStop();

    QString qsName;
    QString qsLogIdentity;
    QThread *workerThread = nullptr;
    int heartBeatInterval = 0;
    int timerId = 0;
    std::atomic<bool> ready{false};
    std::atomic<bool> bStopRequested{false};
    qint64 nDroppedAtStop = 0;
};
