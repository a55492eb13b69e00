/*
 * Stores the music library index in SQLite. open() sets up a connection; for the writer it also
 * turns on WAL and applies the numbered migrations cut from SCHEMA_SQL. The writer's scan reads
 * stamps and folder rows, then replaces a folder's file and album rows in one transaction, while
 * readers list albums, tracks and files for the page. Each public operation that touches db_ runs
 * under mutex_, directly or through the one it delegates to, while exec() and migrate() take no
 * lock and are only reached from inside such an operation. Statement finalizes prepared statements
 * on every return path, and error_ keeps the latest failure message.
 */
#include "remote/Library.h"

#include "remote/LibrarySchema.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace VantorelleRemote {

namespace {

// Deleter for Statement: finalizes the prepared statement; unique_ptr skips it when the pointer is
// null, so a failed prepare needs no cleanup.
struct StatementFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

// Reads a text column as a string; a NULL column yields the empty string, and the text ends at its
// first zero byte.
std::string column(sqlite3_stmt* s, int i) {
    const unsigned char* text = sqlite3_column_text(s, i);
    return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// Binds with an explicit length and SQLITE_TRANSIENT, so SQLite copies the bytes and the caller's
// string may change or go away before the statement steps.
void bindText(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bindInt(sqlite3_stmt* s, int i, int64_t n) {
    sqlite3_bind_int64(s, i, n);
}

// Fills a FileInfo from a row whose columns are FILE_COLUMNS in that order; changing either list
// means changing the other and these indexes.
FileInfo readFile(sqlite3_stmt* s) {
    FileInfo f;
    f.path = column(s, 0);
    f.folder = column(s, 1);
    f.size = sqlite3_column_int64(s, 2);
    f.mtime = sqlite3_column_int64(s, 3);
    f.ok = sqlite3_column_int(s, 4) != 0;
    f.reason = column(s, 5);
    f.title = column(s, 6);
    f.artist = column(s, 7);
    f.album = column(s, 8);
    f.number = sqlite3_column_int(s, 9);
    f.seconds = sqlite3_column_int64(s, 10);
    // The unsigned id is stored as SQLite's signed 64-bit integer and cast back here, so its bit
    // pattern survives for values above the signed range.
    f.formatId = static_cast<uint64_t>(sqlite3_column_int64(s, 11));
    f.format = column(s, 12);
    return f;
}

// An album row whose first ten columns are ALBUM_COLUMNS.
AlbumInfo readAlbum(sqlite3_stmt* s) {
    AlbumInfo a;
    a.id = sqlite3_column_int64(s, 0);
    a.folder = column(s, 1);
    a.title = column(s, 2);
    a.artist = column(s, 3);
    a.tracks = sqlite3_column_int(s, 4);
    a.seconds = sqlite3_column_int64(s, 5);
    a.format = column(s, 6);
    a.playable = sqlite3_column_int(s, 7) != 0;
    a.problem = column(s, 8);
    a.coverMime = column(s, 9);
    return a;
}

// Shared by the album queries; the order must stay the one readAlbum reads, and album() appends
// cover_file and cover after it as columns 10 and 11.
constexpr const char* ALBUM_COLUMNS =
    "id, folder, title, artist, tracks, seconds, format, playable, problem, cover_mime";

// Shared by the file queries; the order must stay the one readFile reads.
constexpr const char* FILE_COLUMNS =
    "path, folder, size, mtime, ok, reason, title, artist, album, number, seconds, format_id, "
    "format";

// Migration n's SQL: the text from the line "-- migration n" to the next such line.
std::map<int, std::string> migrations() {
    // Lines before the first mark belong to no migration (current is 0) and are dropped. Example:
    // "-- migration 1", "CREATE TABLE a(x);", "-- migration 2", "ALTER ..." gives {1: "CREATE
    // TABLE a(x);\n", 2: "ALTER ...\n"}, kept in ascending order by the map.
    std::map<int, std::string> out;
    std::istringstream in(SCHEMA_SQL);
    std::string line;
    int current = 0;
    const std::string mark = "-- migration ";
    while (std::getline(in, line)) {
        if (line.compare(0, mark.size(), mark) == 0) {
            // atoi reads the leading digits, so "-- migration 3 albums" gives 3; a mark that
            // repeats a number appends to that migration.
            current = std::atoi(line.c_str() + mark.size());
            continue;
        }
        if (current > 0) {
            out[current] += line + "\n";
        }
    }
    return out;
}

} // namespace

Library::Library() = default;

Library::~Library() {
    close();
}

// Takes mutex_ itself, so callers must not already hold it.
void Library::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool Library::open(const std::string& file, bool writer) {
    // Closes first, outside the lock: close() locks mutex_, which is not recursive, so calling it
    // under the lock would deadlock. Reopening therefore drops the old connection even when the
    // new open fails.
    close();
    const std::lock_guard<std::mutex> lock(mutex_);
    // SQLITE_OPEN_NOMUTEX leaves serialization to mutex_. Without the create flag, a reader
    // opening a missing file fails.
    const int flags = (writer ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even on failure; it carries the message and must
        // still be closed. A null handle means none could be allocated.
        error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return false;
    }
    // Readers wait for the writer's transaction instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    if (!writer) {
        return true;
    }
    // Write-ahead logging: the page's reads see the last committed folder while the scan
    // writes the next one.
    return exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") && migrate();
}

bool Library::exec(const std::string& sql) {
    const char* rest = sql.c_str();
    while (*rest != '\0') {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db_, rest, -1, &raw, &tail) != SQLITE_OK) {
            error_ = sqlite3_errmsg(db_);
            return false;
        }
        Statement s(raw);
        rest = tail;
        if (!s) {
            continue; // only white space or comments were left
        }
        int rc = SQLITE_ROW;
        while (rc == SQLITE_ROW) {
            rc = sqlite3_step(s.get());
        }
        if (rc != SQLITE_DONE) {
            error_ = sqlite3_errmsg(db_);
            return false;
        }
    }
    return true;
}

