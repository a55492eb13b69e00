/*
 * Builds the 16-byte header of an outgoing management packet in place. Every constructor except
 * the copy first runs _clear for magic and length, then set for message, status and options.
 * Copying moves only the header bytes, so each object keeps viewing its own storage. statusUpdate
 * edits status bits and then runs the virtual update hook, so a subclass's update follows every
 * status change.
 */
#include "management/Send.h"

#include <cstring>

namespace SORVANI {

Send::Send() {
    _clear();
}

Send::Send(MessageID message, StatusID status, uint16_t option0, uint16_t option1, uint16_t option2,
           uint16_t option3) {
    _clear();
    set(message, status, option0, option1, option2, option3);
}

Send::Send(MessageID message, StatusID status, uint64_t option) {
    _clear();
    set(message, status, option);
}

Send::Send(MessageID message, StatusID status) {
    _clear();
    set(message, status);
}

// Only the header is copied. The view takes its default of this object's header and 16 bytes,
// whatever the source viewed.
Send::Send(const Send& other) {
    std::memcpy(header_, other.header_, sizeof header_);
}

// The view and its size stay as they were, so a subclass keeps sending its own storage.
Send& Send::operator=(const Send& other) {
    if (this != &other) {
        std::memcpy(header_, other.header_, sizeof header_);
    }
    return *this;
}

void Send::set(MessageID message, StatusID status, uint16_t option0, uint16_t option1,
               uint16_t option2, uint16_t option3) {
    storeLE16(header_ + PACKET_OFFSET_MESSAGE, message);
    storeLE16(header_ + PACKET_OFFSET_STATUS, status);
    storeLE16(header_ + PACKET_OFFSET_OPTION, option0);
    storeLE16(header_ + PACKET_OFFSET_OPTION + 2, option1);
    storeLE16(header_ + PACKET_OFFSET_OPTION + 4, option2);
    storeLE16(header_ + PACKET_OFFSET_OPTION + 6, option3);
}

// The four option words are written at once. Example: 0x0004000300020001 gives option0 1, option1
// 2, option2 3 and option3 4.
void Send::set(MessageID message, StatusID status, uint64_t option) {
    storeLE16(header_ + PACKET_OFFSET_MESSAGE, message);
    storeLE16(header_ + PACKET_OFFSET_STATUS, status);
    storeLE64(header_ + PACKET_OFFSET_OPTION, option);
}

void Send::set(MessageID message, StatusID status) {
    set(message, status, 0, 0, 0, 0);
}

// Message, status and options are untouched. 16 is the length field for an empty payload.
void Send::_clear() {
    storeLE16(header_, PACKET_MAGIC);
    setLength(PACKET_HEADER_SIZE);
}

// Example: status 0x61 with mask 0x60 and value 0x20 becomes 0x21. Bits of value outside mask are
// ORed in too.
void Send::statusUpdate(StatusID mask, StatusID value) {
    const uint16_t status = static_cast<uint16_t>((word(PACKET_OFFSET_STATUS) & ~mask) | value);
    storeLE16(header_ + PACKET_OFFSET_STATUS, status);
    update();
}

MessageID Send::getMessage() const {
    return static_cast<MessageID>(word(PACKET_OFFSET_MESSAGE));
}

StatusID Send::getStatus() const {
    return static_cast<StatusID>(word(PACKET_OFFSET_STATUS));
}

uint16_t Send::getLength() const {
    return word(PACKET_OFFSET_LENGTH);
}

uint16_t Send::getOption0() const {
    return word(PACKET_OFFSET_OPTION);
}

uint16_t Send::getOption1() const {
    return word(PACKET_OFFSET_OPTION + 2);
}

uint16_t Send::getOption2() const {
    return word(PACKET_OFFSET_OPTION + 4);
}

uint16_t Send::getOption3() const {
    return word(PACKET_OFFSET_OPTION + 6);
}

uint64_t Send::getOption() const {
    return loadLE64(header_ + PACKET_OFFSET_OPTION);
}

std::string Send::dump() const {
    return static_cast<NUVEL::BufferCS_const>(*this).dump();
}

// Stores the raw field; the caller must already have encoded the padding into it.
void Send::setLength(uint16_t lengthField) {
    storeLE16(header_ + PACKET_OFFSET_LENGTH, lengthField);
}

} // namespace SORVANI
