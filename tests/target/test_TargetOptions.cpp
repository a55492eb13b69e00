// The target's command line: what each option offers, and a clear error for each bad one.

#include "target/TargetOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VantorelleTarget;

// parseOptions reads argv as main's, so the program name goes first. The argv pointers point into
// `args`, which is taken by value and lives until parseOptions returns.
ParseOutcome parse(std::vector<std::string> args, TargetOptions& o, std::string& error) {
    args.insert(args.begin(), "VantorelleTarget");
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    return parseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

constexpr SORVANI::FormatID BASES = SORVANI::RATE_44100 | SORVANI::RATE_48000;
constexpr SORVANI::FormatID UP_TO_16 =
    SORVANI::MULTI_1 | SORVANI::MULTI_2 | SORVANI::MULTI_4 | SORVANI::MULTI_8 | SORVANI::MULTI_16;
constexpr SORVANI::FormatID DSD_UP_TO_512 =
    SORVANI::MULTI_64 | SORVANI::MULTI_128 | SORVANI::MULTI_256 | SORVANI::MULTI_512;

TEST(TargetOptionsTest, DefaultsOfferEveryPcmAndDsdFormat) {
    TargetOptions o;
    std::string error;
    // No arguments gives RUN with every PCM depth on both base rates up to ×16, and every DSD
    // order up to ×512.
    ASSERT_EQ(parse({}, o, error), ParseOutcome::RUN);
    EXPECT_EQ(o.pcmSet(), SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::PCM_24 | SORVANI::PCM_32 |
                              BASES | UP_TO_16);
    // One DSD set per word order; the first and last positions are checked as LSB little and MSB
    // big.
    const std::vector<SORVANI::FormatID> dsd = o.dsdSets();
    ASSERT_EQ(dsd.size(), 4u);
    EXPECT_EQ(dsd[0], SORVANI::CHANNEL_2 | SORVANI::DSD1_LSB_LITTLE_32 | BASES | DSD_UP_TO_512);
    EXPECT_EQ(dsd[3], SORVANI::CHANNEL_2 | SORVANI::DSD1_MSB_BIG_32 | BASES | DSD_UP_TO_512);
    EXPECT_EQ(o.instance, 2);
    EXPECT_EQ(o.latencyMs, 100u);
    EXPECT_EQ(o.ppm, 0);
}

TEST(TargetOptionsTest, OptionsNarrowTheOffer) {
    TargetOptions o;
    std::string error;
    // Both the "--opt value" and the "--opt=value" forms are used.
    ASSERT_EQ(parse({"--formats",
                     "pcm24,dsd-msb-be",
                     "--max-rate=192000",
                     "--max-dsd",
                     "128",
                     "--phase",
                     "invert",
                     "--latency",
                     "250",
                     "--ppm",
                     "-300",
                     "--name",
                     "T1",
                     "--instance",
                     "5",
                     "--out",
                     "/tmp",
                     "--alsa",
                     "vt",
                     "--mtu",
                     "9000",
                     "--log",
                     "7",
                     "--stamps",
                     "/tmp/vt-stamps",
                     "-v"},
                    o, error),
              ParseOutcome::RUN)
        << error;
    // --max-rate 192000 keeps ×1, ×2 and ×4 (48000 × 4 = 192000, 44100 × 4 = 176400), and ×8 would
    // exceed it; --max-dsd 128 keeps ×64 and ×128. pcm24 and dsd-msb-be each leave a single type.
    EXPECT_EQ(o.pcmSet(), SORVANI::CHANNEL_2 | SORVANI::PCM_24 | BASES | SORVANI::MULTI_1 |
                              SORVANI::MULTI_2 | SORVANI::MULTI_4);
    EXPECT_EQ(o.dsdSets(),
              (std::vector<SORVANI::FormatID>{SORVANI::CHANNEL_2 | SORVANI::DSD1_MSB_BIG_32 |
                                              BASES | SORVANI::MULTI_64 | SORVANI::MULTI_128}));
    EXPECT_EQ(o.phase, 0x0101);
    EXPECT_EQ(o.latencyMs, 250u);
    EXPECT_EQ(o.ppm, -300);
    EXPECT_EQ(o.name, "T1");
    EXPECT_EQ(o.instance, 5);
    EXPECT_EQ(o.outDir, "/tmp");
    EXPECT_EQ(o.alsa, "vt");
    EXPECT_EQ(o.mtu, 9000);
    EXPECT_EQ(o.logLevel, 7);
    EXPECT_EQ(o.stamps, "/tmp/vt-stamps");
    EXPECT_TRUE(o.verbose);
    // Parsed into the same object: "dsd" names only DSD formats, so the PCM set is empty.
    ASSERT_EQ(parse({"--formats", "dsd"}, o, error), ParseOutcome::RUN);
    EXPECT_EQ(o.pcmSet(), 0u) << "no PCM offered";
}

TEST(TargetOptionsTest, AlsaWithoutFormatsOffersOnlyTheDsdOrdersAlsaHas) {
    TargetOptions o;
    std::string error;
    ASSERT_EQ(parse({"--alsa", "hw:0"}, o, error), ParseOutcome::RUN);
    // With --alsa and no --formats, only the third and fourth orders stay on, while PCM is still
    // offered.
    EXPECT_EQ(o.dsdOrders, (std::array<bool, 4>{false, false, true, true}));
    EXPECT_NE(o.pcmSet(), 0u);
    TargetOptions given;
    ASSERT_EQ(parse({"--alsa", "hw:0", "--formats", "dsd-lsb-le"}, given, error),
              ParseOutcome::RUN);
    EXPECT_EQ(given.dsdOrders, (std::array<bool, 4>{true, false, false, false}))
        << "what is asked for explicitly is offered (and refused at connect)";
}

TEST(TargetOptionsTest, HelpWinsOverEverything) {
    TargetOptions o;
    std::string error;
    // --help after an otherwise valid option still yields HELP, and so does -h alone.
    EXPECT_EQ(parse({"--ppm", "5", "--help"}, o, error), ParseOutcome::HELP);
    EXPECT_EQ(parse({"-h"}, o, error), ParseOutcome::HELP);
    EXPECT_NE(usageText().find("--ppm N"), std::string::npos);
    EXPECT_NE(usageText().find("--stamps FILE"), std::string::npos);
}

TEST(TargetOptionsTest, BadOptionsAreNamedInTheError) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // Each message is matched as a prefix, so the error may go on after it. An out-of-range --ppm
    // such as 100001 gives the same message as a value that is not a number.
    const Case cases[] = {
        {{"--bogus"}, "unknown option \"--bogus\""},
        {{"stray"}, "unexpected argument \"stray\""},
        {{"--ppm"}, "--ppm: a value is missing"},
        {{"--ppm", "fast"}, "--ppm: a whole number"},
        {{"--ppm", "100001"}, "--ppm: a whole number"},
        {{"--latency", "5"}, "--latency: milliseconds"},
        {{"--formats", "pcm8"}, "--formats: unknown format \"pcm8\""},
        {{"--formats", ""}, "--formats: no format given"},
        {{"--max-rate", "100000"}, "--max-rate: \"100000\" is not a rate"},
        {{"--max-rate", "1536000"}, "--max-rate: \"1536000\" is not a rate"},
        {{"--max-dsd", "1024"}, "--max-dsd: 64, 128, 256 or 512"},
        {{"--phase", "upside"}, "--phase: none, normal or invert"},
        {{"--instance", "0"}, "--instance: a number from 1 to 100"},
        {{"--out", "/nonexistent-vt-dir"}, "--out: \"/nonexistent-vt-dir\" is not a directory"},
        {{"--mtu", "100"}, "--mtu: bytes from 576"},
        {{"--log", "8"}, "--log: a severity"},
        {{"--name", ""}, "--name: 1 to 63 characters"},
        {{"--alsa="}, "--alsa: a device name is needed"},
        {{"--stamps"}, "--stamps: a value is missing"},
        {{"--stamps="}, "--stamps: a file name is needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        TargetOptions o;
        std::string error;
        EXPECT_EQ(parse(c.args, o, error), ParseOutcome::ERROR);
        // rfind with position 0 returns 0 only when the error starts with the expected text, and
        // npos otherwise.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

} // namespace
