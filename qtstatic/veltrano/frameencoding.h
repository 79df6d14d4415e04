#pragma once

#include <QByteArray>
#include <QString>

namespace FrameEncoding {

// The byte count that marks a null text.
constexpr quint32 NullCount = 0xffffffffu;

// The frame of one text as QDataStream (Qt_5_0, big-endian) writes a QString: its byte count in four bytes,
// 0xffffffff for a null text, then the UTF-16 units big-endian. Built into one allocation of the final size:
// the stream byte-swaps into a temporary copy first, which for a 16 MiB reply is another 32 MiB.
QByteArray frameOf(const QString &text);

// The same bytes appended to out, so that several frames share one buffer.
void appendFrame(QByteArray &out, const QString &text);

// The parts of a frame on their own, for a large text written a piece at a time: the byte count (or the
// null mark), then any run of units big-endian.
void appendHead(QByteArray &out, const QString &text);
void appendUnits(QByteArray &out, const QChar *pUnits, int nUnits);

// The byte count (or the null mark) that a frame's first four bytes hold; head holds at least four bytes.
quint32 byteCountOf(const QByteArray &head);

} // namespace FrameEncoding
