#include "remote/Scanner.h"

#include "controller/TrackStore.h"
#include "controller/WAV.h"
#include "foundation/SysLog.h"
#include "remote/RefusalLog.h"

#include <FLAC++/metadata.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

namespace VantorelleRemote {

namespace fs = std::filesystem;
using namespace NUVEL::SysLog;

namespace {

// Largest cover picture kept in the index.
constexpr size_t COVER_CAP = 8 * 1024 * 1024;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string kindName(int kind) {
    switch (kind) {
    case VantorelleController::WAV::KIND_WAVE:
        return "WAVE";
    case VantorelleController::WAV::KIND_DSF:
        return "DSF";
    case VantorelleController::WAV::KIND_DFF:
        return "DFF";
    case VantorelleController::WAV::KIND_FLAC:
        return "FLAC";
    case VantorelleController::WAV::KIND_AIFF:
        return "AIFF";
    case VantorelleController::WAV::KIND_WAVPACK:
    case VantorelleController::WAV::KIND_WAVPACK_DSD:
        return "WavPack";
    default:
        return "";
    }
}

// The codec's name for a file the decoding libraries read: its extension ("MP3", "M4A").
std::string codecName(const VantorelleController::WAV& track) {
    const std::string known = kindName(track.kind);
    if (!known.empty()) {
        return known;
    }
    std::string ext = track.path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return ext.empty() ? "audio" : ext.substr(1);
}

// "24-bit 96 kHz", "16-bit 44.1 kHz", "DSD64".
std::string formatText(const SORVANI::FormatConfigure& f) {
    const uint32_t rate = f.getSpeed();
    if (f.isDSD()) {
        return "DSD" + std::to_string(rate / 44100);
    }
    std::string text = std::to_string(f.getBits()) + "-bit " + std::to_string(rate / 1000);
    if (rate % 1000 >= 100) {
        text += "." + std::to_string(rate % 1000 / 100);
    }
    return text + " kHz";
}

int64_t mtimeOf(const fs::directory_entry& e, std::error_code& ec) {
    const auto t = e.last_write_time(ec);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool inside(const fs::path& path, const fs::path& root) {
    const auto r = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r.first == root.end();
}

// ARTIST and ALBUM of a FLAC file's Vorbis comment (the reader keeps title and number only).
void flacNames(FileInfo& info) {
    FLAC::Metadata::VorbisComment* tags = nullptr;
    if (!FLAC::Metadata::get_tags(info.path.c_str(), tags) || tags == nullptr) {
        return;
    }
    const std::unique_ptr<FLAC::Metadata::VorbisComment> owner(tags);
    for (unsigned i = 0; i < tags->get_num_comments(); ++i) {
        const FLAC::Metadata::VorbisComment::Entry e = tags->get_comment(i);
        const std::string name = lower(std::string(e.get_field_name(), e.get_field_name_length()));
        const std::string value(e.get_field_value(), e.get_field_value_length());
        if (name == "artist" && info.artist.empty()) {
            info.artist = value;
        } else if (name == "album" && info.album.empty()) {
            info.album = value;
        }
    }
}

// The front cover (or else the first picture) embedded in a FLAC file.
bool flacPicture(const std::string& path, std::string& mime, std::vector<uint8_t>& bytes) {
    FLAC::Metadata::SimpleIterator it;
    if (!it.is_valid() || !it.init(path.c_str(), true, false)) {
        return false;
    }
    bool found = false;
    do {
        if (it.get_block_type() != FLAC__METADATA_TYPE_PICTURE) {
            continue;
        }
        const std::unique_ptr<FLAC::Metadata::Prototype> block(it.get_block());
        const auto* picture = dynamic_cast<const FLAC::Metadata::Picture*>(block.get());
        if (picture == nullptr || picture->get_data_length() == 0 ||
            picture->get_data_length() > COVER_CAP) {
            continue;
        }
        const bool front = picture->get_type() == FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER;
        if (!found || front) {
            mime = picture->get_mime_type();
            bytes.assign(picture->get_data(), picture->get_data() + picture->get_data_length());
            found = true;
        }
        if (front) {
            return true;
        }
    } while (it.next());
    return found;
}

// The picture file that is the folder's cover: the first of coverNames() present.
std::string coverFileOf(const std::vector<fs::path>& pictures) {
    for (const std::string& name : Scanner::coverNames()) {
        for (const fs::path& p : pictures) {
            if (lower(p.filename().string()) == name) {
                return p.filename().string();
            }
        }
    }
    return "";
}

// The album row of a folder from its files (opened or refused).
AlbumInfo makeAlbum(const fs::path& folder, const fs::path& root, std::vector<FileInfo> files,
                    const std::vector<fs::path>& pictures) {
    AlbumInfo a;
    a.folder = folder.string();
    std::vector<FileInfo> ok;
    std::string refused;
    for (const FileInfo& f : files) {
        if (f.ok) {
            ok.push_back(f);
        } else if (refused.empty()) {
            refused = fs::path(f.path).filename().string();
        }
    }
    sortTracks(ok);
    a.tracks = static_cast<int>(ok.size());
    for (const FileInfo& f : ok) {
        a.seconds += f.seconds;
    }
    const FileInfo* first = ok.empty() ? nullptr : &ok.front();
    a.title = first != nullptr && !first->album.empty() ? first->album : folder.filename().string();
    if (first != nullptr && !first->artist.empty()) {
        a.artist = first->artist;
    } else if (folder != root) {
        a.artist = folder.parent_path() == root ? "" : folder.parent_path().filename().string();
    }
    a.format = first != nullptr ? first->format : "";
    a.playable = !ok.empty() && refused.empty();
    if (!refused.empty()) {
        a.problem = "the readers refuse " + refused;
    }
    for (const FileInfo& f : ok) {
        if (f.formatId != first->formatId) {
            a.playable = false;
            a.problem = "its tracks differ in format (" + first->format + ", " + f.format + ")";
            break;
        }
    }
    if (ok.empty() && a.problem.empty()) {
        a.problem = "no track the readers take";
    }
    // The picture file, else a picture embedded in a track.
    a.coverFile = coverFileOf(pictures);
    if (!a.coverFile.empty()) {
        a.coverMime = lower(fs::path(a.coverFile).extension().string()) == ".png" ? "image/png"
                                                                                  : "image/jpeg";
        return a;
    }
    for (const FileInfo& f : ok) {
        if (lower(fs::path(f.path).extension().string()) == ".flac") {
            if (flacPicture(f.path, a.coverMime, a.cover)) {
                break;
            }
            continue;
        }
        // The decoding libraries hand over the picture of ID3, MP4 and the like on open.
        VantorelleController::WAV track;
        if (track.open(f.path, false) && !track.cover.empty() && track.cover.size() <= COVER_CAP) {
            a.coverMime = track.coverType == "image/png" ? "image/png" : "image/jpeg";
            a.cover = track.cover;
            break;
        }
    }
    return a;
}

struct FolderSt {
    fs::path root;
    std::vector<FileInfo> files;
    std::vector<fs::path> pictures;
};

} // namespace

const std::vector<std::string>& Scanner::coverNames() {
    static const std::vector<std::string> names = {"cover.jpg", "folder.jpg", "front.jpg",
                                                   "cover.png", "folder.png", "front.png"};
    return names;
}

void readTrack(FileInfo& info) {
    info.folder = fs::path(info.path).parent_path().string();
    RefusalLog refusal;
    VantorelleController::WAV track;
    const bool opened = track.open(info.path, false);
    const SORVANI::FormatConfigure format = VantorelleController::TrackStore::uploadFormat(track);
    if (!opened || format.id == 0) {
        info.ok = false;
        info.reason = !refusal.text().empty() ? refusal.text()
                      : opened                ? "no audio the host can play"
                                              : "the readers refuse it";
        return;
    }
    info.ok = true;
    info.title = track.title;
    info.number = track.index;
    info.seconds = static_cast<int64_t>(VantorelleController::TrackStore::trackSeconds(track));
    info.formatId = format.id;
    info.format =
        codecName(track) + " " + formatText(track.fileFormat) + (track.lossy ? " (lossy)" : "");
    // The decoding libraries read artist and album too; FLAC's come from its comments below.
    info.artist = track.artist;
    info.album = track.album;
    track.close();
    if (track.kind == VantorelleController::WAV::KIND_FLAC) {
        flacNames(info);
    }
}

Scanner::Scanner(Library& index, std::vector<std::string> roots)
    : index_(index), roots_(std::move(roots)) {}

bool Scanner::run(const std::function<void(const ScanProgress&)>& progress,
                  const std::atomic<bool>& stop) {
    progress_ = ScanProgress{};
    progress_.running = true;

    // The walk: every folder with audio files, by path.
    // Keyed by the path's text: comparing paths component by component costs more than the
    // rest of a rescan.
    std::map<std::string, FolderSt> folders;
    for (const std::string& rootText : roots_) {
        std::error_code ec;
        const fs::path root = fs::canonical(rootText, ec);
        if (ec) {
            if (SysLogNode log = LEVEL_WARNING << "Music folder not found: ") {
                log->putString(rootText);
            }
            continue;
        }
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (stop.load()) {
                return false;
            }
            const fs::directory_entry& e = *it;
            std::error_code fileEc;
            if (!e.is_regular_file(fileEc)) {
                continue; // folders are entered, folder symlinks are not (not followed)
            }
            fs::path path = e.path();
            if (e.is_symlink(fileEc)) {
                const fs::path target = fs::canonical(path, fileEc);
                if (fileEc || !inside(target, root)) {
                    continue;
                }
            }
            const std::string name = lower(path.filename().string());
            FolderSt& folder = folders[path.parent_path().string()];
            folder.root = root;
            const auto& pictureNames = coverNames();
            if (std::find(pictureNames.begin(), pictureNames.end(), name) != pictureNames.end()) {
                folder.pictures.push_back(path);
                continue;
            }
            if (!VantorelleController::TrackStore::isAudioName(path.filename())) {
                continue;
            }
            FileInfo f;
            f.path = path.string();
            f.folder = path.parent_path().string();
            f.size = static_cast<int64_t>(e.file_size(fileEc));
            f.mtime = mtimeOf(e, fileEc);
            folder.files.push_back(std::move(f));
            ++progress_.total;
        }
    }

