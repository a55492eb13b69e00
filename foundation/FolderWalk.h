#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace NUVEL {

// Walks a folder tree by file descriptors: each folder is opened relative to its parent and
// each entry is looked at relative to its folder, with one stat call per file, so no path is
// resolved from the root again. Folder symlinks are not entered (no loops); folders that
// cannot be opened are passed over.
class FolderWalk {
public:
    // One file met by the walk: a regular file, or a symlink to one.
    struct Entry {
        const std::string& folder; // the folder's path: the root, or below it
        const char* name;
        bool symlink;  // the size and time are those of the file it points to
        int64_t size;  // bytes
        int64_t mtime; // modification time, nanoseconds since 1970 (UTC)
    };
    // Returning false ends the walk.
    using Visit = std::function<bool(const Entry&)>;

    // Visits every file below `root`, a folder's files before its subfolders. False when
    // `root` is no folder that can be opened, or `visit` ended the walk.
    [[nodiscard]] static bool walk(const std::string& root, const Visit& visit);
};

} // namespace NUVEL
