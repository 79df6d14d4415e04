#pragma once

#include <QJsonObject>
#include <QString>

// The envelopes of the SDK's notifications, product events (kind "1") and run results (kind "2"), rendered
// straight into their text: a fixed head, built once, then the payload object as Qt's compact rendering of
// it gives it, with its members in sorted order.
//   {"user":"BITDEFENDER_PW", "command":"BITDEFENDER_PW|1", "data":{"data":{...},"name":"..."}}
//   {"user":"BITDEFENDER_PW", "command":"BITDEFENDER_PW|2",
//   "data":{"context":"...","error":"0","result":{...}}}
namespace EventEnvelope {

// nPayloadUnits: the size of the payload's text as it came, which sizes the room reserved for the envelope
// (the text grows past it where the rendering is longer).
QString productEvent(const QString &qsName, const QJsonObject &data, int nPayloadUnits = 0);
QString runResult(const QString &qsBatchContext, int nError, const QJsonObject &result,
                  int nPayloadUnits = 0);

} // namespace EventEnvelope
