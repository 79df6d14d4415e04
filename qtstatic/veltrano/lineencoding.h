#pragma once

#include <QByteArray>
#include <QString>

// The bytes of one log line: the level's prefix, the message in the locale's encoding as a QTextStream with
// default settings writes it, and a line feed. The same bytes go to standard output and to the file.
namespace LineEncoding {

QByteArray line(const char *prefix, const QString &message);

} // namespace LineEncoding
