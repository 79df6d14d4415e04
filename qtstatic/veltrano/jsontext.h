#pragma once

#include <QJsonDocument>
#include <QString>

// The one way a JSON text from outside the process is parsed: the service's commands, the SDK's results
// and the payloads of its notifications. A text in which an object holds a key twice is refused before it
// reaches Qt (whose parser never frees a replaced value that is an object or an array), with the warning
// "REPEATED KEY IN JSON TEXT, REFUSED, bytes: <n>", n being its size in UTF-16 (a frame's byte count); it
// then gives the null document, as a text that is not JSON does. Any other text gives what
// QJsonDocument::fromJson gives for its UTF-8.
QJsonDocument parseJsonText(const QString &text);
