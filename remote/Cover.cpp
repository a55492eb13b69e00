/*
 * Hands out an album's cover: the embedded picture the library kept when there is one, otherwise
 * the folder's picture file read from disk. The file is read only after its canonical path is
 * found under a library root and its size is at most COVER_CAP.
 */
#include "remote/Cover.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace VantorelleRemote {

namespace fs = std::filesystem;

bool insideFolder(const fs::path& path, const fs::path& root) {
    // Compares path components: with root "/music", "/music/a/c.jpg" leaves root exhausted and
    // passes, while "/musical/c.jpg" or "/" stops early and fails.
    const auto r = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r.first == root.end();
}

bool albumCover(Library& library, const std::vector<std::string>& roots, int64_t id, Cover& out) {
    AlbumInfo album;
    std::vector<FileInfo> tracks;
    if (!library.album(id, album, tracks) || album.coverMime.empty()) {
        return false;
    }
    out = Cover{};
    // Any cover type other than PNG is served as JPEG.
    out.mime = album.coverMime == "image/png" ? "image/png" : "image/jpeg";
    if (!album.cover.empty()) {
        out.bytes.assign(album.cover.begin(), album.cover.end());
        out.embedded = true;
        return true;
    }
    std::error_code ec;
    // Canonical resolves links, so a link pointing outside every root fails the check; a missing
    // file sets `ec` and nothing is allowed.
    const fs::path file = fs::canonical(fs::path(album.folder) / album.coverFile, ec);
    bool allowed = false;
    for (const std::string& root : roots) {
        allowed = allowed || (!ec && insideFolder(file, root));
    }
    const uintmax_t size = allowed ? fs::file_size(file, ec) : 0;
    if (!allowed || ec || size > COVER_CAP) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    out.bytes.assign(static_cast<size_t>(size), '\0');
    out.file = album.coverFile;
    return static_cast<bool>(in.read(out.bytes.data(), static_cast<std::streamsize>(size)));
}

} // namespace VantorelleRemote
