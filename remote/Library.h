#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace VantorelleRemote {

// One row of the file table (schema.sql).
struct FileInfo {
    std::string path;
    std::string folder;
    int64_t size = 0;
    int64_t mtime = 0;
    bool ok = false;
    std::string reason;
    std::string title;
    std::string artist;
    std::string album;
    int number = 0;
    int64_t seconds = 0;
    uint64_t formatId = 0;
    std::string format;
};

// What a file row keeps of the file it was read from, and whether the readers took it.
struct FileStamp {
    int64_t size = 0;
    int64_t mtime = 0;
    bool ok = false;
};

// One row of the album table, without its tracks.
struct AlbumInfo {
    int64_t id = 0;
    std::string folder;
    std::string title;
    std::string artist;
    int tracks = 0;
    int64_t seconds = 0;
    std::string format;
    bool playable = false;
    std::string problem;
    std::string coverMime;
    std::string coverFile;
    std::vector<uint8_t> cover;
};

// The library index in SQLite: the schema of schema.sql, brought up to date by its numbered
// migrations when opened for writing. Every statement is prepared with bound values. One
// object per connection; its operations take its own mutex, so any thread may call them.
class Library {
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Opens (creating it when `writer`) the database file and, for the writer, applies the
    // migrations it lacks. False, with error() telling why, on any failure.
    [[nodiscard]] bool open(const std::string& file, bool writer);
    void close();
    const std::string& error() const { return error_; }
    // The schema version of the open database.
    int version();

    // Writer: what a rescan compares with the disk: every file row's stamp, by path, and the
    // number of file rows of every folder.
    [[nodiscard]] bool stamps(std::unordered_map<std::string, FileStamp>& files,
                              std::map<std::string, size_t>& folders);
    // Writer: the file rows of one folder.
    [[nodiscard]] bool folderFiles(const std::string& folder, std::vector<FileInfo>& out);
    // Writer: replaces the rows of one folder in one transaction: its files and its album
    // (none when `album` is null: the folder holds no audio any more).
    [[nodiscard]] bool storeFolder(const std::string& folder, const std::vector<FileInfo>& files,
                                   const AlbumInfo* album);
    // Writer: removes the rows of a folder that vanished.
    [[nodiscard]] bool dropFolder(const std::string& folder);
    // The cover file name of every album row, by folder.
    [[nodiscard]] bool coverFiles(std::map<std::string, std::string>& out);

    // Readers. The albums ordered by artist and title, as JSON objects for the page.
    [[nodiscard]] bool albums(nlohmann::json& out);
    // One album with its tracks in upload order; false when there is no such album.
    [[nodiscard]] bool album(int64_t id, AlbumInfo& info, std::vector<FileInfo>& tracks);
    // The id of the album row of `folder`; 0 when it has none.
    [[nodiscard]] int64_t albumIdOf(const std::string& folder);
    // The files the readers took, by path.
    [[nodiscard]] bool songs(std::vector<FileInfo>& out);
    // The refused files, by path.
    [[nodiscard]] bool refused(std::vector<FileInfo>& out);

private:
    // The file rows the readers took (`taken`) or refused, by path.
    [[nodiscard]] bool filesTaken(bool taken, std::vector<FileInfo>& out);
    [[nodiscard]] bool migrate();
    [[nodiscard]] bool exec(const std::string& sql);

    sqlite3* db_ = nullptr;
    std::mutex mutex_; // one statement at a time on db_
    std::string error_;
};

// The upload order of an album's tracks: by track number, equal numbers by path (as the
// controller uploads a folder).
void sortTracks(std::vector<FileInfo>& tracks);
// The album row's JSON form for the page (no picture bytes).
nlohmann::json albumJson(const AlbumInfo& album);
nlohmann::json trackJson(const FileInfo& track, size_t position);

} // namespace VantorelleRemote
