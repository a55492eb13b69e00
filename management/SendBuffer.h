#pragma once

#include "foundation/Buffer.h"
#include "foundation/IPAddress.h"
#include "management/Send.h"

#include <cstdint>
#include <string>
#include <vector>

namespace SORVANI {

// A management packet with payload. It owns one byte vector holding the whole packet: a copy
// of the header (refreshed by update()), the payload and zero padding. The send view of the
// Send part covers the packet for the current payload; converting the SendBuffer itself gives
// the whole vector, which may carry a tail beyond the packet (see resize(n, room)).
class SendBuffer : public Send {
public:
    // A zeroed 16-byte packet with no payload.
    SendBuffer();
    // As the Send forms, with the header already copied into the packet.
    SendBuffer(MessageID message, StatusID status, uint16_t option0, uint16_t option1,
               uint16_t option2, uint16_t option3);
    SendBuffer(MessageID message, StatusID status, uint64_t option);
    SendBuffer(MessageID message, StatusID status);
    SendBuffer(const SendBuffer& other);
    SendBuffer(SendBuffer&& other) noexcept;
    SendBuffer& operator=(const SendBuffer& other);
    SendBuffer& operator=(SendBuffer&& other) noexcept;

    // Copies the 16 header bytes of the Send part into the start of the packet.
    void update() override;

    // Payload of n bytes: length field, packet size (new bytes 0, old bytes kept), size_data
    // and send view; the padding is zeroed. False when n > PACKET_MAX_PAYLOAD (nothing changes).
    [[nodiscard]] bool resize(uint16_t n);
    // As resize(n), but the vector holds a packet with a payload of max(n, room) bytes, so
    // that later calls up to room never reallocate. False when n or room is too large.
    [[nodiscard]] bool resize(uint16_t n, uint16_t room);
    // Grows the capacity for a payload of n bytes; contents unchanged.
    void reserve(uint16_t n);
    // Payload = the string's bytes (no terminator). False, nothing changed, when too long.
    [[nodiscard]] bool set_str(const std::string& text);
    // Payload = the 18-byte address image, then the string. False when too long.
    [[nodiscard]] bool set_add_str(const NUVEL::IPAddress& address, const std::string& text);
    // Sets every payload byte to v.
    void fill(uint8_t v);

    uint8_t* get_data() { return packet_.data() + PACKET_HEADER_SIZE; }
    const uint8_t* get_data() const { return packet_.data() + PACKET_HEADER_SIZE; }
    uint16_t size_data() const { return sizeData_; }

    // The whole vector (packet plus any tail).
    operator NUVEL::BufferCS_const() const { return {packet_.data(), packet_.size()}; }

    // Exchanges everything with other: this packet takes over other's buffer, header and sizes,
    // and other is left holding this packet's former ones.
    void move(SendBuffer& other);

    // Compact stream frame of n payload bytes: vector = 16 + n + 1 bytes (new bytes 0), send
    // view = the first 16 + n, size_data = n. The length field is not written.
    void ms_resize(uint16_t n);
    // Writes the tag (option0 AND 0x7F, plus 0x80 when !plain and status bit 5 is set) and
    // returns the frame: tagFirst gives tag, 0x00, payload (from byte 14); otherwise payload,
    // tag. The view lives as long as the vector is not resized.
    NUVEL::BufferCS_const ms_send(bool plain, bool tagFirst);

private:
    // Sizes the vector and points the send view at it, count bytes long.
    void shape(uint32_t vectorSize, uint64_t count);

    std::vector<uint8_t> packet_;
    uint16_t sizeData_ = 0;
};

} // namespace SORVANI
