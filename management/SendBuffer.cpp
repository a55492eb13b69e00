/*
 * Builds management packets in one owned byte vector: the header copied from the Send part by
 * update(), then the payload, then zero padding. The Send part's send view is set from
 * packet_.data(). So construction, copy, reserve, resize, ms_resize and ms_send's growth each set
 * the view again after the vector may have moved. resize writes the length field and payload size,
 * and the set_ helpers call it before writing bytes. ms_resize and ms_send instead build a compact
 * frame that carries a one-byte tag.
 */
#include "management/SendBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace SORVANI {

SendBuffer::SendBuffer() : packet_(PACKET_HEADER_SIZE, 0) {
    setSendView(packet_.data(), PACKET_HEADER_SIZE);
}

SendBuffer::SendBuffer(MessageID message, StatusID status, uint16_t option0, uint16_t option1,
                       uint16_t option2, uint16_t option3)
    : SendBuffer() {
    set(message, status, option0, option1, option2, option3);
    // Without this copy the vector would keep the zeroed header, because set() changes only the
    // Send part.
    SendBuffer::update();
}

SendBuffer::SendBuffer(MessageID message, StatusID status, uint64_t option) : SendBuffer() {
    set(message, status, option);
    SendBuffer::update();
}

SendBuffer::SendBuffer(MessageID message, StatusID status) : SendBuffer() {
    set(message, status);
    SendBuffer::update();
}

SendBuffer::SendBuffer(const SendBuffer& other)
    : Send(other), packet_(other.packet_), sizeData_(other.sizeData_) {
    // The copied Send part still views other's vector, so it is pointed at this copy with the same
    // length.
    setSendView(packet_.data(), other.sendSize());
}

// Starts from a header-only packet and swaps, so other is left holding that empty packet.
SendBuffer::SendBuffer(SendBuffer&& other) noexcept : SendBuffer() {
    move(other);
}

SendBuffer& SendBuffer::operator=(const SendBuffer& other) {
    if (this != &other) {
        Send::operator=(other);
        packet_ = other.packet_;
        sizeData_ = other.sizeData_;
        setSendView(packet_.data(), other.sendSize());
    }
    return *this;
}

SendBuffer& SendBuffer::operator=(SendBuffer&& other) noexcept {
    move(other);
    return *this;
}

void SendBuffer::update() {
    std::memcpy(packet_.data(), header(), PACKET_HEADER_SIZE);
}

bool SendBuffer::resize(uint16_t n) {
    return resize(n, n);
}

bool SendBuffer::resize(uint16_t n, uint16_t room) {
    if (n > PACKET_MAX_PAYLOAD || room > PACKET_MAX_PAYLOAD) {
        return false;
    }
    // Example: resize(10, 100) keeps the vector large enough for a 100-byte payload, while the
    // view, length field and size_data describe 10 bytes.
    const uint32_t size = packetSize(n);
    // A room smaller than the payload would leave the send view reaching past the vector.
    shape(packetSize(std::max(n, room)), size);
    setLength(packetLengthField(n));
    sizeData_ = n;
    // Only the padding is cleared: payload bytes kept from before stay as they were.
    std::fill(packet_.begin() + PACKET_HEADER_SIZE + n, packet_.begin() + size, 0);
    return true;
}

void SendBuffer::reserve(uint16_t n) {
    packet_.reserve(packetSize(n));
    // reserve may reallocate even though the size stays the same, and that would leave the view on
    // freed memory.
    setSendView(packet_.data(), sendSize());
}

bool SendBuffer::set_str(const std::string& text) {
    // The size check comes before the cast; a 65537-byte string would otherwise wrap to a 1-byte
    // payload.
    if (text.size() > PACKET_MAX_PAYLOAD || !resize(static_cast<uint16_t>(text.size()))) {
        return false;
    }
    std::copy(text.begin(), text.end(), get_data());
    return true;
}

bool SendBuffer::set_add_str(const NUVEL::IPAddress& address, const std::string& text) {
    const size_t n = NUVEL::IPAddress::WIRE_SIZE + text.size();
    if (n > PACKET_MAX_PAYLOAD || !resize(static_cast<uint16_t>(n))) {
        return false;
    }
    address.get_wire(get_data());
    std::copy(text.begin(), text.end(), get_data() + NUVEL::IPAddress::WIRE_SIZE);
    return true;
}

void SendBuffer::fill(uint8_t v) {
    std::fill_n(get_data(), sizeData_, v);
}

void SendBuffer::move(SendBuffer& other) {
    if (this == &other) {
        return;
    }
    const Send header = *this;
    Send::operator=(other);
    other.Send::operator=(header);
    packet_.swap(other.packet_);
    std::swap(sizeData_, other.sizeData_);
    const uint64_t count = sendSize();
    setSendView(packet_.data(), other.sendSize());
    other.setSendView(other.packet_.data(), count);
}

void SendBuffer::ms_resize(uint16_t n) {
    // The vector holds one byte more than the view, which is the slot ms_send fills with the tag.
    shape(PACKET_HEADER_SIZE + n + 1u, PACKET_HEADER_SIZE + n);
    sizeData_ = n;
}

NUVEL::BufferCS_const SendBuffer::ms_send(bool plain, bool tagFirst) {
    // Example: option0 0x0185 with status 0x21 and plain false gives 0x05, then 0x85.
    uint8_t tag = static_cast<uint8_t>(getOption0() & 0x7F);
    if (!plain && (getStatus() & 0x20) != 0) {
        tag |= 0x80;
    }
    if (tagFirst) {
        // The tag and a zero overwrite the last two header bytes, so the frame starts at byte 14
        // and is 2 bytes longer than the payload.
        packet_[14] = tag;
        packet_[15] = 0;
        return {packet_.data() + 14, sizeData_ + 2u};
    }
    // The tag goes right after the payload. After ms_resize that is the last vector byte;
    // a packet shaped by resize may end exactly at the payload, so make room for it.
    const size_t tagAt = PACKET_HEADER_SIZE + sizeData_;
    if (packet_.size() <= tagAt) {
        shape(static_cast<uint32_t>(tagAt + 1), sendSize());
    }
    packet_[tagAt] = tag;
    return {packet_.data() + PACKET_HEADER_SIZE, sizeData_ + 1u};
}

void SendBuffer::shape(uint32_t vectorSize, uint64_t count) {
    packet_.resize(vectorSize, 0);
    setSendView(packet_.data(), count);
}

} // namespace SORVANI
