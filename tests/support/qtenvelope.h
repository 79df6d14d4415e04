#pragma once

#include <QJsonObject>
#include <QString>

// The envelopes of the SDK's notifications as Qt's own JSON classes render them: the payload built as an
// object and written with QJsonDocument::toJson (compact), read back from its UTF-8. The reference for
// the bridge's direct rendering.
QString qtProductEventEnvelope(const QString &qsName, const QJsonObject &data);
QString qtRunResultEnvelope(const QString &qsBatchContext, int nError, const QJsonObject &result);
