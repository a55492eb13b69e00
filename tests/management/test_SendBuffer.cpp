/*
 * Tests SendBuffer, a Send whose buffer holds the header plus a payload padded to a multiple of 8
 * bytes. Header fields set by constructors or by set reach the buffer only when update runs.
 * resize, fill and set_str work on the payload and padding directly. The length field carries the
 * padded size plus the padding count, and Receive decodes it back. Two views are compared: the
 * SendBuffer's own and the one through its Send base. After reserve, move and copy, both must
 * point at the current bytes.
 */
#include "management/SendBuffer.h"

#include "management/Receive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using SORVANI::Send;
using SORVANI::SendBuffer;
using SORVANI::StatusID;

// Copies a view's bytes into a vector for comparison by value.
std::vector<uint8_t> bytesOf(NUVEL::BufferCS_const view) {
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

// What a datagram sent through the Send part (as every `const Send&` caller does) carries.
std::vector<uint8_t> sentAsSend(const SendBuffer& p) {
    // The static_cast picks the Send base's conversion rather than SendBuffer's own.
    return bytesOf(static_cast<const Send&>(p));
}

std::vector<uint8_t> whole(const SendBuffer& p) {
    return bytesOf(p);
}

TEST(SendBufferTest, StartsAsAZeroedHeaderOnlyPacket) {
    const SendBuffer p;
    // Before any update even the magic bytes are zero, yet getLength already reports 16 from the
    // header fields.
    EXPECT_EQ(whole(p), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(sentAsSend(p), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(p.size_data(), 0);
    EXPECT_EQ(p.getLength(), 16);
    EXPECT_EQ(p.getOption(), 0u);
}

// Worked for n=5: 16+5=21 rounds up to 24 with 3 padding bytes, giving length 27. Decoding gives
// (27^7)-23 = 28-23 = 5, and also 24-16-3 = 5.
TEST(SendBufferTest, LengthFieldCarriesPaddedSizeAndPadding) {
    struct Case {
        uint16_t n;
        uint16_t length;
        unsigned packet;
    } cases[] = {
        {0, 16, 16},           {1, 31, 24},           {2, 30, 24},           {3, 29, 24},
        {4, 28, 24},           {5, 27, 24},           {6, 26, 24},           {7, 25, 24},
        {8, 24, 24},           {9, 39, 32},           {10, 38, 32},          {11, 37, 32},
        {12, 36, 32},          {13, 35, 32},          {14, 34, 32},          {15, 33, 32},
        {16, 32, 32},          {17, 47, 40},          {1000, 1016, 1016},    {65504, 65520, 65520},
        {65505, 65535, 65528}, {65511, 65529, 65528}, {65512, 65528, 65528},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        SendBuffer p(SORVANI::TRANSFERDATA_SET, StatusID(0), 1, 2, 3, 4);
        // Leave non-zero bytes where the padding will be, to see them cleared.
        ASSERT_TRUE(p.resize(40));
        p.fill(0xEE);
        ASSERT_TRUE(p.resize(c.n));
        p.update();

        EXPECT_EQ(p.getLength(), c.length);
        EXPECT_EQ(p.size_data(), c.n);
        // The length field decodes back both ways.
        EXPECT_EQ(static_cast<uint16_t>((c.length ^ 7) - 23), c.n);
        EXPECT_EQ((c.length & ~7) - 16 - (c.length & 7), c.n);

        const std::vector<uint8_t> packet = whole(p);
        ASSERT_EQ(packet.size(), c.packet);
        EXPECT_EQ(sentAsSend(p), packet);
        EXPECT_EQ(packet[2] | packet[3] << 8, c.length);
        // Only 40 payload bytes were ever filled, so the check stops at buffer index 56.
        for (size_t i = 16; i < 16u + c.n && i < 56; ++i) {
            ASSERT_EQ(packet[i], 0xEE) << "payload byte " << i - 16 << " lost";
        }
        for (size_t i = 16u + c.n; i < c.packet; ++i) {
            ASSERT_EQ(packet[i], 0) << "padding byte " << i;
        }

        // Receive accepts every length produced here, up to 65535 for n=65505.
        const SORVANI::Receive r(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r.size_data(), c.n);
    }
}

TEST(SendBufferTest, ResizeRejectsPayloadsTheLengthFieldCannotName) {
    // 16+65513 = 65529 rounds up to 65536, which does not fit the 16-bit length field. 65512 is
    // the largest payload that fits.
    for (const uint16_t n : {uint16_t{65513}, uint16_t{65520}, uint16_t{65535}}) {
        SCOPED_TRACE(n);
        SendBuffer p;
        ASSERT_TRUE(p.set_str("abc"));
        EXPECT_FALSE(p.resize(n));
        // The second argument is the room to reserve; a payload that cannot be named is refused
        // with any room.
        EXPECT_FALSE(p.resize(3, n));
        // A refused resize leaves the "abc" packet as it was: 3 bytes, length 29, 24 bytes in the
        // buffer.
        EXPECT_EQ(p.size_data(), 3);
        EXPECT_EQ(p.getLength(), 29);
        EXPECT_EQ(whole(p).size(), 24u);
    }
}

TEST(SendBufferTest, ShrinkingKeepsThePayloadAndZeroesOnlyThePadding) {
    SendBuffer p;
    ASSERT_TRUE(p.resize(16));
    for (uint16_t i = 0; i < 16; ++i) {
        p.get_data()[i] = static_cast<uint8_t>(i + 1);
    }
    // 16+13 = 29 rounds to 32, so the buffer keeps its size and bytes 29 to 31 become zero
    // padding.
    ASSERT_TRUE(p.resize(13));
    const std::vector<uint8_t> packet = whole(p);
    ASSERT_EQ(packet.size(), 32u);
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(packet[16 + i], i + 1);
    }
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 29, packet.end()), std::vector<uint8_t>(3, 0));
}

