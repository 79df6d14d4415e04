#include "minijson.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace MiniJson {

Value Value::boolean(bool b)
{
    Value value;
    value.eType = Type::Bool;
    value.bValue = b;
    return value;
}

Value Value::number(double d)
{
    Value value;
    value.eType = Type::Number;
    value.dValue = d;
    return value;
}

Value Value::string(std::string s)
{
    Value value;
    value.eType = Type::String;
    value.sValue = std::move(s);
    return value;
}

Value Value::array()
{
    Value value;
    value.eType = Type::Array;
    return value;
}

Value Value::object()
{
    Value value;
    value.eType = Type::Object;
    return value;
}

// The limit lies below 2^53 (about 9.007e15), so every whole number it admits is exact in a
// double. NaN fails the trunc comparison and infinity the limit. n is left alone on failure.
bool Value::toInteger(int64_t &n) const
{
    if (eType != Type::Number || std::trunc(dValue) != dValue || std::fabs(dValue) > 9.0e15)
        return false;
    n = static_cast<int64_t>(dValue);
    return true;
}

// For arrays: no key is added, so on an object the two lists would no longer match by index.
Value &Value::append(Value value)
{
    vItems.push_back(std::move(value));
    return vItems.back();
}

namespace {

// Below this many members a key is looked for along the members; from it on, through an index, so that a
// large object is built in linear time and a small one (every event's) costs no allocation for its index.
constexpr size_t IndexFromMembers = 16;

} // namespace

const Value *Value::find(const std::string &key) const
{
    if (mKeyPlaces.empty()) {
        for (size_t i = 0; i < vKeys.size(); ++i) {
            if (vKeys[i] == key)
                return &vItems[i];
        }
        return nullptr;
    }
    const auto place = mKeyPlaces.find(key);
    return place == mKeyPlaces.end() ? nullptr : &vItems[place->second];
}

Value &Value::set(const std::string &key, Value value)
{
    // A key set again keeps its place and takes the new value.
    if (const Value *pMember = find(key)) {
        Value &member = vItems[size_t(pMember - vItems.data())];
        member = std::move(value);
        return member;
    }
    vKeys.push_back(key);
    vItems.push_back(std::move(value));
    if (!mKeyPlaces.empty()) {
        mKeyPlaces.emplace(key, vKeys.size() - 1);
    } else if (vKeys.size() == IndexFromMembers) {
        for (size_t i = 0; i < vKeys.size(); ++i)
            mKeyPlaces.emplace(vKeys[i], i);
    }
    return vItems.back();
}

namespace {

// Limits the recursion, so that deeply nested text cannot exhaust the stack. The outermost value
// has depth 0, so 257 nested arrays are accepted and 258 are refused.
constexpr int MaxDepth = 256;

// A cursor over text it does not own, which must outlive it. On success each read method leaves p
// just behind what it read; after a failure the position means nothing and the whole parse is
// given up.
class Reader
{
public:
    explicit Reader(const std::string &text) : p(text.data()), end(text.data() + text.size()) {}

    bool readDocument(Value &value)
    {
        skipBlanks();
        if (!readValue(value, 0))
            return false;
        skipBlanks();
        // Anything but blanks after the value is an error: "1 2" is refused.
        return p == end;
    }

private:
    const char *p;
    const char *end;

