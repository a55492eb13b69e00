#include "stream/SSync.h"

#include <cstring>

namespace SORVANI {

namespace {

constexpr std::array<uint8_t, 256> makeSwapBits(bool complement) {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((i >> bit) & 1u) {
                reversed |= 0x80u >> bit;
            }
        }
        table[i] = static_cast<uint8_t>(complement ? ~reversed : reversed);
    }
    return table;
}

// Applies `group` to every whole 4-byte group; the bytes of an incomplete last group are
// left as they are in dst.
template <typename Group>
void eachGroup(uint8_t* dst, const uint8_t* src, unsigned long n, Group group) {
    const unsigned long whole = n & ~3ul;
    for (unsigned long i = 0; i < whole; i += 4) {
        group(dst + i, src + i);
    }
}

} // namespace

constinit const std::array<uint8_t, 256> SSync::swapBitsTable = makeSwapBits(false);
constinit const std::array<uint8_t, 256> SSync::swapBitsTableAntiPhase = makeSwapBits(true);

void SSync::memcpySyncOrg(uint8_t* dst, const uint8_t* src, unsigned long n) {
    if (n != 0) {
        std::memcpy(dst, src, n);
    }
}

void SSync::memcpySyncAntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n) {
    for (unsigned long i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(~src[i]);
    }
}

void SSync::memcpySyncByteSwap32(uint8_t* dst, const uint8_t* src, unsigned long n) {
    eachGroup(dst, src, n, [](uint8_t* d, const uint8_t* s) {
        d[0] = s[3];
        d[1] = s[2];
        d[2] = s[1];
        d[3] = s[0];
    });
}

void SSync::memcpySyncByteSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n) {
    eachGroup(dst, src, n, [](uint8_t* d, const uint8_t* s) {
        d[0] = static_cast<uint8_t>(~s[3]);
        d[1] = static_cast<uint8_t>(~s[2]);
        d[2] = static_cast<uint8_t>(~s[1]);
        d[3] = static_cast<uint8_t>(~s[0]);
    });
}

void SSync::memcpySyncBitSwap32(uint8_t* dst, const uint8_t* src, unsigned long n) {
    eachGroup(dst, src, n, [](uint8_t* d, const uint8_t* s) {
        d[0] = swapBitsTable[s[3]];
        d[1] = swapBitsTable[s[2]];
        d[2] = swapBitsTable[s[1]];
        d[3] = swapBitsTable[s[0]];
    });
}

void SSync::memcpySyncBitSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n) {
    eachGroup(dst, src, n, [](uint8_t* d, const uint8_t* s) {
        d[0] = swapBitsTableAntiPhase[s[3]];
        d[1] = swapBitsTableAntiPhase[s[2]];
        d[2] = swapBitsTableAntiPhase[s[1]];
        d[3] = swapBitsTableAntiPhase[s[0]];
    });
}

void SSync::memcpySyncBitByteSwap32(uint8_t* dst, const uint8_t* src, unsigned long n) {
    eachGroup(dst, src, n, [](uint8_t* d, const uint8_t* s) {
        d[0] = swapBitsTable[s[0]];
        d[1] = swapBitsTable[s[1]];
        d[2] = swapBitsTable[s[2]];
        d[3] = swapBitsTable[s[3]];
    });
}

void SSync::memcpySyncBitByteSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n) {
    eachGroup(dst, src, n, [](uint8_t* d, const uint8_t* s) {
        d[0] = swapBitsTableAntiPhase[s[0]];
        d[1] = swapBitsTableAntiPhase[s[1]];
        d[2] = swapBitsTableAntiPhase[s[2]];
        d[3] = swapBitsTableAntiPhase[s[3]];
    });
}

} // namespace SORVANI
