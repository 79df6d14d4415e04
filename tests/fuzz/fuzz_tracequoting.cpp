// Any bytes as UTF-16 units, lone and reversed surrogates included, quoted as a trace part and held to
// Qt's debug stream.
#include "quotingcomparison.h"

#include <QString>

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
    return 0;
}
