#pragma once

#include <QtGlobal>

#include <functional>

// Waits, running this thread's events, until measure() has given the same value twice nQuietMs apart, and
// returns that value: how a test sees that something has stopped coming when nothing signals its end.
qint64 waitUntilQuiet(const std::function<qint64()> &measure, int nQuietMs = 300);