TEST(SendBufferTest, SetStrFillsThePayload) {
    struct Case {
        const char* name;
        std::string text;
        uint16_t length;
        std::vector<uint8_t> payloadAndPadding;
    } cases[] = {
        {"empty", "", 16, {}},
        {"five bytes", "hello", 27, {'h', 'e', 'l', 'l', 'o', 0, 0, 0}},
        {"eight bytes", "abcdefgh", 24, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        {"zero inside", std::string("a\0b", 3), 29, {'a', 0, 'b', 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendBuffer p(SORVANI::SYNCNAME_SET, StatusID(0));
        // Starting from a longer string exercises shrinking and the zeroing of padding left by it.
        ASSERT_TRUE(p.set_str("a longer string that was there first"));
        ASSERT_TRUE(p.set_str(c.text));
        p.update();
        const std::vector<uint8_t> packet = whole(p);
        EXPECT_EQ(p.getLength(), c.length);
        EXPECT_EQ(p.size_data(), c.text.size());
        ASSERT_EQ(packet.size(), 16 + c.payloadAndPadding.size());
        EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 16, packet.end()), c.payloadAndPadding);
        EXPECT_EQ(packet[2] | packet[3] << 8, c.length);
    }
}

TEST(SendBufferTest, OverlongStringsAreRefused) {
    SendBuffer p;
    ASSERT_TRUE(p.set_str("kept"));
    NUVEL::IPAddress a;
    // 65540 would wrap to 4 in a 16-bit size, and must be refused rather than taken as 4.
    EXPECT_FALSE(p.set_str(std::string(65513, 'x')));
    EXPECT_FALSE(p.set_str(std::string(65536 + 4, 'x'))); // would wrap to 4 in 16 bits
    // 65495 text bytes plus the 18-byte address image give 65513, one byte over the limit.
    EXPECT_FALSE(p.set_add_str(a, std::string(65512 - 17, 'x')));
    // None of the refusals touched the earlier payload.
    EXPECT_EQ(p.size_data(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.get_data()), 4), "kept");

    EXPECT_TRUE(p.set_str(std::string(65512, 'x')));
    EXPECT_EQ(p.getLength(), 65528);
    // 65494 plus 18 is exactly 65512, the largest payload accepted.
    EXPECT_TRUE(p.set_add_str(a, std::string(65512 - 18, 'y')));
    EXPECT_EQ(p.size_data(), 65512);
}

TEST(SendBufferTest, SetAddStrPutsTheAddressImageFirst) {
    NUVEL::IPAddress a;
    ASSERT_TRUE(a.set_V6_str("fe80::1:2"));
    a.set_port(19642);
    a.ifn = 3;
    SendBuffer p(SORVANI::PORT_ANS, StatusID(1));
    ASSERT_TRUE(p.set_add_str(a, "VL1"));
    p.update();
    EXPECT_EQ(p.size_data(), 21);
    // 21 payload bytes: 37 rounds to 40 with 3 padding bytes, giving length 43.
    EXPECT_EQ(p.getLength(), 43);
    const std::vector<uint8_t> packet = whole(p);
    const std::vector<uint8_t> payload(packet.begin() + 16, packet.begin() + 16 + 21);
    // The port 19642 = 0x4CBA goes high byte first, unlike the header words. The interface number
    // 3 is not in the image.
    EXPECT_EQ(payload, (std::vector<uint8_t>{0xfe, 0x80, 0, 0, 0, 0,    0,    0,   0,   0,  0,
                                             0,    0,    1, 0, 2, 0x4C, 0xBA, 'V', 'L', '1'}));

    NUVEL::IPAddress back;
    std::string text;
    ASSERT_TRUE(SORVANI::Receive(p).get_add_str(back, text));
    EXPECT_EQ(text, "VL1");
    EXPECT_EQ(std::vector<uint8_t>(back.addr, back.addr + 16),
              std::vector<uint8_t>(a.addr, a.addr + 16));
    EXPECT_EQ(back.get_port(), 19642);
}

