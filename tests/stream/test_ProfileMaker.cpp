#include "stream/ProfileMaker.h"

#include "foundation/Socket.h"
#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace SL = NUVEL::SysLog;
using NUVEL::Buffer;
using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;
using SORVANI::FormatConfigure;
using SORVANI::FormatID;
using SORVANI::Profile;
using SORVANI::ProfileID;
using SORVANI::ProfileMaker;
using SORVANI::SysLogSorvani;

constexpr uint64_t US = Clock::MICROSECOND;

// 44.1 kHz 16-bit stereo: 4 bytes per frame, 176,400 bytes per second.
constexpr FormatID CD =
    SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::RATE_44100 | SORVANI::MULTI_1;
// 48 kHz 16-bit stereo: 4 bytes per frame, 192,000 bytes per second.
constexpr FormatID DAT =
    SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::RATE_48000 | SORVANI::MULTI_1;
// 48 kHz 24-bit stereo: 6 bytes per frame, 288,000 bytes per second.
constexpr FormatID HI24 =
    SORVANI::CHANNEL_2 | SORVANI::PCM_24 | SORVANI::RATE_48000 | SORVANI::MULTI_1;
// The 8000 Hz word has no multiplier, so its byte rate is 0.
constexpr FormatID PHONE = SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::RATE_8000;
// 196.608 MHz 64-bit on 16 channels: 128 bytes per frame, 25,165,824,000 bytes per second,
// more than 32 bits hold.
constexpr FormatID WIDE =
    SORVANI::CHANNEL_16 | SORVANI::PCM_64 | SORVANI::RATE_48000 | SORVANI::MULTI_4096;
// No base-rate bit at all.
constexpr FormatID NO_RATE = SORVANI::CHANNEL_2 | SORVANI::PCM_16;

ProfileMaker makerFor(FormatID format, unsigned short packDataSize = 1432,
                      unsigned short packDataCount = 10, Clock limit = Clock(400 * US)) {
    ProfileMaker m;
    m.setConfig(FormatConfigure{format}, limit, packDataSize, packDataCount);
    return m;
}

void expectProfile(const Profile& p, uint64_t cycle, unsigned packets, unsigned frames,
                   unsigned fixedBytes, unsigned maxBytes, unsigned mode) {
    EXPECT_EQ(p.cycle.get(), cycle);
    EXPECT_EQ(p.packets, packets);
    EXPECT_EQ(p.frames, frames);
    EXPECT_EQ(p.fixedBytes, fixedBytes);
    EXPECT_EQ(p.maxBytes, maxBytes);
    EXPECT_EQ(p.mode, mode);
}

TEST(ProfileMakerTest, StartsWithOneSecondAndOnePacket) {
    const Profile p = ProfileMaker();
    expectProfile(p, Clock::SECOND, 1, 0, 0, 0, Profile::MODE_VAR);
    EXPECT_EQ(p.minimumCycle.get(), 0u);
}

struct CalcCase {
    const char* name;
    bool var;
    FormatID format;
    unsigned short packDataSize;
    unsigned short packDataCount;
    uint64_t cycleUs;
    int count;
    bool ok;
    uint64_t resultCycle; // picoseconds, what the cycle argument holds afterwards
    unsigned packets;
    unsigned frames;
    unsigned fixedBytes;
    unsigned maxBytes;
};

