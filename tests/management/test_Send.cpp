/*
 * Pins down the 16-byte header a Send carries and the accessors over it. Magic 100 and length 16
 * come first, then message, status and four option words, each stored low byte first. The 64-bit
 * option overlays the four words. Also covers set, statusUpdate, copies and dump, including a
 * SendBuffer seen through its Send base.
 */
#include "management/Send.h"

#include "management/SendBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using SORVANI::MessageID;
using SORVANI::Send;
using SORVANI::StatusID;

// Copies the bytes out of the Send's view, so a comparison still works after the Send is gone.
std::vector<uint8_t> sent(const Send& s) {
    const NUVEL::BufferCS_const view = s;
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

// Status 0x0201 is stored as 01 02. The 64-bit option 0x0807060504030201 is stored as bytes 01
// through 08.
TEST(SendTest, ConstructorsLayTheHeaderOutLittleEndian) {
    struct Case {
        const char* name;
        Send packet;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"default",
         Send(),
         {0x64, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {"four options",
         Send(SORVANI::PLAY_NOTIFY, StatusID(0x0201), 0x1122, 0x3344, 0x5566, 0x7788),
         {0x64, 0x00, 0x10, 0x00, 0x08, 0x80, 0x01, 0x02, 0x22, 0x11, 0x44, 0x33, 0x66, 0x55, 0x88,
          0x77}},
        {"64-bit option",
         Send(SORVANI::DISCOVER_ANS, StatusID(1), uint64_t{0x0807060504030201}),
         {0x64, 0x00, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
          0x08}},
        {"no options",
         Send(SORVANI::STATUS_REQ, StatusID(0xA5)),
         {0x64, 0x00, 0x10, 0x00, 0x38, 0x00, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent(c.packet), c.bytes);
    }
}

TEST(SendTest, GettersReadBackEveryWord) {
    const Send four(SORVANI::SINKQUERY_ANS, StatusID(0x8001), 0xA1B2, 0xC3D4, 0xE5F6, 0x0718);
    EXPECT_EQ(four.getMessage(), SORVANI::SINKQUERY_ANS);
    EXPECT_EQ(four.getStatus(), 0x8001);
    EXPECT_EQ(four.getLength(), 16);
    EXPECT_EQ(four.getOption0(), 0xA1B2);
    EXPECT_EQ(four.getOption1(), 0xC3D4);
    EXPECT_EQ(four.getOption2(), 0xE5F6);
    EXPECT_EQ(four.getOption3(), 0x0718);
    EXPECT_EQ(four.getOption(), 0x0718E5F6C3D4A1B2u);

    // The 64-bit option and the four words are the same eight bytes.
    const Send wide(SORVANI::PORT_ANS, StatusID(1), uint64_t{0x8877665544332211});
    // 0x8877665544332211 splits from the low end: option0 0x2211, up to option3 0x8877.
    EXPECT_EQ(wide.getOption0(), 0x2211);
    EXPECT_EQ(wide.getOption1(), 0x4433);
    EXPECT_EQ(wide.getOption2(), 0x6655);
    EXPECT_EQ(wide.getOption3(), 0x8877);
}

TEST(SendTest, SetRewritesMessageStatusAndOptionsOnly) {
    // A SendBuffer gives the header a length other than 16, which set must leave alone.
    SORVANI::SendBuffer p;
    ASSERT_TRUE(p.resize(5));
    struct Case {
        const char* name;
        void (*apply)(Send&);
        uint64_t option;
    } cases[] = {
        {"four options", [](Send& s) { s.set(SORVANI::OUTPUT_REQ, StatusID(3), 1, 2, 3, 4); },
         0x0004000300020001},
        {"64-bit option",
         [](Send& s) { s.set(SORVANI::OUTPUT_REQ, StatusID(3), uint64_t{0x1234}); }, 0x1234},
        {"no options", [](Send& s) { s.set(SORVANI::OUTPUT_REQ, StatusID(3)); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from all-ones status and options, so the check shows what the case
        // rewrote. The form without options must reset them to zero.
        p.set(SORVANI::ICON_ANS, StatusID(0xFFFF), uint64_t{~0ull});
        c.apply(p);
        p.update();
        const std::vector<uint8_t> bytes = sent(p);
        EXPECT_EQ(bytes[0], 0x64);
        // The length 27 that resize(5) produced survives both set and update.
        EXPECT_EQ(p.getLength(), 27);
        EXPECT_EQ(p.getMessage(), SORVANI::OUTPUT_REQ);
        EXPECT_EQ(p.getStatus(), 3);
        EXPECT_EQ(p.getOption(), c.option);
    }
    // _clear returns the length field to 16 but keeps the message.
    p._clear();
    EXPECT_EQ(p.getLength(), 16);
    EXPECT_EQ(p.getMessage(), SORVANI::OUTPUT_REQ);
}

TEST(SendTest, StatusUpdateReplacesTheMaskedBits) {
    struct Case {
        const char* name;
        uint16_t status, mask, value, expected;
    } cases[] = {
        {"stream bits replaced", 0x21, 0x60, 0x40, 0x41},
        {"stream bits cleared", 0x61, 0x60, 0x00, 0x01},
        {"value outside mask is ORed", 0x01, 0x00, 0x100, 0x101},
        {"everything replaced", 0xFFFF, 0xFFFF, 0x0002, 0x0002},
    };
    // Result is (status & ~mask) | value. For example, 0x21 & ~0x60 = 0x01, and 0x01 | 0x40 =
    // 0x41. Value bits outside the mask are ORed in as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Send s(SORVANI::STREAM_INFO, StatusID(c.status), 7, 0, 0, 0);
        s.statusUpdate(StatusID(c.mask), StatusID(c.value));
        EXPECT_EQ(s.getStatus(), c.expected);
        // statusUpdate leaves the options alone.
        EXPECT_EQ(s.getOption0(), 7);
    }
}

TEST(SendTest, CopiesSendTheirOwnHeader) {
    auto source = std::make_unique<Send>(SORVANI::BREAK_REQ, StatusID(1), 9, 8, 7, 6);
    Send copy(*source);
    Send assigned;
    assigned = *source;
    const std::vector<uint8_t> expected = sent(*source);
    // The source is destroyed before the comparison, so the copy and the assignee must hold their
    // own header bytes.
    source.reset();
    EXPECT_EQ(sent(copy), expected);
    EXPECT_EQ(sent(assigned), expected);
}

TEST(SendTest, CopyOfAPacketWithPayloadSendsOnlyItsHeader) {
    SORVANI::SendBuffer p(SORVANI::SYNCNAME_SET, StatusID(0));
    ASSERT_TRUE(p.set_str("name"));
    const Send header(p);
    // A Send copied from a SendBuffer views only 16 bytes, while its length field still names the
    // payload.
    EXPECT_EQ(static_cast<NUVEL::BufferCS_const>(header).size, 16u);
    EXPECT_EQ(header.getLength(), p.getLength());
}

TEST(SendTest, DumpShowsTheBytesToSend) {
    const Send s(SORVANI::DISCOVER, StatusID(1), 0xAB, 0, 0, 0xFF00);
    // Two lowercase hex digits per byte, separated by single spaces, in the order the bytes are
    // sent.
    EXPECT_EQ(s.dump(), "64 00 10 00 00 00 01 00 ab 00 00 00 00 00 00 ff");
}

} // namespace
