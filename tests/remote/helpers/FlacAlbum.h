#pragma once

// An album of FLAC files made by sox and flac, as the remote's tests play them.

#include "system/helpers/AudioMatch.h"

#include "helpers/FixtureBuilder.h"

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

} // namespace remotetest