TEST(SendBufferTest, FillSetsOnlyThePayload) {
    SendBuffer p;
    ASSERT_TRUE(p.resize(5));
    // fill writes only the payload; padding stays zero, and the header stays zero because update
    // never ran.
    p.fill(0x7F);
    const std::vector<uint8_t> packet = whole(p);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 16, packet.begin() + 21),
              std::vector<uint8_t>(5, 0x7F));
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 21, packet.end()), std::vector<uint8_t>(3, 0));
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 16),
              std::vector<uint8_t>(16, 0));
}

TEST(SendBufferTest, StatusUpdateRefreshesTheHeaderCopy) {
    SendBuffer p(SORVANI::STREAM_INFO, StatusID(0x21), 5, 0, 0, 0);
    ASSERT_TRUE(p.resize(8));
    p.update();
    // Through the base class, as a sender holding any packet does.
    Send& base = p;
    // Called through Send&, statusUpdate still writes buffer bytes 6 and 7 without another update,
    // and leaves the length byte (24 for 8 bytes) alone.
    base.statusUpdate(StatusID(0x60), StatusID(0x40));
    EXPECT_EQ(p.getStatus(), 0x41);
    const std::vector<uint8_t> packet = whole(p);
    EXPECT_EQ(packet[6], 0x41);
    EXPECT_EQ(packet[7], 0x00);
    EXPECT_EQ(packet[2], 24);
}

TEST(SendBufferTest, HeaderReachesThePacketOnlyThroughUpdate) {
    SendBuffer p;
    p.set(SORVANI::FWURL_REQ, StatusID(0));
    // set alone leaves the buffer untouched.
    EXPECT_EQ(whole(p)[4], 0);
    p.update();
    EXPECT_EQ(whole(p)[0], 0x64);
    EXPECT_EQ(whole(p)[4], 0x22);
}

TEST(SendBufferTest, RoomLeavesATailThatReceiversIgnore) {
    SendBuffer p(SORVANI::STREAM_INFO, StatusID(0x20), 1, 0, 0, 0);
    ASSERT_TRUE(p.resize(100));
    p.fill(0xCC);
    // resize(5, 100) keeps a 5-byte payload inside a buffer of 16 plus 100 rounded up to 104. The
    // Send view covers only the 24-byte packet, bytes 21 to 23 are zeroed as padding, and the tail
    // keeps its old bytes.
    ASSERT_TRUE(p.resize(5, 100));
    p.update();
    EXPECT_EQ(p.getLength(), 27);
    EXPECT_EQ(p.size_data(), 5);
    EXPECT_EQ(sentAsSend(p).size(), 24u);
    const std::vector<uint8_t> packet = whole(p);
    ASSERT_EQ(packet.size(), 16u + 104u);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 21, packet.begin() + 24),
              std::vector<uint8_t>(3, 0));
    EXPECT_EQ(packet[24], 0xCC); // the tail keeps what was there

    const SORVANI::Receive r(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.size_data(), 5);

    // A room below the payload still holds the whole packet.
    ASSERT_TRUE(p.resize(40, 8));
    EXPECT_EQ(p.size_data(), 40);
    EXPECT_EQ(sentAsSend(p).size(), 56u);
    EXPECT_GE(whole(p).size(), 56u);
}

TEST(SendBufferTest, ReserveKeepsContentsAndTheSendView) {
    SendBuffer p(SORVANI::ICON_ANS, StatusID(1));
    ASSERT_TRUE(p.set_str("icon"));
    p.update();
    const std::vector<uint8_t> before = sentAsSend(p);
    // reserve may move the storage; the Send view must follow it, and the content must stay the
    // same.
    p.reserve(60000);
    EXPECT_EQ(sentAsSend(p), before);
    EXPECT_EQ(static_cast<NUVEL::BufferCS_const>(static_cast<const Send&>(p)).data,
              static_cast<NUVEL::BufferCS_const>(p).data);
    EXPECT_EQ(whole(p), before);
}

