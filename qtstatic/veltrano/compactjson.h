#pragma once

#include <QJsonObject>
#include <QString>

// Appends JSON to a text exactly as Qt's compact rendering gives it (QJsonDocument::toJson with
// QJsonDocument::Compact, read back with QString::fromUtf8), without the UTF-8 in between: members in the
// object's own order, strings escaped as Qt escapes them (control characters, '"' and '\\', and a surrogate
// without its partner as \uXXXX, everything else as it is) and numbers in Qt's shortest form.
namespace CompactJson {

void appendObject(QString &out, const QJsonObject &object);
// A string value, quotes included.
void appendString(QString &out, const QString &text);

} // namespace CompactJson
