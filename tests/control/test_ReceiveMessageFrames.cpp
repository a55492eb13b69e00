/*
 * Checks that ReceiveMessageFrames, given a byte view of one header frame, yields its name=value
 * lines as ordered pairs. Frames are built by hand with headerFrame and parsed through parse,
 * which collects the parser's iteration into a vector so it can be compared with EXPECT_EQ. The
 * cases cover line splitting, the limits set by the length field and by the view, and a round trip
 * through SnedMessageFrames, the writer the parser must agree with.
 */
#include "control/ReceiveMessageFrames.h"

#include "control/Frame.h"
#include "control/SnedMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace VantorelleControll {
namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A header frame built byte by byte: 9-byte header (length field given), six reserved bytes,
// then the body.
Bytes headerFrame(unsigned long length, const std::string& body) {
    // Three big-endian length bytes and the FRAME_HEADER type byte come first, then five zero
    // header bytes and six zero sub-header bytes, giving 15 bytes before the body. The length
    // counts everything after the 9-byte header, so a frame ends at 9 + length.
    Bytes frame = {static_cast<uint8_t>(length >> 16),
                   static_cast<uint8_t>(length >> 8),
                   static_cast<uint8_t>(length),
                   FRAME_HEADER,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

Bytes headerFrame(const std::string& body) {
    // A well-formed length covers the six sub-header bytes plus the body, so a 16-byte body gives
    // length 22.
    return headerFrame(6 + body.size(), body);
}

Pairs parse(const uint8_t* data, size_t size) {
    const ReceiveMessageFrames parsed(NUVEL::BufferCS_const(data, size));
    return Pairs(parsed.begin(), parsed.end());
}

Pairs parse(const Bytes& frame) {
    return parse(frame.data(), frame.size());
}

TEST(ReceiveMessageFramesTest, ParsesLines) {
    struct Case {
        const char* name;
        std::string body;
        Pairs expected;
    };
    // Lines end at CR, LF or both. The name runs to the first '=' and the rest is the value,
    // including any later '='. Empty lines and lines with an empty name are dropped, a line
    // without '=' gives an empty value, and an unterminated last line still counts.
    const Case cases[] = {
        {"request", "Request=Status\r\n", {{"Request", "Status"}}},
        {"value containing equals, dropped lines, unterminated last line",
         "a=b=c\r\n\n=x\r\ny",
         {{"a", "b=c"}, {"y", ""}}},
        {"empty value", "Play=\r\n", {{"Play", ""}}},
        {"line without equals", "Pause\r\n", {{"Pause", ""}}},
        {"value ending in equals", "k==\r\n", {{"k", "="}}},
        {"names repeat in order",
         "TargetList=a\r\nTargetList=b\r\nStatus=Play\r\nTargetList=c\r\n",
         {{"TargetList", "a"}, {"TargetList", "b"}, {"Status", "Play"}, {"TargetList", "c"}}},
        {"LF only", "a=1\nb=2\n", {{"a", "1"}, {"b", "2"}}},
        {"CR only", "a=1\rb=2\r", {{"a", "1"}, {"b", "2"}}},
        {"empty lines only", "\r\n\r\n\n\r", {}},
        {"line starting with equals", "=value\r\n", {}},
        {"empty body", "", {}},
        {"unterminated value", "Seek=+12", {{"Seek", "+12"}}},
        {"spaces kept", " a = b \r\n", {{" a ", " b "}}},
        {"zero byte kept", std::string("n=a\0b\r\n", 7), {{"n", std::string("a\0b", 3)}}},
        {"high bytes kept", "T=\xC3\xA9\r\n", {{"T", "\xC3\xA9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(headerFrame(c.body)), c.expected);
    }
}

// The length field and the view bound the walk; neither may be overrun.
TEST(ReceiveMessageFramesTest, StopsAtFrameEnd) {
    struct Case {
        const char* name;
        unsigned long length;
        std::string body;
        size_t viewSize; // bytes of the storage handed to the parser
        Pairs expected;
    };
    const std::string body = "a=1\r\nb=2\r\n"; // 10 bytes, frame ends at 25
    // With this body the frame ends at 9 + length. Length 11 ends at 20, just after "a=1\r\n".
    // Length 13 ends at 22 and cuts the second line to "b=", giving an empty value, and a 22-byte
    // view cuts it at the same place. A length of 6 or less leaves no body, and a view of 9 bytes
    // or fewer holds no complete frame header.
    const Case cases[] = {
        {"exact", 16, body, 25, {{"a", "1"}, {"b", "2"}}},
        {"length shorter than view", 11, body, 25, {{"a", "1"}}},
        {"length ends inside a line", 13, body, 25, {{"a", "1"}, {"b", ""}}},
        {"length larger than view", 100, body, 22, {{"a", "1"}, {"b", ""}}},
        {"length at maximum", FRAME_LENGTH_MAX, body, 25, {{"a", "1"}, {"b", "2"}}},
        {"length 6", 6, body, 25, {}},
        {"length 3", 3, body, 25, {}},
        {"length 0", 0, body, 25, {}},
        {"view holds only the frame header", 16, body, 9, {}},
        {"view shorter than the frame header", 16, body, 5, {}},
        {"empty view", 16, body, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes full = headerFrame(c.length, c.body);
        // A storage of exactly viewSize bytes, so a read past it is caught by the sanitizer.
        const Bytes storage(full.begin(), full.begin() + static_cast<long>(c.viewSize));
        EXPECT_EQ(parse(storage.data(), storage.size()), c.expected);
    }
}

// A view into a longer receive buffer: the bytes behind the view must stay unread even when
// the length field claims them.
TEST(ReceiveMessageFramesTest, IgnoresBytesBehindView) {
    // The length field claims 20 body bytes, but only 5 exist inside the frame.size() view. The
    // lines of next follow in the same storage and must not appear in the result.
    const Bytes frame = headerFrame(6 + 20, "a=1\r\n");
    Bytes received = frame;
    const std::string next = "Z=9\r\nY=8\r\nX=7\r\n";
    received.insert(received.end(), next.begin(), next.end());
    const Pairs expected = {{"a", "1"}};
    EXPECT_EQ(parse(received.data(), frame.size()), expected);
}

TEST(ReceiveMessageFramesTest, ReadsWhatSnedMessageFramesWrites) {
    const Pairs lines = {{"Request", "Status"}, {"Connect", "10.0.0.2,50000 3"},
                         {"Seek", "-4"},        {"Tag", "2:17:@@Sorvani-TAG-LOOP@@"},
                         {"Play", ""},          {"Tag", "0:0:reset"}};
    SnedMessageFrames m;
    for (const auto& line : lines) {
        m.addHeader(line.first, line.second);
    }
    // A long value is written in decimal, so it reads back as the string "-5".
    m.addHeader("LastTime", -5L);
    Pairs expected = lines;
    expected.emplace_back("LastTime", "-5");
    EXPECT_EQ(parse(m.data(), m.size()), expected);
}

TEST(ReceiveMessageFramesTest, DefaultIsEmpty) {
    const ReceiveMessageFrames none;
    EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace VantorelleControll
