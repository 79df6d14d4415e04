#pragma once

#include <QByteArray>

#include <memory>
#include <thread>

// The log's copy for standard output, written by a thread of its own, so that a parent that reads slowly
// or not at all never holds up a thread that logs. Lines wait in a bounded backlog; a line that finds it
// full is dropped and counted, and the count is written in its place once there is room again. Lines keep
// their order and are written whole. main makes the process's one and hands it to the log; a test may make
// its own.
class StdoutBacklog
{
public:
    // Bytes the backlog holds at most; a single longer line is still taken when the backlog is empty.
    static constexpr qint64 MaxBacklogBytes = 8 * 1024 * 1024;

    // Starts the writer.
    StdoutBacklog();
    // Ends the writer, as end() does.
    ~StdoutBacklog();
    StdoutBacklog(const StdoutBacklog &) = delete;
    StdoutBacklog &operator=(const StdoutBacklog &) = delete;

    // Queues one line, line end included. Callers serialise their calls (the log lock), which fixes the
    // order. Once the writer has ended the line is dropped.
    void push(const QByteArray &line);

    // Waits up to nTimeoutMs for every queued line to be written; false if some are still waiting.
    bool drain(int nTimeoutMs);

    // Ends the writer; the lines still queued are dropped. The writer is joined, unless it is inside a write
    // that a reader who stopped reading holds up: then it is left to end once that write returns, or with
    // the process, since the end of the process never waits on a pipe. Later calls do nothing.
    void end();

private:
    struct State;
    static void writeLines(const std::shared_ptr<State> &pShared);

    // Shared with the writer, which may outlive this object inside a write that does not return.
    std::shared_ptr<State> pState;
    std::thread writer;
};
