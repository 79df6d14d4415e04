#include "bitdefenderintegration.h"

CBitDefenderIntegration::CBitDefenderIntegration(QObject *parent) : QObject(parent) {}

// The SDK's texts are UTF-8 and only valid during the call, so they are copied here; a null pointer
// becomes a null string.
void CBitDefenderIntegration::OnProductEvent(const char *name, const char *data)
{
    const QString qsName = QString::fromUtf8(name);
    const QString qsData = QString::fromUtf8(data);
    if (pBound &&
        !pBound->admit(NotificationBound::Kind::ProductEvent, NotificationBound::weightOf(qsName, qsData))) {
        return;
    }
    emit sigOnProductEvent(qsName, qsData);
}

void CBitDefenderIntegration::OnRan(const char *batchContext, int error, const char *result)
{
    const QString qsBatchContext = QString::fromUtf8(batchContext);
    const QString qsResult = QString::fromUtf8(result);
    if (pBound && !pBound->admit(NotificationBound::Kind::RunResult,
                                 NotificationBound::weightOf(qsBatchContext, qsResult))) {
        return;
    }
    emit sigOnRan(qsBatchContext, error, qsResult);
}
