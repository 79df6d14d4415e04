#pragma once

#include <QByteArray>
#include <QString>

// The link's frame: one QString as QDataStream version Qt_5_0 writes it (big-endian byte count, then
// UTF-16 big-endian code units).
namespace FrameCodec {

QByteArray encodeText(const QString &text);

// One received text as one output line: a backslash becomes "\\", a line feed "\n", a carriage return "\r".
QString escapeForLine(const QString &text);

// What one input line asks to send: "hex:" followed by hex digits (blanks allowed) sends those raw bytes,
// "text:" sends the rest of the line as a text, any other line is sent as a text as it stands.
// Returns false for a "hex:" line that is not an even number of hex digits.
bool frameForInputLine(const QString &line, QByteArray &frame);

} // namespace FrameCodec
