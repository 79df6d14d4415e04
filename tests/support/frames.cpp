#include "frames.h"

QByteArray frameOf(const QString &text)
{
    QByteArray bytes;
    const quint32 nCount = quint32(text.size()) * 2;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.append(char((nCount >> shift) & 0xff));
    }
    for (const QChar c : text) {
        bytes.append(char(c.unicode() >> 8));
        bytes.append(char(c.unicode() & 0xff));
    }
    return bytes;
}
