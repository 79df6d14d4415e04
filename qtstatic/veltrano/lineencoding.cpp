#include "lineencoding.h"

#include <QTextCodec>

#include <atomic>
#include <cstring>

namespace {

// Above this, the prefix goes in front of the encoded text in place rather than into a copy of it.
const int kInPlaceBytes = 64 * 1024;
// Above this, a line is encoded a piece at a time: the encoder asks for three bytes a unit, which for a line
// of more than 715 million units is more than an int holds.
const int kPieceUnits = 16 * 1024 * 1024;

QByteArray encodedText(const QTextCodec *codec, const QString &message)
{
    if (message.size() <= kPieceUnits) {
        return codec->fromUnicode(message);
    }
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    QByteArray encoded;
    for (int nAt = 0; nAt < message.size(); nAt += kPieceUnits) {
        encoded +=
            codec->fromUnicode(message.constData() + nAt, qMin(kPieceUnits, message.size() - nAt), &state);
    }
    return encoded;
}

// Whether the codec writes every ASCII text as its own bytes, as UTF-8, Latin-1 and the ANSI code pages do
// (UTF-16 or UTF-7 do not), asked of the codec itself once: all 128 units in one text. Late in the
// process's exit there is no codec, and the line is written in UTF-8.
bool writesAsciiAsIs(const QTextCodec *codec)
{
    // Each holds only a codec shown to be of its kind, so neither needs the other to be read with it.
    static std::atomic<const QTextCodec *> asIs{nullptr};
    static std::atomic<const QTextCodec *> notAsIs{nullptr};
    if (!codec || codec == asIs.load(std::memory_order_acquire)) {
        return true;
    }
    if (codec == notAsIs.load(std::memory_order_acquire)) {
        return false;
    }
    QString units(128, Qt::Uninitialized);
    QByteArray bytes(128, Qt::Uninitialized);
    for (int i = 0; i < 128; ++i) {
        units[i] = QChar(ushort(i));
        bytes[i] = char(i);
    }
    const bool bAsIs = codec->fromUnicode(units) == bytes;
    (bAsIs ? asIs : notAsIs).store(codec, std::memory_order_release);
    return bAsIs;
}

// Whether every unit is ASCII, looked at sixteen units a step; a line with other units is told early on.
bool isAscii(const QString &message)
{
    const ushort *const p = reinterpret_cast<const ushort *>(message.constData());
    const qint64 nUnits = message.size();
    qint64 i = 0;
    for (; i + 16 <= nUnits; i += 16) {
        quint64 nWords[4];
        std::memcpy(nWords, p + i, sizeof nWords);
        if ((nWords[0] | nWords[1] | nWords[2] | nWords[3]) & 0xff80ff80ff80ff80ull) {
            return false;
        }
    }
    ushort nRest = 0;
    for (; i < nUnits; ++i) {
        nRest |= p[i];
    }
    return nRest < 0x80;
}

// GCC 12 takes the header of a QByteArray's data for the bounds of the bytes that follow it, and sees the
// copies below as writes beyond it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
// Writes the units of an ASCII text as bytes, four a step where the byte order allows: in a 64-bit word of
// four units whose high bytes are zero, the low bytes are gathered into its low 32 bits.
void putNarrowed(const QString &message, char *pOut)
{
    const ushort *const p = reinterpret_cast<const ushort *>(message.constData());
    const qint64 nUnits = message.size();
    qint64 i = 0;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    for (; i + 4 <= nUnits; i += 4) {
        quint64 nWord;
        std::memcpy(&nWord, p + i, sizeof nWord);
        nWord = (nWord | (nWord >> 8)) & 0x0000ffff0000ffffull;
        const quint32 nBytes = quint32(nWord | (nWord >> 16));
        std::memcpy(pOut + i, &nBytes, sizeof nBytes);
    }
#endif
    for (; i < nUnits; ++i) {
        pOut[i] = char(p[i]);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

QByteArray LineEncoding::line(const char *prefix, const QString &message)
{
    const QTextCodec *codec = QTextCodec::codecForLocale();
    const int nPrefix = int(qstrlen(prefix));
    if (isAscii(message) && writesAsciiAsIs(codec)) {
        // A line of ASCII alone, as most are, is its own bytes: written once, at its exact size.
        QByteArray bytes(nPrefix + message.size() + 1, Qt::Uninitialized);
        char *const pOut = bytes.data();
        std::memcpy(pOut, prefix, size_t(nPrefix));
        putNarrowed(message, pOut + nPrefix);
        pOut[bytes.size() - 1] = '\n';
        return bytes;
    }
    QByteArray encoded = codec ? encodedText(codec, message) : message.toUtf8();
    if (encoded.size() > kInPlaceBytes) {
        // The encoder leaves room to spare, so a long line is not copied into fresh memory. Its unused room
        // is never touched and so never resident.
        encoded.prepend(prefix, nPrefix);
        encoded += '\n';
        return encoded;
    }
    // A short line is copied to its exact size: lines wait in the standard output backlog.
    QByteArray bytes;
    bytes.reserve(nPrefix + encoded.size() + 1);
    bytes.append(prefix, nPrefix);
    bytes += encoded;
    bytes += '\n';
    return bytes;
}
