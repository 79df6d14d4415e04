#pragma once

#include <QtGlobal>

#include <cstring>

// The test behind the quoting of a trace part, a block of eight UTF-16 units at a time: a whole 16 MiB reply
// goes through it. It takes the compiler's vector types (GCC and clang, the mingw-w64 cross compiler among
// them), with which a block takes a few instructions.
namespace UnitBlocks {

constexpr int kUnits = 8;

using Units = ushort __attribute__((vector_size(16)));
static_assert(sizeof(Units) == kUnits * sizeof(ushort), "one block of units");

// True when every unit is printable ASCII other than the double quote and the backslash.
inline bool plainAscii(const ushort *p)
{
    Units v;
    std::memcpy(&v, p, sizeof v);
    // Below the blank, the unit minus 0x20 wraps round to a large value.
    const auto notPlain = (Units(v - 0x20) > 0x5e) | (v == '"') | (v == '\\');
    quint64 nWords[2];
    std::memcpy(nWords, &notPlain, sizeof nWords);
    return (nWords[0] | nWords[1]) == 0;
}

} // namespace UnitBlocks
