#pragma once

#include "notificationbound.h"
#include "sdkinterface.h"

#include <QObject>
#include <QString>

Q_DECLARE_INTERFACE(bd::epsdk::Integration::INotifications, "bd::epsdk::Integration::INotifications")

// Adapter between the SDK's notification interface and Qt: each call becomes a signal, which reaches the
// antivirus worker on its own thread. With a bound set, a notification the bound refuses is dropped here,
// on the SDK's thread, and counted by the bound.
class CBitDefenderIntegration : public QObject, public bd::epsdk::Integration::INotifications
{
    Q_OBJECT
    Q_INTERFACES(bd::epsdk::Integration::INotifications)

public:
    explicit CBitDefenderIntegration(QObject *parent);

    // The bound each notification must pass before it is posted; set before the adapter is published.
    void setBound(NotificationBound *pNewBound) { pBound = pNewBound; }

    void OnProductEvent(const char *name, const char *data) override;
    void OnRan(const char *batchContext, int error, const char *result) override;

signals:
    void sigOnRan(const QString &qsBatchContext, int nError, const QString &qsResult);
    void sigOnProductEvent(const QString &qsName, const QString &qsData);

private:
    NotificationBound *pBound = nullptr;
};