// Fix: need = ceil(us * 1.03e-6 * bytes/s) up to whole frames, shortened by 50 µs while it is
// not below the budget; frames = (bytes/s / frame) * 16384 * (us / packets) / 1e6;
// max = ((frames + frames * 491 / 16384 + 16383) / 16384) * frame.
// Var: need = ceil(us * 1e-6 * bytes/s) up to whole frames; over budget the cycle becomes
// ceil(1e6 / bytes/s * budget) µs; fixed = need / packets down to whole frames.
const CalcCase CALC_CASES[] = {
    // 10 ms: 10000 * 1.03e-6 * 176400 = 1816.9 -> 1817 -> 1820 < 14320; packets 2;
    // 44100 * 16384 * 5000 / 1e6 = 3,612,672; (3612672 + 108265 + 16383) / 16384 = 228 -> 912.
    {"FixTenMilliseconds", false, CD, 1432, 10, 10000, 0, true, 10000 * US, 2, 3612672, 0, 912},
    // 1764 <= 14320, packets 2, 882 -> 880 bytes, 220 frames.
    {"VarTenMilliseconds", true, CD, 1432, 10, 10000, 0, true, 10000 * US, 2, 3604480, 880, 880},
    // Budget 1432: 7900 µs needs 1436, 7850 µs needs 1426.3 -> 1428 < 1432; one packet;
    // 44100 * 16384 * 7850 / 1e6 = 5,671,895; (5671895 + 169976 + 16383) / 16384 = 357 -> 1428.
    {"FixCountOneShortens", false, CD, 1432, 10, 10000, 1, true, 7850 * US, 1, 5671895, 0, 1428},
    // Budget 1432 < 1764: fixed 1432, cycle ceil(5.6689 * 1432 = 8117.9) = 8118 µs.
    {"VarCountOneShortens", true, CD, 1432, 10, 10000, 1, true, 8118 * US, 1, 5865472, 1432, 1432},
    // Budget 3 * 1432; the packet count still follows the need.
    {"FixCountBelowLimit", false, CD, 1432, 10, 10000, 3, true, 10000 * US, 2, 3612672, 0, 912},
    // A count above the limit takes the limit's budget.
    {"FixCountAboveLimit", false, CD, 1432, 10, 10000, 20, true, 10000 * US, 2, 3612672, 0, 912},
    // 5 ms at 288,000 bytes/s: 1440 bytes, 2 packets of 720 (120 frames of 6 bytes).
    {"VarTwentyFourBit", true, HI24, 1432, 10, 5000, 0, true, 5000 * US, 2, 1966080, 720, 720},
    // Exactly 12967 * 1.03e-6 * 176400 = 2356.0002 -> 2360, not below a budget of 2358; in
    // single precision it is 2356.0, so the cycle stays: 2 packets of 6483 µs.
    {"FixSinglePrecision", false, CD, 1179, 2, 12967, 0, true, 12967 * US, 2, 4684190, 0, 1180},
    // Exactly 1000 * 1e-6 * 192000 = 192; in single precision 192.000015 -> 193 -> 196 bytes.
    {"VarSinglePrecision", true, DAT, 1432, 10, 1000, 0, true, 1000 * US, 1, 802816, 196, 196},
    // The 3 % margin decides the last frame: (3865559 + 115844 + 16383) / 16384 = 244 -> 976.
    {"FixMarginFrames", false, CD, 1432, 10, 5350, 0, true, 5350 * US, 1, 3865559, 0, 976},
    // 100 µs: 2,516,582.25 -> 2,516,583 -> 2,516,608 bytes in 1758 packets of 1431.5 -> 1408
    // bytes (11 frames). A 32-bit byte rate would have wrapped to 469,762,048.
    {"VarWideRate", true, WIDE, 1432, 0xFFFF, 100, 0, true, 100 * US, 1758, 180224, 1408, 1408},
    {"FixNegativeCount", false, CD, 1432, 10, 10000, -1, false, 10000 * US, 0, 0, 0, 0},
    {"VarNegativeCount", true, CD, 1432, 10, 10000, -1, false, 10000 * US, 0, 0, 0, 0},
    {"FixZeroPayload", false, CD, 0, 10, 10000, 0, false, 10000 * US, 0, 0, 0, 0},
    {"VarZeroCount", true, CD, 1432, 0, 10000, 0, false, 10000 * US, 0, 0, 0, 0},
    // No byte rate: every cycle would fit with zero frames.
    {"FixNoByteRate", false, PHONE, 1432, 10, 10000, 0, false, 10000 * US, 0, 0, 0, 0},
    {"VarNoByteRate", true, PHONE, 1432, 10, 10000, 0, false, 10000 * US, 0, 0, 0, 0},
    // Budget 4: 120, 70 and 20 µs need 24, 16 and 4 bytes; the next step would pass 0.
    {"FixGivesUpAtZero", false, CD, 4, 1, 120, 0, false, 0, 0, 0, 0, 0},
};

TEST(ProfileMakerTest, FixAndVarCalculations) {
    for (const CalcCase& c : CALC_CASES) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = makerFor(c.format, c.packDataSize, c.packDataCount);
        Clock cycle(c.cycleUs * US);
        const bool ok =
            c.var ? m.configTransferVar(cycle, c.count) : m.configTransferFix(cycle, c.count);
        ASSERT_EQ(ok, c.ok);
        EXPECT_EQ(cycle.get(), c.resultCycle);
        if (c.ok) {
            expectProfile(m, c.resultCycle, c.packets, c.frames, c.fixedBytes, c.maxBytes,
                          c.var ? Profile::MODE_VAR : Profile::MODE_FIX);
        }
    }
}

