#pragma once

#include "foundation/Buffer.h"
#include "management/MessageID.h"
#include "management/PacketLayout.h"

#include <cstdint>
#include <string>

namespace SORVANI {

// A management packet without payload: the 16-byte header (magic, length, message, status and
// four option words) plus a view of the bytes to send. For a plain Send the view is its own
// header; subclasses point it at their own storage. Copies view their own bytes, never the
// source's.
class Send {
public:
    // Magic 100, length 16; message, status and options 0 until a later set.
    Send();
    Send(MessageID message, StatusID status, uint16_t option0, uint16_t option1, uint16_t option2,
         uint16_t option3);
    Send(MessageID message, StatusID status, uint64_t option);
    Send(MessageID message, StatusID status); // all options 0
    Send(const Send& other);
    Send& operator=(const Send& other); // copies the header only; the view stays this object's
    virtual ~Send() = default;

    // Rewrite message, status and options; magic and length are left alone.
    void set(MessageID message, StatusID status, uint16_t option0, uint16_t option1,
             uint16_t option2, uint16_t option3);
    void set(MessageID message, StatusID status, uint64_t option);
    void set(MessageID message, StatusID status);
    // Resets magic to 100 and length to 16.
    void _clear();

    // status = (status AND NOT mask) OR value, then update().
    void statusUpdate(StatusID mask, StatusID value);
    // Hook run after the header changed and before sending; nothing for a plain Send.
    virtual void update() {}

    // The bytes to send; valid while this object lives and is not resized.
    operator NUVEL::BufferCS_const() const { return {sendData_, sendSize_}; }

    MessageID getMessage() const;
    StatusID getStatus() const;
    uint16_t getLength() const; // the length field
    uint16_t getOption0() const;
    uint16_t getOption1() const;
    uint16_t getOption2() const;
    uint16_t getOption3() const;
    uint64_t getOption() const; // the four option words as one little-endian 64-bit value

    // Hex dump of the bytes to send (two lower-case digits per byte, single spaces).
    std::string dump() const;

protected:
    // The 16 header bytes as they go on the wire.
    const uint8_t* header() const { return header_; }
    void setLength(uint16_t lengthField);
    void setSendView(const uint8_t* data, uint64_t size) {
        sendData_ = data;
        sendSize_ = size;
    }
    uint64_t sendSize() const { return sendSize_; }

private:
    uint16_t word(unsigned offset) const { return loadLE16(header_ + offset); }

    uint8_t header_[PACKET_HEADER_SIZE] = {};
    const uint8_t* sendData_ = header_;
    uint64_t sendSize_ = PACKET_HEADER_SIZE;
};

} // namespace SORVANI
