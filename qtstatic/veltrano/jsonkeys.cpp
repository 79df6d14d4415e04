#include "jsonkeys.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using JsonKeys::Verdict;

// Qt's parser refuses a text nested deeper than this; it also bounds what the scan holds.
constexpr size_t kNestingLimit = 1024;

// A key of an open object. One without an escape is its own spelling in the text. One with an escape is
// unescaped into a side buffer as WTF-8: UTF-8 that writes a lone surrogate as three bytes of its own.
// WTF-8 is one-to-one with sequences of UTF-16 units, which is what Qt compares, and for a key without a
// lone surrogate it is the UTF-8 that the key would have been written in without escapes.
struct Key
{
    size_t nOffset;
    size_t nSize;
    bool bUnescaped;
};

struct Level
{
    bool bObject;
    size_t nFirstKey;
    size_t nUnescapedSize;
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

// The grammar is followed as far as needed to tell keys from values and to see where each object ends, the
// way Qt's parser reads a valid text; whatever else Qt would refuse is left to Qt. Before the point where
// Qt refuses a text, both read it alike, so every object that Qt completes is checked here.
class Scanner
{
public:
    Scanner(const char *pTextBegin, const char *pTextEnd) : pBegin(pTextBegin), pEnd(pTextEnd) {}

    Verdict run();

private:
    const char *skipString(const char *p) const;
    const char *readKey(const char *p);
    bool repeatsKey();
    const char *keyBytes(const Key &key) const;

    void appendUnit(unsigned nUnit);
    void appendCodePoint(unsigned nCodePoint);
    void flushHighSurrogate();

