/*
 * Checks how Receive judges a raw datagram and reads it back. Each test fills a Receive's buffer,
 * either through getBuffer or by building it from a Send or SendBuffer, and then queries validity,
 * the header getters, payload size and pointer, and the text and address readers. The rule these
 * cases pin down: the payload ends at the length field rounded down to 8, less the field's low
 * three bits. The datagram must hold at least that rounded length.
 */
#include "management/Receive.h"

#include "management/SendBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using SORVANI::Receive;
using SORVANI::StatusID;

// A datagram of `size` bytes: the given magic and length field, message 0x0039, the payload
// bytes counting up from 1.
NUVEL::Buffer datagram(uint16_t magic, uint16_t length, size_t size) {
    // Zero-filled, so bytes 6 to 15 (status and options) read as zero in every case.
    NUVEL::Buffer b(size, 0);
    const uint8_t head[] = {static_cast<uint8_t>(magic),
                            static_cast<uint8_t>(magic >> 8),
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8),
                            0x39,
                            0x00};
    // Stopping at `size` lets the 0- and 15-byte cases carry only part of the header.
    for (size_t i = 0; i < sizeof head && i < size; ++i) {
        b[i] = head[i];
    }
    // Payload byte k (counting from 0) holds k+1. So a valid payload starts with 1 and ends with
    // its own size modulo 256, which the text checks below rely on.
    for (size_t i = 16; i < size; ++i) {
        b[i] = static_cast<uint8_t>(i - 15);
    }
    return b;
}

// Worked cases: length 31 in 24 bytes rounds to 24 and drops 7 padding bytes, leaving 16 header
// bytes and 1 payload byte. Length 17 would leave -1, so it is refused. 65535 rounds to 65528, so
// exactly 65528 bytes are needed and 65505 payload bytes result. A datagram longer than the
// rounded length keeps only the named payload.
TEST(ReceiveTest, ValidityFollowsMagicAndLengthField) {
    struct Case {
        const char* name;
        uint16_t magic;
        uint16_t length;
        size_t size;
        bool valid;
        uint16_t payload;
    } cases[] = {
        {"empty datagram", 100, 16, 0, false, 0},
        {"15 bytes", 100, 16, 15, false, 0},
        {"header only", 100, 16, 16, true, 0},
        {"bad magic", 101, 16, 16, false, 0},
        {"magic byte-swapped", 0x6400, 16, 16, false, 0},
        {"claims 32, has 24", 100, 32, 24, false, 0},
        {"claims 32, has 32", 100, 32, 32, true, 16},
        {"claims 32, has 40", 100, 32, 40, true, 16},
        {"five bytes padded", 100, 27, 24, true, 5},
        {"padding counted below the payload", 100, 31, 24, true, 1},
        {"padding without payload", 100, 17, 16, false, 0},
        {"seven padding bytes without payload", 100, 23, 64, false, 0},
        {"length below header", 100, 8, 16, false, 0},
        {"length zero", 100, 0, 16, false, 0},
        {"largest length", 100, 65535, 65528, true, 65505},
        {"largest length, one byte short", 100, 65535, 65527, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receive r;
        // Assigning the buffer replaces the whole datagram; there is no separate setter for the
        // header.
        r.getBuffer() = datagram(c.magic, c.length, c.size);
        EXPECT_EQ(static_cast<bool>(r), c.valid);
        EXPECT_EQ(r.size_data(), c.payload);
        EXPECT_EQ(r.get_data_CS().size, c.payload);
        if (c.valid) {
            EXPECT_EQ(r.get_data(), r.getBuffer().data() + 16);
        } else {
            EXPECT_EQ(r.get_data(), nullptr);
        }
        // Starting from "stale" shows that get_str overwrites the string, leaving it empty for an
        // invalid datagram.
        std::string text = "stale";
        r.get_str(text);
        ASSERT_EQ(text.size(), c.payload);
        if (c.payload != 0) {
            EXPECT_EQ(static_cast<uint8_t>(text.front()), 1);
            EXPECT_EQ(static_cast<uint8_t>(text.back()), static_cast<uint8_t>(c.payload));
        }
    }
}

TEST(ReceiveTest, GettersReadTheHeaderWords) {
    const SORVANI::Send s(SORVANI::SINKSETTING_ANS, StatusID(0x0121), 0x1234, 0x5678, 0x9ABC,
                          0xDEF0);
    // The Receive is built from the bytes of the Send's 16-byte header view.
    const Receive r{NUVEL::BufferCS_const(s)};
    ASSERT_TRUE(r);
    EXPECT_EQ(r.getMessage(), SORVANI::SINKSETTING_ANS);
    EXPECT_EQ(r.getStatus(), 0x0121);
    EXPECT_EQ(r.getLength(), 16);
    EXPECT_EQ(r.getOption0(), 0x1234);
    EXPECT_EQ(r.getOption1(), 0x5678);
    EXPECT_EQ(r.getOption2(), 0x9ABC);
    EXPECT_EQ(r.getOption3(), 0xDEF0);
    // The 64-bit option puts option0 in the low 16 bits and option3 in the high 16 bits.
    EXPECT_EQ(r.getOption(), 0xDEF09ABC56781234u);
    EXPECT_EQ(r.dump(), s.dump());
}

TEST(ReceiveTest, ShortDatagramsReadAsZero) {
    for (size_t size : {size_t{0}, size_t{3}, size_t{15}}) {
        SCOPED_TRACE(size);
        Receive r;
        // All-0xFF bytes would read as non-zero words if the getters looked at a buffer shorter
        // than the header.
        r.getBuffer().assign(size, 0xFF);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.getMessage(), 0);
        EXPECT_EQ(r.getStatus(), 0);
        EXPECT_EQ(r.getLength(), 0);
        EXPECT_EQ(r.getOption0(), 0);
        EXPECT_EQ(r.getOption3(), 0);
        EXPECT_EQ(r.getOption(), 0u);
    }
}

