#pragma once

#include <QJsonDocument>
#include <QString>

// The one way a JSON text from outside the process is parsed: the service's commands, the SDK's results
// and the payloads of its notifications. A text in which an object repeats a key and Qt's parser would
// drop, for it, an object or an array with something inside (which Qt never frees) is refused before it
// reaches Qt, with the warning "REPEATED KEY IN JSON TEXT, REFUSED, bytes: <n>", n being its size in
// UTF-16 (a frame's byte count); so is one whose keys Qt's sort would read past. It then gives the null
// document, as a text that is not JSON does. Any other text, a repeat that drops only strings, numbers,
// booleans, null or empty objects and arrays included, gives what QJsonDocument::fromJson gives for its
// UTF-8.
QJsonDocument parseJsonText(const QString &text);
