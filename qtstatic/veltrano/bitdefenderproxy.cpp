#include "bitdefenderproxy.h"

#include "eventenvelope.h"
#include "ipcproxy.h"
#include "jsontext.h"
#include "logoutput.h"
#include "messageobject.h"
#include "processcontext.h"
#include "sdktext.h"
#include "utils/registryoperationresult.h"
#include "veltranoconstants.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <new>
#include <string>

namespace {

const QString kWorkerKey = QString::fromLatin1(Veltrano::kAntivirusWorkerKey);
const QString kIpcWorkerKey = QString::fromLatin1(Veltrano::kIpcWorkerKey);
const QString kSdkKeyPath = QString::fromLatin1(Veltrano::kSdkRegistryKey);
const QString kSdkValueName = QString::fromLatin1(Veltrano::kSdkRegistryValue);
const QString kSdkFileName = QStringLiteral("epsdk.dll");
const QString kBatchContext = QStringLiteral("main_context");
const int kNoInstance = 6;

QString wireCommand(const char *kind)
{
    return QStringLiteral("%1%2%3").arg(kWorkerKey, QStringLiteral("|"), kind);
}

// An SDK payload as an object: text that is not JSON (or repeats a key) counts as an empty object, an array
// is refused.
bool payloadObject(const QString &text, QJsonObject &object)
{
    const QJsonDocument document = parseJsonText(text);
    if (document.isNull()) {
        object = QJsonObject();
        return true;
    }
    if (!document.isObject()) {
        return false;
    }
    object = document.object();
    return true;
}

// A result that parses as JSON goes into the reply as the parse saw it: without the byte order mark that
// Qt's parser skips (QString::fromUtf8 has taken the one in front of it already). Any other text stays as
// it is.
void dropByteOrderMarkOfJson(QString &qsResult)
{
    if (qsResult.startsWith(QChar(QChar::ByteOrderMark)) && !parseJsonText(qsResult).isNull()) {
        qsResult.remove(0, 1);
    }
}

// Queues a text to the IPC worker, which writes it on its own thread. Without an IPC worker it is dropped,
// and so it is when the IPC worker's queue is full or the worker is stopping (which the IPC worker counts).
void sendToService(const QString &text)
{
    VeltranoWorkerManager *manager = ProcessContext::instance().workerManager;
    if (!manager) {
        return;
    }
    IpcProxy *target = qobject_cast<IpcProxy *>(manager->findWorker(kIpcWorkerKey));
    if (!target) {
        return;
    }
    target->queueToSvc(text);
}

// The registry value is usually written without a final separator; join with one where it is missing.
QString sdkLibraryPath(const QString &folder)
{
    const bool endsWithSeparator = folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator());
    const QString joined = endsWithSeparator ? folder : folder + QDir::separator();
    return QStringLiteral("%1%2").arg(joined, kSdkFileName);
}

} // namespace

BitDefenderProxy::BitDefenderProxy(int heartBeatInterval, QObject *parent)
    : BaseVeltrano(QStringLiteral("BITDEFENDER"), parent, heartBeatInterval), bound(bStopRequested),
      integration(this)
{}

BitDefenderProxy::~BitDefenderProxy()
{
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "DESTRUCTOR");
    // Callbacks are withdrawn and the instance released before the library is freed; the adapter they
    // point at is destroyed only after that.
    sdk.unload();
    // The SDK reports nothing more, and this worker's thread has ended: what it never took is dropped.
    bound.countNeverTakenAtStop();
    reportDrops(true);
    if (const unsigned long long n = sdk.nWithoutTarget.load()) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "NO TARGET, NOTIFICATIONS DROPPED:", quint64(n));
    }
}

void BitDefenderProxy::stop()
{
    reportDrops(true);
    BaseVeltrano::stop();
}

