/*
 * Keeps one WAV reader per opened file, keyed by path, with its length in seconds and one upload
 * format shared by all. load and loadList reset the store, open files through openTrack and
 * addTrack, and require each playable file's upload format id to equal the first one's. order
 * gives the play sequence, from listed_ when loadList filled it and otherwise by track index;
 * dryRun walks that sequence with hasMore and readPiece, which picks the reader for each track's
 * kind.
 */
#include "controller/TrackStore.h"

#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace VantorelleController {

using namespace NUVEL::SysLog;

namespace {

void logDetect(const std::filesystem::path& p) {
    if (SysLogNode log = LEVEL_NOTICE << "detect:") {
        log->putString(p.filename().string());
    }
}

} // namespace

bool TrackStore::isAudioName(const std::filesystem::path& p) {
    // Lower-cased first, so "Song.FLAC" matches ".flac"; a name without an extension gives an
    // empty string and matches nothing.
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const names[] = {".wav", ".dsf", ".dff", ".flac", ".aiff", ".m4a", ".wv",
                                        ".tta", ".ape", ".mp3", ".aac",  ".ogg",  ".oga", ".opus"};
    return std::find(std::begin(names), std::end(names), ext) != std::end(names);
}

uint64_t TrackStore::trackSeconds(const WAV& track) {
    if (track.kind == WAV::KIND_FLAC) {
        // FLAC length comes from lastStreamInfo(), not from the track: 441000 samples at 44100 Hz
        // give 10 s, and a zero rate gives 0.
        const StreamInfoSt& info = lastStreamInfo();
        return info.sampleRate != 0 ? info.totalSamples / info.sampleRate : 0;
    }
    if (track.kind == WAV::KIND_DECODED) {
        return track.decoded.seconds();
    }
    if (track.kind == WAV::KIND_WAVPACK_DSD || track.kind == WAV::KIND_WAVPACK) {
        return track.wavpack.seconds();
    }
    const uint32_t perSecond = track.fileFormat.get1secSize();
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(track.path, ec);
    // Header bytes count as audio and integer division truncates: 10584044 bytes at 176400 bytes
    // per second give 60 s.
    return ec || perSecond == 0 ? 0 : size / perSecond;
}

SORVANI::FormatConfigure TrackStore::uploadFormat(const WAV& track) {
    return track.convert ? track.sendFormat : track.fileFormat;
}

bool TrackStore::hasMore(const WAV& track) {
    // The decoders read their files themselves; the stream was closed at the open.
    const bool decoder = track.kind == WAV::KIND_FLAC || track.kind == WAV::KIND_DECODED ||
                         track.kind == WAV::KIND_WAVPACK_DSD || track.kind == WAV::KIND_WAVPACK;
    return !track.finished && (decoder || !track.fail());
}

bool TrackStore::readPiece(WAV& track, NUVEL::Buffer& out, unsigned long amount,
                           WAV::ReadRese& rese) {
    switch (track.kind) {
    case WAV::KIND_WAVE:
        return track.readPCM(out, amount);
    case WAV::KIND_AIFF:
        return track.readAIFF(out, amount);
    case WAV::KIND_DSF:
        return track.readDSF(out, amount, rese);
    case WAV::KIND_DFF:
        return track.readDFF(out, amount, rese);
    case WAV::KIND_FLAC:
        return track.readFLAC(out, amount);
    case WAV::KIND_DECODED:
    case WAV::KIND_WAVPACK:
        return track.readDecoded(out, amount);
    case WAV::KIND_WAVPACK_DSD:
        return track.readWavPackDsd(out, amount, rese);
    // An unknown kind yields no audio but success; dryRun stops on the empty buffer.
    default:
        out.clear();
        return true;
    }
}

WAV* TrackStore::openTrack(const std::filesystem::path& path, bool convert) {
    logDetect(path);
    // The reader lives in a std::map node, which never moves, so the returned pointer stays valid
    // until that entry is erased or the store cleared.
    WAV& track = tracks_[path];
    if (!track.open(path, convert)) {
        logLine(LEVEL_ERROR, "wav read error");
        return nullptr;
    }
    seconds_[path] = trackSeconds(track);
    return &track;
}

