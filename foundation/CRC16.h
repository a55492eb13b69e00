#pragma once

#include "foundation/Buffer.h"

#include <array>
#include <cstdint>

namespace NUVEL {

namespace crc16_detail {

// Entry i is i shifted right eight times through the reflected polynomial 0xA001.
constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i;
        for (int bit = 0; bit < 8; ++bit) {
            v = (v & 1) != 0 ? (v >> 1) ^ 0xA001 : v >> 1;
        }
        t[i] = static_cast<uint16_t>(v);
    }
    return t;
}

} // namespace crc16_detail

// CRC-16/USB accumulator (reflected polynomial 0xA001, initial 0xFFFF, final XOR 0xFFFF),
// fed in pieces with update(). Table-driven, one look-up per byte, no allocation.
class CRC16 {
public:
    CRC16() = default;

    void clear() { reg_ = 0xFFFF; }
    void update(BufferCS_const bytes) {
        for (uint64_t i = 0; i < bytes.size; ++i) {
            reg_ = static_cast<uint16_t>((reg_ >> 8) ^ TABLE[(reg_ ^ bytes.data[i]) & 0xFF]);
        }
    }
    // Complement of the register; the register is unchanged, so updating may go on.
    uint16_t get() const { return static_cast<uint16_t>(~reg_); }

private:
    static constexpr std::array<uint16_t, 256> TABLE = crc16_detail::makeTable();
    static_assert(TABLE[1] == 0xC0C1 && TABLE[128] == 0xA001);

    uint16_t reg_ = 0xFFFF;
};

} // namespace NUVEL
