/*
 * Tests the stream packet helpers: rate-error decoding from three option words, bits of the
 * receiver status word, 16-bit sequence arithmetic and the compact trailer byte. Two tests build
 * real frames with SendBuffer and check them with compactTrailer or a parsed Receive, so the
 * sending and reading sides stay in step.
 */
#include "stream/StreamPacket.h"

#include "management/Receive.h"
#include "management/SendBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using SORVANI::StatusID;

// Rule 0, bit 15 of option0 set: the low 15 bits are a signed deviation, so 0xC000 gives -0x4000
// and 0xFFFF gives -1. Rule 1, other nonzero option0: (option0 - 0x2000) × 2, so 0x3000 gives
// 0x2000, capped at 0x7FFF. Rule 2, option0 0 and option2 nonzero: (option1 - option2) × 0x4000 /
// option2, truncated toward zero, so 1 and 3 give -10922. Otherwise rule 3, with deviation 0.
TEST(StreamPacketTest, RateErrorCodeFollowsTheFourRules) {
    struct Case {
        const char* name;
        uint16_t option0, option1, option2;
        int rule;
        int deviation;
    } cases[] = {
        {"bit 15, on target", 0x8000, 0, 0, 0, 0},
        {"bit 15, -1.0", 0xC000, 0, 0, 0, -0x4000},
        {"bit 15, smallest step up", 0x8001, 0, 0, 0, 1},
        {"bit 15, smallest step down", 0xFFFF, 0, 0, 0, -1},
        {"bit 15, largest", 0xBFFF, 0, 0, 0, 0x3FFF},
        {"bit 15 wins over level and target", 0x8100, 50, 100, 0, 0x100},
        {"halved code, +0.5", 0x3000, 0, 0, 1, 0x2000},
        {"halved code, on target", 0x2000, 9, 9, 1, 0},
        {"halved code, lowest", 0x0001, 0, 0, 1, -0x3FFE},
        {"halved code, beyond 16 bits saturates", 0x7FFF, 0, 0, 1, 0x7FFF},
        {"halved code, last in range", 0x5FFF, 0, 0, 1, 0x7FFE},
        {"level above target", 0, 150, 100, 2, 0x2000},
        {"level below target", 0, 50, 100, 2, -0x2000},
        {"empty buffer", 0, 0, 100, 2, -0x4000},
        {"truncates toward zero", 0, 1, 3, 2, -10922},
        {"large target, far below", 0, 0x0010, 0xFFF0, 2, -16379},
        {"far above target saturates", 0, 0xFFFF, 1, 2, 0x7FFF},
        {"nothing to go by", 0, 150, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SORVANI::RateErrorInfo info =
            SORVANI::decodeRateError(c.option0, c.option1, c.option2);
        EXPECT_EQ(info.rule, c.rule);
        EXPECT_EQ(info.deviation, c.deviation);
    }
}

// Only bit 3 (0x08) marks a resend request; the surrounding 0x0180 bits play no part.
TEST(StreamPacketTest, FeedbackKindsAreToldApartByBitThree) {
    struct Case {
        const char* name;
        uint16_t receiverStatus;
        bool resend;
    } cases[] = {
        {"feedback", 0x0180 | 0x21, false},
        {"resend request", 0x0180 | 0x08, true},
        {"resend request on a bare word", 0x08, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SORVANI::isResendRequest(c.receiverStatus), c.resend);
    }
}

// Inverted needs bit 8 (0x100) set and bit 7 (0x80) clear; the low bits play no part.
TEST(StreamPacketTest, PhaseIsInvertedOnlyWhenReportedAndNotNormal) {
    struct Case {
        const char* name;
        uint16_t status;
        bool inverted;
    } cases[] = {
        {"not reported", 0x0000, false},
        {"normal without report", 0x0080, false},
        {"reported, inverted", 0x0100, true},
        {"reported, normal", 0x0180, false},
        {"reported, inverted, feedback bits", 0x0121, true},
        {"reported, normal, resend bits", 0x0188, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SORVANI::isPhaseInverted(c.status), c.inverted);
    }
}

TEST(StreamPacketTest, SequenceArithmeticWrapsAt65536) {
    EXPECT_EQ(SORVANI::nextSequence(65535), 0);
    EXPECT_EQ(SORVANI::nextSequence(127), 128);
    // sequenceDistance(a, b) counts steps forward from a to b modulo 65536, so going from 10 to 5
    // takes 65531.
    EXPECT_EQ(SORVANI::sequenceDistance(65535, 0), 1);
    EXPECT_EQ(SORVANI::sequenceDistance(0, 65535), 65535);
    EXPECT_EQ(SORVANI::sequenceDistance(10, 5), 65531);
}

// The compact trailer built here and the tag that SendBuffer::ms_send writes must agree, as
// the sender builds frames with the latter and the receiver reads them by the former's rule.
TEST(StreamPacketTest, CompactTrailerMatchesTheSentFrame) {
    // The trailer is the sequence's low 7 bits, plus bit 7 when feedback is asked and the frame is
    // not resent. 0x0085 with feedback gives 0x85; resent, it gives 0x05.
    struct Case {
        const char* name;
        uint16_t sequence;
        bool feedback;
        bool resent;
        uint8_t trailer;
    } cases[] = {
        {"first after wrap", SORVANI::nextSequence(65535), false, false, 0x00},
        {"first after wrap, feedback", SORVANI::nextSequence(65535), true, false, 0x80},
        {"modulo 128", 0x0085, false, false, 0x05},
        {"feedback asked", 0x0085, true, false, 0x85},
        {"resent never marks feedback", 0x0085, true, true, 0x05},
        {"high bits dropped", 0xFFFF, true, false, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SORVANI::compactTrailer(c.sequence, c.feedback, c.resent), c.trailer);

        const uint16_t status = c.feedback ? SORVANI::STREAM_INFO_FEEDBACK : 0;
        SORVANI::SendBuffer p(SORVANI::STREAM_INFO, StatusID(status), c.sequence, 0, 0, 0);
        // A 4-byte body makes a 5-byte frame, so the trailer is the last byte, data[4].
        p.ms_resize(4);
        p.fill(0x33);
        const NUVEL::BufferCS_const frame = p.ms_send(c.resent, false);
        ASSERT_EQ(frame.size, 5u);
        EXPECT_EQ(frame.data[4], c.trailer);
        EXPECT_EQ(frame.data[4] & 0x7F, c.sequence & 0x7F);
    }
}

TEST(StreamPacketTest, StreamInfoSequenceWrapsInTheHeader) {
    SORVANI::SendBuffer p;
    uint16_t sequence = 65535;
    std::vector<uint16_t> seen;
    // Two rounds starting at 65535 show that option0 carries the full 16-bit sequence, wrapping to
    // 0, while the message and status stay fixed.
    for (int i = 0; i < 2; ++i) {
        p.set(SORVANI::STREAM_INFO, StatusID(SORVANI::STREAM_INFO_LAST), sequence, 0, 0, 0);
        ASSERT_TRUE(p.resize(4));
        p.update();
        const SORVANI::Receive r(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r.getMessage(), 10);
        EXPECT_EQ(r.getStatus(), 0x40);
        seen.push_back(r.getOption0());
        sequence = SORVANI::nextSequence(sequence);
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{65535, 0}));
}

} // namespace
