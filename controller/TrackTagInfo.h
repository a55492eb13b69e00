#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VantorelleController {

// Largest embedded cover picture kept; a larger one is passed over.
constexpr size_t COVER_CAP = 16 * 1024 * 1024;

// The tags a decoding library reads from a file, for the track titles and the remote's
// library. Empty texts, track 0 and an empty cover mean "none".
struct TrackTagInfo {
    std::string title;
    std::string artist;
    std::string album;
    int track = 0;              // the number in front of any "/" of the track tag
    std::vector<uint8_t> cover; // the front cover as stored (JPEG or PNG bytes)
    std::string coverType;      // "image/jpeg", "image/png" or empty

    // The track number of a tag text such as "3" or "3/12"; 0 when it starts with no digit.
    static int trackNumber(const char* text) {
        int n = 0;
        for (; *text >= '0' && *text <= '9' && n < 100000; ++text) {
            n = n * 10 + (*text - '0');
        }
        return n;
    }
};

} // namespace VantorelleController