TEST(ReceiveTest, GetStrYieldsThePayloadBytes) {
    SORVANI::SendBuffer p(SORVANI::INFOMATION_ANS, StatusID(1));
    ASSERT_TRUE(p.set_str(std::string("name\0x", 6)));
    p.update();
    std::string text;
    // update must run first, because a SendBuffer's header reaches its buffer only then. The
    // embedded NUL survives because the text length comes from the payload size.
    Receive(p).get_str(text);
    EXPECT_EQ(text, std::string("name\0x", 6));

    const SORVANI::Send bare(SORVANI::INFOMATION_ANS, StatusID(1));
    // A header-only packet yields an empty string.
    Receive(bare).get_str(text);
    EXPECT_EQ(text, "");
}

TEST(ReceiveTest, GetAddStrNeedsEighteenBytes) {
    struct Case {
        const char* name;
        size_t payload;
        bool filled;
        std::string text;
    } cases[] = {
        {"exactly the address", 18, true, ""},
        {"one byte short", 17, false, ""},
        {"no payload", 0, false, ""},
        {"address and text", 21, true, "VL1"},
    };
    NUVEL::IPAddress sent;
    ASSERT_TRUE(sent.set_V6_str("2001:db8::7"));
    sent.set_port(19644);
    // The wire image is 16 address bytes followed by 2 port bytes. Each case sends a prefix of
    // that image plus "VL1", so 17 bytes cut the port.
    std::vector<uint8_t> image(18);
    sent.get_wire(image.data());
    const std::string full = std::string(image.begin(), image.end()) + "VL1";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SORVANI::SendBuffer p(SORVANI::PORT_ANS, StatusID(1));
        ASSERT_TRUE(p.set_str(full.substr(0, c.payload)));
        p.update();
        NUVEL::IPAddress got;
        ASSERT_TRUE(got.set_V6_str("::1"));
        got.set_port(5);
        got.ifn = 9;
        // Kept so that a failed read can be shown to leave the address untouched.
        const NUVEL::IPAddress before = got;
        std::string text = "stale";

        // A temporary Receive of the SendBuffer is enough; get_add_str returns whether the 18-byte
        // image was present.
        EXPECT_EQ(Receive(p).get_add_str(got, text), c.filled);
        EXPECT_EQ(text, c.text);
        if (c.filled) {
            EXPECT_EQ(std::vector<uint8_t>(got.addr, got.addr + 16),
                      std::vector<uint8_t>(sent.addr, sent.addr + 16));
            EXPECT_EQ(got.get_port(), 19644);
            EXPECT_EQ(got.ifn, 9u); // the interface number never travels
        } else {
            EXPECT_TRUE(got == before);
        }
    }
}

TEST(ReceiveTest, InvalidPacketsYieldNoAddress) {
    // 40 bytes whose length field names no payload: an address read would pass the datagram.
    Receive r;
    // Length 19 rounds to 16 with 3 padding bytes, naming -3 payload bytes. The datagram is
    // invalid even though 40 bytes arrived.
    r.getBuffer() = datagram(100, 19, 40);
    NUVEL::IPAddress got;
    std::string text = "stale";
    EXPECT_FALSE(r.get_add_str(got, text));
    // A default IPAddress is zero; the read must not have written into it.
    EXPECT_TRUE(got.is_zero());
    EXPECT_EQ(text, "");
}

} // namespace