// The fixed calculation keeps the longest 50 µs step below its start whose data fits: every
// longer step of the same start does not fit, and the result itself does.
TEST(ProfileMakerTest, FixKeepsTheLongestStepThatFits) {
    constexpr uint64_t STEP = 50 * US;
    struct StepCase {
        FormatID format;
        unsigned short packDataSize;
        uint64_t start; // picoseconds
        int count;
    };
    const StepCase cases[] = {
        {CD, 1432, 10000 * US, 1},         {CD, 1432, 10000 * US + 7, 1},
        {HI24, 8, 655350 * US, 100},       {HI24, 64, 655350 * US, 65535},
        {DAT, 1432, 20 * US, 1},           {DAT, 8, 120000 * US, 3},
        {WIDE, 65528, 1000000 * US, 9999}, {CD, 8, STEP, 1},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.packDataSize) + " " + std::to_string(c.start) + " " +
                     std::to_string(c.count));
        ProfileMaker m = makerFor(c.format, c.packDataSize, 0xFFFF);
        Clock cycle(c.start);
        if (!m.configTransferFix(cycle, c.count)) {
            EXPECT_EQ(cycle.get(), 0u);
            // Not even the shortest step above 0 fits.
            Clock shortest((c.start - 1) % STEP + 1);
            EXPECT_FALSE(m.configTransferFix(shortest, c.count));
            continue;
        }
        ASSERT_LE(cycle.get(), c.start);
        EXPECT_EQ((c.start - cycle.get()) % STEP, 0u);
        Clock again = cycle;
        ASSERT_TRUE(m.configTransferFix(again, c.count));
        EXPECT_EQ(again.get(), cycle.get()); // the result fits as it is
        if (cycle.get() + STEP <= c.start) {
            Clock longer(cycle.get() + STEP);
            ASSERT_TRUE(m.configTransferFix(longer, c.count));
            EXPECT_EQ(longer.get(), cycle.get()); // the next longer step does not fit
        }
    }
}

// Small packets and a long cycle: millions of 50 µs steps for each of the 65,536 packet
// counts, which stepping one by one would never finish. The search still ends, on the grid
// of its start.
TEST(ProfileMakerTest, CountSearchOverAVeryLongCycleEnds) {
    ProfileMaker m = makerFor(CD, 8, 0xFFFF);
    const uint64_t start = 1000000000 * US; // 1000 s
    EXPECT_TRUE(m.configTransferFixAuto(Clock(start)));
    const Profile p = m;
    EXPECT_GT(p.cycle.get(), 0u);
    EXPECT_LE(p.cycle.get(), start);
    EXPECT_EQ((start - p.cycle.get()) % (50 * US), 0u);
}

struct RandomCase {
    const char* name;
    unsigned short packDataSize;
    unsigned short packDataCount;
    uint64_t minimum; // picoseconds
    uint64_t cycleUs;
    bool ok;
};

const RandomCase RANDOM_CASES[] = {
    {"HalfMicrosecondMinimum", 1432, 10, 500000, 10000, false},
    {"OneMicrosecondMinimum", 1432, 10, US, 10000, true},
    {"OneMillisecondMinimum", 1432, 10, 1000 * US, 10000, true},
    // The fixed calculation keeps 10 ms, which is not longer than the minimum.
    {"MinimumEqualsCycle", 1432, 10, 10000 * US, 10000, false},
    // Count 0 with budget 1432 shortens 10 ms to 7850 µs, below an 8 ms minimum.
    {"ShortenedBelowMinimum", 1432, 1, 8000 * US, 10000, false},
    {"CalculationFails", 0, 10, 1000 * US, 10000, false},
};

TEST(ProfileMakerTest, RandomCycles) {
    for (const RandomCase& c : RANDOM_CASES) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = makerFor(CD, c.packDataSize, c.packDataCount);
        ASSERT_EQ(m.configTransferRandom(Clock(c.minimum), Clock(c.cycleUs * US), 0), c.ok);
        if (c.ok) {
            const Profile p = m;
            // The fixed-cycle numbers of 10 ms, 2 packets.
            expectProfile(p, 10000 * US, 2, 3612672, 0, 912, Profile::MODE_RANDOM);
            EXPECT_EQ(p.minimumCycle.get(), c.minimum);
        }
    }
}

TEST(ProfileMakerTest, SetParameterNeedsSomeParameter) {
    ProfileMaker m = makerFor(CD);
    EXPECT_FALSE(m.setParameter(0, 0, 0, 1, 4));
    EXPECT_EQ(static_cast<Profile>(m).cycle.get(), 0u);
    EXPECT_FALSE(m.configTransferAuto());

    EXPECT_TRUE(m.setParameter(0, 0, SORVANI::PROFILE_LIMIT_ONLY, 1, 4));
    EXPECT_TRUE(m.setParameter(1, 0, 0, 1, 4));
    EXPECT_TRUE(m.setParameter(0, 1, 0, 1, 4));
    EXPECT_EQ(m.getMin(), 0);
    EXPECT_EQ(m.getMax(), 1);
    EXPECT_EQ(m.getBaseMin(), 1u);
    EXPECT_EQ(m.getFrameMax(), 4u);
}

