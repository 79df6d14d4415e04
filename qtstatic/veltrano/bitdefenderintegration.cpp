#include "bitdefenderintegration.h"

namespace {

// Frees the SDK thread's copies of two texts just emitted through a queued signal. The antivirus worker
// may have read them and Qt's library released its copies before this runs, and ThreadSanitizer does not
// see that release: tests/tsan.supp names this function, so it must stay out of line.
Q_NEVER_INLINE void releaseSdkThreadCopies(QString &qsFirst, QString &qsSecond)
{
    qsFirst = QString();
    qsSecond = QString();
}

} // namespace

CBitDefenderIntegration::CBitDefenderIntegration(QObject *parent) : QObject(parent) {}

// The SDK's texts are UTF-8 and only valid during the call, so they are copied here; a null pointer
// becomes a null string.
void CBitDefenderIntegration::OnProductEvent(const char *name, const char *data)
{
    QString qsName = QString::fromUtf8(name);
    QString qsData = QString::fromUtf8(data);
    if (pBound &&
        !pBound->admit(NotificationBound::Kind::ProductEvent, NotificationBound::weightOf(qsName, qsData))) {
        return;
    }
    emit sigOnProductEvent(qsName, qsData);
    releaseSdkThreadCopies(qsName, qsData);
}

void CBitDefenderIntegration::OnRan(const char *batchContext, int error, const char *result)
{
    QString qsBatchContext = QString::fromUtf8(batchContext);
    QString qsResult = QString::fromUtf8(result);
    if (pBound && !pBound->admit(NotificationBound::Kind::RunResult,
                                 NotificationBound::weightOf(qsBatchContext, qsResult))) {
        return;
    }
    emit sigOnRan(qsBatchContext, error, qsResult);
    releaseSdkThreadCopies(qsBatchContext, qsResult);
}
