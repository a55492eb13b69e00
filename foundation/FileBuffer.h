#pragma once

#include "foundation/Buffer.h"

#include <string>

namespace NUVEL {

// A Buffer that reads and writes whole files.
class FileBuffer : public Buffer {
public:
    using Buffer::Buffer;
    using Buffer::operator=;

    // Reads `length` bytes from `offset`; with length 0 everything from `offset` to the end
    // (the whole file for offset 0). An empty file gives an empty buffer and true.
    // False when the file cannot be opened or read, or the range passes its end;
    // the buffer is then left as it was.
    [[nodiscard]] bool load(const std::string& name, unsigned long length, unsigned long offset);
    [[nodiscard]] bool load(const std::string& name) { return load(name, 0, 0); }
    // Creates or truncates the file and writes every byte; false when it cannot be written.
    [[nodiscard]] bool save(const std::string& name) const;
    // Appends length bytes at the end.
    void write(const uint8_t* data, unsigned long length);
};

} // namespace NUVEL
