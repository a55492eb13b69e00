#pragma once

#include "remote/Library.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VantorelleRemote {

// An album's cover as the faces hand it out.
struct Cover {
    std::string bytes;
    std::string mime;      // "image/jpeg" or "image/png"
    bool embedded = false; // from a track's tags, not a picture file of the folder
    std::string file;      // the picture file's name when not embedded
};

// True when `path` is `root` or lies below it (both canonical).
bool insideFolder(const std::filesystem::path& path, const std::filesystem::path& root);

// Bytes of a cover file at most.
constexpr size_t COVER_CAP = 16 * 1024 * 1024;

// The cover of album `id`: the embedded picture the scan kept, else the folder's picture
// file, read only when it lies inside one of `roots` (a link out of them is refused). False
// when the album has no cover or it cannot be read.
[[nodiscard]] bool albumCover(Library& library, const std::vector<std::string>& roots, int64_t id,
                              Cover& out);

} // namespace VantorelleRemote
