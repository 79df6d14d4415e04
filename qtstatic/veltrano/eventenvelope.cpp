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

// Room for a small payload, so that the text is seldom grown while it is rendered.
const int kReserveUnits = 256;

} // namespace

QString EventEnvelope::productEvent(const QString &qsName, const QJsonObject &data)
{
    QString text;
    text.reserve(kReserveUnits + qsName.size());
    text += productEventHead();
    text += QLatin1String("{\"data\":");
    CompactJson::appendObject(text, data);
    text += QLatin1String(",\"name\":");
    CompactJson::appendString(text, qsName);
    text += QLatin1String("}}");
    return text;
}

QString EventEnvelope::runResult(const QString &qsBatchContext, int nError, const QJsonObject &result)
{
    QString text;
    text.reserve(kReserveUnits + qsBatchContext.size());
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