    std::map<std::string, FileInfo> known;
    if (!index_.files(known)) {
        if (SysLogNode log = LEVEL_ERROR << "Library read error: ") {
            log->putString(index_.error());
        }
        return false;
    }
    std::map<std::string, std::string> covers;
    if (!index_.coverFiles(covers)) {
        return false;
    }
    std::map<std::string, size_t> rowsPerFolder;
    for (const auto& [p, row] : known) {
        ++rowsPerFolder[row.folder];
    }
    std::set<std::string> seen;
    for (auto& [folderText, folder] : folders) {
        if (stop.load()) {
            return false;
        }
        if (folder.files.empty()) {
            continue;
        }
        const fs::path path = folderText;
        seen.insert(folderText);
        bool changed = false;
        size_t rows = 0;
        for (FileInfo& f : folder.files) {
            const auto row = known.find(f.path);
            rows += row != known.end() && row->second.folder == folderText ? 1 : 0;
            if (row != known.end() && row->second.size == f.size && row->second.mtime == f.mtime) {
                f = row->second;
            } else {
                readTrack(f);
                ++progress_.read;
                changed = true;
            }
            known.erase(f.path);
            progress_.refused += f.ok ? 0 : 1;
            ++progress_.done;
        }
        ++progress_.albums;
        // A folder whose files all match their rows keeps its album row as it is; files of it
        // that vanished are still dropped.
        const bool vanished = rowsPerFolder[folderText] != rows;
        // A new or removed picture file changes the cover without touching the audio.
        const auto storedCover = covers.find(folderText);
        const bool coverChanged =
            storedCover == covers.end() || storedCover->second != coverFileOf(folder.pictures);
        if (changed || vanished || coverChanged) {
            const AlbumInfo album = makeAlbum(path, folder.root, folder.files, folder.pictures);
            if (!index_.storeFolder(folderText, folder.files, &album)) {
                if (SysLogNode log = LEVEL_ERROR << "Library write error: ") {
                    log->putString(index_.error());
                }
                return false;
            }
        }
        if (progress) {
            progress(progress_);
        }
    }
    std::vector<std::string> stored;
    if (index_.folders(stored)) {
        for (const std::string& folder : stored) {
            if (seen.count(folder) == 0 && !index_.dropFolder(folder)) {
                return false;
            }
        }
    }
    progress_.running = false;
    if (progress) {
        progress(progress_);
    }
    return true;
}

} // namespace VantorelleRemote
