#pragma once

#include <QtGlobal>

#include <cstring>

// The tests behind the quoting of a trace part, a block of eight UTF-16 units at a time: a whole 16 MiB reply
// goes through them, and every envelope, whose quotes come every few units. They take the compiler's vector
// types (GCC and clang, the mingw-w64 cross compiler among them), with which a block takes a few
// instructions.
namespace UnitBlocks {

constexpr int kUnits = 8;

// What quotedLanes returns for a block with a unit outside printable ASCII.
constexpr uint kNotPrintable = 0x100;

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

// For a block of printable ASCII, the lanes that hold a double quote or a backslash (lane i as bit i);
// kNotPrintable if any unit is outside printable ASCII.
inline uint quotedLanes(const ushort *p)
{
    Units v;
    std::memcpy(&v, p, sizeof v);
    const auto notPrintable = Units(v - 0x20) > 0x5e;
    quint64 nWords[2];
    std::memcpy(nWords, &notPrintable, sizeof nWords);
    if (nWords[0] | nWords[1]) {
        return kNotPrintable;
    }
    // Each lane keeps its own bit; the eight lanes are then folded into one.
    const Units kLaneBits = {1, 2, 4, 8, 16, 32, 64, 128};
    const Units quoted = (Units)((v == '"') | (v == '\\')) & kLaneBits;
    std::memcpy(nWords, &quoted, sizeof nWords);
    quint64 nLanes = nWords[0] | nWords[1];
    nLanes |= nLanes >> 32;
    nLanes |= nLanes >> 16;
    return uint(nLanes & 0xff);
}

} // namespace UnitBlocks