struct TriangoloAllowedCase {
    const char* name;
    unsigned short min;
    ProfileID prof;
    bool allowed;
};

const TriangoloAllowedCase TRIANGOLO_ALLOWED_CASES[] = {
    {"ThreeWithReceiverCycle", 3, SORVANI::PROFILE_SINK_CYCLE, true},
    {"ThreeWithoutReceiverCycle", 3, 0, false},
    {"FourWithReceiverCycle", 4, SORVANI::PROFILE_SINK_CYCLE, false},
    {"Five", 5, 0, true},
    {"Six", 6, 0, false},
    {"ThirtyThree", 33, SORVANI::PROFILE_SINK_CYCLE, true},
    {"OneHundred", 100, SORVANI::PROFILE_SINK_CYCLE, false},
    {"OneHundredFour", 104, 0, true},
    {"OneThousandFortyOne", 1041, 0, true},
    {"SixteenThousandSixHundredSixtySix", 16666, 0, true},
    {"ThirtyThreeThousandThreeHundredThirtyThree", 33333, 0, true},
    {"ThirtyThreeThousandThreeHundredThirtyFour", 33334, 0, false},
};

TEST(ProfileMakerTest, TriangoloAllowedMinimums) {
    for (const TriangoloAllowedCase& c : TRIANGOLO_ALLOWED_CASES) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = makerFor(CD);
        ASSERT_TRUE(m.setParameter(c.min, 1000, c.prof, 1, 4));
        EXPECT_EQ(m.isTriangoloAllowed(), c.allowed);
    }
}

struct SinkCase {
    const char* name;
    FormatID format;
    unsigned short packDataSize;
    uint64_t limitUs;
    unsigned short min;
    unsigned baseMin;
    unsigned frameMax;
    bool ok;
    uint64_t cycle; // picoseconds
    unsigned packets;
    unsigned fixedBytes;
};

// Triangolo: q = baseMin * rate / 300 halved (packets doubled) until it fits the payload.
// Receiver cycle: T = min * rate * 10 / 1e6 rounded up to whole frameMax; for k > 1 the share
// is T / k - ((T / k + frameMax - 1) % frameMax). Then cycle = packets * frame *
// (L / frameMax) * 1e12 / bytes/s, packets grown until it reaches the limit and min * 10 µs;
// fixed bytes = frame * (L / frameMax).
const SinkCase SINK_CASES[] = {
    // q = 147 fits; 36 frames of 4 bytes; 144e12 / 176400 = 816,326,530 ps.
    {"TriangoloAt44100", CD, 1432, 400, 3, 1, 4, true, 816326530, 1, 144},
    // q = 160; 40 frames; 160e12 / 192000 = 833,333,333 ps.
    {"TriangoloAt48000", DAT, 1432, 400, 3, 1, 4, true, 833333333, 1, 160},
    // 160 > 100: k = 2, L = 80 (20 frames); 2 * 80e12 / 192000 = 833,333,333 ps.
    {"TriangoloHalved", DAT, 100, 400, 3, 1, 4, true, 833333333, 2, 80},
    // 147 > 100: k = 2, L = 73 is no whole multiple of 4, so the receiver cycle:
    // T = 3 + 1 -> 4, one frame per packet of 22.676 µs; 18 packets reach 400 µs:
    // 72e12 / 176400 = 408,163,265 ps.
    {"TriangoloFragmentFallsBack", CD, 100, 400, 3, 1, 4, true, 408163265, 18, 4},
    // Not a Triangolo minimum: T = 3 + 3528 -> 3528; k = 2: 1764 - 3 = 1761 > 1432;
    // k = 3: 1176 - 3 = 1173, 293 frames; 3 * 4 * 293e12 / 176400 = 19,931,972,789 ps.
    {"ReceiverCycleSplit", CD, 1432, 400, 1000, 8, 4, true, 19931972789, 3, 1172},
    // Limit 0: min 70 µs rules; T = 3 + 3 -> 4; 4 packets: 16e12 / 176400 = 90,702,947 ps
    // (3 packets give 68 µs).
    {"ReceiverMinimumSetsPackets", CD, 1432, 0, 7, 1, 4, true, 90702947, 4, 4},
    // Base-rate Triangolo is not made at 8000 Hz; the receiver cycle then has no byte rate.
    {"EightKilohertzFails", PHONE, 1432, 400, 104, 1, 4, false, 0, 0, 0},
    {"NoBaseRate", NO_RATE, 1432, 400, 7, 1, 4, false, 0, 0, 0},
    {"NoFrameSize", CD, 1432, 400, 7, 1, 0, false, 0, 0, 0},
    // T = 0: nothing to send.
    {"ZeroBaseMultiplier", CD, 1432, 400, 7, 0, 4, false, 0, 0, 0},
    // q = 0 fits at once but holds no frame.
    {"ZeroBaseTriangolo", CD, 1432, 400, 3, 0, 4, false, 0, 0, 0},
    // T = 31 + 3 -> 32 > 20; k = 2: 16 - 15 = 1 byte, less than one 32-byte frame.
    {"ShareBelowOneFrame", CD, 20, 400, 7, 1, 32, false, 0, 0, 0},
    // baseMin 0xFFFFFFFF (no multiplier found): T is about 1.3e10 bytes, more than 65535
    // payloads.
    {"TooManyPackets", CD, 1432, 400, 7, 0xFFFFFFFF, 4, false, 0, 0, 0},
};

