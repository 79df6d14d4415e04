#pragma once

#include "baseveltrano.h"
#include "bitdefenderintegration.h"
#include "notificationbound.h"
#include "sdkholder.h"
#include "sdktext.h"

#include <QString>

// The antivirus worker: loads the SDK at start-up, runs the service's commands against it, and forwards
// the SDK's notifications and its greeting to the service through the IPC worker.
class BitDefenderProxy : public BaseVeltrano
{
    Q_OBJECT

public:
    BitDefenderProxy(int heartBeatInterval, QObject *parent);
    ~BitDefenderProxy() override;

    void init() override;
    void getIncomingMessage(QString msg) override;
    void sendHelloToMother() override;
    virtual void closeLink();

    void initializeIntegration();
    QString getIntegrationLibsPath();
    int runSyncCommand(const QString &data, QString &result);
    int runAsyncCommand(const QString &data, const QString &batchContext);

    // An override of the base's slot, which its meta-object already lists: logs the notifications dropped
    // so far, then the base's stop.
    void stop() override;
    // The bound on notifications waiting for this worker, NotificationBound::DefaultMaxBytes unless changed
    // (a test lowers it). Set it before init().
    void setNotificationBound(qint64 nBytes) { bound.setMaxBytes(nBytes); }
    // The cap on each text taken from the SDK (at most 2^31 - 1 bytes), SdkText::DefaultMaxBytes unless
    // changed (a test lowers it). Set it before init().
    void setSdkTextCap(qint64 nBytes) { nMaxSdkTextBytes = qBound<qint64>(0, nBytes, 0x7fffffff); }

public slots:
    void slot_IntegrationOnRan(const QString &qsBatchContext, int nError, const QString &qsResult);
    void slot_IntegrationOnProductEvent(const QString &qsName, const QString &qsData);

protected:
    void timerEvent(QTimerEvent *event) override;
    void afterStart() override;

private:
    // The drop lines: those that are due, or every count not yet logged.
    void reportDrops(bool bAll);
    // The reply to a synchronous command: runs it, logs its RUN line and builds the envelope.
    QString syncReply(const QString &msg, const QString &module, const QString &func, const QString &data);
    // The reply a failed synchronous command gets.
    static QString emptyReply();

    QString qsLibsPath;
    qint64 nMaxSdkTextBytes = SdkText::DefaultMaxBytes;
    // Before the adapter, which the SDK's threads reach until the SDK is unloaded in the destructor.
    NotificationBound bound;
    // A child, so that it moves to the worker's thread with the worker.
    CBitDefenderIntegration integration;
    SdkHolder sdk;
};
