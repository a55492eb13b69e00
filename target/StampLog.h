#pragma once

#include "foundation/Clock.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace VantorelleTarget {

// The --stamps record: one text line per accepted datagram and per level reported to the
// sender, so that burst timing and the level the sender follows can be studied afterwards.
//   stream N format=NAME rate=HZ bytes_per_second=B target=T    a stream begins
//   d NS BYTES                                                   a datagram's payload arrived
//   l NS LEVEL                                                   level reported (100-us units)
//   end N                                                        the stream ended
// NS are nanoseconds of CLOCK_MONOTONIC, the clock every program on the machine shares.
// Written through a large buffer, so the stream thread rarely waits for the disk. One owner.
class StampLog {
public:
    StampLog() = default;
    StampLog(const StampLog&) = delete;
    StampLog& operator=(const StampLog&) = delete;
    ~StampLog();

    // Creates (or empties) the file and writes its heading line; false when it cannot.
    [[nodiscard]] bool open(const std::string& path);
    bool is_open() const { return file_ != nullptr; }

    void stream(unsigned number, const std::string& format, uint32_t rate, uint64_t bytesPerSecond,
                uint64_t target);
    void datagram(NUVEL::Clock at, uint64_t bytes);
    void level(NUVEL::Clock at, uint64_t units);
    // Ends stream `number` and hands everything written so far to the system.
    void end(unsigned number);
    // False when a write failed at any time.
    bool close();

private:
    void line(const char* text, int length);

    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
    bool failed_ = false;
};

} // namespace VantorelleTarget
