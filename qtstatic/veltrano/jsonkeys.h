#pragma once

#include <QByteArray>

#include <vector>

// A check of a JSON text for an object that repeats a key in a way that costs memory, before the text
// reaches Qt's parser. Qt 5.15 sorts the members of each object it completes, keeps one of each run of
// keys it compares equal (the last, as a rule) and never frees a value it drops when that is an object or
// an array with something inside, with everything inside it. A dropped string, number, boolean, null or
// empty object or array costs nothing.
namespace JsonKeys {

enum class Verdict {
    // Qt's parser frees whatever it builds of the text: no object that the text closes drops a value that
    // holds memory. Qt's parser decides the rest.
    NoLeak,
    // An object drops, for a repeated key, an object or an array with something inside; or Qt's sort of
    // an object's keys would read outside the object, which its comparison of mixed spellings allows.
    Leaks,
    // A text that Qt's parser refuses too, found on the way: no top-level object or array, one left open,
    // a bracket closing the other kind, anything but white space after the top-level value, more than
    // Qt's 1024 levels of nesting, or a key with a broken \u escape or broken UTF-8 after an escape.
    NotJson,
};

// One pass over the UTF-8 text exactly as Qt's parser would read it, without building any value: only
// the keys of the objects still open are held. When an object closes, its keys are sorted and thinned out
// the way Qt does it, with Qt's comparison of keys, to see which members Qt drops.
Verdict scan(const QByteArray &utf8);

// What the scan found of one object, for tests and the fuzz target.
struct ObjectFinding
{
    // Where the object lies in the text: its opening brace and just after its closing one.
    qint64 nBegin;
    qint64 nEnd;
    int nMembers;
    // The members that Qt's object keeps.
    int nKept;
    bool bDropsContainer;
    bool bSortOverrun;
};

struct Inspection
{
    Verdict verdict;
    // Every object the scan closed, in the order of their closing braces; the scan stops where scan()
    // gives its verdict.
    std::vector<ObjectFinding> objects;
};

Inspection inspect(const QByteArray &utf8);

} // namespace JsonKeys
