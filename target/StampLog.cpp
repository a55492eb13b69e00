/*
 * Writes the stamps record as text lines into a file opened with a large, fully buffered stream,
 * so most lines only copy into memory. open() must come first; until then, and after close(),
 * every line is dropped. Each writer formats into a stack array and hands it to line(), which
 * marks a short write in failed_. end() also flushes, and close() reports any failure seen since
 * open().
 */
#include "target/StampLog.h"

#include <cinttypes>

namespace VantorelleTarget {

namespace {

constexpr size_t BUFFER_BYTES = 4U << 20; // several seconds of the fastest stream's lines

} // namespace

StampLog::~StampLog() {
    static_cast<void>(close());
}

// Closing first means a second open() finishes the previous file before the buffer is replaced.
bool StampLog::open(const std::string& path) {
    static_cast<void>(close());
    failed_ = false;
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        return false;
    }
    // setvbuf must come before any other operation on the stream, and buffer_ must outlive file_:
    // close() runs fclose before it releases the buffer.
    buffer_.resize(BUFFER_BYTES);
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    static const char HEAD[] = "# VantorelleTarget stamps: d NS BYTES per accepted datagram, "
                               "l NS LEVEL per reported level (100-us units); NS on "
                               "CLOCK_MONOTONIC\n";
    line(HEAD, static_cast<int>(sizeof HEAD - 1));
    return true;
}

void StampLog::line(const char* text, int length) {
    // A negative snprintf result, which means a formatting error, writes nothing and sets no
    // failure.
    if (file_ != nullptr && length > 0 &&
        std::fwrite(text, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) {
        failed_ = true;
    }
}

void StampLog::stream(unsigned number, const std::string& format, uint32_t rate,
                      uint64_t bytesPerSecond, uint64_t target) {
    char text[160];
    line(text, std::snprintf(text, sizeof text,
                             "stream %u format=%s rate=%" PRIu32 " bytes_per_second=%" PRIu64
                             " target=%" PRIu64 "\n",
                             number, format.c_str(), rate, bytesPerSecond, target));
}

void StampLog::datagram(NUVEL::Clock at, uint64_t bytes) {
    char text[64];
    line(text, std::snprintf(text, sizeof text, "d %" PRIu64 " %" PRIu64 "\n",
                             at.get() / NUVEL::Clock::NANOSECOND, bytes));
}

void StampLog::level(NUVEL::Clock at, uint64_t units) {
    char text[64];
    line(text, std::snprintf(text, sizeof text, "l %" PRIu64 " %" PRIu64 "\n",
                             at.get() / NUVEL::Clock::NANOSECOND, units));
}

void StampLog::end(unsigned number) {
    char text[32];
    line(text, std::snprintf(text, sizeof text, "end %u\n", number));
    if (file_ != nullptr && std::fflush(file_) != 0) {
        failed_ = true;
    }
}

bool StampLog::close() {
    if (file_ == nullptr) {
        return !failed_;
    }
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return closed && !failed_;
}

} // namespace VantorelleTarget
