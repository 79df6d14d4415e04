// Any bytes as a notification from the SDK: the text up to the first NUL byte as its name (or batch context),
// the rest as its payload, parsed as Qt parses it when the check for repeated keys lets it through. The
// envelope rendered straight from the parsed payload must be the one Qt's own rendering of the payload
// object gives, to the unit.
#include "eventenvelope.h"
#include "jsonkeys.h"
#include "qtenvelope.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(pData), int(nSize));
    const int nSplit = bytes.indexOf('\0');
    const QString name = QString::fromUtf8(nSplit < 0 ? bytes : bytes.left(nSplit));
    const QByteArray payload = nSplit < 0 ? QByteArray() : bytes.mid(nSplit + 1);
    QJsonObject object;
    if (JsonKeys::scan(payload) == JsonKeys::Verdict::NoLeak) {
        object = QJsonDocument::fromJson(payload).object();
    }
    const int nError = nSize > 0 ? int(pData[0]) - 128 : 0;
    if (EventEnvelope::productEvent(name, object) != qtProductEventEnvelope(name, object) ||
        EventEnvelope::runResult(name, nError, object) != qtRunResultEnvelope(name, nError, object)) {
        std::abort();
    }
    return 0;
}
