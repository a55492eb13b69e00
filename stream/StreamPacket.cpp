#include "stream/StreamPacket.h"

#include <algorithm>
#include <limits>

namespace SORVANI {

namespace {

constexpr int32_t ONE = 0x4000;

int16_t saturate(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(),
                                                    std::numeric_limits<int16_t>::max()));
}

} // namespace

RateErrorInfo decodeRateError(uint16_t option0, uint16_t option1, uint16_t option2) {
    if ((option0 & 0x8000) != 0) {
        // Bits 0-14 are a 15-bit two's-complement number; bit 14 is its sign.
        const int32_t code = option0 & 0x7FFF;
        return {0, static_cast<int16_t>((code & 0x4000) != 0 ? code - 0x8000 : code)};
    }
    if (option0 != 0) {
        return {1, saturate(2 * static_cast<int32_t>(option0) - ONE)};
    }
    if (option2 != 0) {
        // Truncates toward zero, like the receiver's own encoding.
        const int32_t difference = static_cast<int32_t>(option1) - static_cast<int32_t>(option2);
        return {2, saturate(difference * ONE / static_cast<int32_t>(option2))};
    }
    return {3, 0};
}

} // namespace SORVANI
