#include "jsontext.h"

#include "jsonkeys.h"
#include "logoutput.h"

#include <QByteArray>

QJsonDocument parseJsonText(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    switch (JsonKeys::scan(utf8)) {
    case JsonKeys::Verdict::NoLeak:
        return QJsonDocument::fromJson(utf8);
    case JsonKeys::Verdict::Leaks:
        traceWarning("parseJsonText", __LINE__,
                     "REPEATED KEY IN JSON TEXT, REFUSED, bytes:", 2 * qint64(text.size()));
        break;
    case JsonKeys::Verdict::NotJson:
        // Qt's parser would refuse it as well.
        break;
    }
    return QJsonDocument();
}
