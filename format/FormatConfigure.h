#pragma once

#include "format/FormatID.h"

namespace SORVANI {

// One concrete format: each field holds exactly one bit (or the one word-size code).
// Every query is a constant-time bit test, fit for per-packet use.
struct FormatConfigure {
    FormatID id = 0;

    constexpr FormatID type() const { return id & MASK_TYPE; }

    constexpr bool isPCM() const { return (id & MASK_PCM) != 0; }
    constexpr bool isSigned() const {
        const FormatID t = type();
        return t == PCM_8 || t == PCM_16 || t == PCM_24 || t == PCM_32 || t == PCM_64;
    }
    constexpr bool isFloat() const { return type() == PCM_FLOAT32 || type() == PCM_FLOAT64; }
    constexpr bool isDSD() const { return (id & MASK_DSD) != 0; }
    constexpr bool isDSD1() const { return type() == DSD_1 || type() == DSD_4; }
    // The same test as isDSD1: either DSD type.
    constexpr bool isDSD4() const { return type() == DSD_1 || type() == DSD_4; }
    constexpr bool isDSDlsb() const { return (id & DSD_LSB) != 0; }
    constexpr bool isDSDmsb() const { return (id & DSD_MSB) != 0; }
    constexpr bool isDSDlittle() const { return (id & DSD_LITTLE) != 0; }
    constexpr bool isDSDbig() const { return (id & DSD_BIG) != 0; }

    // Bytes per sample of one channel as stored (2 for an unknown type).
    constexpr uint32_t getWid() const {
        switch (type()) {
        case PCM_8:
            return 1;
        case PCM_16:
            return 2;
        case PCM_24:
            return 3;
        case PCM_32:
        case PCM_FLOAT32:
            return 4;
        case PCM_64:
        case PCM_FLOAT64:
            return 8;
        case DSD_1:
        case DSD_4:
            return (id & MASK_DSD_WORD) == DSD_WORD32 ? 4 : 2;
        default:
            return 2;
        }
    }
    // Significant bits per sample (16 for an unknown type).
    constexpr uint32_t getBits() const {
        switch (type()) {
        case PCM_8:
            return 8;
        case PCM_16:
            return 16;
        case PCM_24:
            return 24;
        case PCM_32:
        case PCM_FLOAT32:
            return 32;
        case PCM_64:
        case PCM_FLOAT64:
            return 64;
        case DSD_1:
            return 1;
        case DSD_4:
            return 4;
        default:
            return 16;
        }
    }
    // Channel count from the channel byte; 2 for any byte that is not one channel bit.
    constexpr uint32_t getChannel() const {
        switch (id & MASK_CHANNEL) {
        case CHANNEL_1:
            return 1;
        case CHANNEL_2:
            return 2;
        case CHANNEL_4:
            return 4;
        case CHANNEL_6:
            return 6;
        case CHANNEL_8:
            return 8;
        case CHANNEL_16:
            return 16;
        default:
            return 2;
        }
    }
    // 44100, 48000, or 8000 (only with an empty multiplier field); 0 otherwise.
    constexpr uint32_t getSpeedBase() const {
        switch (id & MASK_BASE) {
        case RATE_44100:
            return 44100;
        case RATE_48000:
            return 48000;
        case RATE_8000:
            return (id & MASK_MULTI) == 0 ? 8000 : 0;
        default:
            return 0;
        }
    }
    // The multiplier of the one multiplier bit; 0 for none or several.
    constexpr uint32_t getSpeedMulti() const {
        const FormatID m = (id & MASK_MULTI) >> 35;
        if (m == 0 || (m & (m - 1)) != 0) {
            return 0;
        }
        return static_cast<uint32_t>(m);
    }
    // Base times multiplier; 0 for the 8000 Hz word and for any malformed rate field.
    constexpr uint32_t getSpeed() const { return getSpeedBase() * getSpeedMulti(); }
    // Silence: 0 for PCM, 0x69 for LSB-first DSD, 0x96 for other DSD.
    constexpr uint8_t getMuteByte() const {
        if ((id & MASK_DSD) == 0) {
            return 0;
        }
        return (id & DSD_LSB) != 0 ? 0x69 : 0x96;
    }
    // Bytes per second, in 32-bit arithmetic.
    constexpr uint32_t get1secSize() const { return getSpeed() * getBits() * getChannel() / 8; }

    // One channel bit, one PCM type with bits 20-31 clear, or a complete DSD word at
    // 2,822,400 Hz or more.
    bool isValid() const;
    // n = 1, 2, 4, 6, 8 or 16; false and unchanged otherwise.
    [[nodiscard]] bool setChannel(unsigned n);
    // A rate of the rate table replaces bits 32-47; false and unchanged otherwise.
    [[nodiscard]] bool setSpeed(unsigned long rate);
    // Each non-zero group of `f` (channel, type, rate) replaces the stored group; bits 48-63
    // are ORed in. False, unchanged, when all three groups of `f` are zero.
    [[nodiscard]] bool setFormat(FormatID f);
};

} // namespace SORVANI
