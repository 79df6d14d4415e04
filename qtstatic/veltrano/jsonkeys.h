#pragma once

#include <QByteArray>

// A check of a JSON text for a key that an object holds twice, before the text reaches Qt's parser. Qt 5.15
// keeps the last value of a repeated key and never frees the one it drops when that is an object or an
// array, with everything inside it.
namespace JsonKeys {

enum class Verdict {
    // No object that the text closes holds a key twice; Qt's parser decides the rest.
    NoRepeatedKey,
    // An object holds a key twice: the same text after unescaping, as Qt compares keys.
    RepeatedKey,
    // A text that Qt's parser refuses too, found on the way: no top-level object or array, one left open,
    // a bracket closing the other kind, anything but white space after the top-level value, more than
    // Qt's 1024 levels of nesting, or a key with a broken \u escape.
    NotJson,
};

// One pass over the UTF-8 text exactly as Qt's parser would read it, without building any value: only
// the keys of the objects still open are held, and compared when their object closes.
Verdict scan(const QByteArray &utf8);

} // namespace JsonKeys
