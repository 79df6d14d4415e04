#pragma once

#include "sdkinterface.h"

#include <QObject>
#include <QString>

Q_DECLARE_INTERFACE(bd::epsdk::Integration::INotifications, "bd::epsdk::Integration::INotifications")

// Adapter between the SDK's notification interface and Qt: each call becomes a signal, which reaches the
// antivirus worker on its own thread. It holds no state.
class CBitDefenderIntegration : public QObject, public bd::epsdk::Integration::INotifications
{
    Q_OBJECT
    Q_INTERFACES(bd::epsdk::Integration::INotifications)

public:
    explicit CBitDefenderIntegration(QObject *parent);

    void OnProductEvent(const char *name, const char *data) override;
    void OnRan(const char *batchContext, int error, const char *result) override;

signals:
    void sigOnRan(const QString &qsBatchContext, int nError, const QString &qsResult);
    void sigOnProductEvent(const QString &qsName, const QString &qsData);
};
