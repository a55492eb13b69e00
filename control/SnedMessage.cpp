/*
 * Builds outgoing frames in one buffer: the base keeps the 24-bit length field equal to the bytes
 * after the 9-byte header, and the data and header subclasses append payload and then rewrite that
 * field, so each append must end with updateLength().
 */
#include "control/SnedMessage.h"

#include <algorithm>
#include <cassert>

namespace VantorelleControll {

SnedMessage::SnedMessage(unsigned long n) : NUVEL::Buffer(FRAME_HEADER_SIZE + n), sub_(n) {
    updateLength();
}

void SnedMessage::resize(unsigned long count) {
    // The reserved bytes stay: sub_ 6 and count 10 give a 25-byte buffer with length 16.
    NUVEL::Buffer::resize(FRAME_HEADER_SIZE + sub_ + count);
    updateLength();
}

void SnedMessage::updateLength() {
    const unsigned long length = size() - FRAME_HEADER_SIZE;
    assert(length <= FRAME_LENGTH_MAX);
    (*this)[0] = static_cast<uint8_t>(length >> 16);
    (*this)[1] = static_cast<uint8_t>(length >> 8);
    (*this)[2] = static_cast<uint8_t>(length);
}

void SnedMessageData::addData(NUVEL::BufferCS_const bytes) {
    append(bytes);
    updateLength();
}

void SnedMessageData::addString(const std::string& text) {
    addData(NUVEL::BufferCS_const(text));
}

void SnedMessageData::addFormat(SORVANI::FormatConfigure format) {
    uint8_t word[DATA_FORMAT_SIZE];
    for (unsigned i = 0; i < DATA_FORMAT_SIZE; ++i) {
        // Byte i takes bits 8i to 8i+7 of the id.
        word[i] = static_cast<uint8_t>(format.id >> (8 * i));
    }
    addData(NUVEL::BufferCS_const(word, sizeof(word)));
}

SnedMessageFrames::SnedMessageFrames() : SnedMessage(HEADER_FRAME_SUB) {
    setType(FRAME_HEADER);
}

void SnedMessageFrames::addHeader(const std::string& name, const std::string& value) {
    const size_t old = size();
    // Grows by name, "=", value and CR LF: "Seek" and "+3" add 9 bytes.
    NUVEL::Buffer::resize(old + name.size() + 1 + value.size() + 2);
    uint8_t* p = data() + old;
    p = std::copy(name.begin(), name.end(), p);
    *p++ = '=';
    p = std::copy(value.begin(), value.end(), p);
    *p++ = '\r';
    *p = '\n';
    updateLength();
}

void SnedMessageFrames::addHeader(const std::string& name, long value) {
    addHeader(name, std::to_string(value));
}

} // namespace VantorelleControll
