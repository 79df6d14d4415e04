#pragma once

#include <QChar>
#include <QtGlobal>

// UTF-16 to UTF-8 into memory the caller provides, byte for byte as Qt's own encoders write it: a surrogate
// pair as four bytes, noncharacters as they are, and a '?' for each surrogate that is not part of a pair.
// Qt's encoders always return a fresh array; this one lets the log write a long line straight into the
// line's own buffer.
namespace Utf8Encoding {

// Whose bytes to write. The two differ only for an unpaired surrogate as the very last unit: QString::toUtf8
// writes a '?' for it, the UTF-8 codec (MIB 106, the locale's codec on Linux) nothing, as if it waited for
// the rest of a pair.
enum class Form { AsToUtf8, AsCodec };

// The most bytes encode() writes for nLength units.
constexpr qsizetype maxBytes(qsizetype nLength)
{
    return 3 * nLength;
}

// Writes the units from pBegin to pOut, which has room for maxBytes(nLength); returns the end of the bytes.
char *encode(const QChar *pBegin, qsizetype nLength, char *pOut, Form form);

} // namespace Utf8Encoding
