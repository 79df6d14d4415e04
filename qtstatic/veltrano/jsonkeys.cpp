#include "jsonkeys.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using JsonKeys::Verdict;

// Qt's parser refuses a text nested deeper than this; it also bounds what the scan holds.
constexpr size_t kNestingLimit = 1024;

constexpr char32_t kReplacementCharacter = 0xfffd;

// A member of an open object. A key without an escape is held as Qt holds it, as its own UTF-8 in the
// text; one with an escape, as the UTF-16 that Qt unescapes it into, in a side buffer.
struct Member
{
    size_t nOffset;
    size_t nSize;
    bool bUtf16;
    // Its value is an object or an array with something inside: memory that Qt never frees if it drops it.
    bool bHoldsMemory;
};

struct Level
{
    bool bObject;
    size_t nOpen;
    size_t nFirstMember;
    size_t nUnitsSize;
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isContinuation(unsigned char b)
{
    return (b & 0xc0) == 0x80;
}

// One code point of UTF-8 as Qt's decoder reads it: overlong forms, surrogates and values above U+10FFFF
// are errors, noncharacters are not. On an error, -1 and one byte consumed.
int32_t decodeUtf8(const unsigned char *&p, const unsigned char *pEnd)
{
    const unsigned char b = *p++;
    if (b < 0x80) {
        return b;
    }
    int nNeeded;
    char32_t nMin;
    char32_t nCode;
    if (b <= 0xc1) {
        return -1;
    } else if (b < 0xe0) {
        nNeeded = 1;
        nMin = 0x80;
        nCode = b & 0x1f;
    } else if (b < 0xf0) {
        nNeeded = 2;
        nMin = 0x800;
        nCode = b & 0x0f;
    } else if (b < 0xf5) {
        nNeeded = 3;
        nMin = 0x10000;
        nCode = b & 0x07;
    } else {
        return -1;
    }
    if (pEnd - p < nNeeded) {
        return -1;
    }
    for (int i = 0; i < nNeeded; ++i) {
        if (!isContinuation(p[i])) {
            return -1;
        }
        nCode = nCode << 6 | (p[i] & 0x3f);
    }
    if (nCode < nMin || (nCode >= 0xd800 && nCode <= 0xdfff) || nCode > 0x10ffff) {
        return -1;
    }
    p += nNeeded;
    return int32_t(nCode);
}

// Qt's comparison of two keys held as UTF-8: the Latin-1 comparison, which is strncmp over the shorter
// length and so stops at a NUL byte, then the lengths.
int compareUtf8(const char *pA, size_t nA, const char *pB, size_t nB)
{
    if (nA == 0) {
        return nB == 0 ? 0 : -1;
    }
    // Keys are short as a rule: a loop of its own here, the library's strncmp for long ones.
    const size_t nCommon = std::min(nA, nB);
    if (nCommon > 32) {
        const int nOrder = std::strncmp(pA, pB, nCommon);
        if (nOrder != 0) {
            return nOrder;
        }
    } else {
        for (size_t i = 0; i < nCommon; ++i) {
            const auto a = static_cast<unsigned char>(pA[i]);
            const auto b = static_cast<unsigned char>(pB[i]);
            if (a != b) {
                return int(a) - int(b);
            }
            if (a == 0) {
                break;
            }
        }
    }
    return nA < nB ? -1 : nA > nB ? 1 : 0;
}

// Two keys held as UTF-16: unit by unit, then the lengths.
int compareUtf16(const char16_t *pA, size_t nA, const char16_t *pB, size_t nB)
{
    return std::u16string_view(pA, nA).compare(std::u16string_view(pB, nB));
}

// A key held as UTF-8 against one held as UTF-16, code point by code point: a byte that does not decode
// and a lone surrogate both count as U+FFFD.
int compareUtf8ToUtf16(const char *pUtf8, size_t nUtf8, const char16_t *pUtf16, size_t nUtf16)
{
    auto *p8 = reinterpret_cast<const unsigned char *>(pUtf8);
    const auto *const p8End = p8 + nUtf8;
    const char16_t *p16 = pUtf16;
    const char16_t *const p16End = pUtf16 + nUtf16;
    while (p8 < p8End && p16 < p16End) {
        const int32_t nDecoded = decodeUtf8(p8, p8End);
        const char32_t nA = nDecoded < 0 ? kReplacementCharacter : char32_t(nDecoded);
        char32_t nB = *p16++;
        if (nB >= 0xd800 && nB <= 0xdfff) {
            if (nB <= 0xdbff && p16 < p16End && *p16 >= 0xdc00 && *p16 <= 0xdfff) {
                nB = 0x10000 + ((nB - 0xd800) << 10) + (*p16++ - 0xdc00);
            } else {
                nB = kReplacementCharacter;
            }
        }
        if (nA != nB) {
            return int(nA) - int(nB);
        }
    }
    return int(p8End > p8) - int(p16End > p16);
}

// The grammar is followed as far as needed to tell keys from values and to see where each object ends, the
// way Qt's parser reads a valid text; whatever else Qt would refuse is left to Qt. Before the point where
// Qt refuses a text, both read it alike, so every object that Qt completes is checked here.
class Scanner
{
public:
    Scanner(const char *pTextBegin, const char *pTextEnd, std::vector<JsonKeys::ObjectFinding> *pFindings)
        : pBegin(pTextBegin), pEnd(pTextEnd), pObjectFindings(pFindings)
    {}

