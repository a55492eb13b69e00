#pragma once

#include <string>

namespace NUVEL {

// One file-system path, used to find files beside the running executable.
class FilePath {
public:
    FilePath() = default;
    explicit FilePath(std::string path) : path_(std::move(path)) {}

    // The path becomes the absolute path of the running executable; empty when it
    // cannot be read.
    void setMySelfPath();
    // Removes everything after the last "/" (the "/" stays). False, and nothing changes,
    // when the path is empty, ends with "/" or holds no "/".
    [[nodiscard]] bool removeFilename();

    const std::string& get() const { return path_; }
    void set(std::string path) { path_ = std::move(path); }

private:
    std::string path_;
};

} // namespace NUVEL