int Library::version() {
    const std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (db_ == nullptr ||
        sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) {
        return -1;
    }
    Statement s(raw);
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
}

// Reached from open() with mutex_ held. Reads user_version (0 when no row comes back) and applies,
// in ascending order, each migration numbered above it.
bool Library::migrate() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    Statement s(raw);
    const int have = sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
    s.reset();
    // Example: at version 2 with migrations 1 to 4, migrations 3 and 4 run in separate
    // transactions; if 4 fails, the database stays at version 3 with 3's changes.
    for (const auto& [number, sql] : migrations()) {
        if (number <= have) {
            continue;
        }
        // The version is part of the migration's transaction: a failure leaves both as they were.
        if (!exec("BEGIN") ||
            !exec(sql + "\nPRAGMA user_version = " + std::to_string(number) + ";") ||
            !exec("COMMIT")) {
            // Saved before ROLLBACK, whose own exec could overwrite error_.
            const std::string why = error_;
            static_cast<void>(exec("ROLLBACK"));
            error_ = "migration " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

// Both maps are cleared first, so after a failure they hold only what was read before it.
bool Library::stamps(std::unordered_map<std::string, FileStamp>& files,
                     std::map<std::string, size_t>& folders) {
    const std::lock_guard<std::mutex> lock(mutex_);
    files.clear();
    folders.clear();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT path, size, mtime, ok FROM file", -1, &raw, nullptr) !=
        SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    Statement s(raw);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        // The key is built with the column's byte count, so a path keeps any bytes after a zero
        // byte.
        FileStamp& stamp =
            files[std::string(path, static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)))];
        stamp.size = sqlite3_column_int64(s.get(), 1);
        stamp.mtime = sqlite3_column_int64(s.get(), 2);
        stamp.ok = sqlite3_column_int(s.get(), 3) != 0;
    }
    // The folder index answers this without reading the rows.
    if (sqlite3_prepare_v2(db_, "SELECT folder, COUNT(*) FROM file GROUP BY folder", -1, &raw,
                           nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    // Replaces and finalizes the first statement. If the second prepare fails, s still owns the
    // first one and finalizes it on return.
    s.reset(raw);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        folders.emplace(column(s.get(), 0), static_cast<size_t>(sqlite3_column_int64(s.get(), 1)));
    }
    return true;
}

// Rows come unordered (no ORDER BY); fails with error_ set when stepping ends in anything but
// SQLITE_DONE.
bool Library::folderFiles(const std::string& folder, std::vector<FileInfo>& out) {
    const std::lock_guard<std::mutex> lock(mutex_);
    out.clear();
    sqlite3_stmt* raw = nullptr;
    const std::string sql = std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE folder = ?1";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    Statement s(raw);
    bindText(s.get(), 1, folder);
    int rc = 0;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        out.push_back(readFile(s.get()));
    }
    if (rc != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// A NULL cover_file maps its folder to the empty string.
bool Library::coverFiles(std::map<std::string, std::string>& out) {
    const std::lock_guard<std::mutex> lock(mutex_);
    out.clear();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT folder, cover_file FROM album", -1, &raw, nullptr) !=
        SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    Statement s(raw);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        out[column(s.get(), 0)] = column(s.get(), 1);
    }
    return true;
}

