/*
 * Turns texts and input lines into frame bytes, and received texts into single output lines.
 */
#include "framecodec.h"

#include <QDataStream>
#include <QIODevice>

namespace FrameCodec {

QByteArray encodeText(const QString &text)
{
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    // Fixes the format whatever Qt version is used: "Hi" becomes 00 00 00 04 00 48 00 69, the
    // count being bytes, not characters.
    stream.setVersion(QDataStream::Qt_5_0);
    stream << text;
    return frame;
}

QString escapeForLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        // Escaped too, so that a typed backslash and n stay distinct from a line feed.
        if (c == QLatin1Char('\\')) {
            line += QLatin1String("\\\\");
        } else if (c == QLatin1Char('\n')) {
            line += QLatin1String("\\n");
        } else if (c == QLatin1Char('\r')) {
            line += QLatin1String("\\r");
        } else {
            line += c;
        }
    }
    return line;
}

bool frameForInputLine(const QString &line, QByteArray &frame)
{
    const QLatin1String hexPrefix("hex:");
    const QLatin1String textPrefix("text:");
    if (line.startsWith(hexPrefix)) {
        QString digits = line.mid(hexPrefix.size());
        digits.remove(QLatin1Char(' '));
        // Checked by hand because fromHex() silently skips invalid characters.
        for (const QChar c : digits) {
            const ushort u = c.unicode();
            const bool bHexDigit = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
            if (!bHexDigit) {
                return false;
            }
        }
        // "hex:0 1 2" has three digits and fails; "hex:" alone gives an empty frame and succeeds.
        if (digits.size() % 2 != 0) {
            return false;
        }
        frame = QByteArray::fromHex(digits.toLatin1());
        return true;
    }
    // "text:hex:00" sends the text "hex:00", which would otherwise be read as raw bytes.
    frame = encodeText(line.startsWith(textPrefix) ? line.mid(textPrefix.size()) : line);
    return true;
}

} // namespace FrameCodec
