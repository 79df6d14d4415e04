#include "frameencoding.h"

#include <QtEndian>

QByteArray FrameEncoding::frameOf(const QString &text)
{
    QByteArray frame;
    frame.reserve(4 + 2 * text.size());
    appendFrame(frame, text);
    return frame;
}

void FrameEncoding::appendFrame(QByteArray &out, const QString &text)
{
    appendHead(out, text);
    appendUnits(out, text.constData(), text.size());
}

void FrameEncoding::appendHead(QByteArray &out, const QString &text)
{
    uchar head[4];
    qToBigEndian<quint32>(text.isNull() ? NullCount : quint32(2 * text.size()), head);
    out.append(reinterpret_cast<const char *>(head), 4);
}

void FrameEncoding::appendUnits(QByteArray &out, const QChar *pUnits, int nUnits)
{
    const int nAt = out.size();
    out.resize(nAt + 2 * nUnits);
    // Taken after the resize, which may move the buffer.
    uchar *pOut = reinterpret_cast<uchar *>(out.data()) + nAt;
    const ushort *pIn = reinterpret_cast<const ushort *>(pUnits);
    for (int i = 0; i < nUnits; ++i) {
        // High byte first on any host: 0x20AC becomes 20, AC.
        pOut[2 * i] = uchar(pIn[i] >> 8);
        pOut[2 * i + 1] = uchar(pIn[i]);
    }
}

quint32 FrameEncoding::byteCountOf(const QByteArray &head)
{
    Q_ASSERT(head.size() >= 4);
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(head.constData()));
}
