// SHA-256 of the target's stream summaries, checked against the system's sha256sum.

#include "target/Sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using VantorelleTarget::Sha256;

// sha256sum's digest of the bytes, through a temporary file.
std::string systemDigest(const std::vector<uint8_t>& bytes) {
    // mkstemp replaces the XXXXXX in place, so the name must be a writable array. The descriptor
    // is only used to claim a unique name. On failure the returned text is not 64 characters long,
    // so the caller's size check stops that length.
    char path[] = "/tmp/vt-sha-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return "mkstemp failed";
    }
    ::close(fd);
    // The temporary ofstream is flushed and closed at the end of this statement, so sha256sum
    // reads the complete file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::string digest;
    // sha256sum prints the digest first and the file name after it, so %64s takes only the first
    // token; 65 bytes leave room for the terminator. If popen fails, the empty digest fails the
    // caller's size check.
    if (FILE* p = ::popen((std::string("sha256sum ") + path).c_str(), "r")) {
        char text[65] = {};
        if (std::fscanf(p, "%64s", text) == 1) {
            digest = text;
        }
        ::pclose(p);
    }
    std::remove(path);
    return digest;
}

// A fixed linear congruential sequence keeping bits 16 to 23 of each state, so every run hashes
// the same bytes and the system tool sees exactly what Sha256 sees.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (uint8_t& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

TEST(Sha256Test, KnownDigests) {
    Sha256 sha;
    // Each check relies on finishHex leaving the object ready for a new message, so every digest
    // covers only the update just before it.
    EXPECT_EQ(sha.finishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    sha.update(std::string("abc"));
    EXPECT_EQ(sha.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha.update(std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
    EXPECT_EQ(sha.finishHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Lengths around the 55/56/64-byte padding edges and pieces of every awkward size.
TEST(Sha256Test, MatchesSha256sumForAnyLengthAndPieces) {
    // 55 is the longest message whose padding byte and 8-byte length still fit in one 64-byte
    // block, and 56 needs a second block; 63, 64 and 65 straddle a block end, and 119 and 120
    // repeat that pair one block later. The piece sizes are one byte, a size that never divides
    // 64, exactly one block, and more than one block.
    const size_t lengths[] = {1, 55, 56, 63, 64, 65, 119, 120, 1000, 100003};
    const size_t pieces[] = {1, 7, 64, 1500};
    for (size_t length : lengths) {
        const std::vector<uint8_t> bytes = pattern(length);
        const std::string expected = systemDigest(bytes);
        ASSERT_EQ(expected.size(), 64u);
        for (size_t piece : pieces) {
            SCOPED_TRACE("length " + std::to_string(length) + " in pieces of " +
                         std::to_string(piece));
            Sha256 sha;
            // The last piece is clipped to what remains: length 65 in pieces of 7 is nine pieces
            // of 7 (63 bytes) and then one of 2.
            for (size_t at = 0; at < bytes.size(); at += piece) {
                sha.update(
                    NUVEL::BufferCS_const(bytes.data() + at, std::min(piece, bytes.size() - at)));
            }
            EXPECT_EQ(sha.finishHex(), expected);
        }
    }
}

} // namespace
