#pragma once

#include <QtGlobal>

#include <cstring>

// Tests on blocks of eight UTF-16 units, for the loops that run over a whole long text: quoting it for a
// trace line and encoding it for the log file. Where the compiler has vector types (GCC and clang, the
// mingw-w64 cross compiler among them) a block is tested in a few instructions; the portable form does the
// same on 64-bit words. Both are compiled wherever they can be, so that a test can hold them to each other.
namespace UnitBlocks {

constexpr int kUnits = 8;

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

// When every unit is ASCII, writes them to pOut as eight bytes and returns true; otherwise writes nothing.
inline bool narrowAscii(const ushort *p, char *pOut)
{
    quint64 nWords[2];
    std::memcpy(nWords, p, sizeof nWords);
    if ((nWords[0] | nWords[1]) & 0xff80ff80ff80ff80ull) {
        return false;
    }
    for (int i = 0; i < kUnits; ++i) {
        pOut[i] = char(p[i]);
    }
    return true;
}

} // namespace Portable

#if defined(__has_builtin)
#if __has_builtin(__builtin_convertvector)
#define VELTRANO_UNIT_VECTORS 1
#endif
#endif

#ifdef VELTRANO_UNIT_VECTORS
namespace Vector {

using Units = ushort __attribute__((vector_size(16)));
using Bytes = uchar __attribute__((vector_size(8)));

inline Units load(const ushort *p)
{
    Units v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename Lanes> bool noLaneSet(Lanes v)
{
    quint64 nWords[2];
    std::memcpy(nWords, &v, sizeof nWords);
    return (nWords[0] | nWords[1]) == 0;
}

inline bool plainAscii(const ushort *p)
{
    const Units v = load(p);
    // Below the blank, the unit minus 0x20 wraps round to a large value.
    return noLaneSet((Units(v - 0x20) > 0x5e) | (v == '"') | (v == '\\'));
}

inline bool narrowAscii(const ushort *p, char *pOut)
{
    const Units v = load(p);
    if (!noLaneSet(v & 0xff80)) {
        return false;
    }
    const Bytes bytes = __builtin_convertvector(v, Bytes);
    std::memcpy(pOut, &bytes, sizeof bytes);
    return true;
}

} // namespace Vector
namespace Chosen = Vector;
#else
namespace Chosen = Portable;
#endif

inline bool plainAscii(const ushort *p)
{
    return Chosen::plainAscii(p);
}

inline bool narrowAscii(const ushort *p, char *pOut)
{
    return Chosen::narrowAscii(p, pOut);
}

} // namespace UnitBlocks
