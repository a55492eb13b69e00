#pragma once

#include "foundation/Buffer.h"
#include "foundation/IPAddress.h"
#include "management/MessageID.h"

#include <cstdint>
#include <string>

namespace SORVANI {

// One received datagram, owned as a byte buffer that a socket fills (receiveFromV6 into
// getBuffer()). The accessors read the management packet in it. Header getters give 0 when
// the datagram is shorter than a header; payload accessors see no payload unless the packet
// is valid.
class Receive {
public:
    Receive() = default;
    // Holds a copy of the given bytes.
    explicit Receive(NUVEL::BufferCS_const bytes) : bytes_(bytes) {}

    // The datagram bytes, to receive into or to inspect.
    NUVEL::Buffer& getBuffer() { return bytes_; }
    const NUVEL::Buffer& getBuffer() const { return bytes_; }

    // Valid: at least 16 bytes, magic 100, a length field that names a payload (padded length
    // at least 16 plus the padding count) and at least (length AND NOT 7) bytes present.
    // Bytes beyond the padded length are ignored.
    explicit operator bool() const;

    MessageID getMessage() const;
    StatusID getStatus() const;
    uint16_t getLength() const; // the raw length field
    uint16_t getOption0() const;
    uint16_t getOption1() const;
    uint16_t getOption2() const;
    uint16_t getOption3() const;
    uint64_t getOption() const; // option0 | option1 << 16 | option2 << 32 | option3 << 48

    // Payload start (nullptr when invalid) and its length from the length field (0 when
    // invalid).
    const uint8_t* get_data() const;
    uint16_t size_data() const;
    NUVEL::BufferCS_const get_data_CS() const { return {get_data(), size_data()}; }

    // text = the payload bytes.
    void get_str(std::string& text) const;
    // With a payload of at least 18 bytes: address and port from its first 18 bytes (the
    // interface number is kept), text = the bytes after them; true. Otherwise the address is
    // left unchanged, text is emptied and the result is false.
    [[nodiscard]] bool get_add_str(NUVEL::IPAddress& address, std::string& text) const;

    // Hex dump of the whole datagram.
    std::string dump() const { return static_cast<NUVEL::BufferCS_const>(bytes_).dump(); }

private:
    uint16_t word(unsigned offset) const;

    NUVEL::Buffer bytes_;
};

} // namespace SORVANI
