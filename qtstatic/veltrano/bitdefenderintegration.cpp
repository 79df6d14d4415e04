#include "bitdefenderintegration.h"

#include "sdktext.h"

#include <new>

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

bool CBitDefenderIntegration::takeTexts(NotificationBound::Kind kind, const char *first, const char *second,
                                        QString &qsFirst, QString &qsSecond)
{
    if (!SdkText::take(first, nMaxTextBytes, qsFirst) || !SdkText::take(second, nMaxTextBytes, qsSecond)) {
        if (pBound) {
            pBound->tooLarge(kind).add();
        }
        return false;
    }
    return !pBound || pBound->admit(kind, NotificationBound::weightOf(qsFirst, qsSecond));
}

void CBitDefenderIntegration::failedForMemory(NotificationBound::Kind kind, bool bAdmitted)
{
    if (!pBound) {
        return;
    }
    if (bAdmitted) {
        pBound->withdrawLast();
    }
    pBound->outOfMemory(kind).add();
}

// The SDK's texts are UTF-8 and only valid during the call, so they are copied here; a null pointer
// becomes a null string. An allocation that fails, in the copies or in posting them, drops the
// notification here and counts it.
template <typename Emit>
void CBitDefenderIntegration::post(NotificationBound::Kind kind, const char *first, const char *second,
                                   Emit emitTexts)
{
    bool bAdmitted = false;
    try {
        QString qsFirst;
        QString qsSecond;
        bAdmitted = takeTexts(kind, first, second, qsFirst, qsSecond);
        if (!bAdmitted) {
            return;
        }
        emitTexts(qsFirst, qsSecond);
        releaseSdkThreadCopies(qsFirst, qsSecond);
    } catch (const std::bad_alloc &) {
        failedForMemory(kind, bAdmitted);
    }
}

void CBitDefenderIntegration::OnProductEvent(const char *name, const char *data)
{
    post(NotificationBound::Kind::ProductEvent, name, data,
         [this](const QString &qsName, const QString &qsData) { emit sigOnProductEvent(qsName, qsData); });
}

void CBitDefenderIntegration::OnRan(const char *batchContext, int error, const char *result)
{
    post(NotificationBound::Kind::RunResult, batchContext, result,
         [this, error](const QString &qsBatchContext, const QString &qsResult) {
             emit sigOnRan(qsBatchContext, error, qsResult);
         });
}
