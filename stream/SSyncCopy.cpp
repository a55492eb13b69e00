#include "stream/SSync.h"

#include "foundation/ByteShuffle.h"

#include <atomic>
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

using NUVEL::ByteShuffle;

// The conversion at the fastest level the CPU runs. The pointer starts at resolve, which
// replaces it with that level's function at the first call: later calls cost one load and an
// indirect call, with no guard. Threads racing through the first call store the same value.
template <unsigned OPERATIONS>
struct Converter {
    static void resolve(uint8_t* dst, const uint8_t* src, unsigned long n) {
        const ByteShuffle::Function function = ByteShuffle::function(OPERATIONS);
        chosen.store(function, std::memory_order_relaxed);
        function(dst, src, n);
    }
    static inline std::atomic<ByteShuffle::Function> chosen{resolve};
};

template <unsigned OPERATIONS>
void convert(uint8_t* dst, const uint8_t* src, unsigned long n) {
    Converter<OPERATIONS>::chosen.load(std::memory_order_relaxed)(dst, src, n);
}

} // namespace

constinit const std::array<uint8_t, 256> SSync::swapBitsTable = makeSwapBits(false);
constinit const std::array<uint8_t, 256> SSync::swapBitsTableAntiPhase = makeSwapBits(true);

void SSync::memcpySyncOrg(uint8_t* dst, const uint8_t* src, unsigned long n) {
    if (n != 0) {
        std::memcpy(dst, src, n);
    }
}

// The conversions compute the bit reversal rather than look it up in swapBitsTable; the copy
// tests hold every level to the table.
void SSync::memcpySyncAntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n) {
    convert<ByteShuffle::COMPLEMENT>(dst, src, n);
}

void SSync::memcpySyncByteSwap32(uint8_t* dst, const uint8_t* src, unsigned long n) {
    convert<ByteShuffle::SWAP_BYTES>(dst, src, n);
}

void SSync::memcpySyncByteSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n) {
    convert<ByteShuffle::SWAP_BYTES | ByteShuffle::COMPLEMENT>(dst, src, n);
}

void SSync::memcpySyncBitSwap32(uint8_t* dst, const uint8_t* src, unsigned long n) {
    convert<ByteShuffle::SWAP_BYTES | ByteShuffle::REVERSE_BITS>(dst, src, n);
}

void SSync::memcpySyncBitSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n) {
    convert<ByteShuffle::SWAP_BYTES | ByteShuffle::REVERSE_BITS | ByteShuffle::COMPLEMENT>(
        dst, src, n);
}

void SSync::memcpySyncBitByteSwap32(uint8_t* dst, const uint8_t* src, unsigned long n) {
    convert<ByteShuffle::REVERSE_BITS>(dst, src, n);
}

void SSync::memcpySyncBitByteSwap32AntiPhase(uint8_t* dst, const uint8_t* src, unsigned long n) {
    convert<ByteShuffle::REVERSE_BITS | ByteShuffle::COMPLEMENT>(dst, src, n);
}

} // namespace SORVANI
