/*
 * Tests FrameSplitter against frames written byte by byte: a 3-byte big-endian length, a type byte
 * and five zero bytes, then the body. Each test feeds a stream in pieces, takes frames out with
 * next(), and compares them with what was written, checking pending() and stalled() along the way.
 * The cases cover splits at every byte, splits inside the header, unknown types that stall until
 * clear(), header frames shorter than their reserved bytes, and lengths that need all three length
 * bytes.
 */
#include "control/FrameSplitter.h"

#include "control/Frame.h"
#include "control/ReceiveMessageFrames.h"
#include "control/SnedMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace VantorelleControll {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame written out byte by byte: 9-byte header whose length covers `body`, then `body`.
Bytes frame(uint8_t type, const Bytes& body) {
    const unsigned long length = body.size();
    // The length goes big-endian into three bytes: 309 becomes 0x00, 0x01, 0x35. Any bits above 24
    // are dropped.
    Bytes out = {static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8),
                 static_cast<uint8_t>(length),
                 type,
                 0,
                 0,
                 0,
                 0,
                 0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes headerFrame(const std::string& lines) {
    // Six zero reserved bytes come ahead of the text, and the length counts them.
    return frame(FRAME_HEADER, Bytes(6, 0) + text(lines));
}

Bytes dataFrame(size_t audioBytes) {
    // The body opens with a zero byte, then an 8-byte format word, so dataFrame(300) has a length
    // of 309.
    Bytes body = {0, 0x02, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};
    for (size_t i = 0; i < audioBytes; ++i) {
        body.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    return frame(FRAME_DATA, body);
}

Bytes tagFrame(const std::string& tag) {
    // A tag frame puts one zero byte ahead of its text.
    return frame(FRAME_TAG, Bytes{0} + text(tag));
}

void feed(FrameSplitter& s, const uint8_t* data, size_t size) {
    s.append(NUVEL::BufferCS_const(data, size));
}

void feed(FrameSplitter& s, const Bytes& bytes) {
    feed(s, bytes.data(), bytes.size());
}

// Copies out every frame the splitter hands over now.
std::vector<Bytes> drain(FrameSplitter& s) {
    std::vector<Bytes> frames;
    NUVEL::BufferCS_const f;
    // Views from next() stay readable only until the next append, so each one is copied here.
    while (s.next(f)) {
        frames.emplace_back(f.data, f.data + f.size);
    }
    return frames;
}

// Well-formed frames of every kind; the data frame's length (309) needs two length bytes.
std::vector<Bytes> sampleFrames() {
    // The empty data frame, the one-byte data frame and the empty header frame test the smallest
    // bodies.
    return {headerFrame("Request=Status\r\n"),
            dataFrame(300),
            tagFrame(TAG_LOOP),
            dataFrame(0),
            headerFrame(""),
            dataFrame(1),
            tagFrame("Recorder"),
            headerFrame("DataStack=3\r\nLastTime=-5\r\n")};
}

Bytes concat(const std::vector<Bytes>& frames) {
    Bytes all;
    for (const Bytes& f : frames) {
        all = all + f;
    }
    return all;
}

// Number of frames that lie entirely within the first `received` bytes of the stream.
size_t completeFrames(const std::vector<Bytes>& frames, size_t received) {
    // For example, the first sample frame is 9 + 6 + 16 = 31 bytes and the second is 318. With 40
    // bytes received, the count is 1.
    size_t end = 0;
    size_t count = 0;
    for (const Bytes& f : frames) {
        end += f.size();
        if (end > received) {
            break;
        }
        ++count;
    }
    return count;
}

TEST(FrameSplitterTest, TwoReceivesSplitAtEveryByte) {
    const std::vector<Bytes> frames = sampleFrames();
    const Bytes stream = concat(frames);
    // Split 0 and split equal to the full size leave one of the two receives empty.
    for (size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        FrameSplitter s;
        feed(s, stream.data(), split);
        std::vector<Bytes> got = drain(s);
        // Every frame already complete in the first receive must come out before any more bytes
        // arrive.
        ASSERT_EQ(got.size(), completeFrames(frames, split));
        feed(s, stream.data() + split, stream.size() - split);
        for (Bytes& f : drain(s)) {
            got.push_back(std::move(f));
        }
        ASSERT_EQ(got, frames);
        EXPECT_EQ(s.pending(), 0u);
        EXPECT_FALSE(s.stalled());
    }
}

TEST(FrameSplitterTest, ReceivesOfAnySize) {
    const std::vector<Bytes> frames = sampleFrames();
    const Bytes stream = concat(frames);
    // The sizes sit around the 9-byte header and the 309-byte data length.
    const size_t chunks[] = {1, 2, 3, 5, 8, 9, 10, 14, 15, 16, 31, 64, 309, 1000};
    for (const size_t chunk : chunks) {
        SCOPED_TRACE(chunk);
        FrameSplitter s;
        std::vector<Bytes> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            feed(s, stream.data() + at, n);
            for (Bytes& f : drain(s)) {
                got.push_back(std::move(f));
            }
            // A frame is handed over as soon as its last byte is in, and only once.
            ASSERT_EQ(got.size(), completeFrames(frames, at + n));
        }
        EXPECT_EQ(got, frames);
        EXPECT_EQ(s.pending(), 0u);
    }
}

TEST(FrameSplitterTest, FrameSplitInsideHeaderHandledOnce) {
    const Bytes frames[] = {headerFrame("Play=\r\n"), dataFrame(4), tagFrame(TAG_QUIT)};
    for (const Bytes& whole : frames) {
        // Each split from 1 to 8 falls inside the 9-byte header.
        for (size_t split = 1; split < FRAME_HEADER_SIZE; ++split) {
            SCOPED_TRACE(split);
            FrameSplitter s;
            feed(s, whole.data(), split);
            NUVEL::BufferCS_const f;
            EXPECT_FALSE(s.next(f));
            // An incomplete header is kept whole as pending bytes.
            EXPECT_EQ(s.pending(), split);
            feed(s, whole.data() + split, whole.size() - split);
            ASSERT_TRUE(s.next(f));
            EXPECT_EQ(Bytes(f.data, f.data + f.size), whole);
            EXPECT_FALSE(s.next(f));
            EXPECT_EQ(s.pending(), 0u);
        }
    }
}

// Both views stay readable until the next append, in the order the frames arrived.
TEST(FrameSplitterTest, TwoFramesInOneReceive) {
    const Bytes first = headerFrame("Request=TargetList\r\n");
    const Bytes second = dataFrame(20);
    FrameSplitter s;
    feed(s, first + second);
    NUVEL::BufferCS_const a;
    NUVEL::BufferCS_const b;
    NUVEL::BufferCS_const none;
    ASSERT_TRUE(s.next(a));
    ASSERT_TRUE(s.next(b));
    EXPECT_FALSE(s.next(none));
    EXPECT_EQ(Bytes(a.data, a.data + a.size), first);
    EXPECT_EQ(Bytes(b.data, b.data + b.size), second);
}

// Pending bytes are kept ahead of the next receive, after handled frames are dropped.
TEST(FrameSplitterTest, LeftoverStaysAheadOfNextReceive) {
    const Bytes first = tagFrame("one");
    const Bytes second = headerFrame("Seek=+2\r\n");
    const Bytes third = dataFrame(3);
    const Bytes stream = first + second + third;
    // The cut covers the second frame's 9-byte header plus 2 of its 6 reserved bytes.
    const size_t cut = first.size() + 11; // inside the second frame's reserved bytes
    FrameSplitter s;
    feed(s, stream.data(), cut);
    EXPECT_EQ(drain(s), std::vector<Bytes>{first});
    // The handed-over first frame is dropped, so only the 11 bytes of the second frame remain.
    EXPECT_EQ(s.pending(), 11u);
    feed(s, stream.data() + cut, stream.size() - cut);
    // pending() counts every byte still held until next() takes frames out.
    EXPECT_EQ(s.pending(), second.size() + third.size());
    EXPECT_EQ(drain(s), (std::vector<Bytes>{second, third}));
}

TEST(FrameSplitterTest, UnknownTypeStalls) {
    const uint8_t types[] = {3, 4, 0x7F, 0x80, 0xFF};
    const Bytes before = headerFrame("Status=Play\r\n");
    const Bytes after = dataFrame(2);
    for (const uint8_t type : types) {
        SCOPED_TRACE(static_cast<int>(type));
        const Bytes unknown = frame(type, Bytes{1, 2, 3, 4});
        FrameSplitter s;
        feed(s, before + unknown + after);
        // A known frame ahead of the unknown one is still handed over.
        EXPECT_EQ(drain(s), std::vector<Bytes>{before});
        EXPECT_TRUE(s.stalled());
        EXPECT_EQ(s.pending(), unknown.size() + after.size());
        // Nothing behind the unknown frame is ever handled, however much arrives.
        feed(s, after);
        EXPECT_TRUE(drain(s).empty());
        EXPECT_TRUE(s.stalled());
        // Every append while stalled adds to pending.
        EXPECT_EQ(s.pending(), unknown.size() + 2 * after.size());

        // clear() drops the held bytes and ends the stall.
        s.clear();
        EXPECT_EQ(s.pending(), 0u);
        EXPECT_FALSE(s.stalled());
        feed(s, after);
        EXPECT_EQ(drain(s), std::vector<Bytes>{after});
    }
}

// An unknown frame counts as stalled only once all its bytes are in: until then the splitter
// is just waiting.
TEST(FrameSplitterTest, StalledOnlyWhenUnknownFrameComplete) {
    const Bytes unknown = frame(9, Bytes(10, 0xEE));
    for (size_t received = 0; received <= unknown.size(); ++received) {
        SCOPED_TRACE(received);
        FrameSplitter s;
        feed(s, unknown.data(), received);
        NUVEL::BufferCS_const f;
        EXPECT_FALSE(s.next(f));
        EXPECT_EQ(s.stalled(), received == unknown.size());
    }
}

TEST(FrameSplitterTest, NotStalledWhileWaiting) {
    const Bytes known = dataFrame(5);
    FrameSplitter s;
    EXPECT_FALSE(s.stalled());
    feed(s, known.data(), known.size() - 1);
    NUVEL::BufferCS_const f;
    EXPECT_FALSE(s.next(f));
    EXPECT_FALSE(s.stalled());
}

// A header frame shorter than its six reserved bytes waits until 15 bytes are pending; the
// bytes of the next frame count towards them. It then parses to no lines.
TEST(FrameSplitterTest, ShortHeaderFrameFollowedByAnother) {
    const Bytes next = dataFrame(0);
    for (size_t length = 0; length < HEADER_FRAME_SUB; ++length) {
        SCOPED_TRACE(length);
        // Here the length is shorter than the reserved bytes, so the header frame is not yet
        // handed over.
        const Bytes shortFrame = frame(FRAME_HEADER, Bytes(length, 0));
        FrameSplitter s;
        feed(s, shortFrame);
        NUVEL::BufferCS_const f;
        EXPECT_FALSE(s.next(f));
        EXPECT_FALSE(s.stalled());
        EXPECT_EQ(s.pending(), shortFrame.size());

        // The 18 bytes of the empty data frame bring the pending count past the 15-byte threshold.
        feed(s, next);
        ASSERT_TRUE(s.next(f));
        EXPECT_EQ(Bytes(f.data, f.data + f.size), shortFrame);
        EXPECT_TRUE(ReceiveMessageFrames(f).empty());
        ASSERT_TRUE(s.next(f));
        EXPECT_EQ(Bytes(f.data, f.data + f.size), next);
        EXPECT_FALSE(s.next(f));
        EXPECT_EQ(s.pending(), 0u);
    }
}

TEST(FrameSplitterTest, ShortHeaderFrameInOneReceiveWithNext) {
    const Bytes shortFrame = frame(FRAME_HEADER, Bytes{0, 0});
    const Bytes next = headerFrame("Request=Status\r\n");
    FrameSplitter s;
    feed(s, shortFrame + next);
    EXPECT_EQ(drain(s), (std::vector<Bytes>{shortFrame, next}));
}

// A data frame of length 9 announces a format; length 10 carries one audio byte.
TEST(FrameSplitterTest, DataFrameOfLengthNineAndTen) {
    const SORVANI::FormatConfigure format{SORVANI::CHANNEL_2 | SORVANI::DSD1_LSB_LITTLE_32 |
                                          SORVANI::RATE_44100 | SORVANI::MULTI_64};
    SnedMessageData announce;
    announce.addFormat(format);
    SnedMessageData audio;
    audio.addFormat(format);
    const uint8_t sample = 0x69;
    audio.addData(NUVEL::BufferCS_const(&sample, 1));

    FrameSplitter s;
    // The announcement has no data, so its length is 9; the audio frame's length is 10.
    feed(s, Bytes(announce.begin(), announce.end()) + Bytes(audio.begin(), audio.end()));
    struct Case {
        const char* name;
        unsigned long length;
        size_t audioBytes;
    };
    const Case cases[] = {{"format announcement", 9, 0}, {"one audio byte", 10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NUVEL::BufferCS_const f;
        ASSERT_TRUE(s.next(f));
        ASSERT_EQ(f.size, FRAME_HEADER_SIZE + c.length);
        EXPECT_EQ(frameLength(f.data), c.length);
        EXPECT_EQ(frameType(f.data), FRAME_DATA);
        // Byte 9 is the zero byte, bytes 10 to 17 hold the format word little-endian, and audio
        // starts at byte 18.
        EXPECT_EQ(f.data[9], 0);
        uint64_t word = 0;
        for (unsigned i = 0; i < DATA_FORMAT_SIZE; ++i) {
            word |= static_cast<uint64_t>(f.data[10 + i]) << (8 * i);
        }
        EXPECT_EQ(word, format.id);
        EXPECT_EQ(f.size - 18, c.audioBytes);
        if (c.audioBytes == 1) {
            EXPECT_EQ(f.data[18], sample);
        }
    }
    NUVEL::BufferCS_const none;
    EXPECT_FALSE(s.next(none));
}

// A length that needs all three bytes of the field.
TEST(FrameSplitterTest, LargeFrame) {
    const Bytes large = dataFrame(70000 - 9);
    // 70000 is 0x011170, so the top length byte is non-zero.
    ASSERT_EQ(frameLength(large.data()), 70000u);
    const Bytes after = tagFrame(TAG_QUIT);
    // The splits fall inside the length field, right after the header, past 64 KiB, one byte short
    // of the end and exactly at the end.
    const size_t splits[] = {2, 9, 256, 65536 + 9, large.size() - 1, large.size()};
    const Bytes stream = large + after;
    for (const size_t split : splits) {
        SCOPED_TRACE(split);
        FrameSplitter s;
        feed(s, stream.data(), split);
        std::vector<Bytes> got = drain(s);
        // The large frame comes out of the first receive only when all of its bytes are in.
        EXPECT_EQ(got.size(), split >= large.size() ? 1u : 0u);
        feed(s, stream.data() + split, stream.size() - split);
        for (Bytes& f : drain(s)) {
            got.push_back(std::move(f));
        }
        EXPECT_EQ(got, (std::vector<Bytes>{large, after}));
    }
}

} // namespace
} // namespace VantorelleControll
