#pragma once

#include "control/Frame.h"
#include "format/FormatConfigure.h"
#include "foundation/Buffer.h"

#include <string>

namespace VantorelleControll {

// One frame under construction: the 9-byte header, n reserved sub-header bytes, then payload.
// The length field always equals the buffer size minus 9. Send the whole buffer as it is.
class SnedMessage : public NUVEL::Buffer {
public:
    // 9 + n zero bytes; length n, type 0.
    explicit SnedMessage(unsigned long n);

    // Payload becomes `count` bytes (new bytes 0); resize(0) readies the next frame.
    void resize(unsigned long count);
    void setType(FrameType type) { (*this)[3] = type; }
    unsigned long subHeaderSize() const { return sub_; }

protected:
    void updateLength();

private:
    unsigned long sub_;
};

// A data or tag frame (one reserved byte) to which raw payload is appended.
class SnedMessageData : public SnedMessage {
public:
    SnedMessageData() : SnedMessage(DATA_FRAME_SUB) {}

    void addData(NUVEL::BufferCS_const bytes);
    void addString(const std::string& text);
    // Appends the 8-byte format word, little-endian: the head of a data frame's payload.
    void addFormat(SORVANI::FormatConfigure format);
};

// A header frame (type 1, six reserved bytes) of name=value CR LF lines.
class SnedMessageFrames : public SnedMessage {
public:
    SnedMessageFrames();

    void addHeader(const std::string& name, const std::string& value);
    // The value in signed decimal.
    void addHeader(const std::string& name, long value);
};

} // namespace VantorelleControll
