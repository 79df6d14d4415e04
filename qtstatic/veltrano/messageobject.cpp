/*
 * Builds reply envelopes as text and reads JSON objects out of texts. Both serialize() methods end
 * in fillReply(), which only inserts strings into a template, so callers must pass data that is
 * already valid JSON. The antivirus reply first merges its add-data by parsing the payload,
 * inserting the member and rendering it again. getAddData() reads that same member from an inbound
 * text, in the form setAddData() accepts before serialize().
 */
#include "messageobject.h"

#include "jsontext.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLatin1String>

namespace {

const QLatin1String kReplyTemplate("{\"user\":\"%1\",\"command\":\"%2\",\"data\":%3}");
const QLatin1String kEmptyReplyTemplate("{\"user\":\"%1\",\"command\":\"%2\",\"data\":\"\"}");

// The multi-argument arg() substitutes all values in one pass, so a "%1" inside a value stays as it is.
QString fillReply(const QString &qsUser, const QString &qsCommand, const QString &qsData)
{
    if (qsData.isEmpty()) {
        return QString(kEmptyReplyTemplate).arg(qsUser, qsCommand);
    }
    // User u, command c and data {"a":1} give {"user":"u","command":"c","data":{"a":1}}.
    return QString(kReplyTemplate).arg(qsUser, qsCommand, qsData);
}

} // namespace

MessageObject::MessageObject(const QString &qsUser, const QString &qsCommand, const QString &qsData)
    : user(qsUser), command(qsCommand), data(qsData)
{}

MessageObject::~MessageObject() = default;

QString MessageObject::serialize()
{
    return fillReply(user, command, data);
}

BitDefenderMessage::BitDefenderMessage(const QString &qsUser, const QString &qsCommand, const QString &qsData,
                                       const QString &qsKind)
    : MessageObject(qsUser, qsCommand, qsData), kind(qsKind)
{}

BitDefenderMessage::~BitDefenderMessage() = default;

void BitDefenderMessage::setAddData(const QJsonObject &jsonObject)
{
    if (!jsonObject.isEmpty()) {
        addData = jsonObject;
    }
}

QString BitDefenderMessage::serialize()
{
    // Built in a local, so command keeps its plain form and a repeated call does not append the
    // kind twice: scan with kind 3 is sent as scan|3 each time.
    const QString qsWireCommand = QStringLiteral("%1%2%3").arg(command, QStringLiteral("|"), kind);

    // Without add-data there is nothing to merge, so the payload is not even parsed. A second call
    // replaces the "add_data" member written by the first one, so the text does not change.
    QJsonObject payload;
    // A payload that is invalid, an array or {} fails here and goes out as it stands, without the
    // add-data.
    if (!data.isEmpty() && !addData.isEmpty() && parseJsonObject(data, payload)) {
        payload.insert(QStringLiteral("add_data"), addData);
        QString qsMerged;
        if (toCompactJson(payload, qsMerged)) {
            data = qsMerged;
        }
    }
    return fillReply(user, qsWireCommand, data);
}

bool parseJsonObject(const QString &text, QJsonObject &jsonObject)
{
    const QJsonDocument document = parseJsonText(text);
    if (document.isNull() || !document.isObject()) {
        return false;
    }
    jsonObject = document.object();
    return !jsonObject.isEmpty();
}

bool toCompactJson(const QJsonObject &jsonObject, QString &text)
{
    const QString qsRendered = QString::fromUtf8(QJsonDocument(jsonObject).toJson(QJsonDocument::Compact));
    if (qsRendered.isEmpty()) {
        return false;
    }
    text = qsRendered;
    return true;
}

QJsonObject getAddData(const QString &qsInboundText)
{
    QJsonObject inbound;
    if (parseJsonObject(qsInboundText, inbound) && inbound.contains(QStringLiteral("add_data"))) {
        // For {"add_data":5} toObject() yields an empty object, which setAddData() ignores.
        return inbound.value(QStringLiteral("add_data")).toObject();
    }
    return QJsonObject();
}