TEST(ProfileMakerTest, ReceiverCycleProfiles) {
    for (const SinkCase& c : SINK_CASES) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = makerFor(c.format, c.packDataSize, 10, Clock(c.limitUs * US));
        ASSERT_TRUE(
            m.setParameter(c.min, 2000, SORVANI::PROFILE_SINK_CYCLE, c.baseMin, c.frameMax));
        ASSERT_EQ(m.configTransferAuto(), c.ok);
        if (c.ok) {
            expectProfile(m, c.cycle, c.packets, (c.fixedBytes / 4) * 16384, c.fixedBytes,
                          c.fixedBytes, Profile::MODE_SINK_CYCLE);
        }
    }
}

struct AutoCase {
    const char* name;
    FormatID format;
    unsigned short packDataCount;
    ProfileID prof;
    unsigned short min;
    unsigned short max;
    bool search;
    bool ok;
    uint64_t cycleUs;
    unsigned packets;
    unsigned frames;
    unsigned fixedBytes;
    unsigned maxBytes;
    unsigned mode;
};

constexpr ProfileID LIMIT = SORVANI::PROFILE_LIMIT_ONLY;
constexpr ProfileID VAR = SORVANI::PROFILE_VAR;
constexpr ProfileID FROM_MIN = SORVANI::PROFILE_START_MIN;
constexpr ProfileID SEARCH = SORVANI::PROFILE_SEARCH_COUNT;
constexpr unsigned FIX = Profile::MODE_FIX;
constexpr unsigned VARM = Profile::MODE_VAR;

// 44.1 kHz 16-bit stereo, payload 1432, sender limit 400 µs (412 µs with the Var margin).
// Fix at 10 ms with one packet gives 7850 µs; with the count searched 10 ms in 2 packets.
const AutoCase AUTO_CASES[] = {
    {"FixFromMaxOnePacket", CD, 10, 0, 0, 1000, false, true, 7850, 1, 5671895, 0, 1428, FIX},
    {"FixBelowReceiverMin", CD, 10, 0, 2000, 1000, false, false, 0, 0, 0, 0, 0, 0},
    {"FixLimitOnlyAccepts", CD, 10, LIMIT, 2000, 1000, false, true, 7850, 1, 5671895, 0, 1428, FIX},
    {"FixSearchesCount", CD, 10, SEARCH, 0, 1000, false, true, 10000, 2, 3612672, 0, 912, FIX},
    {"SearchFlagSearchesCount", CD, 10, 0, 0, 1000, true, true, 10000, 2, 3612672, 0, 912, FIX},
    // Start at the 400 µs limit: 76 bytes; 44100 * 16384 * 400 / 1e6 = 289,013 -> 19 * 4.
    {"FixFromMinRaisedToLimit", CD, 10, FROM_MIN, 10, 100, false, true, 400, 1, 289013, 0, 76, FIX},
    // Starts at the limit, not at the receiver's 10 ms.
    {"FixLimitOnlyFromLimit", CD, 10, LIMIT | FROM_MIN, 1000, 2000, false, true, 400, 1, 289013, 0,
     76, FIX},
    // 10 ms and 10.05 ms both shorten to 7850 µs, below min: the same rejected cycle twice.
    {"FixStepsUntilRepeat", CD, 10, FROM_MIN, 1000, 2000, false, false, 0, 0, 0, 0, 0, 0},
    {"FixFromMinSearched", CD, 10, FROM_MIN | SEARCH, 1000, 2000, false, true, 10000, 2, 3612672, 0,
     912, FIX},
    // 400 µs (72 bytes) is below 412 µs; the next step, 450 µs (79.4 -> 80 bytes), is taken.
    {"VarStepsPastMargin", CD, 10, VAR | FROM_MIN, 0, 100, false, true, 450, 1, 327680, 80, 80,
     VARM},
    // 500 µs: 88.2 -> 89 -> 92 bytes, 23 frames.
    {"VarFromMin", CD, 10, VAR | FROM_MIN, 50, 100, false, true, 500, 1, 376832, 92, 92, VARM},
    // Count 1 from 10 ms: 8118 µs.
    {"VarFromMax", CD, 10, VAR, 0, 1000, false, true, 8118, 1, 5865472, 1432, 1432, VARM},
    // 300 µs is below the limit; Var with the limit bit keeps it all the same, Fix does not.
    // 300 µs: 52.9 -> 53 -> 56 bytes, 14 frames.
    {"VarLimitOnlyKeepsShortCycle", CD, 10, VAR | LIMIT, 0, 30, false, true, 300, 1, 229376, 56, 56,
     VARM},
    {"FixLimitOnlyRejectsShortCycle", CD, 10, LIMIT, 0, 30, false, false, 0, 0, 0, 0, 0, 0},
    // min above max with no packet limit: every start is rejected.
    {"MinAboveMaxEnds", CD, 0xFFFF, VAR | FROM_MIN | SEARCH, 500, 300, false, false, 0, 0, 0, 0, 0,
     0},
    {"NoByteRateEnds", PHONE, 10, FROM_MIN, 0, 1000, false, false, 0, 0, 0, 0, 0, 0},
    {"NoPacketsEnds", CD, 0, FROM_MIN, 0, 1000, false, false, 0, 0, 0, 0, 0, 0},
};

