#pragma once

// Helpers shared by the fuzz targets: the input read as a series of chunks, each a
// little-endian 16-bit length followed by that many bytes (a short last chunk takes what is
// left), and a file holding given bytes for the readers that want a path.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

namespace fuzz {

class Chunks {
public:
    Chunks(const uint8_t* data, size_t size) : at_(data), left_(size) {}

    // The next chunk; false when the input is used up.
    bool next(const uint8_t*& data, size_t& size) {
        if (left_ < 2) {
            return false;
        }
        size_t n = static_cast<size_t>(at_[0] | at_[1] << 8);
        at_ += 2;
        left_ -= 2;
        if (n > left_) {
            n = left_;
        }
        data = at_;
        size = n;
        at_ += n;
        left_ -= n;
        return true;
    }

private:
    const uint8_t* at_;
    size_t left_;
};

// An anonymous in-memory file with the given bytes, named through /proc/self/fd. Closed
// (and gone) with the object.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("fuzz", 0)) {
        size_t done = 0;
        while (fd_ >= 0 && done < size) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// For targets whose code prints (the readers' skipped atoms, libFLAC's results): standard
// output and error go to a string nobody reads. silenceOutput() once, from
// LLVMFuzzerInitialize; forgetOutput() at each input, so that the string stays small.
inline std::ostringstream& nowhere() {
    static std::ostringstream text;
    return text;
}
inline void silenceOutput() {
    std::cout.rdbuf(nowhere().rdbuf());
    std::cerr.rdbuf(nowhere().rdbuf());
}
inline void forgetOutput() {
    nowhere().str({});
}

} // namespace fuzz
