#pragma once

#include "remote/Library.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace VantorelleRemote::Mpd {

// The tags an MPD client may name, in the protocol's spelling. The library keeps the first
// four; the others are known names without values here.
enum class Tag {
    ARTIST,
    ALBUM,
    TITLE,
    TRACK,
    ALBUM_ARTIST, // falls back to Artist
    ARTIST_SORT,  // falls back to Artist
    ALBUM_SORT,   // falls back to Album
    ALBUM_ARTIST_SORT,
    TITLE_SORT,
    NAME,
    GENRE,
    DATE,
    ORIGINAL_DATE,
    COMPOSER,
    PERFORMER,
    CONDUCTOR,
    DISC,
    LABEL,
    COMMENT,
    OTHER, // another of the protocol's tags: never has a value here
};
// The tags the library has values for, as "tagtypes" lists them.
constexpr Tag KEPT_TAGS[] = {Tag::ARTIST, Tag::ALBUM, Tag::TITLE, Tag::TRACK};
// The tag of a protocol name in any letter case; false when it names no tag.
[[nodiscard]] bool tagOf(const std::string& name, Tag& tag);
const char* tagName(Tag tag);

// One song as clients see it: its URI below the music folder and its row in the library.
struct Song {
    std::string uri;
    std::string directory; // URI of its folder ("" at the root)
    FileInfo file;
};

// A song filter: the old form (TAG VALUE pairs) or an expression ("(Artist == 'x')"), with
// `find`'s exact, case-sensitive matching or `search`'s case-insensitive substrings.
class Filter {
public:
    // Parses the arguments; false with the protocol's text for the fault in `error`.
    [[nodiscard]] bool parse(const std::vector<std::string>& args, bool folding,
                             std::string& error);
    bool match(const Song& song) const;
    bool empty() const { return nodes_.empty(); }

    struct Node; // one test or group, see MpdDatabase.cpp

private:
    std::vector<std::shared_ptr<Node>> nodes_; // all must match
};

// A file time as seconds since 1970 (UTC).
int64_t unixSeconds(std::filesystem::file_time_type t);
// The value of a tag of a song ("" when it has none).
std::string tagValue(const Song& song, Tag tag);
// "44100:16:2", "dsd64:2"; "" when the format word is unknown.
std::string audioFormat(uint64_t formatId);

// The library as MPD clients browse it: URIs relative to the music folder (with several
// folders, each is a top directory named after it), directories in the order the protocol
// walks them. Built from the index; one owner (the MPD thread).
class Database {
public:
    // Reads the index again. False when it cannot be read (the last view stays).
    [[nodiscard]] bool load(Library& library, const std::vector<std::string>& roots);

    const std::vector<Song>& songs() const { return songs_; } // in walk order
    const Song* song(const std::string& uri) const;
    bool isDirectory(const std::string& uri) const { return directories_.count(uri) != 0; }
    // The directories directly in `uri`, by name.
    std::vector<std::string> children(const std::string& uri) const;
    // Songs directly in `uri`, by name (indexes into songs()).
    std::vector<size_t> songsIn(const std::string& uri) const;
    // Modification time of a directory (Unix seconds), 0 when unknown.
    int64_t directoryTime(const std::string& uri) const;
    // The absolute path of a URI below the roots; false when it names nothing inside them
    // (".." or a link out of its root included).
    [[nodiscard]] bool localPath(const std::string& uri, std::string& path) const;
    // The URI of a file path of the library; false when it is in none of the roots.
    [[nodiscard]] bool uriOf(const std::string& path, std::string& uri) const;
    int64_t updated() const { return updated_; } // Unix seconds of the last load

private:
    struct Root {
        std::string path; // absolute
        std::string name; // its top directory with several roots; "" with one
    };
    std::vector<Root> roots_;
    std::vector<Song> songs_;
    std::map<std::string, size_t> byUri_;
    std::map<std::string, int64_t> directories_; // every directory with songs below it
    int64_t updated_ = 0;
};

} // namespace VantorelleRemote::Mpd
