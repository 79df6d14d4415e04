#include "bigtext.h"

namespace {
constexpr int ErrorNotSupported = 50;
}

// Windows has no way to map one section over a reserved range at many addresses without placeholders, which
// older versions lack; the stand-in offers such texts on Linux only.
std::shared_ptr<MappedText> mapRepeatedText(const std::string &, const std::string &, const std::string &,
                                            std::size_t, int &nError)
{
    nError = ErrorNotSupported;
    return nullptr;
}