TEST(ProfileMakerTest, CalculationFromReceiverParameters) {
    for (const AutoCase& c : AUTO_CASES) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = makerFor(c.format, 1432, c.packDataCount);
        ASSERT_TRUE(m.setParameter(c.min, c.max, c.prof, 1, 4));
        if (c.search) {
            m.setSearch();
        }
        ASSERT_EQ(m.configTransferAuto(), c.ok);
        EXPECT_EQ(m.isSearch(), c.search);
        if (c.ok) {
            expectProfile(m, c.cycleUs * US, c.packets, c.frames, c.fixedBytes, c.maxBytes, c.mode);
        }
    }
}

struct SearchCase {
    const char* name;
    bool var;
    unsigned short packDataSize;
    unsigned short packDataCount;
    uint64_t cycleUs;
    uint64_t resultUs;
    unsigned packets;
    unsigned frames;
    unsigned fixedBytes;
};

const SearchCase SEARCH_CASES[] = {
    // k = 1 gives 7850 µs, k = 2 the asked 10 ms.
    {"FixReachesCycle", false, 1432, 10, 10000, 10000, 2, 3612672, 0},
    // k = 1 gives 8118 µs, k = 2 the asked 10 ms.
    {"VarReachesCycle", true, 1432, 10, 10000, 10000, 2, 3604480, 880},
    // 100 ms: k = 1 gives 7850 µs, k = 2 15700 µs (2856 < 2864), k = 3 the same budget and
    // cycle, so count 2 again: 2 packets, 7850 µs each.
    {"FixStopsWhenCycleRepeats", false, 1432, 2, 100000, 15700, 2, 5671895, 0},
    // k = 2: ceil(5.6689 * 2864) = 16236 µs, fixed 1432; k = 3 repeats it.
    {"VarStopsWhenCycleRepeats", true, 1432, 2, 100000, 16236, 2, 5865472, 1432},
    // Budget 4 never holds a frame of 4 bytes with room to spare: nothing changes.
    {"FixNeverFits", false, 4, 1, 10000, 1000000, 1, 0, 0},
    {"NoPacketsAllowed", true, 1432, 0, 10000, 1000000, 1, 0, 0},
};

TEST(ProfileMakerTest, PacketCountSearch) {
    for (const SearchCase& c : SEARCH_CASES) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = makerFor(CD, c.packDataSize, c.packDataCount);
        const Clock cycle(c.cycleUs * US);
        EXPECT_TRUE(c.var ? m.configTransferVarAuto(cycle) : m.configTransferFixAuto(cycle));
        const Profile p = m;
        EXPECT_EQ(p.cycle.get(), c.resultUs * US);
        EXPECT_EQ(p.packets, c.packets);
        EXPECT_EQ(p.frames, c.frames);
        EXPECT_EQ(p.fixedBytes, c.fixedBytes);
    }
}

struct FallBackCase {
    const char* name;
    FormatID format;
    unsigned short packDataSize;
    unsigned short packDataCount;
    ProfileID prof;
    unsigned short min;
    unsigned short max;
    uint64_t cycleUs; // argument of configTransferAuto(cycle)
    bool ok;
    uint64_t resultUs;
    unsigned packets;
    unsigned frames;
    unsigned maxBytes;
};

