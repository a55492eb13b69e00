/*
 * Loads a byte range of a file into the buffer, writes the whole buffer out to a file, or appends
 * raw bytes to it. load fills a separate Buffer and swaps it in only after the full read succeeds.
 */
#include "foundation/FileBuffer.h"

#include <fstream>

namespace NUVEL {

bool FileBuffer::load(const std::string& name, unsigned long length, unsigned long offset) {
    // Opening at the end lets tellg() give the file size without a separate seek.
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    if (!in.is_open()) {
        return false;
    }
    const std::streamoff end = in.tellg();
    if (end < 0) {
        return false;
    }
    const auto fileSize = static_cast<unsigned long>(end);
    if (fileSize == 0) {
        clear();
        return true;
    }
    if (offset > fileSize) {
        return false;
    }
    // Subtracting keeps the check free of overflow; in a 100-byte file, offset 40 with length 0
    // reads 60 bytes, and length 70 fails.
    if (length == 0) {
        length = fileSize - offset;
    } else if (fileSize - offset < length) {
        return false;
    }
    Buffer bytes(length);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    if (!in || static_cast<unsigned long>(in.gcount()) != length) {
        return false;
    }
    // The swap happens only after a complete read, so every failure leaves the old contents in
    // place.
    swap(bytes);
    return true;
}

bool FileBuffer::save(const std::string& name) const {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        return false;
    }
    out.write(reinterpret_cast<const char*>(data()), static_cast<std::streamsize>(size()));
    out.close();
    return !out.fail();
}

void FileBuffer::write(const uint8_t* bytes, unsigned long length) {
    append(BufferCS_const(bytes, length));
}

} // namespace NUVEL
