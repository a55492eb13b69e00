/*
 * Pins down the exact bytes that SnedMessage and its subclasses write. Each frame has a 9-byte
 * header whose first three bytes are the big-endian length and whose fourth is the frame type,
 * then a zeroed sub-header, then the payload. SnedMessageFrames writes a 6-byte sub-header
 * followed by name=value lines ending in CRLF. SnedMessageData writes a 1-byte sub-header, an
 * 8-byte little-endian format and raw bytes, and resize rewrites the payload behind the
 * sub-header. Most tests compare the whole buffer against frameHeader plus the expected sub-header
 * and payload, so the length field is checked along with the content.
 */
#include "control/SnedMessage.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace VantorelleControll {
namespace {

using Bytes = std::vector<uint8_t>;

// The 9-byte frame header, written out field by field.
Bytes frameHeader(unsigned long length, uint8_t type) {
    // Bytes 4 to 8 are zero. The length covers what follows these 9 bytes, not the header itself.
    return {static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            type,
            0,
            0,
            0,
            0,
            0};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes operator+(Bytes a, const std::string& text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

// Binds the message as its byte vector, so EXPECT_EQ compares plain bytes and prints them on
// failure.
const Bytes& bytesOf(const SnedMessage& m) {
    return m;
}

unsigned long lengthField(const SnedMessage& m) {
    // Reassembles the big-endian 24-bit length from the first three bytes. For example, 0x01 0x38
    // 0x81 gives 80001.
    return static_cast<unsigned long>(m[0]) << 16 | static_cast<unsigned long>(m[1]) << 8 | m[2];
}

TEST(SnedMessageTest, RequestStatusFrame) {
    SnedMessageFrames m;
    m.addHeader("Request", "Status");
    // The frame is 9 header bytes, 6 sub-header zeros and the 16 bytes of "Request=Status\r\n", 31
    // in all. The length 0x16 = 22 is 6 + 16.
    const Bytes expected = {0x00, 0x00, 0x16, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 'R',  'e',  'q',  'u',  'e',  's',  't',
                            '=',  'S',  't',  'a',  't',  'u',  's',  0x0D, 0x0A};
    ASSERT_EQ(m.size(), 31u);
    EXPECT_EQ(bytesOf(m), expected);
}

TEST(SnedMessageTest, EmptyHeaderFrame) {
    const SnedMessageFrames m;
    EXPECT_EQ(bytesOf(m), frameHeader(6, FRAME_HEADER) + Bytes(6, 0));
    EXPECT_EQ(m.subHeaderSize(), 6u);
}

TEST(SnedMessageTest, HeaderLines) {
    struct Line {
        std::string name;
        std::string value;
    };
    struct Case {
        const char* name;
        std::vector<Line> lines;
        std::string text;
    };
    const Case cases[] = {
        {"empty value", {{"Play", ""}}, "Play=\r\n"},
        {"value with equals", {{"Tag", "1:0:a=b"}}, "Tag=1:0:a=b\r\n"},
        {"three lines in order",
         {{"Status", "Play"}, {"DataStack", "12"}, {"Status", "Pause"}},
         "Status=Play\r\nDataStack=12\r\nStatus=Pause\r\n"},
        {"connect target", {{"Connect", "192.168.1.5,50000 2"}}, "Connect=192.168.1.5,50000 2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnedMessageFrames m;
        unsigned long expectedLength = 6;
        for (const Line& line : c.lines) {
            m.addHeader(line.name, line.value);
            // Each line adds its name, its value, '=' and CRLF. For example, Play with an empty
            // value adds 4 + 0 + 3 = 7, making the length 13.
            expectedLength += line.name.size() + line.value.size() + 3;
            EXPECT_EQ(lengthField(m), expectedLength);
        }
        EXPECT_EQ(bytesOf(m), frameHeader(6 + c.text.size(), FRAME_HEADER) + Bytes(6, 0) + c.text);
    }
}

TEST(SnedMessageTest, HeaderWithNumber) {
    struct Case {
        const char* name;
        long value;
        std::string text;
    };
    // Both extremes of long are included. The text must match std::to_string exactly, with no
    // padding and no leading zeros.
    const Case cases[] = {
        {"negative", -5, "-5"},
        {"zero", 0, "0"},
        {"positive", 42, "42"},
        {"no leading zeros", 100, "100"},
        {"negative hundreds", -100, "-100"},
        {"largest", LONG_MAX, std::to_string(LONG_MAX)},
        {"smallest", LONG_MIN, std::to_string(LONG_MIN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnedMessageFrames m;
        m.addHeader("LastTime", c.value);
        const std::string line = "LastTime=" + c.text + "\r\n";
        EXPECT_EQ(bytesOf(m), frameHeader(6 + line.size(), FRAME_HEADER) + Bytes(6, 0) + line);
    }
}

// The length field is big-endian over three bytes, so lengths past 255 and 65535 matter.
TEST(SnedMessageTest, ConstructWithSubHeaderSize) {
    const unsigned long sizes[] = {0, 1, 6, 255, 256, 300, 65535, 65536, 70000};
    for (const unsigned long n : sizes) {
        SCOPED_TRACE(n);
        // A bare SnedMessage(n) is a FRAME_DATA frame with n zero sub-header bytes and length n.
        // 70000 is 0x011170, so all three length bytes are nonzero.
        const SnedMessage m(n);
        EXPECT_EQ(m.subHeaderSize(), n);
        EXPECT_EQ(bytesOf(m), frameHeader(n, FRAME_DATA) + Bytes(n, 0));
    }
}

TEST(SnedMessageTest, Resize) {
    struct Case {
        const char* name;
        unsigned long sub;
        unsigned long count;
    };
    const Case cases[] = {
        {"data frame, empty payload", 1, 0}, {"data frame, one byte", 1, 1},
        {"data frame, 300 bytes", 1, 300},   {"data frame, past 65535", 1, 70000},
        {"header frame, 10 bytes", 6, 10},   {"no sub-header", 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnedMessage m(c.sub);
        m.setType(FRAME_TAG);
        // resize sets the payload behind the sub-header to count zero bytes and keeps the type set
        // before it. The length becomes sub + count, for example 1 + 70000 = 70001.
        m.resize(c.count);
        EXPECT_EQ(bytesOf(m), frameHeader(c.sub + c.count, FRAME_TAG) + Bytes(c.sub + c.count, 0));
    }
}

TEST(SnedMessageTest, ResizeZeroEmptiesPayloadAndGrowsWithZeros) {
    SnedMessageData m;
    m.addString("audio bytes");
    // resize(0) drops the added string and leaves only the one-byte sub-header, so the length is
    // 1.
    m.resize(0);
    EXPECT_EQ(bytesOf(m), frameHeader(1, FRAME_DATA) + Bytes(1, 0));
    // Bytes that come back after a shrink are zero, not what the payload held before.
    m.resize(4);
    EXPECT_EQ(bytesOf(m), frameHeader(5, FRAME_DATA) + Bytes(5, 0));
}

TEST(SnedMessageTest, DataFrameWithFormatAndAudio) {
    struct Case {
        const char* name;
        SORVANI::FormatID format;
        Bytes formatBytes;
        Bytes audio;
    };
    // The format is stored little-endian after the zero sub-header byte, so 0x0102030405060708 is
    // written 08 07 06 05 04 03 02 01. The top 16 bits 0xF00D become the last two bytes, 0D F0.
    // The length is 1 + 8 + the audio size.
    const Case cases[] = {
        {"distinct bytes", 0x0102030405060708ULL, {8, 7, 6, 5, 4, 3, 2, 1}, {0xAA, 0xBB}},
        {"stereo PCM_16 44100",
         SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::RATE_44100 | SORVANI::MULTI_1,
         {0x02, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00},
         {1, 2, 3, 4}},
        {"DSD with top bits",
         SORVANI::CHANNEL_2 | SORVANI::DSD1_MSB_BIG_32 | SORVANI::RATE_44100 | SORVANI::MULTI_64 |
             (0xF00DULL << 48),
         {0x02, 0x00, 0xA1, 0x02, 0x02, 0x02, 0x0D, 0xF0},
         {0x69}},
        {"format only", 0xFF, {0xFF, 0, 0, 0, 0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnedMessageData m;
        m.setType(FRAME_DATA);
        m.addFormat(SORVANI::FormatConfigure{c.format});
        m.addData(NUVEL::BufferCS_const(c.audio.data(), c.audio.size()));
        EXPECT_EQ(bytesOf(m),
                  frameHeader(9 + c.audio.size(), FRAME_DATA) + Bytes{0} + c.formatBytes + c.audio);
    }
}

// The sender reuses one object for a whole upload: append, send, resize(0), append again.
TEST(SnedMessageTest, DataFrameReusedAfterResizeZero) {
    const SORVANI::FormatConfigure format{SORVANI::CHANNEL_2 | SORVANI::PCM_24 |
                                          SORVANI::RATE_48000 | SORVANI::MULTI_2};
    const Bytes first(500, 0x11);
    const Bytes second = {0x22, 0x33, 0x44};

    SnedMessageData fresh;
    fresh.addFormat(format);
    fresh.addData(NUVEL::BufferCS_const(second.data(), second.size()));

    SnedMessageData reused;
    reused.addFormat(format);
    reused.addData(NUVEL::BufferCS_const(first.data(), first.size()));
    // 1 sub-header byte, 8 format bytes and 500 audio bytes.
    EXPECT_EQ(lengthField(reused), 9u + 500u);
    reused.resize(0);
    reused.addFormat(format);
    reused.addData(NUVEL::BufferCS_const(second.data(), second.size()));
    // After resize(0) and a new format, the frame must be byte-identical to a fresh one, so
    // nothing of the 500-byte payload or its length survives.
    EXPECT_EQ(bytesOf(reused), bytesOf(fresh));
}

TEST(SnedMessageTest, AddDataGrowsLengthField) {
    SnedMessageData m;
    const Bytes chunk(200, 0x5A);
    unsigned long expected = 1;
    // 400 chunks of 200 bytes after the one sub-header byte give 80001 = 0x013881. On the way, the
    // length crosses both 255 and 65535.
    for (int i = 0; i < 400; ++i) {
        m.addData(NUVEL::BufferCS_const(chunk.data(), chunk.size()));
        expected += chunk.size();
        ASSERT_EQ(lengthField(m), expected);
        ASSERT_EQ(m.size(), 9 + expected);
    }
    // 80,001 bytes: all three length bytes are in use.
    EXPECT_EQ(m[0], 0x01);
    EXPECT_EQ(m[1], 0x38);
    EXPECT_EQ(m[2], 0x81);
}

TEST(SnedMessageTest, TagFrames) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"loop", TAG_LOOP},
        {"quit", TAG_QUIT},
        {"free label", "Recorder"},
        {"title with zero byte", std::string("a\0b", 3)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnedMessageData m;
        m.setType(FRAME_TAG);
        m.addString(c.text);
        // Tag frames carry one zero sub-header byte and then the text as-is, zero bytes included.
        // An empty text gives length 1.
        EXPECT_EQ(bytesOf(m), frameHeader(1 + c.text.size(), FRAME_TAG) + Bytes{0} + c.text);
    }
}

TEST(SnedMessageTest, TagTexts) {
    EXPECT_EQ(std::string(TAG_LOOP), "@@Sorvani-TAG-LOOP@@");
    EXPECT_EQ(std::string(TAG_QUIT), "@@Sorvani-TAG-QUIT@@");
    EXPECT_EQ(std::string(TAG_LOOP).size(), 20u);
    EXPECT_EQ(std::string(TAG_QUIT).size(), 20u);
}

} // namespace
} // namespace VantorelleControll