    void skipBlanks()
    {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    // Does not look at what follows the word. "truex" gets past this point and fails in the
    // caller, which expects a separator or the end.
    bool literal(const char *word)
    {
        for (; *word != '\0'; ++word, ++p) {
            if (p == end || *p != *word)
                return false;
        }
        return true;
    }

    // The first character decides the kind. Arrays and objects pass depth + 1 for their members,
    // which is what the depth test counts.
    bool readValue(Value &value, int depth)
    {
        if (p == end || depth > MaxDepth)
            return false;
        switch (*p) {
        case '{':
            return readObject(value, depth);
        case '[':
            return readArray(value, depth);
        case '"': {
            std::string s;
            if (!readString(s))
                return false;
            value = Value::string(std::move(s));
            return true;
        }
        case 't':
            value = Value::boolean(true);
            return literal("true");
        case 'f':
            value = Value::boolean(false);
            return literal("false");
        case 'n':
            value = Value();
            return literal("null");
        default:
            return readNumber(value);
        }
    }

    bool readObject(Value &value, int depth)
    {
        value = Value::object();
        ++p;
        skipBlanks();
        // The empty object is handled before the loop. Inside the loop a comma must be followed by
        // another key, so {"a":1,} is refused.
        if (p != end && *p == '}') {
            ++p;
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string key;
            if (p == end || *p != '"' || !readString(key))
                return false;
            skipBlanks();
            if (p == end || *p != ':')
                return false;
            ++p;
            skipBlanks();
            Value member;
            if (!readValue(member, depth + 1))
                return false;
            value.set(key, std::move(member));
            skipBlanks();
            if (p == end)
                return false;
            if (*p == '}') {
                ++p;
                return true;
            }
            if (*p != ',')
                return false;
            ++p;
        }
    }

    bool readArray(Value &value, int depth)
    {
        value = Value::array();
        ++p;
        skipBlanks();
        // As with objects, only the empty array may close here; in [1,] the bracket after the
        // comma is read as a value and fails.
        if (p != end && *p == ']') {
            ++p;
            return true;
        }
        for (;;) {
            skipBlanks();
            Value item;
            if (!readValue(item, depth + 1))
                return false;
            value.append(std::move(item));
            skipBlanks();
            if (p == end)
                return false;
            if (*p == ']') {
                ++p;
                return true;
            }
            if (*p != ',')
                return false;
            ++p;
        }
    }

    // Exactly four digits, each shifting the earlier ones up by four bits: "00e9" gives 0xE9.
    bool readHex4(unsigned &code)
    {
        code = 0;
        for (int i = 0; i < 4; ++i, ++p) {
            if (p == end)
                return false;
            const char c = *p;
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Splits the code into groups of six bits behind a lead byte that tells the length: 0xE9
    // becomes C3 A9 and 0x20AC becomes E2 82 AC. The caller has already excluded lone surrogates.
    static void appendUtf8(std::string &s, unsigned code)
    {
        if (code < 0x80) {
            s += static_cast<char>(code);
        } else if (code < 0x800) {
            s += static_cast<char>(0xC0 | (code >> 6));
            s += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            s += static_cast<char>(0xE0 | (code >> 12));
            s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (code >> 18));
            s += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Appends the decoded text to s, so callers pass an empty string. Running out of text before
    // the closing quote is a failure.
    bool readString(std::string &s)
    {
        ++p; // the opening quote
        while (p != end) {
            const char c = *p++;
            if (c == '"')
                return true;
            // The cast matters where char is signed: bytes of UTF-8 sequences would be negative
            // and be mistaken for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                s += c;
                continue;
            }
            if (p == end)
                return false;
            const char e = *p++;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                s += e;
                break;
            case 'b':
                s += '\b';
                break;
            case 'f':
                s += '\f';
                break;
            case 'n':
                s += '\n';
                break;
            case 'r':
                s += '\r';
                break;
            case 't':
                s += '\t';
                break;
            case 'u': {
                unsigned code = 0;
                if (!readHex4(code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    unsigned low = 0;
                    if (!literal("\\u") || !readHex4(low) || low < 0xDC00 || low >= 0xE000)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return false;
                }
                appendUtf8(s, code);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool readNumber(Value &value)
    {
        // Checks the JSON grammar, then converts independently of the C locale.
        const char *start = p;
        if (p != end && *p == '-')
            ++p;
        if (p == end || !isDigit(*p))
            return false;
        // A leading zero stands alone: of "012" just the 0 is read, and the caller then fails on
        // the 1.
        if (*p == '0')
            ++p;
        else
            while (p != end && isDigit(*p))
                ++p;
        if (p != end && *p == '.') {
            ++p;
            if (p == end || !isDigit(*p))
                return false;
            while (p != end && isDigit(*p))
                ++p;
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != end && (*p == '+' || *p == '-'))
                ++p;
            if (p == end || !isDigit(*p))
                return false;
            while (p != end && isDigit(*p))
                ++p;
        }
        double d = 0;
        // The grammar has to be checked beforehand because from_chars also takes forms such as
        // "inf". A number too large for a double, such as 1e999, is refused here.
        const auto converted = std::from_chars(start, p, d);
        if (converted.ec != std::errc() || converted.ptr != p)
            return false;
        value = Value::number(d);
        return true;
    }
};

void writeString(std::string &out, const std::string &s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void writeValue(std::string &out, const Value &value)
{
    switch (value.type()) {
    case Value::Type::Null:
        out += "null";
        break;
    case Value::Type::Bool:
        out += value.toBool() ? "true" : "false";
        break;
    case Value::Type::Number: {
        char buffer[64];
        int64_t n = 0;
        // Whole numbers take the integer form, as the shortest form of a double would turn 100000
        // into 1e+05. Other numbers get the shortest text that reads back as the same double.
        const auto converted = value.toInteger(n)
                                   ? std::to_chars(buffer, buffer + sizeof buffer, n)
                                   : std::to_chars(buffer, buffer + sizeof buffer, value.toNumber());
        // JSON has no notation for infinity or NaN, so null is written in their place.
        if (!std::isfinite(value.toNumber()))
            out += "null";
        else
            out.append(buffer, converted.ptr);
        break;
    }
    case Value::Type::String:
        writeString(out, value.toString());
        break;
    case Value::Type::Array: {
        out += '[';
        bool bFirst = true;
        for (const Value &item : value.items()) {
            if (!bFirst)
                out += ',';
            bFirst = false;
            writeValue(out, item);
        }
        out += ']';
        break;
    }
    case Value::Type::Object: {
        out += '{';
        // Keys and items share their index, as set keeps them in step.
        for (size_t i = 0; i < value.keys().size(); ++i) {
            if (i != 0)
                out += ',';
            writeString(out, value.keys()[i]);
            out += ':';
            writeValue(out, value.items()[i]);
        }
        out += '}';
        break;
    }
    }
}

} // namespace

// On false, value may hold the part read before the error, so use it only after true.
bool parse(const std::string &text, Value &value)
{
    return Reader(text).readDocument(value);
}

std::string write(const Value &value)
{
    std::string out;
    writeValue(out, value);
    return out;
}

} // namespace MiniJson
