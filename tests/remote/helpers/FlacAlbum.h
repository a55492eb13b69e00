#pragma once

// An album of FLAC files made by sox and flac, as the remote's tests play them.

#include "system/helpers/AudioMatch.h"
#include "system/helpers/SystemRig.h"

#include "helpers/FixtureBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace remotetest {

struct FlacTrackSt {
    const char* file;
    int number;
    const char* title;
};

// Writes `tracks` into `folder`: pink noise of `seconds`, 24-bit 48 kHz stereo, tagged ARTIST,
// ALBUM, TITLE and TRACKNUMBER in that order (the order the remote lists tags in). Returns
// the tracks' samples as the target receives them (little-endian, signed), in the order
// given; empty when a tool failed. `scratch` is a folder for the intermediate files.
inline systemtest::Bytes flacAlbum(const std::filesystem::path& scratch,
                                   const std::filesystem::path& folder, const std::string& artist,
                                   const std::string& album, const std::vector<FlacTrackSt>& tracks,
                                   int seconds) {
    std::filesystem::create_directories(folder);
    systemtest::Bytes expected;
    for (const FlacTrackSt& t : tracks) {
        const std::string wav = (scratch / (std::string(t.file) + ".wav")).string();
        const std::string file = (folder / t.file).string();
        if (!FixtureBuilder::run("sox -n -r 48000 -b 24 -c 2 '" + wav + "' synth " +
                                 std::to_string(seconds) + " pinknoise vol 0.6") ||
            !FixtureBuilder::run("flac -s -f '--tag=ARTIST=" + artist + "' '--tag=ALBUM=" + album +
                                 "' '--tag=TITLE=" + t.title + "' --tag=TRACKNUMBER=" +
                                 std::to_string(t.number) + " -o '" + file + "' '" + wav + "'")) {
            return {};
        }
        const systemtest::Bytes raw = systemtest::commandOutput(
            "flac -s -d -c --force-raw-format --endian=little --sign=signed '" + file + "'");
        if (raw.empty()) {
            return {};
        }
        expected.insert(expected.end(), raw.begin(), raw.end());
    }
    return expected;
}

// The target's first stream must be the album whole; the second, cut by a face's controls,
// nothing but album audio and silence. The second stream's match, for further checks.
inline systemtest::Match expectWholeThenCut(systemtest::Road& road,
                                            const systemtest::Bytes& expected) {
    const systemtest::Frames source = systemtest::pcmFrames(expected, 3);
    const std::string first = road.summary(1);
    EXPECT_FALSE(first.empty()) << road.diagnostics();
    const systemtest::Match whole =
        systemtest::matchAudio(source, systemtest::Road::streamAudio(first));
    EXPECT_TRUE(whole.whole()) << whole.describe() << "\n" << first;
    const std::string second = road.summary(2);
    EXPECT_FALSE(second.empty()) << road.diagnostics();
    const systemtest::Match cut =
        systemtest::matchAudio(source, systemtest::Road::streamAudio(second));
    EXPECT_EQ(cut.foreign, 0U) << cut.describe() << "\n" << second;
    return cut;
}

} // namespace remotetest