    Verdict run();

private:
    const char *skipString(const char *p) const;
    const char *readKey(const char *p);
    bool closeObject(const Level &level, const char *pClose);
    int compareKeys(size_t nA, size_t nB) const;
    void appendCodePoint(char32_t nCodePoint);

    const char *const pBegin;
    const char *const pEnd;
    std::vector<JsonKeys::ObjectFinding> *const pObjectFindings;
    std::vector<Level> levels;
    std::vector<Member> members;
    std::u16string units;
    std::vector<uint32_t> order;
    std::vector<char> kept;
};

Verdict Scanner::run()
{
    const char *p = pBegin;
    // Qt skips a byte-order mark at the very start and white space; then the text must open an object or
    // an array.
    if (pEnd - p >= 3 && std::memcmp(p, "\xef\xbb\xbf", 3) == 0) {
        p += 3;
    }
    while (p < pEnd && isSpace(*p)) {
        ++p;
    }
    if (p == pEnd || (*p != '{' && *p != '[')) {
        return Verdict::NotJson;
    }

    bool bExpectKey = false;
    while (p < pEnd) {
        const char c = *p;
        switch (c) {
        case '{':
        case '[':
            if (levels.size() == kNestingLimit) {
                return Verdict::NotJson;
            }
            levels.push_back({c == '{', size_t(p - pBegin), members.size(), units.size()});
            bExpectKey = c == '{';
            ++p;
            break;
        case '}':
        case ']': {
            const Level level = levels.back();
            if (level.bObject != (c == '}')) {
                return Verdict::NotJson;
            }
            if (level.bObject && !closeObject(level, p)) {
                return Verdict::Leaks;
            }
            members.resize(level.nFirstMember);
            units.resize(level.nUnitsSize);
            levels.pop_back();
            // Qt builds nothing for an empty object or array: only one with something inside holds memory.
            const char *pInside = p;
            while (pBegin + level.nOpen + 1 < pInside && isSpace(pInside[-1])) {
                --pInside;
            }
            if (!levels.empty() && levels.back().bObject && members.size() > levels.back().nFirstMember) {
                members.back().bHoldsMemory = pInside != pBegin + level.nOpen + 1;
            }
            bExpectKey = false;
            ++p;
            if (levels.empty()) {
                while (p < pEnd && isSpace(*p)) {
                    ++p;
                }
                return p == pEnd ? Verdict::NoLeak : Verdict::NotJson;
            }
            break;
        }
        case ',':
            bExpectKey = levels.back().bObject;
            ++p;
            break;
        case '"':
            p = bExpectKey ? readKey(p + 1) : skipString(p + 1);
            if (!p) {
                return Verdict::NotJson;
            }
            bExpectKey = false;
            break;
        default:
            // White space, a name separator, a number or a literal.
            ++p;
            break;
        }
    }
    // A string or a level left open.
    return Verdict::NotJson;
}

// From just after the opening quote to just after the closing one (or the end of the text). A quote ends
// the string unless an odd run of backslashes stands before it: in a text Qt accepts, every backslash
// starts an escape of one character, or of "u" and four hex digits, none of which is a backslash or a quote.
const char *Scanner::skipString(const char *p) const
{
    const char *const pFrom = p;
    for (;;) {
        const auto *pQuote = static_cast<const char *>(std::memchr(p, '"', size_t(pEnd - p)));
        if (!pQuote) {
            return pEnd;
        }
        const char *pRun = pQuote;
        while (pRun > pFrom && pRun[-1] == '\\') {
            --pRun;
        }
        if ((pQuote - pRun) % 2 == 0) {
            return pQuote + 1;
        }
        p = pQuote + 1;
    }
}

// Reads a key as Qt's parser holds it; nullptr for a key that Qt refuses once it has seen an escape.
const char *Scanner::readKey(const char *p)
{
    const auto *pQuote = static_cast<const char *>(std::memchr(p, '"', size_t(pEnd - p)));
    if (!pQuote) {
        return pEnd;
    }
    if (!std::memchr(p, '\\', size_t(pQuote - p))) {
        members.push_back({size_t(p - pBegin), size_t(pQuote - p), false, false});
        return pQuote + 1;
    }

    const size_t nStart = units.size();
    while (p < pEnd && *p != '"') {
        if (static_cast<unsigned char>(*p) < 0x80 && *p != '\\') {
            units.push_back(char16_t(*p++));
            continue;
        }
        if (*p != '\\') {
            auto *pByte = reinterpret_cast<const unsigned char *>(p);
            const int32_t nCodePoint = decodeUtf8(pByte, reinterpret_cast<const unsigned char *>(pEnd));
            if (nCodePoint < 0) {
                return nullptr;
            }
            appendCodePoint(char32_t(nCodePoint));
            p = reinterpret_cast<const char *>(pByte);
            continue;
        }
        if (++p == pEnd) {
            return nullptr;
        }
        const char escaped = *p++;
        switch (escaped) {
        case 'b':
            units.push_back(0x8);
            break;
        case 'f':
            units.push_back(0xc);
            break;
        case 'n':
            units.push_back(0xa);
            break;
        case 'r':
            units.push_back(0xd);
            break;
        case 't':
            units.push_back(0x9);
            break;
        case 'u': {
            if (pEnd - p < 4) {
                return nullptr;
            }
            char16_t nUnit = 0;
            for (int i = 0; i < 4; ++i) {
                const int nDigit = hexValue(*p++);
                if (nDigit < 0) {
                    return nullptr;
                }
                nUnit = char16_t(nUnit << 4 | nDigit);
            }
            units.push_back(nUnit);
            break;
        }
        default:
            // Any other character stands for itself ("\k" is "k"). Qt widens the byte as a char, so where
            // char is signed a byte from 0x80 becomes a value above 0xFFFF, which Qt then splits into two
            // units as if it were a code point: the same is done here.
            appendCodePoint(char32_t(unsigned(escaped)));
            break;
        }
    }
    if (p == pEnd) {
        return pEnd;
    }
    members.push_back({nStart, units.size() - nStart, true, false});
    return p + 1;
}

void Scanner::appendCodePoint(char32_t nCodePoint)
{
    if (nCodePoint >= 0x10000) {
        units.push_back(char16_t((nCodePoint >> 10) + 0xd7c0));
        units.push_back(char16_t(nCodePoint % 0x400 + 0xdc00));
    } else {
        units.push_back(char16_t(nCodePoint));
    }
}

int Scanner::compareKeys(size_t nA, size_t nB) const
{
    const Member &a = members[nA];
    const Member &b = members[nB];
    if (a.bUtf16) {
        if (b.bUtf16) {
            return compareUtf16(units.data() + a.nOffset, a.nSize, units.data() + b.nOffset, b.nSize);
        }
        return -compareUtf8ToUtf16(pBegin + b.nOffset, b.nSize, units.data() + a.nOffset, a.nSize);
    }
    if (b.bUtf16) {
        return compareUtf8ToUtf16(pBegin + a.nOffset, a.nSize, units.data() + b.nOffset, b.nSize);
    }
    return compareUtf8(pBegin + a.nOffset, a.nSize, pBegin + b.nOffset, b.nSize);
}

// The innermost object, closed at pClose: false if Qt drops a value of it that holds memory. Qt sorts the
// members with std::sort and its key comparison, then keeps the last of each run of equal keys with
// std::unique over the members in reverse; the same is done here over the members' indices, with the
// same comparison, so that the members kept are exactly Qt's (which is not always the last in the text
// once std::sort leaves its stable insertion sort, above 16 members). Qt's comparison is not a strict weak
// order across the two ways it holds keys (UTF-16 puts U+E000 to U+FFFF after the surrogates, code points
// do not; NUL ends a UTF-8 key against another), and std::sort's final insertion pass trusts one to stop
// within the range: a sentinel at each end sees a pass that would read outside Qt's object.
bool Scanner::closeObject(const Level &level, const char *pClose)
{
    const size_t nFirst = level.nFirstMember;
    const size_t nMembers = members.size() - nFirst;
    size_t nKept = nMembers;
    bool bDropsContainer = false;
    bool bSortOverrun = false;
    if (nMembers >= 2) {
        constexpr uint32_t kSentinel = UINT32_MAX;
        order.assign(nMembers + 2, kSentinel);
        for (size_t i = 0; i < nMembers; ++i) {
            order[i + 1] = uint32_t(nFirst + i);
        }
        const auto first = order.begin() + 1;
        const auto last = order.end() - 1;
        std::sort(first, last, [this, &bSortOverrun](uint32_t nA, uint32_t nB) {
            if (nA == kSentinel || nB == kSentinel) {
                bSortOverrun = true;
                return false;
            }
            return compareKeys(nA, nB) < 0;
        });
        const auto keptFirst =
            std::unique(std::make_reverse_iterator(last), std::make_reverse_iterator(first),
                        [this](uint32_t nA, uint32_t nB) { return compareKeys(nA, nB) == 0; })
                .base();
        nKept = size_t(last - keptFirst);
        if (nKept < nMembers) {
            kept.assign(nMembers, 0);
            for (auto it = keptFirst; it != last; ++it) {
                kept[*it - nFirst] = 1;
            }
            for (size_t i = 0; i < nMembers; ++i) {
                bDropsContainer = bDropsContainer || (!kept[i] && members[nFirst + i].bHoldsMemory);
            }
        }
    }
    if (pObjectFindings) {
        pObjectFindings->push_back({qint64(level.nOpen), qint64(pClose + 1 - pBegin), int(nMembers),
                                    int(nKept), bDropsContainer, bSortOverrun});
    }
    return !bDropsContainer && !bSortOverrun;
}

} // namespace

Verdict JsonKeys::scan(const QByteArray &utf8)
{
    Scanner scanner(utf8.constData(), utf8.constData() + utf8.size(), nullptr);
    return scanner.run();
}

JsonKeys::Inspection JsonKeys::inspect(const QByteArray &utf8)
{
    Inspection inspection{Verdict::NotJson, {}};
    Scanner scanner(utf8.constData(), utf8.constData() + utf8.size(), &inspection.objects);
    inspection.verdict = scanner.run();
    return inspection;
}