void BitDefenderProxy::reportDrops(bool bAll)
{
    if (const quint64 n = bound.overBound(NotificationBound::Kind::ProductEvent).take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "NOTIFICATION QUEUE FULL, PRODUCT EVENTS DROPPED:", n);
    }
    if (const quint64 n = bound.overBound(NotificationBound::Kind::RunResult).take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "NOTIFICATION QUEUE FULL, RUN RESULTS DROPPED:", n);
    }
    if (const quint64 n = bound.tooLarge(NotificationBound::Kind::ProductEvent).take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "NOTIFICATION TOO LARGE, PRODUCT EVENTS DROPPED:", n);
    }
    if (const quint64 n = bound.tooLarge(NotificationBound::Kind::RunResult).take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "NOTIFICATION TOO LARGE, RUN RESULTS DROPPED:", n);
    }
    if (const quint64 n = bound.outOfMemory(NotificationBound::Kind::ProductEvent).take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__,
                   "NOTIFICATION OUT OF MEMORY, PRODUCT EVENTS DROPPED:", n);
    }
    if (const quint64 n = bound.outOfMemory(NotificationBound::Kind::RunResult).take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "NOTIFICATION OUT OF MEMORY, RUN RESULTS DROPPED:", n);
    }
    if (const quint64 n = sdk.eventsFailed.take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "NOTIFICATION FAILED, PRODUCT EVENTS DROPPED:", n);
    }
    if (const quint64 n = sdk.runResultsFailed.take(bAll)) {
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "NOTIFICATION FAILED, RUN RESULTS DROPPED:", n);
    }
    if (bAll) {
        nDroppedAtStop += qint64(bound.atStop().takeAll());
        reportDroppedAtStop();
    }
}

void BitDefenderProxy::init()
{
    initializeIntegration();
    BaseVeltrano::init();
}

QString BitDefenderProxy::getIntegrationLibsPath()
{
    const Utils::RegistryOperationResult result(kSdkKeyPath, kSdkValueName);
    if (result.nErrorCode == 0 && !result.value().toString().isEmpty()) {
        qsLibsPath = result.value().toString();
        traceInfo("BitDefenderProxy::getIntegrationLibsPath", __LINE__, "Libs path: ", qsLibsPath);
    }
    return qsLibsPath;
}

void BitDefenderProxy::initializeIntegration()
{
    const char *const location = "BitDefenderProxy::initializeIntegration";
    const QString folder = getIntegrationLibsPath();
    if (folder.isEmpty()) {
        traceWarning(location, __LINE__, "Path to libs empty or NULL");
        return;
    }

    const QString path = sdkLibraryPath(folder);
    const std::string bytes = path.toStdString();
    // For the log only: the loader may still resolve a path that does not exist as written.
    if (QFile(QString::fromStdString(bytes)).exists()) {
        traceWarning(location, __LINE__, "epsdk.dll  exist");
    } else {
        traceWarning(location, __LINE__, "epsdk.dll  NOT exist");
    }

    const int rc = sdk.loadSdk(bytes.c_str());
    if (rc != 0) {
        traceWarning(location, __LINE__, "Could not load epsdk.dll. Will exit. Result:", QString::number(rc));
        traceWarning(location, __LINE__, "QString epsdk path: ", path);
        traceWarning(location, __LINE__, "c_str() epsdk path: ", bytes.c_str());
        return;
    }

    QObject::connect(&integration, SIGNAL(sigOnRan(const QString &, int, const QString &)), this,
                     SLOT(slot_IntegrationOnRan(const QString &, int, const QString &)), Qt::AutoConnection);
    QObject::connect(&integration, SIGNAL(sigOnProductEvent(const QString &, const QString &)), this,
                     SLOT(slot_IntegrationOnProductEvent(const QString &, const QString &)),
                     Qt::AutoConnection);
    integration.setBound(&bound);
    integration.setMaxTextBytes(nMaxSdkTextBytes);
    sdk.publish(&integration);
}

int BitDefenderProxy::runSyncCommand(const QString &data, QString &result)
{
    const std::string bytes = data.toStdString();
    int rc = kNoInstance;
    char *out = nullptr;
    if (sdk.pInstance) {
        rc = sdk.runSync(bytes.c_str(), &out);
    }
    // The buffer stays the SDK's: it is decoded into the result straight away, never changed or freed. A
    // result beyond the cap is not read past it; the command is answered as a failed one.
    result = QString::fromStdString(std::string());
    if (rc == 0 && out && !SdkText::take(out, nMaxSdkTextBytes, result)) {
        traceWarning("BitDefenderProxy::runSyncCommand", __LINE__,
                     "SDK RESULT TOO LARGE, ANSWERED EMPTY, bytes: more than", nMaxSdkTextBytes);
    }
    return rc;
}

int BitDefenderProxy::runAsyncCommand(const QString &data, const QString &batchContext)
{
    const std::string dataBytes = data.toStdString();
    const std::string contextBytes = batchContext.toStdString();
    if (!sdk.pInstance) {
        return kNoInstance;
    }
    return sdk.runAsync(dataBytes.c_str(), contextBytes.c_str());
}

