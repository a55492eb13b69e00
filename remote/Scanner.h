#pragma once

#include "remote/Library.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace VantorelleRemote {

// How far a scan has come, and what it did.
struct ScanProgress {
    bool running = false;
    uint64_t done = 0;    // audio files looked at
    uint64_t total = 0;   // audio files found by the walk
    uint64_t read = 0;    // of them, opened with the readers (new or changed)
    uint64_t refused = 0; // files the readers refused
    uint64_t albums = 0;  // folders with audio
};

// Walks the library roots and brings the index up to date: one album per folder holding
// audio files (by the controller's file-name filter), every file opened with the controller's
// readers unless its size and modification time are those of its row. Folder symlinks are
// not followed (no loops, nothing outside a root); file symlinks only to files inside a root.
// The one writer of the index. Runs on the thread that calls run().
class Scanner {
public:
    Scanner(Library& index, std::vector<std::string> roots);

    // One scan; `progress` is called after each folder and at the end. `stop` ends it early
    // (false). False also when the index cannot be written (logged).
    [[nodiscard]] bool run(const std::function<void(const ScanProgress&)>& progress,
                           const std::atomic<bool>& stop);
    const ScanProgress& result() const { return progress_; }

    // The cover picture files looked for in an album's folder, in this order (any letter case).
    static const std::vector<std::string>& coverNames();

private:
    // Writes the rows of a folder that changed: the files from index `kept` on take their
    // stored rows (those before it were read now), then the album is made anew.
    [[nodiscard]] bool rewrite(const std::string& folderText, std::vector<FileInfo>& files,
                               size_t kept, const std::filesystem::path& root,
                               const std::vector<std::filesystem::path>& pictures);

    Library& index_;
    std::vector<std::string> roots_;
    ScanProgress progress_;
};

// Reads one file with the controller's readers into `info` (path, size and mtime already set):
// tags, duration and format, or the reader's reason for refusing it.
void readTrack(FileInfo& info);

} // namespace VantorelleRemote
