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

// The directory filter: ".wav", ".dsf", ".dff", ".flac" and ".aiff", in any letter case.
bool isAudioName(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".wav" || ext == ".dsf" || ext == ".dff" || ext == ".flac" || ext == ".aiff";
}

void logDetect(const std::filesystem::path& p) {
    if (SysLogNode log = LEVEL_NOTICE << "detect:") {
        log->putString(p.filename().string());
    }
}

// Seconds of audio in the opened track: FLAC from its stream information, the other
// containers from the file size at the file's own data rate (headers are small).
uint64_t trackSeconds(const WAV& track) {
    if (track.kind == WAV::KIND_FLAC) {
        const StreamInfoSt& info = lastStreamInfo();
        return info.sampleRate != 0 ? info.totalSamples / info.sampleRate : 0;
    }
    const uint32_t perSecond = track.fileFormat.get1secSize();
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(track.path, ec);
    return ec || perSecond == 0 ? 0 : size / perSecond;
}

} // namespace

SORVANI::FormatConfigure TrackStore::uploadFormat(const WAV& track) {
    return track.convert ? track.sendFormat : track.fileFormat;
}

bool TrackStore::hasMore(const WAV& track) {
    return !track.finished && (track.kind == WAV::KIND_FLAC || !track.fail());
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
    default:
        out.clear();
        return true;
    }
}

WAV* TrackStore::openTrack(const std::filesystem::path& path, bool convert) {
    logDetect(path);
    WAV& track = tracks_[path];
    if (!track.open(path, convert)) {
        logLine(LEVEL_ERROR, "wav read error");
        return nullptr;
    }
    seconds_[path] = trackSeconds(track);
    return &track;
}

bool TrackStore::load(const std::filesystem::path& path) {
    clear();
    if (path.empty()) {
        return true;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        // Sorted first, so that logging and the first refused file do not depend on the
        // order in which the file system lists the directory.
        std::vector<std::filesystem::path> names;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
            if (isAudioName(entry.path().filename())) {
                names.push_back(entry.path());
            }
        }
        std::sort(names.begin(), names.end());
        for (const std::filesystem::path& name : names) {
            WAV* track = openTrack(name, false);
            if (track == nullptr) {
                return false;
            }
            const SORVANI::FormatConfigure f = uploadFormat(*track);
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
        }
    } else {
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

std::vector<WAV*> TrackStore::order() {
    // A multimap keeps entries of equal keys in insertion order, here the path order.
    std::multimap<int, WAV*> byIndex;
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
            static_cast<void>(readPiece(*track, scratch, second, rese));
            if (scratch.empty()) {
                break;
            }
        }
    }
    rese.final(scratch);
    return true;
}

uint64_t TrackStore::seconds(const std::filesystem::path& path) const {
    const auto it = seconds_.find(path);
    return it == seconds_.end() ? 0 : it->second;
}

void TrackStore::clear() {
    tracks_.clear();
    seconds_.clear();
    format_ = {};
}

} // namespace VantorelleController
