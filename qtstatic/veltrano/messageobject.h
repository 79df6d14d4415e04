#pragma once

#include <QJsonObject>
#include <QString>

// The envelope sent to the agent service: {"user":...,"command":...,"data":...}.
// "user" and "command" go in between quotes without escaping; "data" is JSON text written verbatim.
class MessageObject
{
public:
    MessageObject(const QString &qsUser, const QString &qsCommand, const QString &qsData);
    virtual ~MessageObject();

    // The reply form {"user":"%1","command":"%2","data":%3}. An empty payload is written as ""
    // so that the envelope stays valid JSON.
    virtual QString serialize();

protected:
    QString user;
    QString command;
    QString data;

private:
    // Message objects are local values that never get copied; copying a polymorphic object would slice it.
    MessageObject(const MessageObject &) = delete;
    MessageObject &operator=(const MessageObject &) = delete;
};

// A reply of the antivirus worker: the command carries a kind code after "|", an empty payload goes
// out as "" and a non-empty addData is merged into an object payload under "add_data".
class BitDefenderMessage : public MessageObject
{
public:
    BitDefenderMessage(const QString &qsUser, const QString &qsCommand, const QString &qsData,
                       const QString &qsKind);
    ~BitDefenderMessage() override;

    // Replaces addData when jsonObject has at least one member; an empty object keeps the earlier one.
    void setAddData(const QJsonObject &jsonObject);

    // Not const: merging addData rewrites data.
    QString serialize() override;

protected:
    QString kind;
    QJsonObject addData;
};

// Parses text as a JSON object through parseJsonText. False for an empty or invalid text, one that repeats a
// key, and a non-object, leaving jsonObject unchanged; for the empty object jsonObject is assigned and the
// result is false as well.
bool parseJsonObject(const QString &text, QJsonObject &jsonObject);

// Renders jsonObject as compact JSON with its keys sorted. Stores the text and returns true unless
// the rendering is empty, in which case text is left unchanged.
bool toCompactJson(const QJsonObject &jsonObject, QString &text);

// The "add_data" object of an inbound command text; an empty object when there is none or when it is
// not an object.
QJsonObject getAddData(const QString &qsInboundText);
