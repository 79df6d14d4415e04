#pragma once

#include <QtGlobal>

#include <cstring>

// The tests behind the quoting of a trace part, a block of eight UTF-16 units at a time: a whole 16 MiB reply
// goes through them, and every envelope, whose quotes come every few units. With the compiler's vector types
// (GCC and clang, the mingw-w64 cross compiler among them) a block takes a few instructions; the portable
// forms do the same on 64-bit words or unit by unit. Both are compiled wherever they can be, so that a test
// can hold each to the unit-by-unit rule.
namespace UnitBlocks {

constexpr int kUnits = 8;

// What quotedLanes returns for a block with a unit outside printable ASCII.
constexpr uint kNotPrintable = 0x100;

namespace Portable {

// True when every unit is printable ASCII other than the double quote and the backslash. Each 16-bit lane
// keeps its top bit free for the comparisons, so no lane carries into the next.
inline bool plainAscii(const ushort *p)
{
    quint64 nWords[2];
    std::memcpy(nWords, p, sizeof nWords);
    const quint64 kTop = 0x8000800080008000ull;
    const quint64 kLanes = 0x0001000100010001ull;
    for (const quint64 nWord : nWords) {
        if (nWord & kTop) {
            return false;
        }
        const quint64 nAtLeastBlank = nWord + kLanes * (0x8000 - 0x20);
        const quint64 nAtLeastDelete = nWord + kLanes * (0x8000 - 0x7f);
        const quint64 nNotQuote = (nWord ^ (kLanes * '"')) + kLanes * 0x7fff;
        const quint64 nNotBackslash = (nWord ^ (kLanes * '\\')) + kLanes * 0x7fff;
        if ((nAtLeastBlank & ~nAtLeastDelete & nNotQuote & nNotBackslash & kTop) != kTop) {
            return false;
        }
    }
    return true;
}

// For a block of printable ASCII, the lanes that hold a double quote or a backslash (lane i as bit i);
// kNotPrintable if any unit is outside printable ASCII.
inline uint quotedLanes(const ushort *p)
{
    uint nLanes = 0;
    for (int i = 0; i < kUnits; ++i) {
        if (uint(p[i]) - 0x20 > 0x5e) {
            return kNotPrintable;
        }
        nLanes |= uint(p[i] == '"' || p[i] == '\\') << i;
    }
    return nLanes;
}

} // namespace Portable

#if defined(__GNUC__)
#define VELTRANO_UNIT_VECTORS 1
namespace Vector {

using Units = ushort __attribute__((vector_size(16)));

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

} // namespace Vector
#endif

inline bool plainAscii(const ushort *p)
{
#ifdef VELTRANO_UNIT_VECTORS
    return Vector::plainAscii(p);
#else
    return Portable::plainAscii(p);
#endif
}

inline uint quotedLanes(const ushort *p)
{
#ifdef VELTRANO_UNIT_VECTORS
    return Vector::quotedLanes(p);
#else
    return Portable::quotedLanes(p);
#endif
}

} // namespace UnitBlocks
