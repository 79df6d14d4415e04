// Any bytes as UTF-16 units, lone and reversed surrogates included: quoted as a trace part and encoded as
// the log handler writes UTF-8, each held to Qt's own result.
#include "quotingcomparison.h"
#include "utf8encoding.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString text(int(size / 2), Qt::Uninitialized);
    std::memcpy(text.data(), data, size / 2 * 2);

    if (!compareQuoting(text).same()) {
        std::abort();
    }
    QByteArray bytes(int(Utf8Encoding::maxBytes(text.size())), Qt::Uninitialized);
    for (const auto form : {Utf8Encoding::Form::AsToUtf8, Utf8Encoding::Form::AsCodec}) {
        const char *pEnd = Utf8Encoding::encode(text.constData(), text.size(), bytes.data(), form);
        const QByteArray expected = form == Utf8Encoding::Form::AsToUtf8
                                        ? text.toUtf8()
                                        : QTextCodec::codecForMib(106)->fromUnicode(text);
        if (QByteArray::fromRawData(bytes.constData(), int(pEnd - bytes.constData())) != expected) {
            std::abort();
        }
    }
    return 0;
}
