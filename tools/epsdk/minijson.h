#pragma once

// A small JSON value with a reader and a compact writer, enough for the stand-in's command language.
// Objects keep their members in the order they were read or set.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace MiniJson {

class Value
{
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Value() = default;
    static Value boolean(bool b);
    static Value number(double d);
    static Value string(std::string s);
    static Value array();
    static Value object();

    Type type() const { return eType; }
    bool isNull() const { return eType == Type::Null; }
    bool isNumber() const { return eType == Type::Number; }
    bool isString() const { return eType == Type::String; }
    bool isArray() const { return eType == Type::Array; }
    bool isObject() const { return eType == Type::Object; }

    bool toBool() const { return bValue; }
    double toNumber() const { return dValue; }
    // True and the value in n when this is a number without a fraction that fits into 64 bits.
    bool toInteger(int64_t &n) const;
    const std::string &toString() const { return sValue; }

    // Arrays.
    const std::vector<Value> &items() const { return vItems; }
    Value &append(Value value);

    // Objects: the member named key, or null when there is none.
    const Value *find(const std::string &key) const;
    Value &set(const std::string &key, Value value);
    const std::vector<std::string> &keys() const { return vKeys; }

private:
    Type eType = Type::Null;
    bool bValue = false;
    double dValue = 0;
    std::string sValue;
    std::vector<Value> vItems; // array items, or object member values in the order of vKeys
    std::vector<std::string> vKeys;
    // Object members of a large object: the place of each key in vKeys (empty below IndexFromMembers).
    std::unordered_map<std::string, size_t> mKeyPlaces;
};

// Reads one JSON value filling the whole text (blanks around it allowed). False on any error.
bool parse(const std::string &text, Value &value);
// Writes compactly, without blanks.
std::string write(const Value &value);

} // namespace MiniJson
