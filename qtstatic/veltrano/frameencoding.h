#pragma once

#include <QByteArray>
#include <QString>

namespace FrameEncoding {

// The frame of one text as QDataStream (Qt_5_0, big-endian) writes a QString: its byte count in four bytes,
// 0xffffffff for a null text, then the UTF-16 units big-endian. Built into one allocation of the final size:
// the stream byte-swaps into a temporary copy first, which for a 16 MiB reply is another 32 MiB.
QByteArray frameOf(const QString &text);

} // namespace FrameEncoding
