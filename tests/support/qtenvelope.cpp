/*
 * Each public function fills a payload object, which envelope() renders and splices into a fixed
 * outer text.
 */
#include "qtenvelope.h"

#include <QJsonDocument>

namespace {

QString envelope(const char *kind, const QJsonObject &payload)
{
    const QString rendered = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    // One arg() call fills all three markers in a single pass, so a "%1" inside the rendered
    // payload stays untouched.
    return QStringLiteral("{\"user\":\"%1\", \"command\":\"%2\", \"data\":%3}")
        .arg(QStringLiteral("BITDEFENDER_PW"), QStringLiteral("BITDEFENDER_PW|%1").arg(QLatin1String(kind)),
             rendered);
}

} // namespace

QString qtProductEventEnvelope(const QString &qsName, const QJsonObject &data)
{
    QJsonObject payload;
    payload.insert(QStringLiteral("name"), QStringLiteral("%1").arg(qsName));
    // QJsonObject sorts its keys, so "data" is rendered before "name".
    payload.insert(QStringLiteral("data"), data);
    return envelope("1", payload);
}

QString qtRunResultEnvelope(const QString &qsBatchContext, int nError, const QJsonObject &result)
{
    QJsonObject payload;
    payload.insert(QStringLiteral("context"), QStringLiteral("%1").arg(qsBatchContext));
    // Sent as a string: 5 becomes "5".
    payload.insert(QStringLiteral("error"), QString::number(nError, 10));
    payload.insert(QStringLiteral("result"), result);
    return envelope("2", payload);
}