    const char *const pBegin;
    const char *const pEnd;
    std::vector<Level> levels;
    std::vector<Key> keys;
    std::string unescaped;
    unsigned nHighSurrogate = 0;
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
            levels.push_back({c == '{', keys.size(), unescaped.size()});
            bExpectKey = c == '{';
            ++p;
            break;
        case '}':
        case ']': {
            const Level level = levels.back();
            if (level.bObject != (c == '}')) {
                return Verdict::NotJson;
            }
            if (level.bObject && repeatsKey()) {
                return Verdict::RepeatedKey;
            }
            keys.resize(level.nFirstKey);
            unescaped.resize(level.nUnescapedSize);
            levels.pop_back();
            bExpectKey = false;
            ++p;
            if (levels.empty()) {
                while (p < pEnd && isSpace(*p)) {
                    ++p;
                }
                return p == pEnd ? Verdict::NoRepeatedKey : Verdict::NotJson;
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

// Reads a key as Qt's parser unescapes it; nullptr for an escape that Qt refuses.
const char *Scanner::readKey(const char *p)
{
    const auto *pQuote = static_cast<const char *>(std::memchr(p, '"', size_t(pEnd - p)));
    if (!pQuote) {
        return pEnd;
    }
    const auto *pEscape = static_cast<const char *>(std::memchr(p, '\\', size_t(pQuote - p)));
    if (!pEscape) {
        keys.push_back({size_t(p - pBegin), size_t(pQuote - p), false});
        return pQuote + 1;
    }

    const size_t nStart = unescaped.size();
    unescaped.append(p, size_t(pEscape - p));
    p = pEscape;
    nHighSurrogate = 0;
    while (p < pEnd && *p != '"') {
        if (*p != '\\') {
            // Qt takes the bytes between escapes as UTF-8 and refuses the text where they are not.
            flushHighSurrogate();
            unescaped.push_back(*p++);
            continue;
        }
        if (++p == pEnd) {
            return nullptr;
        }
        const char escaped = *p++;
        switch (escaped) {
        case 'b':
            appendUnit(0x8);
            break;
        case 'f':
            appendUnit(0xc);
            break;
        case 'n':
            appendUnit(0xa);
            break;
        case 'r':
            appendUnit(0xd);
            break;
        case 't':
            appendUnit(0x9);
            break;
        case 'u': {
            if (pEnd - p < 4) {
                return nullptr;
            }
            unsigned nUnit = 0;
            for (int i = 0; i < 4; ++i) {
                const int nDigit = hexValue(*p++);
                if (nDigit < 0) {
                    return nullptr;
                }
                nUnit = nUnit << 4 | unsigned(nDigit);
            }
            appendUnit(nUnit);
            break;
        }
        default: {
            // Any other character stands for itself ("\k" is "k"). Qt widens the byte as a char, so where
            // char is signed a byte from 0x80 becomes a value above 0xFFFF, which Qt then splits into two
            // units as if it were a code point: the same is done here.
            const unsigned nValue = unsigned(escaped);
            if (nValue >= 0x10000) {
                appendUnit(((nValue >> 10) + 0xd7c0) & 0xffff);
                appendUnit((nValue % 0x400 + 0xdc00) & 0xffff);
            } else {
                appendUnit(nValue);
            }
            break;
        }
        }
    }
    flushHighSurrogate();
    if (p == pEnd) {
        return pEnd;
    }
    keys.push_back({nStart, unescaped.size() - nStart, true});
    return p + 1;
}

const char *Scanner::keyBytes(const Key &key) const
{
    return (key.bUnescaped ? unescaped.data() : pBegin) + key.nOffset;
}

// Whether the innermost object, just closed, holds a key twice.
bool Scanner::repeatsKey()
{
    const auto first = keys.begin() + std::ptrdiff_t(levels.back().nFirstKey);
    if (keys.end() - first < 2) {
        return false;
    }
    const auto before = [this](const Key &a, const Key &b) {
        if (a.nSize != b.nSize) {
            return a.nSize < b.nSize;
        }
        return std::memcmp(keyBytes(a), keyBytes(b), a.nSize) < 0;
    };
    const auto same = [this](const Key &a, const Key &b) {
        return a.nSize == b.nSize && std::memcmp(keyBytes(a), keyBytes(b), a.nSize) == 0;
    };
    std::sort(first, keys.end(), before);
    return std::adjacent_find(first, keys.end(), same) != keys.end();
}

// A UTF-16 unit of an unescaped key: a high surrogate waits for a low one to make a pair with it.
void Scanner::appendUnit(unsigned nUnit)
{
    const bool bLow = nUnit >= 0xdc00 && nUnit <= 0xdfff;
    if (nHighSurrogate != 0 && bLow) {
        appendCodePoint(0x10000 + ((nHighSurrogate - 0xd800) << 10) + (nUnit - 0xdc00));
        nHighSurrogate = 0;
        return;
    }
    flushHighSurrogate();
    if (nUnit >= 0xd800 && nUnit <= 0xdbff) {
        nHighSurrogate = nUnit;
        return;
    }
    appendCodePoint(nUnit);
}

void Scanner::flushHighSurrogate()
{
    if (nHighSurrogate != 0) {
        appendCodePoint(nHighSurrogate);
        nHighSurrogate = 0;
    }
}

void Scanner::appendCodePoint(unsigned nCodePoint)
{
    if (nCodePoint < 0x80) {
        unescaped.push_back(char(nCodePoint));
    } else if (nCodePoint < 0x800) {
        unescaped.push_back(char(0xc0 | nCodePoint >> 6));
        unescaped.push_back(char(0x80 | (nCodePoint & 0x3f)));
    } else if (nCodePoint < 0x10000) {
        unescaped.push_back(char(0xe0 | nCodePoint >> 12));
        unescaped.push_back(char(0x80 | (nCodePoint >> 6 & 0x3f)));
        unescaped.push_back(char(0x80 | (nCodePoint & 0x3f)));
    } else {
        unescaped.push_back(char(0xf0 | nCodePoint >> 18));
        unescaped.push_back(char(0x80 | (nCodePoint >> 12 & 0x3f)));
        unescaped.push_back(char(0x80 | (nCodePoint >> 6 & 0x3f)));
        unescaped.push_back(char(0x80 | (nCodePoint & 0x3f)));
    }
}

} // namespace

Verdict JsonKeys::scan(const QByteArray &utf8)
{
    Scanner scanner(utf8.constData(), utf8.constData() + utf8.size());
    return scanner.run();
}