TEST(SendBufferTest, MoveExchangesWholePackets) {
    SendBuffer a(SORVANI::TARGETSETTING_SET, StatusID(0), 1, 1, 0, 0);
    ASSERT_TRUE(a.set_str("first"));
    a.update();
    SendBuffer b(SORVANI::SINKSETTING_SET, StatusID(0), 2, 2, 0, 0);
    ASSERT_TRUE(b.set_str("a second, longer payload"));
    b.update();
    const std::vector<uint8_t> packetA = whole(a);
    const std::vector<uint8_t> packetB = whole(b);

    // move exchanges header fields and buffers together, so each side remains a whole packet.
    a.move(b);
    EXPECT_EQ(a.getMessage(), SORVANI::SINKSETTING_SET);
    EXPECT_EQ(a.size_data(), 24);
    EXPECT_EQ(whole(a), packetB);
    EXPECT_EQ(sentAsSend(a), packetB);
    // The other side stays a consistent packet: its sizes match the buffer it now holds.
    EXPECT_EQ(b.getMessage(), SORVANI::TARGETSETTING_SET);
    EXPECT_EQ(b.size_data(), 5);
    EXPECT_EQ(whole(b), packetA);
    EXPECT_EQ(sentAsSend(b), packetA);
    // b is still usable: fill writes its payload, and byte 20 is payload byte 4 of "first".
    b.fill(0x11);
    b.update();
    EXPECT_EQ(whole(b)[20], 0x11);
}

TEST(SendBufferTest, CopiesAndMovesViewTheirOwnBytes) {
    auto source = std::make_unique<SendBuffer>(SORVANI::FWVERSION_ANS, StatusID(1));
    ASSERT_TRUE(source->set_str("1.2.3"));
    source->update();
    const std::vector<uint8_t> expected = whole(*source);

    SendBuffer copied(*source);
    SendBuffer assigned;
    assigned = *source;
    // The moved-from source is destroyed, and the moved-from `copied` is reassigned before use, so
    // every object checked owns its bytes.
    SendBuffer moved(std::move(*source));
    SendBuffer moveAssigned;
    moveAssigned = std::move(copied);
    copied = assigned;
    source.reset();

    for (const SendBuffer* p : {&copied, &assigned, &moved, &moveAssigned}) {
        EXPECT_EQ(whole(*p), expected);
        EXPECT_EQ(sentAsSend(*p), expected);
        EXPECT_EQ(p->size_data(), 5);
    }
}

// Tag rule shown by the cases: the low seven bits come from option0. The top bit is set only when
// status has 0x20 and plain is false, so 0x7F with status 0x60 gives 0xFF. A leading tag takes two
// bytes, low byte first.
TEST(SendBufferTest, CompactFramesCarryTheTagAfterOrBeforeThePayload) {
    struct Case {
        const char* name;
        uint16_t option0;
        uint16_t status;
        bool plain;
        bool tagFirst;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"trailing, feedback asked", 0x85, 0x20, false, false, {1, 2, 3, 0x85}},
        {"trailing, plain", 0x85, 0x20, true, false, {1, 2, 3, 0x05}},
        {"leading, feedback asked", 0x85, 0x20, false, true, {0x85, 0x00, 1, 2, 3}},
        {"leading, plain", 0x85, 0x20, true, true, {0x05, 0x00, 1, 2, 3}},
        {"no feedback bit", 0x85, 0x40, false, false, {1, 2, 3, 0x05}},
        {"both stream bits", 0x7F, 0x60, false, false, {1, 2, 3, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendBuffer p(SORVANI::STREAM_INFO, StatusID(c.status), c.option0, 0, 0, 0);
        ASSERT_TRUE(p.resize(5));
        // After resize(5), ms_resize(3) makes the payload 3 bytes. The own view has 20 bytes and
        // the Send view 19, while the length field stays 27.
        p.ms_resize(3);
        EXPECT_EQ(p.getLength(), 27); // ms_resize leaves the length field alone
        EXPECT_EQ(p.size_data(), 3);
        EXPECT_EQ(whole(p).size(), 20u);
        EXPECT_EQ(sentAsSend(p).size(), 19u);
        p.get_data()[0] = 1;
        p.get_data()[1] = 2;
        p.get_data()[2] = 3;
        EXPECT_EQ(bytesOf(p.ms_send(c.plain, c.tagFirst)), c.frame);
    }
}

TEST(SendBufferTest, TrailingTagFitsAPacketShapedByResize) {
    // Option0 2 with status 0x20 gives tag 0x82, appended after the 8 payload bytes even without
    // ms_resize.
    SendBuffer p(SORVANI::STREAM_INFO, StatusID(0x20), 2, 0, 0, 0);
    ASSERT_TRUE(p.resize(8));
    p.fill(0xAA);
    std::vector<uint8_t> expected(8, 0xAA);
    expected.push_back(0x82);
    EXPECT_EQ(bytesOf(p.ms_send(false, false)), expected);
}

} // namespace
