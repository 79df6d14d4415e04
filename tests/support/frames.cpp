/*
 * Encodes and decodes texts as length-prefixed UTF-16 frames. The reader keeps unfinished bytes
 * between calls, so the way a stream is cut up does not change the texts it yields.
 */
#include "frames.h"

QByteArray frameOf(const QString &text)
{
    QByteArray bytes;
    // Two bytes for each unit: "AB" gives the count 4 and the bytes 00 00 00 04 00 41 00 42.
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

QStringList FrameReader::feed(const QByteArray &bytes)
{
    QStringList texts;
    if (!bValid) {
        return texts;
    }
    pending += bytes;
    int nPos = 0;
    while (pending.size() - nPos >= 4) {
        quint32 nCount = 0;
        for (int i = 0; i < 4; ++i) {
            nCount = (nCount << 8) | quint8(pending[nPos + i]);
        }
        // Tested before the odd check, since this count is odd itself and would pass for
        // malformed.
        if (nCount == 0xffffffffu) {
            texts << QString();
            nPos += 4;
            continue;
        }
        if (nCount % 2 != 0) {
            bValid = false;
            break;
        }
        // nPos still points at the count, so the next call parses this frame again from its start.
        if (quint32(pending.size() - nPos - 4) < nCount) {
            break;
        }
        QString text(int(nCount / 2), Qt::Uninitialized);
        const char *pUnits = pending.constData() + nPos + 4;
        for (int i = 0; i < text.size(); ++i) {
            text[i] = QChar(ushort((quint8(pUnits[2 * i]) << 8) | quint8(pUnits[2 * i + 1])));
        }
        texts << text;
        nPos += 4 + int(nCount);
    }
    pending.remove(0, nPos);
    return texts;
}

QString units(std::initializer_list<ushort> list)
{
    QString text;
    for (const ushort nUnit : list) {
        text += QChar(nUnit);
    }
    return text;
}