// One transaction under mutex_: delete the folder's file rows, insert the given files, then delete
// or upsert the album row, and commit; any failure rolls back all of it. Each file's folder column
// is written from `folder`, not from its FileInfo.
bool Library::storeFolder(const std::string& folder, const std::vector<FileInfo>& files,
                          const AlbumInfo* album) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!exec("BEGIN")) {
        return false;
    }
    // Takes the message of the failing step before ROLLBACK can replace it: from error_ when a
    // prepare or exec set it, otherwise from the connection.
    auto fail = [this] {
        const std::string why = error_.empty() ? sqlite3_errmsg(db_) : error_;
        static_cast<void>(exec("ROLLBACK"));
        error_ = why;
        return false;
    };
    auto prepare = [this](const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
            error_ = sqlite3_errmsg(db_);
        }
        return Statement(raw);
    };
    // Cleared after BEGIN so fail() can tell a message set in this call from a stale one.
    error_.clear();
    Statement del = prepare("DELETE FROM file WHERE folder = ?1");
    if (!del) {
        return fail();
    }
    bindText(del.get(), 1, folder);
    if (sqlite3_step(del.get()) != SQLITE_DONE) {
        return fail();
    }
    Statement ins = prepare("INSERT INTO file (path, folder, size, mtime, ok, reason, title, "
                            "artist, album, number, seconds, format_id, format) VALUES "
                            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!ins) {
        return fail();
    }
    for (const FileInfo& f : files) {
        // Resets the statement so it can run again; every parameter is rebound below, so no value
        // carries over from the previous file.
        sqlite3_reset(ins.get());
        bindText(ins.get(), 1, f.path);
        bindText(ins.get(), 2, folder);
        bindInt(ins.get(), 3, f.size);
        bindInt(ins.get(), 4, f.mtime);
        bindInt(ins.get(), 5, int64_t{f.ok ? 1 : 0});
        bindText(ins.get(), 6, f.reason);
        bindText(ins.get(), 7, f.title);
        bindText(ins.get(), 8, f.artist);
        bindText(ins.get(), 9, f.album);
        bindInt(ins.get(), 10, int64_t{f.number});
        bindInt(ins.get(), 11, f.seconds);
        bindInt(ins.get(), 12, static_cast<int64_t>(f.formatId));
        bindText(ins.get(), 13, f.format);
        if (sqlite3_step(ins.get()) != SQLITE_DONE) {
            return fail();
        }
    }
    // A null album removes the album row, which is how a folder without audio loses its entry.
    if (album == nullptr) {
        Statement drop = prepare("DELETE FROM album WHERE folder = ?1");
        if (!drop) {
            return fail();
        }
        bindText(drop.get(), 1, folder);
        if (sqlite3_step(drop.get()) != SQLITE_DONE) {
            return fail();
        }
    } else {
        // An upsert keeps the folder's id, which the page and the play state refer to.
        Statement up = prepare(
            "INSERT INTO album (folder, title, artist, tracks, seconds, format, playable, "
            "problem, cover_mime, cover_file, cover) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
            "?9, ?10, ?11) ON CONFLICT(folder) DO UPDATE SET title = excluded.title, "
            "artist = excluded.artist, tracks = excluded.tracks, seconds = excluded.seconds, "
            "format = excluded.format, playable = excluded.playable, problem = "
            "excluded.problem, cover_mime = excluded.cover_mime, cover_file = "
            "excluded.cover_file, cover = excluded.cover");
        if (!up) {
            return fail();
        }
        const AlbumInfo& a = *album;
        bindText(up.get(), 1, folder);
        bindText(up.get(), 2, a.title);
        bindText(up.get(), 3, a.artist);
        bindInt(up.get(), 4, int64_t{a.tracks});
        bindInt(up.get(), 5, a.seconds);
        bindText(up.get(), 6, a.format);
        bindInt(up.get(), 7, int64_t{a.playable ? 1 : 0});
        bindText(up.get(), 8, a.problem);
        bindText(up.get(), 9, a.coverMime);
        bindText(up.get(), 10, a.coverFile);
        // An empty cover is stored as NULL rather than as a zero-length blob.
        if (a.cover.empty()) {
            sqlite3_bind_null(up.get(), 11);
        } else {
            sqlite3_bind_blob(up.get(), 11, a.cover.data(), static_cast<int>(a.cover.size()),
                              SQLITE_TRANSIENT);
        }
        if (sqlite3_step(up.get()) != SQLITE_DONE) {
            return fail();
        }
    }
    // If COMMIT fails, fail() rolls the still-open transaction back.
    if (!exec("COMMIT")) {
        return fail();
    }
    return true;
}

