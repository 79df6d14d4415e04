#pragma once

#include "notificationbound.h"
#include "sdkinterface.h"
#include "sdktext.h"

#include <QObject>
#include <QString>

Q_DECLARE_INTERFACE(bd::epsdk::Integration::INotifications, "bd::epsdk::Integration::INotifications")

// Adapter between the SDK's notification interface and Qt: each call becomes a signal, which reaches the
// antivirus worker on its own thread. With a bound set, a notification the bound refuses, one with a text
// beyond the cap (SdkText) and one that could not be copied or posted for want of memory are dropped here,
// on the SDK's thread, and counted by the bound.
class CBitDefenderIntegration : public QObject, public bd::epsdk::Integration::INotifications
{
    Q_OBJECT
    Q_INTERFACES(bd::epsdk::Integration::INotifications)

public:
    explicit CBitDefenderIntegration(QObject *parent);

    // The bound each notification must pass before it is posted; set before the adapter is published.
    void setBound(NotificationBound *pNewBound) { pBound = pNewBound; }
    // The cap on each text, SdkText::DefaultMaxBytes unless changed (a test lowers it); set before the
    // adapter is published.
    void setMaxTextBytes(qint64 nBytes) { nMaxTextBytes = nBytes; }

    void OnProductEvent(const char *name, const char *data) override;
    void OnRan(const char *batchContext, int error, const char *result) override;

signals:
    void sigOnRan(const QString &qsBatchContext, int nError, const QString &qsResult);
    void sigOnProductEvent(const QString &qsName, const QString &qsData);

private:
    // Both texts within the cap and admitted by the bound; a text beyond the cap is counted here.
    bool takeTexts(NotificationBound::Kind kind, const char *first, const char *second, QString &qsFirst,
                   QString &qsSecond);
    void failedForMemory(NotificationBound::Kind kind, bool bAdmitted);
    // Takes both texts and hands them to emitTexts, dropping and counting the notification where it fails.
    template <typename Emit>
    void post(NotificationBound::Kind kind, const char *first, const char *second, Emit emitTexts);

    NotificationBound *pBound = nullptr;
    qint64 nMaxTextBytes = SdkText::DefaultMaxBytes;
};
