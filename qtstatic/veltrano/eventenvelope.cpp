#include "eventenvelope.h"

#include "compactjson.h"
#include "veltranoconstants.h"

namespace {

QString envelopeHead(char kind)
{
    const QString key = QString::fromLatin1(Veltrano::kAntivirusWorkerKey);
    return QStringLiteral("{\"user\":\"") + key + QStringLiteral("\", \"command\":\"") + key +
           QLatin1Char('|') + QLatin1Char(kind) + QStringLiteral("\", \"data\":");
}

const QString &productEventHead()
{
    static const QString head = envelopeHead('1');
    return head;
}

const QString &runResultHead()
{
    static const QString head = envelopeHead('2');
    return head;
}

// Room for the members around the payload and the closing braces, beyond the head.
const int kFrameUnits = 32;

} // namespace

QString EventEnvelope::productEvent(const QString &qsName, const QJsonObject &data, int nPayloadUnits)
{
    QString text;
    // Envelopes wait in the send queue in their thousands during a burst: no more room than they need.
    text.reserve(productEventHead().size() + kFrameUnits + qsName.size() + nPayloadUnits);
    text += productEventHead();
    text += QLatin1String("{\"data\":");
    CompactJson::appendObject(text, data);
    text += QLatin1String(",\"name\":");
    CompactJson::appendString(text, qsName);
    text += QLatin1String("}}");
    return text;
}

QString EventEnvelope::runResult(const QString &qsBatchContext, int nError, const QJsonObject &result,
                                 int nPayloadUnits)
{
    QString text;
    text.reserve(runResultHead().size() + kFrameUnits + qsBatchContext.size() + nPayloadUnits);
    text += runResultHead();
    text += QLatin1String("{\"context\":");
    CompactJson::appendString(text, qsBatchContext);
    text += QLatin1String(",\"error\":\"");
    text += QString::number(nError, 10);
    text += QLatin1String("\",\"result\":");
    CompactJson::appendObject(text, result);
    text += QLatin1String("}}");
    return text;
}
