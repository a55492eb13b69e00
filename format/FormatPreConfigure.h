#pragma once

#include "format/FormatConfigure.h"

namespace SORVANI {

// Pre-format class of a FormatPreConfigure (bits 8-15 of its word).
enum FormatPreID : uint64_t {
    PRE_SIGNED = 0x100,
    PRE_FLOAT = 0x200,
    PRE_DSD1 = 0x400,
    PRE_DSD4 = 0x800,
};

// The announcement a sender makes before it connects: channel byte, format class, a latency
// (bits 16-31) and bits 32-63 of the format. DSD order and word size are not part of it.
struct FormatPreConfigure {
    uint64_t id = 0;

    FormatPreConfigure() = default;
    explicit constexpr FormatPreConfigure(uint64_t word) : id(word) {}
    // A DSD format is announced as PRE_DSD4 (also for 1-bit DSD); both ends use this rule.
    constexpr FormatPreConfigure(FormatConfigure c, unsigned short latency) {
        uint64_t cls = PRE_DSD1;
        if (c.isPCM()) {
            cls = c.isFloat() ? PRE_FLOAT : PRE_SIGNED;
        } else if (c.isDSD1()) {
            cls = PRE_DSD4;
        }
        id = (c.id & MASK_CHANNEL) | cls | (static_cast<uint64_t>(latency) << 16) |
             (c.id & 0xFFFFFFFF00000000ULL);
    }

    // Same channel byte, class and bits 32-63 as the announcement of `c`; latency ignored.
    constexpr bool operator==(FormatConfigure c) const {
        return FormatPreConfigure(c, getLatency()).id == id;
    }

    constexpr bool isPCM() const {
        return getPreFormat() == PRE_SIGNED || getPreFormat() == PRE_FLOAT;
    }
    constexpr bool isSigned() const { return getPreFormat() == PRE_SIGNED; }
    constexpr bool isFloat() const { return getPreFormat() == PRE_FLOAT; }
    constexpr bool isDSD() const {
        return getPreFormat() == PRE_DSD1 || getPreFormat() == PRE_DSD4;
    }
    constexpr bool isDSD1() const { return getPreFormat() == PRE_DSD1; }
    constexpr bool isDSD4() const { return getPreFormat() == PRE_DSD4; }

    constexpr void setLatency(unsigned short latency) {
        id = (id & ~0xFFFF0000ULL) | (static_cast<uint64_t>(latency) << 16);
    }
    constexpr unsigned short getLatency() const { return static_cast<unsigned short>(id >> 16); }
    constexpr void setPreFormat(FormatPreID pre) { id = (id & ~0xFF00ULL) | pre; }
    constexpr uint64_t getPreFormat() const { return id & 0xFF00; }
};

} // namespace SORVANI
