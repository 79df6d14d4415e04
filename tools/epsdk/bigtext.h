#pragma once

// A text far larger than the memory it costs: its body repeats one run of bytes that is mapped again and
// again over a reserved range, so that only the run and the pages written at either end take memory. For
// texts beyond what a host may take, which the host is expected to refuse after reading a little of them.

#include <cstddef>
#include <memory>
#include <string>

class MappedText
{
public:
    virtual ~MappedText() = default;
    // nSize bytes and a terminating NUL.
    virtual const char *data() const = 0;
};

// head, then fill repeated, then tail: nSize bytes in all, (nSize - head - tail) a multiple of fill's size.
// Null, with nError set, where the platform cannot map it (or has no such mapping at all).
std::shared_ptr<MappedText> mapRepeatedText(const std::string &head, const std::string &fill,
                                            const std::string &tail, std::size_t nSize, int &nError);
