#pragma once

#include <QString>
#include <QtGlobal>

// Texts that meet every kind of UTF-16 unit, for tests that hold the program's handling of a text to Qt's
// own: every plane, control characters, quotes and backslashes, noncharacters, lone and reversed
// surrogates, and each unit that ends a fast block of plain ASCII at every place in such a block.

// The code points from nFirst to nLast in steps of nStep, those above the BMP as surrogate pairs.
QString codePoints(uint nFirst, uint nLast, uint nStep);

// Adds the texts as rows of the current test's table, which has one QString column.
void addUnicodeTextRows();
