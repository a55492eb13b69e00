// The comparison that the system tests rest on: it must see every kind of damage.

#include "system/helpers/AudioMatch.h"

#include <gtest/gtest.h>

#include <random>

using systemtest::Bytes;
using systemtest::Frames;
using systemtest::Match;

namespace {

// Byte width of one sample; two channels give FRAME = 8 bytes per frame.
constexpr unsigned WIDTH = 4; // 32-bit stereo: 8 bytes per frame
constexpr size_t FRAME = 2 * WIDTH;

// The fixed seed 7 makes every call with the same count return the same bytes, so the source and
// its damaged copies agree.
Bytes noise(size_t frames) {
    std::mt19937 random(7);
    Bytes b(frames * FRAME);
    for (uint8_t& x : b) {
        x = static_cast<uint8_t>(random());
    }
    return b;
}

Bytes silence(size_t frames) {
    return Bytes(frames * FRAME, 0);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Takes frames [fromFrame, toFrame); slice(src, 0, 400) is frames 0 to 399, 3200 bytes.
Bytes slice(const Bytes& b, size_t fromFrame, size_t toFrame) {
    return Bytes(b.begin() + static_cast<long>(fromFrame * FRAME),
                 b.begin() + static_cast<long>(toFrame * FRAME));
}

// The whole, contiguous and segment-count results each case expects from matchAudio.
struct CaseSt {
    const char* name;
    Bytes received;
    bool whole;
    bool contiguous;
    size_t segments;
};

} // namespace

TEST(AudioMatch, SeesEveryKindOfDamage) {
    const Bytes src = noise(1000);
    Bytes flipped = join({silence(5), src, silence(5)});
    // Flips the lowest bit of byte 3 of source frame 500, past the 5 silent frames in front: byte
    // (5 + 500) × 8 + 3 = 4043.
    flipped[(5 + 500) * FRAME + 3] ^= 0x01;
    // "a frame lost" leaves out frame 400; in "a frame twice" the first slice ends after frame 400
    // and the second starts at it, so frame 400 repeats.
    const std::vector<CaseSt> cases = {
        {"framed by silence", join({silence(30), src, silence(7)}), true, true, 1},
        {"no framing", src, true, true, 1},
        {"one bit changed", flipped, false, false, 2},
        {"a frame lost", join({slice(src, 0, 400), slice(src, 401, 1000)}), false, false, 2},
        {"a frame twice", join({slice(src, 0, 401), slice(src, 400, 1000)}), false, false, 2},
        {"split by a pause",
         join({slice(src, 0, 300), silence(50), slice(src, 300, 1000), silence(3)}), false, true,
         2},
        {"the end missing", slice(src, 0, 990), false, false, 1},
        {"the front missing", slice(src, 10, 1000), false, false, 1},
        {"foreign audio after it", join({src, Bytes(3 * FRAME, 0x55)}), false, false, 1},
    };
    const Frames source = systemtest::pcmFrames(src, WIDTH);
    for (const CaseSt& c : cases) {
        const Match m = systemtest::matchAudio(source, systemtest::pcmFrames(c.received, WIDTH));
        EXPECT_EQ(m.whole(), c.whole) << c.name << ": " << m.describe();
        EXPECT_EQ(m.contiguous(), c.contiguous) << c.name << ": " << m.describe();
        EXPECT_EQ(m.segments.size(), c.segments) << c.name << ": " << m.describe();
    }
}

// DSD frames hold one 4-byte group per channel; silence is the idle pattern 0x69.
TEST(AudioMatch, DsdFramesAndTheirSilence) {
    const Bytes left = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes right = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    // Groups of 4 bytes alternate between channels; the ninth byte of each channel (9 and 19)
    // forms no whole group and is left out, giving two 8-byte frames.
    const Frames f = systemtest::dsdFrames({left, right});
    EXPECT_EQ(f.frameBytes, 8u);
    EXPECT_EQ(f.bytes, (Bytes{1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 7, 8, 15, 16, 17, 18}));
    // Two frames made only of 0x69 bytes, so each frame counts as silence.
    const Frames idle = systemtest::dsdFrames({Bytes(8, 0x69), Bytes(8, 0x69)});
    EXPECT_TRUE(idle.isSilence(0));
    EXPECT_TRUE(idle.isSilence(1));
    EXPECT_FALSE(f.isSilence(0));
}
