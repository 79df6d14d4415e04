#include "bitdefenderintegration.h"

CBitDefenderIntegration::CBitDefenderIntegration(QObject *parent) : QObject(parent) {}

// The SDK's texts are UTF-8 and only valid during the call, so they are copied here; a null pointer
// becomes a null string.
void CBitDefenderIntegration::OnProductEvent(const char *name, const char *data)
{
    emit sigOnProductEvent(QString::fromUtf8(name), QString::fromUtf8(data));
}

void CBitDefenderIntegration::OnRan(const char *batchContext, int error, const char *result)
{
    emit sigOnRan(QString::fromUtf8(batchContext), error, QString::fromUtf8(result));
}
