/*
 * Reads a received datagram as a management packet. operator bool decides validity from the magic,
 * the length field and the datagram size. The payload accessors use it as their gate, so an
 * invalid packet shows no payload. Header getters go through word(), which gives 0 for datagrams
 * shorter than the header. The payload length is decoded from the length field, not taken from the
 * datagram size.
 */
#include "management/Receive.h"

#include "management/PacketLayout.h"

namespace SORVANI {

Receive::operator bool() const {
    if (bytes_.size() < PACKET_HEADER_SIZE || word(0) != PACKET_MAGIC) {
        return false;
    }
    const uint16_t length = word(PACKET_OFFSET_LENGTH);
    // Example: a length field of 27 splits into padded 24 and padding 3, leaving a payload of 24 -
    // 16 - 3 = 5.
    const unsigned padded = length & ~7u;
    const unsigned padding = length & 7u;
    // A length field below 16 + padding would name a negative payload, which the 16-bit
    // formula turns into one of up to 65,535 bytes beyond the datagram.
    if (padded < PACKET_HEADER_SIZE + padding) {
        return false;
    }
    return bytes_.size() >= padded;
}

MessageID Receive::getMessage() const {
    return static_cast<MessageID>(word(PACKET_OFFSET_MESSAGE));
}

StatusID Receive::getStatus() const {
    return static_cast<StatusID>(word(PACKET_OFFSET_STATUS));
}

uint16_t Receive::getLength() const {
    return word(PACKET_OFFSET_LENGTH);
}

uint16_t Receive::getOption0() const {
    return word(PACKET_OFFSET_OPTION);
}

uint16_t Receive::getOption1() const {
    return word(PACKET_OFFSET_OPTION + 2);
}

uint16_t Receive::getOption2() const {
    return word(PACKET_OFFSET_OPTION + 4);
}

uint16_t Receive::getOption3() const {
    return word(PACKET_OFFSET_OPTION + 6);
}

uint64_t Receive::getOption() const {
    if (bytes_.size() < PACKET_HEADER_SIZE) {
        return 0;
    }
    return loadLE64(bytes_.data() + PACKET_OFFSET_OPTION);
}

// Returns nullptr for an invalid packet, so callers must pair this with size_data().
const uint8_t* Receive::get_data() const {
    if (!*this) {
        return nullptr;
    }
    return bytes_.data() + PACKET_HEADER_SIZE;
}

uint16_t Receive::size_data() const {
    if (!*this) {
        return 0;
    }
    // Example: (27 XOR 7) - 23 = 5. A field of 19 would give 65,533, but operator bool has already
    // rejected it.
    return packetPayloadLength(word(PACKET_OFFSET_LENGTH));
}

void Receive::get_str(std::string& text) const {
    const NUVEL::BufferCS_const payload = get_data_CS();
    // An invalid packet also lands here, because its payload size is 0.
    if (payload.size == 0) {
        text.clear();
        return;
    }
    text.assign(reinterpret_cast<const char*>(payload.data), payload.size);
}

bool Receive::get_add_str(NUVEL::IPAddress& address, std::string& text) const {
    const NUVEL::BufferCS_const payload = get_data_CS();
    text.clear();
    if (payload.size < NUVEL::IPAddress::WIRE_SIZE) {
        return false;
    }
    address.set_wire(payload.data);
    text.assign(reinterpret_cast<const char*>(payload.data) + NUVEL::IPAddress::WIRE_SIZE,
                payload.size - NUVEL::IPAddress::WIRE_SIZE);
    return true;
}

// Every offset passed in is below 16, so this one size check covers each header read.
uint16_t Receive::word(unsigned offset) const {
    if (bytes_.size() < PACKET_HEADER_SIZE) {
        return 0;
    }
    return loadLE16(bytes_.data() + offset);
}

} // namespace SORVANI