bool TrackStore::addTrack(const std::filesystem::path& path) {
    WAV* track = openTrack(path, false);
    if (track == nullptr) {
        return false;
    }
    const SORVANI::FormatConfigure f = uploadFormat(*track);
    // Dropped, not failed: the rest of a folder or list still loads.
    if (f.id == 0) {
        // An M4A file of tags without audio: nothing to play.
        tracks_.erase(path);
        seconds_.erase(path);
        return true;
    }
    // The first playable file fixes format_; later ones are compared by id only.
    if (format_.id == 0) {
        format_ = f;
    } else if (f.id != format_.id) {
        logLine(LEVEL_ERROR, "wav format mismatch");
        return false;
    }
    if (SysLogNode log = LEVEL_NOTICE << "Title:") {
        log->putString(track->title);
    }
    if (SysLogNode log = LEVEL_NOTICE << "Index:") {
        log->putSInt32(track->index);
    }
    listed_.push_back(path);
    return true;
}

bool TrackStore::load(const std::filesystem::path& path) {
    clear();
    // An empty path loads nothing and succeeds.
    if (path.empty()) {
        return true;
    }
    std::error_code ec;
    // An error here counts as not a directory, so the path is then opened as one file.
    if (std::filesystem::is_directory(path, ec)) {
        // Sorted first, so that logging and the first refused file do not depend on the
        // order in which the file system lists the directory.
        std::vector<std::filesystem::path> names;
        // Only direct entries are listed; subdirectories are not searched.
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
            if (isAudioName(entry.path().filename())) {
                names.push_back(entry.path());
            }
        }
        std::sort(names.begin(), names.end());
        for (const std::filesystem::path& name : names) {
            if (!addTrack(name)) {
                return false;
            }
        }
        // addTrack filled listed_; clearing it makes order() sort by track index.
        listed_.clear(); // a folder plays in track order
    } else {
        // A single file is opened with conversion and takes its upload format without a
        // comparison.
        WAV* track = openTrack(path, true);
        if (track == nullptr) {
            return false;
        }
        format_ = uploadFormat(*track);
    }
    if (format_.id == 0) {
        clear();
    }
    return true;
}

bool TrackStore::loadList(const std::vector<std::filesystem::path>& files) {
    clear();
    for (const std::filesystem::path& file : files) {
        // tracks_ is keyed by path, so a repeated path would map to the reader already opened for
        // it.
        if (tracks_.count(file) != 0) {
            logLine(LEVEL_ERROR, "wav read error"); // one reader per file
            return false;
        }
        if (!addTrack(file)) {
            return false;
        }
    }
    if (format_.id == 0) {
        clear();
    }
    return true;
}

std::vector<WAV*> TrackStore::order() {
    // Listed paths without a reader are skipped.
    if (!listed_.empty()) {
        std::vector<WAV*> out;
        for (const std::filesystem::path& path : listed_) {
            const auto it = tracks_.find(path);
            if (it != tracks_.end()) {
                out.push_back(&it->second);
            }
        }
        return out;
    }
    // A multimap keeps entries of equal keys in insertion order, here the path order.
    std::multimap<int, WAV*> byIndex;
    // tracks_ iterates in path order, so indexes 2, 1, 1 on paths a, b, c play b, c, a.
    for (auto& [path, track] : tracks_) {
        byIndex.emplace(track.index, &track);
    }
    std::vector<WAV*> out;
    for (auto& [index, track] : byIndex) {
        out.push_back(track);
    }
    return out;
}

bool TrackStore::dryRun() {
    const unsigned long second = format_.get1secSize();
    WAV::ReadRese rese(format_);
    NUVEL::Buffer scratch;
    for (WAV* track : order()) {
        if (SysLogNode log = LEVEL_INFO << "read track ") {
            log->putSInt32(track->index);
        }
        while (hasMore(*track)) {
            // The reader's result is ignored; only an empty buffer ends the track early.
            static_cast<void>(readPiece(*track, scratch, second, rese));
            if (scratch.empty()) {
                break;
            }
        }
    }
    // final runs once, after every track, on the reader state all tracks shared.
    rese.final(scratch);
    return true;
}

uint64_t TrackStore::seconds(const std::filesystem::path& path) const {
    const auto it = seconds_.find(path);
    return it == seconds_.end() ? 0 : it->second;
}

// Resetting format_ brings its id to 0, which the next addTrack treats as no format yet.
void TrackStore::clear() {
    tracks_.clear();
    listed_.clear();
    seconds_.clear();
    format_ = {};
}

} // namespace VantorelleController