// Runs on the IPC worker's thread, called directly for every command addressed to this worker.
void BitDefenderProxy::getIncomingMessage(QString msg)
{
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "BitDefenderProxy::getIncomingMessage: ", msg);

    QString module;
    QString func;
    QString data;
    bool async = false;
    QJsonObject object;
    if (parseJsonObject(msg, object)) {
        if (object.contains(QLatin1String("module"))) {
            module = object[QLatin1String("module")].toString();
        }
        if (object.contains(QLatin1String("func"))) {
            func = object[QLatin1String("func")].toString();
        }
        if (object.contains(QLatin1String("data"))) {
            data = object[QLatin1String("data")].toString();
        }
        if (object.contains(QLatin1String("async"))) {
            async = object[QLatin1String("async")].toString() == QLatin1String("true");
        }
    }
    if (data.isEmpty()) {
        return;
    }
    // The SDK takes a C string, which would end at the first U+0000: the command is not run at all.
    const int nNulAt = data.indexOf(QChar(0));
    if (nNulAt >= 0) {
        traceWarning("BitDefenderProxy::getIncomingMessage", __LINE__,
                     "NUL IN COMMAND DATA, NOT RUN, at:", nNulAt);
    }

    if (async) {
        if (nNulAt >= 0) {
            return;
        }
        const int rc = runAsyncCommand(data, kBatchContext);
        traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "RUN ASYNC COMMAND RESULT: ", QString::number(rc));
        return;
    }

    QString text;
    try {
        text = nNulAt >= 0 ? emptyReply() : syncReply(msg, module, func, data);
    } catch (const std::bad_alloc &) {
        traceWarning("BitDefenderProxy::getIncomingMessage", __LINE__,
                     "OUT OF MEMORY FOR THE REPLY, ANSWERED EMPTY");
        text = emptyReply();
    }
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "invokeMethod sendToSvc: ", text);
    sendToService(text);
}

// The result and the message are released before the reply's line is logged and the reply queued: a large
// result is then held once, in the reply.
QString BitDefenderProxy::syncReply(const QString &msg, const QString &module, const QString &func,
                                    const QString &data)
{
    QString result;
    const int rc = runSyncCommand(data, result);
    traceDebug(VELTRANO_SOURCE_LOCATION, __LINE__, "RUN SYNC COMMAND RESULT: ", QString::number(rc),
               ", qsModule=", module, ", qsAction=", func);
    dropByteOrderMarkOfJson(result);

    BitDefenderMessage message(kWorkerKey, kWorkerKey, result, QStringLiteral("3"));
    result = QString();
    if (func == QLatin1String("Delete") || func == QLatin1String("Restore")) {
        const QJsonObject addData = getAddData(msg);
        if (!addData.isEmpty() && addData.contains(QLatin1String("ThreatId")) &&
            addData.value(QLatin1String("ThreatId")).toVariant().toUInt() != 0) {
            message.setAddData(addData);
        }
    }
    return message.serialize();
}

QString BitDefenderProxy::emptyReply()
{
    return BitDefenderMessage(kWorkerKey, kWorkerKey, QString(), QStringLiteral("3")).serialize();
}

// Runs on the IPC worker's thread when the link comes up.
void BitDefenderProxy::sendHelloToMother()
{
    sendToService(
        QStringLiteral("{\"user\": \"%1\", \"command\": \"%2\"}").arg(kWorkerKey, wireCommand("0")));
}

void BitDefenderProxy::slot_IntegrationOnRan(const QString &qsBatchContext, int nError,
                                             const QString &qsResult)
{
    bound.taken();
    if (dropForStop()) {
        return;
    }
    try {
        QJsonObject result;
        if (!payloadObject(qsResult, result)) {
            return;
        }
        sendToService(EventEnvelope::runResult(qsBatchContext, nError, result, qsResult.size()));
    } catch (const std::bad_alloc &) {
        bound.outOfMemory(NotificationBound::Kind::RunResult).add();
    }
}

void BitDefenderProxy::slot_IntegrationOnProductEvent(const QString &qsName, const QString &qsData)
{
    bound.taken();
    if (dropForStop()) {
        return;
    }
    try {
        QJsonObject data;
        if (!payloadObject(qsData, data)) {
            return;
        }
        sendToService(EventEnvelope::productEvent(qsName, data, qsData.size()));
    } catch (const std::bad_alloc &) {
        bound.outOfMemory(NotificationBound::Kind::ProductEvent).add();
    }
}

void BitDefenderProxy::closeLink()
{
    stop();
}

// The ticks only log the notifications dropped over the bound, at most one line per interval.
void BitDefenderProxy::timerEvent(QTimerEvent *event)
{
    Q_UNUSED(event);
    reportDrops(false);
}

void BitDefenderProxy::afterStart()
{
    BaseVeltrano::afterStart();
}