bool Library::dropFolder(const std::string& folder) {
    // Empty files and a null album make storeFolder delete the folder's file rows and its album
    // row in one transaction.
    return storeFolder(folder, {}, nullptr);
}

// Albums with the same artist and title, compared case-insensitively, fall back to id order, so
// the listing is the same on every call.
bool Library::albums(nlohmann::json& out) {
    const std::lock_guard<std::mutex> lock(mutex_);
    out = nlohmann::json::array();
    const std::string sql = std::string("SELECT ") + ALBUM_COLUMNS +
                            " FROM album ORDER BY artist COLLATE NOCASE, title COLLATE NOCASE, id";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    Statement s(raw);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        out.push_back(albumJson(readAlbum(s.get())));
    }
    return true;
}

// Two queries under one lock: the album row by id, then its taken files (ok = 1) by folder,
// ordered by sortTracks. When the first step yields no row, as for an unknown id, it returns false
// and leaves error_ as it was.
bool Library::album(int64_t id, AlbumInfo& a, std::vector<FileInfo>& tracks) {
    const std::lock_guard<std::mutex> lock(mutex_);
    tracks.clear();
    const std::string albumSql =
        std::string("SELECT ") + ALBUM_COLUMNS + ", cover_file, cover FROM album WHERE id = ?1";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, albumSql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    Statement s(raw);
    bindInt(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
        return false;
    }
    a = readAlbum(s.get());
    a.coverFile = column(s.get(), 10);
    // A NULL cover reads back as a null pointer with zero bytes, so cover stays empty.
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 11));
    a.cover.assign(blob, blob + sqlite3_column_bytes(s.get(), 11));
    // Finalizes the album statement before raw is reused for the track query.
    s.reset();

    const std::string sql =
        std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE folder = ?1 AND ok = 1";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    s.reset(raw);
    bindText(s.get(), 1, a.folder);
    int rc = 0;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        tracks.push_back(readFile(s.get()));
    }
    if (rc != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    sortTracks(tracks);
    return true;
}

// 0 stands both for "no row" and for a failed prepare; only the latter sets error_.
int64_t Library::albumIdOf(const std::string& folder) {
    const std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id FROM album WHERE folder = ?1", -1, &raw, nullptr) !=
        SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return 0;
    }
    Statement s(raw);
    bindText(s.get(), 1, folder);
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

bool Library::songs(std::vector<FileInfo>& out) {
    return filesTaken(true, out);
}

bool Library::refused(std::vector<FileInfo>& out) {
    return filesTaken(false, out);
}

// ok is bound as 1 or 0 to pick the taken or refused rows, ordered by path.
bool Library::filesTaken(bool taken, std::vector<FileInfo>& out) {
    const std::lock_guard<std::mutex> lock(mutex_);
    out.clear();
    sqlite3_stmt* raw = nullptr;
    const std::string sql =
        std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE ok = ?1 ORDER BY path";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    Statement s(raw);
    bindInt(s.get(), 1, int64_t{taken ? 1 : 0});
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        out.push_back(readFile(s.get()));
    }
    return true;
}

// Stable sort by track number, then path. Example: (2, "b"), (1, "c"), (1, "a") becomes (1, "a"),
// (1, "c"), (2, "b").
void sortTracks(std::vector<FileInfo>& tracks) {
    std::stable_sort(tracks.begin(), tracks.end(), [](const FileInfo& a, const FileInfo& b) {
        return a.number != b.number ? a.number < b.number : a.path < b.path;
    });
}

// "cover" is only a flag, true when the album has a cover MIME type.
nlohmann::json albumJson(const AlbumInfo& a) {
    return {{"id", a.id},
            {"title", a.title},
            {"artist", a.artist},
            {"tracks", a.tracks},
            {"seconds", a.seconds},
            {"format", a.format},
            {"playable", a.playable},
            {"problem", a.problem},
            {"cover", !a.coverMime.empty()}};
}

// position comes from the caller, not from the row.
nlohmann::json trackJson(const FileInfo& t, size_t position) {
    return {{"position", position}, {"number", t.number},   {"title", t.title},
            {"artist", t.artist},   {"seconds", t.seconds}, {"format", t.format}};
}

} // namespace VantorelleRemote
