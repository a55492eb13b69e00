#pragma once

#include "foundation/Buffer.h"

#include <array>
#include <cstdint>
#include <string>

namespace VantorelleTarget {

// SHA-256 (FIPS 180-4) over bytes fed in pieces of any size. One owner; not thread-safe.
class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256() { reset(); }

    // Starts a new digest.
    void reset();
    // Feeds the next bytes.
    void update(NUVEL::BufferCS_const bytes);
    // The digest of everything fed since reset(); the object then starts over.
    Digest finish();
    // finish() as 64 lower-case hexadecimal digits, the form sha256sum prints.
    std::string finishHex();

private:
    void block(const uint8_t* p);

    std::array<uint32_t, 8> state_{};
    std::array<uint8_t, 64> pending_{};
    uint64_t pendingSize_ = 0;
    uint64_t total_ = 0; // bytes fed
};

} // namespace VantorelleTarget