const FallBackCase FALL_BACK_CASES[] = {
    // One packet gives 7850 µs, below min 9 ms; the retry searches: 10 ms in 2 packets.
    {"RetryWithSearch", CD, 1432, 10, 0, 900, 1000, 0, true, 10000, 2, 3612672, 912},
    // Nothing fits min 20 ms / max 10 ms. From the 400 µs limit: 400 µs < 412 µs, then 450 µs
    // (84 bytes); 44100 * 16384 * 450 / 1e6 = 325,140 -> 21 * 4 = 84.
    {"SearchFromLimit", CD, 1432, 10, 0, 2000, 1000, 0, true, 450, 1, 325140, 84},
    // From 100 ms without the receiver's packet limit: 18172 bytes need 13 packets (budget
    // 18616); 44100 * 16384 * 7692 / 1e6 = 5,557,734 -> 350 * 4 = 1400.
    {"SearchIgnoresPacketLimit", CD, 1432, 2, 0, 2000, 1000, 100000, true, 100000, 13, 5557734,
     1400},
    // A receiver without parameters is served from the limit too.
    {"NoParameters", CD, 1432, 10, 0, 0, 0, 0, true, 450, 1, 325140, 84},
    {"NoByteRate", PHONE, 1432, 10, 0, 0, 1000, 0, false, 0, 0, 0, 0},
    // A one-byte payload never holds a 128-byte frame: every search fails and the cycle
    // stays where it was, so the search gives up instead of stepping for ever.
    {"LimitOutOfReach", WIDE, 1, 10, 0, 0, 1000, 0, false, 0, 0, 0, 0},
};

TEST(ProfileMakerTest, CalculationWithFallBacks) {
    for (const FallBackCase& c : FALL_BACK_CASES) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = makerFor(c.format, c.packDataSize, c.packDataCount);
        static_cast<void>(m.setParameter(c.min, c.max, c.prof, 1, 4));
        EXPECT_EQ(m.configTransferAuto(Clock(c.cycleUs * US)), c.ok);
        EXPECT_FALSE(m.isSearch());
        EXPECT_EQ(m.getPackDataCount(), c.packDataCount);
        if (c.ok) {
            expectProfile(m, c.resultUs * US, c.packets, c.frames, 0, c.maxBytes,
                          Profile::MODE_FIX);
        }
    }
}

struct SizeFixCase {
    const char* name;
    FormatID format;
    unsigned short packDataSize;
    unsigned long bytes;
    bool ok;
    uint64_t cycleUs; // ceil(1e6 / 176400 * bytes)
    unsigned fixedBytes;
    unsigned packets;
};

const SizeFixCase SIZE_FIX_CASES[] = {
    {"FitsOnePacket", CD, 1432, 1000, true, 5669, 1000, 1},
    {"EqualToPayload", CD, 1432, 1432, true, 8118, 1432, 1},
    {"HalvedTwice", CD, 1432, 4000, true, 22676, 1000, 4},
    // 2866 -> 1433, still one byte too many -> 716.
    {"HalvedUntilBelow", CD, 1432, 2866, true, 16248, 716, 4},
    {"ZeroBytes", CD, 1432, 0, false, 0, 0, 0},
    {"ZeroPayload", CD, 0, 1000, false, 0, 0, 0},
    {"NoByteRate", PHONE, 1432, 1000, false, 0, 0, 0},
    // 65536 one-byte packets do not fit the 16-bit count; 32768 do.
    {"TooManyPackets", CD, 1, 65536, false, 0, 0, 0},
    {"MostPackets", CD, 1, 65535, true, 371514, 1, 32768},
};

TEST(ProfileMakerTest, SizeFixHalvesPackets) {
    for (const SizeFixCase& c : SIZE_FIX_CASES) {
        SCOPED_TRACE(c.name);
        ProfileMaker m = makerFor(c.format, c.packDataSize);
        ASSERT_EQ(m.configTransferSizeFix(c.bytes), c.ok);
        if (c.ok) {
            expectProfile(m, c.cycleUs * US, c.packets, (c.fixedBytes / 4) * 16384, c.fixedBytes,
                          c.fixedBytes, Profile::MODE_VAR);
        }
    }
}

// Log datagrams on [::1] at a port chosen by the system.
class LogListener {
public:
    bool open() {
        IPAddress local;
        local.addr[15] = 1;
        local.set_port(0);
        if (!socket_.open(Socket::UDPV6ONLY) || !socket_.bindV6(local, 1)) {
            return false;
        }
        socket_.receiveSize = 4096;
        port_ = local.get_port();
        return true;
    }
    uint16_t port() const { return port_; }

    // Every datagram already queued, as priority and message ("<134>PROFILE done Var").
    // Loopback delivery completes inside sendto, so nothing sent is still on its way.
    std::vector<std::string> drain() {
        std::vector<std::string> lines;
        while (socket_.wait(Clock(0)) == Socket::WaitReady) {
            Buffer got;
            IPAddress from;
            if (!socket_.receiveFromV6(got, from)) {
                break;
            }
            const std::string line(got.begin(), got.end());
            const std::string::size_type header = SL::SysLogOut::HEADER_SIZE;
            lines.push_back(line.size() < header ? line : line.substr(0, 5) + line.substr(header));
        }
        return lines;
    }

private:
    Socket socket_;
    uint16_t port_ = 0;
};

