/*
 * Checks and edits the 64-bit format word one field group at a time. Each setter clears only its
 * own group and writes the new bits, leaving the other groups as they were. It returns false, and
 * changes nothing, when it cannot encode the value. isValid checks the whole word the setters
 * build.
 */
#include "format/FormatConfigure.h"

namespace SORVANI {

namespace {

// setFormat replaces type, DSD order and word size as one group, so a PCM type given alone also
// clears old DSD order bits.
constexpr FormatID MASK_TYPE_FIELDS = 0xFFFFFF00ULL; // bits 8-31: type, DSD order, word size
constexpr FormatID PCM_TYPES =
    PCM_8 | PCM_16 | PCM_24 | PCM_32 | PCM_64 | PCM_FLOAT32 | PCM_FLOAT64;

// x & (x - 1) clears the lowest set bit: 0x0400 gives 0 and passes, while 0x0600 leaves 0x0400 and
// fails.
bool exactlyOne(FormatID bits) {
    return bits != 0 && (bits & (bits - 1)) == 0;
}

} // namespace

bool FormatConfigure::isValid() const {
    // One channel bit no higher than CHANNEL_16, so 0x40 and 0x80 are refused.
    if (!exactlyOne(id & MASK_CHANNEL) || (id & MASK_CHANNEL) > CHANNEL_16) {
        return false;
    }
    const FormatID t = type();
    // The second test refuses 0x8000, which lies in the PCM byte but is no type.
    if (exactlyOne(t) && (t & PCM_TYPES) == t) {
        return (id & (MASK_DSD_ORDER | MASK_DSD_WORD)) == 0;
    }
    // getSpeed is 0 for a malformed rate field, so that also fails here; the lowest rate that
    // passes is 44100 × 64 = 2822400.
    if (t == DSD_1 || t == DSD_4) {
        return exactlyOne(id & (DSD_LSB | DSD_MSB)) && exactlyOne(id & (DSD_LITTLE | DSD_BIG)) &&
               (id & MASK_DSD_WORD) == DSD_WORD32 && getSpeed() >= 2822400;
    }
    return false;
}

bool FormatConfigure::setChannel(unsigned n) {
    FormatID bit = 0;
    switch (n) {
    case 1:
        bit = CHANNEL_1;
        break;
    case 2:
        bit = CHANNEL_2;
        break;
    case 4:
        bit = CHANNEL_4;
        break;
    case 6:
        bit = CHANNEL_6;
        break;
    case 8:
        bit = CHANNEL_8;
        break;
    case 16:
        bit = CHANNEL_16;
        break;
    default:
        return false;
    }
    id = (id & ~MASK_CHANNEL) | bit;
    return true;
}

bool FormatConfigure::setSpeed(unsigned long rate) {
    FormatID field = 0;
    if (rate == 8000) {
        field = RATE_8000;
    } else {
        // Every other rate is 44100 or 48000 times a power of two up to 4096.
        for (int k = 0; k <= 12 && field == 0; ++k) {
            // For example, 176400 = 44100 << 2 matches at k = 2 and stores RATE_44100 | MULTI_4.
            if (rate == 44100UL << k) {
                field = RATE_44100 | (MULTI_1 << k);
            } else if (rate == 48000UL << k) {
                field = RATE_48000 | (MULTI_1 << k);
            }
        }
    }
    if (field == 0) {
        return false;
    }
    id = (id & ~MASK_RATE) | field;
    return true;
}

bool FormatConfigure::setFormat(FormatID f) {
    const FormatID groups[] = {MASK_CHANNEL, MASK_TYPE_FIELDS, MASK_RATE};
    // Bits 48-63 alone do not count as a format.
    if ((f & (MASK_CHANNEL | MASK_TYPE_FIELDS | MASK_RATE)) == 0) {
        return false;
    }
    for (const FormatID mask : groups) {
        if ((f & mask) != 0) {
            id = (id & ~mask) | (f & mask);
        }
    }
    // Top bits are only ever added, never cleared.
    id |= f & MASK_TOP;
    return true;
}

} // namespace SORVANI
