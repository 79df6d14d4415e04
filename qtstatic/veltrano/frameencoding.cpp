#include "frameencoding.h"

#include <QtEndian>

QByteArray FrameEncoding::frameOf(const QString &text)
{
    if (text.isNull()) {
        return QByteArray(4, char(0xff));
    }
    const int nUnits = text.size();
    QByteArray frame(4 + 2 * nUnits, Qt::Uninitialized);
    uchar *pOut = reinterpret_cast<uchar *>(frame.data());
    qToBigEndian<quint32>(quint32(2 * nUnits), pOut);
    pOut += 4;
    const ushort *pUnits = text.utf16();
    for (int i = 0; i < nUnits; ++i) {
        pOut[2 * i] = uchar(pUnits[i] >> 8);
        pOut[2 * i + 1] = uchar(pUnits[i]);
    }
    return frame;
}
