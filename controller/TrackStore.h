#pragma once

#include "controller/WAV.h"
#include "format/FormatConfigure.h"
#include "foundation/Buffer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

namespace VantorelleController {

// The tracks of one run: one open WAV reader per audio file, all in one upload format.
// Main thread only.
class TrackStore {
public:
    // Opens the file, or the audio files (by extension) directly inside the directory, at
    // `path`. False, logged ("wav read error", "wav format mismatch"), when a file is refused
    // or the directory's files differ in upload format. A store whose format stays 0 (an M4A
    // file) ends up empty.
    [[nodiscard]] bool load(const std::filesystem::path& path);
    // Opens the files in the order given, which is then the play order, as a folder's files are
    // opened; false, logged, when one is refused, named twice or differs in upload format.
    [[nodiscard]] bool loadList(const std::vector<std::filesystem::path>& files);
    // Decodes every track, in track order, and drops the audio.
    [[nodiscard]] bool dryRun();
    // The tracks by track number, equal numbers in path order; a list in its own order.
    std::vector<WAV*> order();
    void clear();

    bool empty() const { return tracks_.empty(); }
    size_t size() const { return tracks_.size(); }
    SORVANI::FormatConfigure format() const { return format_; }
    // Seconds of audio the file at `path` holds, as far as its header tells; 0 when unknown.
    uint64_t seconds(const std::filesystem::path& path) const;

    // The directory filter, in any letter case: ".wav", ".dsf", ".dff", ".flac", ".aiff" (the
    // containers with readers of their own) and ".m4a", ".wv", ".tta", ".ape", ".mp3", ".aac",
    // ".ogg", ".oga", ".opus" (the files of the decoding libraries).
    static bool isAudioName(const std::filesystem::path& p);
    // Seconds of audio in an opened track: FLAC from its stream information, the other
    // containers from the file size at the file's own data rate (headers are small).
    static uint64_t trackSeconds(const WAV& track);
    // The format a track is uploaded in: widened when conversion is in force.
    static SORVANI::FormatConfigure uploadFormat(const WAV& track);
    // True while the track may still deliver audio: not finished, and (the decoders, which
    // read their files themselves, aside) its stream not failed.
    static bool hasMore(const WAV& track);
    // One call of the reader of the track's kind for at most `amount` bytes into `out`; the
    // DSD readers use `rese`. The reader's result; `out` empty when nothing came.
    static bool readPiece(WAV& track, NUVEL::Buffer& out, unsigned long amount,
                          WAV::ReadRese& rese);

private:
    WAV* openTrack(const std::filesystem::path& path, bool convert);
    // Opens one file of a folder or list and checks its upload format.
    [[nodiscard]] bool addTrack(const std::filesystem::path& path);

    std::map<std::filesystem::path, WAV> tracks_;
    std::map<std::filesystem::path, uint64_t> seconds_;
    std::vector<std::filesystem::path> listed_; // loadList's order; empty: track order
    SORVANI::FormatConfigure format_;
};

} // namespace VantorelleController
