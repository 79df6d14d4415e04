#pragma once

#include "notificationbound.h"
#include "notificationqueue.h"
#include "sdkinterface.h"
#include "sdktext.h"

#include <QObject>
#include <QString>

Q_DECLARE_INTERFACE(bd::epsdk::Integration::INotifications, "bd::epsdk::Integration::INotifications")

// Adapter between the SDK's notification interface and Qt: each call becomes a signal, which reaches the
// antivirus worker on its own thread; with a queue set, each call is queued there instead and
// sigNotificationsQueued asks, once for a batch, for the queue to be taken. With a bound set, a notification
// the bound refuses, one with a text beyond the cap (SdkText) and one that could not be copied or posted for
// want of memory are dropped here, on the SDK's thread, and counted by the bound.
class CBitDefenderIntegration : public QObject, public bd::epsdk::Integration::INotifications
{
    Q_OBJECT
    Q_INTERFACES(bd::epsdk::Integration::INotifications)

public:
    explicit CBitDefenderIntegration(QObject *parent);

    // The bound each notification must pass before it is posted; set before the adapter is published.
    void setBound(NotificationBound *pNewBound) { pBound = pNewBound; }
    // The queue the notifications go to instead of their own signals; set before the adapter is published.
    void setQueue(NotificationQueue *pNewQueue) { pQueue = pNewQueue; }
    // The cap on each text, SdkText::DefaultMaxBytes unless changed (a test lowers it); set before the
    // adapter is published.
    void setMaxTextBytes(qint64 nBytes) { nMaxTextBytes = nBytes; }

    void OnProductEvent(const char *name, const char *data) override;
    void OnRan(const char *batchContext, int error, const char *result) override;

signals:
    void sigOnRan(const QString &qsBatchContext, int nError, const QString &qsResult);
    void sigOnProductEvent(const QString &qsName, const QString &qsData);
    // The first notification queued since the queue was last emptied.
    void sigNotificationsQueued();

private:
    // Both texts within the cap and admitted by the bound; a text beyond the cap is counted here.
    bool takeTexts(NotificationBound::Kind kind, const char *first, const char *second, QString &qsFirst,
                   QString &qsSecond);
    void failedForMemory(NotificationBound::Kind kind, bool bAdmitted);
    // Queues an admitted notification and asks for a take when none is pending.
    void queue(NotificationBound::Kind kind, QString &qsFirst, QString &qsSecond, int nError);
    // Takes both texts and hands them to emitTexts, dropping and counting the notification where it fails.
    template <typename Emit>
    void post(NotificationBound::Kind kind, const char *first, const char *second, int nError,
              Emit emitTexts);

    NotificationBound *pBound = nullptr;
    NotificationQueue *pQueue = nullptr;
    qint64 nMaxTextBytes = SdkText::DefaultMaxBytes;
};
