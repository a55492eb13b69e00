#include "remote/Scanner.h"

#include "controller/TrackStore.h"
#include "controller/WAV.h"
#include "foundation/FolderWalk.h"
#include "foundation/SysLog.h"
#include "remote/RefusalLog.h"

#include <FLAC++/metadata.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <map>
#include <unordered_map>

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

// A file as the walk met it.
struct WalkedSt {
    std::string path;
    int64_t size = 0;
    int64_t mtime = 0;
};

struct FolderSt {
    size_t root = 0; // index in the canonical roots
    std::vector<WalkedSt> files;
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

    // What the index holds, read beside the walk (the walk waits on the file system, the
    // reading on the processor): a file whose size and modification time are those of its
    // row is not read again, and a folder all of whose rows match keeps its rows as they are.
    std::unordered_map<std::string, FileStamp> stamps;
    std::map<std::string, size_t> rowsPerFolder;
    std::map<std::string, std::string> covers;
    const auto readIndex = [&] {
        return index_.stamps(stamps, rowsPerFolder) && index_.coverFiles(covers);
    };
    std::future<bool> indexRead;
    try {
        indexRead = std::async(std::launch::async, readIndex);
    } catch (const std::system_error&) {
        indexRead = std::async(std::launch::deferred, readIndex);
    }
    // Every return below waits for the reading (the future's end joins its thread).

    // The walk: every folder with audio files, by path. The walk meets a folder's files one
    // after another, so the folder is looked up only when it changes; no path is split into
    // components, and each file costs one stat call (together these are most of a rescan).
    std::map<std::string, FolderSt> folders;
    std::vector<fs::path> roots;
    for (const std::string& rootText : roots_) {
        std::error_code ec;
        const fs::path root = fs::canonical(rootText, ec);
        if (ec) {
            if (SysLogNode log = LEVEL_WARNING << "Music folder not found: ") {
                log->putString(rootText);
            }
            continue;
        }
        roots.push_back(root);
        FolderSt* folder = nullptr;
        const std::string* folderText = nullptr;
        const auto visit = [&](const NUVEL::FolderWalk::Entry& e) {
            if (stop.load()) {
                return false;
            }
            std::string path = e.folder;
            if (path.back() != '/') {
                path += '/';
            }
            path += e.name;
            if (e.symlink) {
                std::error_code fileEc;
                const fs::path target = fs::canonical(path, fileEc);
                if (fileEc || !inside(target, root)) {
                    return true;
                }
            }
            if (folder == nullptr || *folderText != e.folder) {
                const auto entry = folders.try_emplace(e.folder).first;
                folder = &entry->second;
                folder->root = roots.size() - 1;
                folderText = &entry->first;
            }
            const std::string name = lower(e.name);
            const auto& pictureNames = coverNames();
            if (std::find(pictureNames.begin(), pictureNames.end(), name) != pictureNames.end()) {
                folder->pictures.emplace_back(std::move(path));
                return true;
            }
            if (!VantorelleController::TrackStore::isAudioName(name)) {
                return true;
            }
            folder->files.push_back({std::move(path), e.size, e.mtime});
            ++progress_.total;
            return true;
        };
        if (!NUVEL::FolderWalk::walk(root.string(), visit) && stop.load()) {
            return false;
        }
    }

    if (!indexRead.get()) {
        if (SysLogNode log = LEVEL_ERROR << "Library read error: ") {
            log->putString(index_.error());
        }
        return false;
    }
    for (auto& [folderText, folder] : folders) {
        if (stop.load()) {
            return false;
        }
        if (folder.files.empty()) {
            continue;
        }
        size_t rows = 0;
        std::vector<FileInfo> files; // read now, then those whose rows stand
        std::vector<const WalkedSt*> kept;
        for (const WalkedSt& w : folder.files) {
            const auto row = stamps.find(w.path);
            rows += row != stamps.end() ? 1 : 0;
            bool ok = false;
            if (row != stamps.end() && row->second.size == w.size && row->second.mtime == w.mtime) {
                ok = row->second.ok;
                kept.push_back(&w);
            } else {
                FileInfo& f = files.emplace_back();
                f.path = w.path;
                f.size = w.size;
                f.mtime = w.mtime;
                readTrack(f);
                ok = f.ok;
                ++progress_.read;
            }
            progress_.refused += ok ? 0 : 1;
            ++progress_.done;
        }
        const bool changed = !files.empty();
        ++progress_.albums;
        // Files of the folder that vanished are dropped with their rows.
        const auto stored = rowsPerFolder.find(folderText);
        const bool vanished = stored == rowsPerFolder.end() || stored->second != rows;
        if (stored != rowsPerFolder.end()) {
            rowsPerFolder.erase(stored);
        }
        // A new or removed picture file changes the cover without touching the audio.
        const auto storedCover = covers.find(folderText);
        const bool coverChanged =
            storedCover == covers.end() || storedCover->second != coverFileOf(folder.pictures);
        if (changed || vanished || coverChanged) {
            const size_t read = files.size();
            for (const WalkedSt* w : kept) {
                FileInfo& f = files.emplace_back();
                f.path = w->path;
                f.size = w->size;
                f.mtime = w->mtime;
            }
            if (!rewrite(folderText, files, read, roots[folder.root], folder.pictures)) {
                return false;
            }
        }
        if (progress) {
            progress(progress_);
        }
    }
    // Folders with rows that the walk did not meet with audio in them.
    for (const auto& [folderText, rows] : rowsPerFolder) {
        if (!index_.dropFolder(folderText)) {
            return false;
        }
    }
    progress_.running = false;
    if (progress) {
        progress(progress_);
    }
    return true;
}

bool Scanner::rewrite(const std::string& folderText, std::vector<FileInfo>& files, size_t kept,
                      const fs::path& root, const std::vector<fs::path>& pictures) {
    std::vector<FileInfo> rows;
    if (kept < files.size() && !index_.folderFiles(folderText, rows)) {
        if (SysLogNode log = LEVEL_ERROR << "Library read error: ") {
            log->putString(index_.error());
        }
        return false;
    }
    for (size_t i = kept; i < files.size(); ++i) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const FileInfo& r) { return r.path == files[i].path; });
        if (row != rows.end()) {
            files[i] = std::move(*row);
        } else {
            readTrack(files[i]); // the row went meanwhile
        }
    }
    const AlbumInfo album = makeAlbum(folderText, root, files, pictures);
    if (!index_.storeFolder(folderText, files, &album)) {
        if (SysLogNode log = LEVEL_ERROR << "Library write error: ") {
            log->putString(index_.error());
        }
        return false;
    }
    return true;
}

} // namespace VantorelleRemote
