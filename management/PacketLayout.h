#pragma once

#include <cstdint>

namespace SORVANI {

// Byte layout of a management packet. Every header field is an unsigned 16-bit little-endian
// word; the 64-bit option (the same eight bytes as option0..option3) is little-endian too.
constexpr uint16_t PACKET_MAGIC = 100;        // offset 0: magic
constexpr unsigned PACKET_OFFSET_LENGTH = 2;  // length field (see packetLengthField)
constexpr unsigned PACKET_OFFSET_MESSAGE = 4; // MessageID
constexpr unsigned PACKET_OFFSET_STATUS = 6;  // StatusID
constexpr unsigned PACKET_OFFSET_OPTION = 8;  // option0..option3, or the 64-bit option
constexpr unsigned PACKET_HEADER_SIZE = 16;   // payload starts here
// Largest payload: its padded packet (65,528 bytes) still fits the 16-bit length field.
constexpr uint16_t PACKET_MAX_PAYLOAD = 65512;

constexpr uint16_t loadLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

constexpr void storeLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr uint64_t loadLE64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

constexpr void storeLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Zero bytes that follow a payload of n bytes: (8 - n mod 8) mod 8.
constexpr unsigned packetPadding(uint32_t n) {
    return (8 - n % 8) % 8;
}

// Packet size for a payload of n bytes: header, payload and padding.
constexpr uint32_t packetSize(uint32_t n) {
    return PACKET_HEADER_SIZE + n + packetPadding(n);
}

// Length field for a payload of n <= PACKET_MAX_PAYLOAD bytes: the padded packet length ORed
// with the padding count in the low three bits. 16 for no payload.
constexpr uint16_t packetLengthField(uint16_t n) {
    return static_cast<uint16_t>(((n + 23) & ~7u) | (-static_cast<uint32_t>(n) & 7u));
}

// Payload length that a length field names, (L XOR 7) - 23 in 16 bits. Meaningful only when
// (L AND NOT 7) is at least 16 + (L AND 7); Receive rejects every other length field.
constexpr uint16_t packetPayloadLength(uint16_t lengthField) {
    return static_cast<uint16_t>((lengthField ^ 7u) - 23u);
}

} // namespace SORVANI
