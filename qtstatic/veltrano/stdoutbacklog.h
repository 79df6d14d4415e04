#pragma once

#include <QByteArray>

// The log's copy for standard output, written by a thread of its own, so that a parent that reads slowly
// or not at all never holds up a thread that logs. Lines wait in a bounded backlog; a line that finds it
// full is dropped and counted, and the count is written in its place once there is room again. Lines keep
// their order and are written whole.
namespace StdoutBacklog {

// Bytes the backlog holds at most; a single longer line is still taken when the backlog is empty.
constexpr qint64 MaxBacklogBytes = 8 * 1024 * 1024;

// Queues one line, line end included. Callers serialise their calls (the log lock), which fixes the order.
void push(const QByteArray &line);

// Waits up to nTimeoutMs for every queued line to be written; false if some are still waiting.
bool drain(int nTimeoutMs);

} // namespace StdoutBacklog