struct LogCase {
    const char* name;
    std::function<void(ProfileMaker&)> run;
    std::vector<std::string> lines;
};

class ProfileMakerLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener_.open());
        ASSERT_TRUE(SysLogSorvani::initialize(SL::FACILITY_LOCAL0, listener_.port(), false));
        SysLogSorvani::sorvani_log = SL::LEVEL_DEBUG;
    }
    void TearDown() override {
        SL::finalize();
        SysLogSorvani::sorvani_log = -1;
    }

    LogListener listener_;
};

void sinkSetUp(ProfileMaker& m, FormatID format, unsigned short packDataSize, unsigned short min) {
    m.setConfig(FormatConfigure{format}, Clock(400 * US), packDataSize, 10);
    ASSERT_TRUE(m.setParameter(min, 2000, SORVANI::PROFILE_SINK_CYCLE, 1, 4));
}

TEST_F(ProfileMakerLogTest, LinesOfTheCalculation) {
    const LogCase cases[] = {
        {"Triangolo",
         [](ProfileMaker& m) {
             sinkSetUp(m, CD, 1432, 3);
             EXPECT_TRUE(m.configTransferAuto());
         },
         {"<134>PROFILE min=3 max=2000 prof32 config0000000A00000202 PackDataSize1432 "
          "PackDataCount10 limitCycle400 baseMin1",
          "<134>SINCCYCLE=144x1 cycle=816326530ps", "<134>PROFILE done Triangolo"}},
        {"FragmentFallBack",
         [](ProfileMaker& m) {
             sinkSetUp(m, CD, 100, 3);
             EXPECT_TRUE(m.configTransferAuto());
         },
         {"<134>PROFILE min=3 max=2000 prof32 config0000000A00000202 PackDataSize100 "
          "PackDataCount10 limitCycle400 baseMin1",
          "<132>TriangoloMode fragment talt", "<134>SINCCYCLE=4x18 cycle=408163265ps",
          "<134>PROFILE done SinkCycle"}},
        {"BaseRateFallBack",
         [](ProfileMaker& m) {
             sinkSetUp(m, PHONE, 1432, 104);
             EXPECT_FALSE(m.configTransferAuto());
         },
         {"<134>PROFILE min=104 max=2000 prof32 config0000000100000202 PackDataSize1432 "
          "PackDataCount10 limitCycle400 baseMin1",
          "<132>TriangoloMode base rate talt"}},
        {"VarDone",
         [](ProfileMaker& m) {
             m.setConfig(FormatConfigure{CD}, Clock(400 * US), 1432, 10);
             ASSERT_TRUE(m.setParameter(0, 1000, SORVANI::PROFILE_VAR, 1, 4));
             EXPECT_TRUE(m.configTransferAuto());
         },
         {"<134>PROFILE min=0 max=1000 prof2 config0000000A00000202 PackDataSize1432 "
          "PackDataCount10 limitCycle400 baseMin1",
          "<134>PROFILE done Var"}},
        {"BothFallBacks",
         [](ProfileMaker& m) {
             m.setConfig(FormatConfigure{CD}, Clock(400 * US), 1432, 10);
             ASSERT_TRUE(m.setParameter(2000, 1000, 0, 1, 4));
             EXPECT_TRUE(m.configTransferAuto(Clock(0)));
         },
         {"<134>configTransferAuto 0",
          "<134>PROFILE min=2000 max=1000 prof0 config0000000A00000202 PackDataSize1432 "
          "PackDataCount10 limitCycle400 baseMin1",
          "<134>PROFILE min=2000 max=1000 prof0 config0000000A00000202 PackDataSize1432 "
          "PackDataCount10 limitCycle400 baseMin1",
          "<134>configTransferAuto falt", "<134>configTransferAuto done"}},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        listener_.drain();
        ProfileMaker m;
        c.run(m);
        EXPECT_EQ(listener_.drain(), c.lines);
    }
}

TEST_F(ProfileMakerLogTest, NothingBelowTheThreshold) {
    SysLogSorvani::sorvani_log = SL::LEVEL_NOTICE;
    ProfileMaker m;
    sinkSetUp(m, CD, 100, 3);
    EXPECT_TRUE(m.configTransferAuto());
    const std::vector<std::string> expected = {"<132>TriangoloMode fragment talt"};
    EXPECT_EQ(listener_.drain(), expected);
}

} // namespace
