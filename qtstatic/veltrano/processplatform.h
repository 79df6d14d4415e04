#pragma once

#include <cstddef>

// What the process needs of its platform before anything else runs, to write its standard output without
// blocking its logging, and to end at once when its shutdown is stuck.
namespace ProcessPlatform {

// Called first thing in main, before any file is opened. On Linux: SIGPIPE is ignored, so that a reader
// of standard output that goes away costs only that output; descriptors 0-2 that are closed are opened on
// /dev/null, so that no file the process opens later takes their place. On Windows nothing is needed: a
// missing standard handle only makes writes to it fail.
void prepareStandardStreams();

// Writes all of data to standard output, blocking while the reader is slow; false once writing fails
// (no reader, no standard output).
bool writeStandardOutput(const char *data, std::size_t nSize);

// Ends the process at once with nExitCode: no exit handlers, no static destructors, no library detach
// code (Linux: _exit; Windows: TerminateProcess on the own process).
[[noreturn]] void endProcessAtOnce(int nExitCode);

} // namespace ProcessPlatform
