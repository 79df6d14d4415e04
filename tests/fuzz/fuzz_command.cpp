// The JSON text of one command, through the antivirus worker's handler and the message objects, to the
// envelope the IPC worker writes to the service. The SDK answers with the command's "data" itself.
#include "bitdefenderproxy.h"
#include "fuzzservice.h"
#include "ipcproxy.h"
#include "jsontext.h"
#include "processcontext.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {

const QString kReplyHead = QStringLiteral(R"({"user":"BITDEFENDER_PW","command":"BITDEFENDER_PW|3","data":)");

// A reply has the envelope's fixed head and closing brace around the payload, and is valid JSON whenever
// its payload is a JSON object.
void checkReply(const QString &text)
{
    if (!text.startsWith(kReplyHead) || !text.endsWith(QLatin1Char('}'))) {
        std::abort();
    }
    const QString payload = text.mid(kReplyHead.size(), text.size() - kReplyHead.size() - 1);
    // Parsed as the bridge parses: Qt's parser leaks on a payload that repeats a key.
    if (parseJsonText(payload).isObject()) {
        const QJsonObject envelope = parseJsonText(text).object();
        if (envelope.size() != 3 || !envelope.value(QStringLiteral("data")).isObject()) {
            std::abort();
        }
    }
}

struct CommandBridge
{
    CommandBridge() : service(QStringLiteral(VELTRANO_ECHO_SDK_DIR))
    {
        auto *pManager = new VeltranoWorkerManager;
        ProcessContext::instance().workerManager = pManager;
        pIpc = pManager->addWorker<IpcProxy>(QStringLiteral("IPC_PW"));
        pAv = pManager->addWorker<BitDefenderProxy>(QStringLiteral("BITDEFENDER_PW"));
        pAv->initializeIntegration();
        pPeer = service.accept(*pIpc);
        // The greeting.
        QCoreApplication::sendPostedEvents();
        if (service.receivedTexts(*pPeer).size() != 1) {
            std::abort();
        }
    }

    FuzzService service;
    IpcProxy *pIpc = nullptr;
    BitDefenderProxy *pAv = nullptr;
    QLocalSocket *pPeer = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CommandBridge bridge;
    bridge.pAv->getIncomingMessage(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)));
    QCoreApplication::sendPostedEvents();
    const QStringList replies = bridge.service.receivedTexts(*bridge.pPeer);
    if (replies.size() > 1) {
        std::abort();
    }
    for (const QString &reply : replies) {
        checkReply(reply);
    }
    return 0;
}
