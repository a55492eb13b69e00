// The library's commands: browsing, searching, counting, the scan and the covers.
#include "remote/Cover.h"
#include "remote/MpdCommands.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>


namespace VantorelleRemote::Mpd::Handlers {

namespace {

namespace fs = std::filesystem;
// The upper bound for integer arguments here, the largest 32-bit signed value; toInteger takes it
// as the limit for positions and cover offsets.
constexpr long MAX = 0x7fffffffL;

// Drops every trailing slash, so "a/b/" and "a/b//" both look up as "a/b"; a URI made only of
// slashes becomes "", the root.
std::string trimmed(std::string uri) {
    while (!uri.empty() && uri.back() == '/') {
        uri.pop_back();
    }
    return uri;
}

void directoryLine(Context& c, const std::string& uri) {
    c.response.line("directory", uri);
    // A time of 0 means unknown, so the Last-Modified line appears only for a positive time.
    const int64_t t = c.database().directoryTime(uri);
    if (t > 0) {
        c.response.line("Last-Modified", isoTime(t));
    }
}

// Everything in `uri`: its songs, then each directory followed (when `recursive`) by what it
// holds, as the protocol walks a directory.
void walk(Context& c, const std::string& uri, bool recursive, bool info) {
    Database& db = c.database();
    for (const size_t i : db.songsIn(uri)) {
        const Song& s = db.songs()[i];
        if (info) {
            c.song(s.file, s.uri);
        } else {
            c.response.line("file", s.uri);
        }
    }
    // Depth-first: with `recursive`, a directory's songs and subdirectories follow its own line
    // before the next sibling is listed.
    for (const std::string& d : db.children(uri)) {
        if (info) {
            directoryLine(c, d);
        } else {
            c.response.line("directory", d);
        }
        if (recursive) {
            walk(c, d, true, info);
        }
    }
}

bool listing(Context& c, const Args& args, bool recursive, bool info) {
    const std::string uri = args.empty() ? std::string() : trimmed(args[0]);
    Database& db = c.database();
    // A URI that names a song lists just that song, and this check comes before the directory
    // check.
    if (const Song* s = db.song(uri)) {
        if (info) {
            c.song(s->file, s->uri);
        } else {
            c.response.line("file", s->uri);
        }
        return true;
    }
    // The root ("") is listed without asking isDirectory; any other name must be a known
    // directory.
    if (!uri.empty() && !db.isDirectory(uri)) {
        return c.fail(Ack::NO_EXIST, "No such directory");
    }
    walk(c, uri, recursive, info);
    return true;
}

// The filter's arguments and the trailing "sort", "window", "group" and "position" pairs.
struct Query {
    Args filter;
    std::string sort;
    long windowStart = 0;
    // -1 means the window has no end; with windowStart 0 this means no window.
    long windowEnd = -1;
    // Kept in the order the client wrote them, outermost group first.
    std::vector<Tag> groups;
    // Kept as text, since a leading '+' or '-' changes its meaning in addMatches.
    std::string position;
};

bool splitQuery(Context& c, const Args& args, size_t from, Query& q) {
    size_t end = args.size();
    // The keywords come in pairs after the filter: read them from the back.
    while (end >= from + 2) {
        const std::string& key = args[end - 2];
        const std::string& value = args[end - 1];
        if (key == "sort") {
            q.sort = value;
        } else if (key == "window") {
            if (!toRange(value, q.windowStart, q.windowEnd)) {
                return c.fail(Ack::ARG, "Bad range: " + value);
            }
        } else if (key == "group") {
            Tag t = Tag::OTHER;
            if (!tagOf(value, t)) {
                return c.fail(Ack::ARG, "Unknown tag type: " + value);
            }
            // Pairs are read back to front, so inserting at the front restores argument order:
            // "group Album group Date" gives [Album, Date].
            q.groups.insert(q.groups.begin(), t);
        } else if (key == "position") {
            q.position = value;
        } else {
            break;
        }
        end -= 2;
    }
    // The filter is args[from, end), possibly empty.
    q.filter.assign(args.begin() + static_cast<long>(from), args.begin() + static_cast<long>(end));
    return true;
}

// The songs the filter takes, sorted and windowed as asked.
bool select(Context& c, const Query& q, bool folding, std::vector<const Song*>& out) {
    Filter filter;
    std::string error;
    // With no filter arguments the Filter stays empty and every song passes the loop below.
    if (!q.filter.empty() && !filter.parse(q.filter, folding, error)) {
        return c.fail(Ack::ARG, error);
    }
    for (const Song& s : c.database().songs()) {
        if (filter.empty() || filter.match(s)) {
            out.push_back(&s);
        }
    }
    if (!q.sort.empty()) {
        // A leading '-' sorts descending. "Last-Modified" sorts by mtime, Track by number, other
        // tags by byte-wise comparison of tagValue, so songs without the tag ("") come first when
        // ascending. stable_sort keeps walk order among equal values.
        const bool descending = q.sort[0] == '-';
        const std::string name = descending ? q.sort.substr(1) : q.sort;
        Tag tag = Tag::OTHER;
        const bool byTime = name == "Last-Modified";
        if (!byTime && !tagOf(name, tag)) {
            return c.fail(Ack::ARG, "Unknown sort tag: " + name);
        }
        std::stable_sort(out.begin(), out.end(), [&](const Song* a, const Song* b) {
            if (byTime) {
                return descending ? a->file.mtime > b->file.mtime : a->file.mtime < b->file.mtime;
            }
            if (tag == Tag::TRACK) {
                return descending ? a->file.number > b->file.number
                                  : a->file.number < b->file.number;
            }
            const std::string va = tagValue(*a, tag);
            const std::string vb = tagValue(*b, tag);
            return descending ? va > vb : va < vb;
        });
    }
    // Both bounds clamp to the song count, and an end below the start gives nothing. Example: 100
    // matches with window 90:120 keep songs 90..99; window 5:3 keeps none.
    if (q.windowStart > 0 || q.windowEnd >= 0) {
        const size_t start = std::min(out.size(), static_cast<size_t>(q.windowStart));
        const size_t end =
            q.windowEnd < 0 ? out.size() : std::min(out.size(), static_cast<size_t>(q.windowEnd));
        out = std::vector<const Song*>(out.begin() + static_cast<long>(start),
                                       out.begin() + static_cast<long>(std::max(start, end)));
    }
    return true;
}

bool findOrSearch(Context& c, const Args& args, bool folding) {
    Query q;
    std::vector<const Song*> songs;
    if (!splitQuery(c, args, 0, q) || !select(c, q, folding, songs)) {
        return false;
    }
    // Checked after select, so parse, sort and window errors are reported before this one.
    if (q.filter.empty()) {
        return c.fail(Ack::ARG, "too few arguments");
    }
    for (const Song* s : songs) {
        c.song(s->file, s->uri);
    }
    return true;
}

bool addMatches(Context& c, const Args& args, bool folding) {
    Query q;
    std::vector<const Song*> songs;
    if (!splitQuery(c, args, 0, q) || !select(c, q, folding, songs)) {
        return false;
    }
    Action a;
    a.kind = Action::Kind::QUEUE_ADD;
    if (!q.position.empty()) {
        long at = 0;
        if (!toInteger(q.position, -MAX, MAX, at)) {
            return c.fail(Ack::ARG, "Integer expected: " + q.position);
        }
        // A signed position counts from the current song. "+N" counts from the song after it, "-N"
        // from the current one. Example: with current 3, "+0" gives 4, "-1" gives 2 and "-0" gives
        // 3.
        if (q.position[0] == '+' || q.position[0] == '-') {
            if (c.state->current < 0) {
                return c.fail(Ack::ARG, "No current song");
            }
            at = q.position[0] == '+' ? c.state->current + 1 + at : c.state->current + at;
        }
        // Equal to the queue size means appending at the end.
        if (at < 0 || at > static_cast<long>(c.state->queue.size())) {
            return c.fail(Ack::ARG, "Bad song index");
        }
        a.position = at;
    }
    for (const Song* s : songs) {
        a.files.push_back(s->file);
    }
    // No matches is a success with no action sent.
    return a.files.empty() || c.act(a);
}

// "songs" and "playtime" of a set of songs.
void counts(Context& c, const std::vector<const Song*>& songs) {
    int64_t seconds = 0;
    for (const Song* s : songs) {
        seconds += s->file.seconds;
    }
    c.response.line("songs", static_cast<int64_t>(songs.size()));
    c.response.line("playtime", seconds);
}

} // namespace

bool lsinfo(Context& c, const Args& args) {
    // One level, with full song details.
    return listing(c, args, false, true);
}

bool listall(Context& c, const Args& args) {
    // Every level, with URIs only.
    return listing(c, args, true, false);
}

bool listallinfo(Context& c, const Args& args) {
    // Every level, with full song details.
    return listing(c, args, true, true);
}

bool listfiles(Context& c, const Args& args) {
    const std::string uri = args.empty() ? std::string() : trimmed(args[0]);
    std::string path;
    // Reads the disk itself rather than the index, so it shows files the database does not hold.
    // localPath refuses any URI reaching outside the roots.
    if (!c.database().localPath(uri, path)) {
        return c.fail(Ack::NO_EXIST, "No such directory");
    }
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        return c.fail(Ack::NO_EXIST, "No such directory");
    }
    std::vector<std::pair<std::string, bool>> entries; // name, directory
    // An error while iterating ends the loop without an ACK, keeping the entries read so far.
    for (const auto& e : fs::directory_iterator(path, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.') {
            continue; // hidden names, as the scan skips them
        }
        std::error_code ignored;
        entries.emplace_back(name, e.is_directory(ignored));
    }
    // Pairs sort by name first, then by the directory flag.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, directory] : entries) {
        const fs::path full = fs::path(path) / name;
        std::error_code timeError;
        // A failed time or size lookup drops only that line, not the entry.
        const fs::file_time_type time = fs::last_write_time(full, timeError);
        if (directory) {
            c.response.line("directory", name);
        } else {
            c.response.line("file", name);
            std::error_code sizeError;
            const uintmax_t size = fs::file_size(full, sizeError);
            if (!sizeError) {
                c.response.line("size", static_cast<int64_t>(size));
            }
        }
        if (!timeError) {
            c.response.line("Last-Modified", isoTime(unixSeconds(time)));
        }
    }
    return true;
}

bool find(Context& c, const Args& args) {
    return findOrSearch(c, args, false);
}

bool search(Context& c, const Args& args) {
    return findOrSearch(c, args, true);
}

bool findadd(Context& c, const Args& args) {
    return addMatches(c, args, false);
}

bool searchadd(Context& c, const Args& args) {
    return addMatches(c, args, true);
}

bool list(Context& c, const Args& args) {
    Tag type = Tag::OTHER;
    const bool files = args[0] == "file";
    if (!files && !tagOf(args[0], type)) {
        return c.fail(Ack::ARG, "Unknown tag type: " + args[0]);
    }
    Args rest(args.begin() + 1, args.end());
    // The old form "list album ARTIST": the albums of one artist.
    if (rest.size() == 1 && rest[0].find('(') != 0) {
        if (type != Tag::ALBUM) {
            return c.fail(Ack::ARG, "should be \"Album\" for 3 arguments");
        }
        rest = {"Artist", rest[0]};
    }
    Query q;
    std::vector<const Song*> songs;
    if (!splitQuery(c, rest, 0, q)) {
        return false;
    }
    // The window is taken out of the query so select returns every match. It then applies to the
    // distinct rows below, not to songs.
    const long windowStart = q.windowStart;
    const long windowEnd = q.windowEnd;
    q.windowStart = 0;
    q.windowEnd = -1;
    if (!select(c, q, false, songs)) {
        return false;
    }
    // Values under their groups, each level sorted; the song's tag or "" when it has none.
    using Key = std::vector<std::string>;
    // The set removes duplicate rows and orders them by each group value, then by the listed
    // value.
    std::set<Key> rows;
    for (const Song* s : songs) {
        Key k;
        for (const Tag g : q.groups) {
            k.push_back(tagValue(*s, g));
        }
        k.push_back(files ? s->uri : tagValue(*s, type));
        rows.insert(k);
    }
    std::vector<std::optional<std::string>> previous(q.groups.size());
    long index = 0;
    const char* name = files ? "file" : tagName(type);
    for (const Key& k : rows) {
        // These skipped rows do not advance the window index.
        if (k.back().empty() && q.groups.empty() && !files) {
            continue; // songs without the tag add no value
        }
        if (index < windowStart || (windowEnd >= 0 && index >= windowEnd)) {
            ++index;
            continue;
        }
        ++index;
        for (size_t g = 0; g < q.groups.size(); ++g) {
            // A group line is written only when its value changes. Deeper levels are then reset so
            // they print again even if their value repeats. Example: with groups [AlbumArtist,
            // Date] and rows (A,1999,x), (A,1999,y), (A,2001,z), the output is AlbumArtist A, Date
            // 1999, x, y, Date 2001, z.
            if (k[g] != previous[g]) {
                c.response.line(tagName(q.groups[g]), k[g]);
                for (size_t h = g + 1; h < previous.size(); ++h) {
                    previous[h].reset();
                }
                previous[g] = k[g];
            }
        }
        c.response.line(name, k.back());
    }
    return true;
}

bool count(Context& c, const Args& args) {
    Query q;
    std::vector<const Song*> songs;
    if (!splitQuery(c, args, 0, q) || !select(c, q, false, songs)) {
        return false;
    }
    if (q.groups.empty()) {
        counts(c, songs);
        return true;
    }
    // Only the last group is counted, and the map sorts its values. Songs without the tag gather
    // under "".
    std::map<std::string, std::vector<const Song*>> byValue;
    for (const Song* s : songs) {
        byValue[tagValue(*s, q.groups.back())].push_back(s);
    }
    for (const auto& [value, group] : byValue) {
        c.response.line(tagName(q.groups.back()), value);
        counts(c, group);
    }
    return true;
}

bool update(Context& c, const Args& args) {
    if (!args.empty()) {
        const std::string uri = trimmed(args[0]);
        // The argument is only checked for being a path inside the roots; the rescan below always
        // covers the whole library.
        if (!uri.empty() && c.database().song(uri) == nullptr && !c.database().isDirectory(uri)) {
            std::string path;
            if (!c.database().localPath(uri, path)) {
                return c.fail(Ack::ARG, "Malformed path");
            }
        }
    }
    // No new scan starts while one runs; the running scan's job is reported instead.
    if (!c.state->updating) {
        Action a;
        a.kind = Action::Kind::RESCAN;
        const Outcome o = c.core().act(a);
        // The snapshot is refreshed so scanJob shows the job just started.
        c.state = c.core().snapshot();
        // Any status other than 200 and 409 becomes the command's answer.
        if (o.status != 200 && o.status != 409) {
            return c.outcome(o);
        }
    }
    c.response.line("updating_db", static_cast<int64_t>(c.state->scanJob));
    return true;
}

bool stats(Context& c, const Args& /*args*/) {
    const std::vector<Song>& songs = c.database().songs();
    std::set<std::string> artists;
    std::set<std::string> albums;
    int64_t seconds = 0;
    for (const Song& s : songs) {
        // Artists and albums are counted as distinct non-empty strings, so one name shared by two
        // artists counts once.
        if (!s.file.artist.empty()) {
            artists.insert(s.file.artist);
        }
        if (!s.file.album.empty()) {
            albums.insert(s.file.album);
        }
        seconds += s.file.seconds;
    }
    c.response.line("uptime", c.services.uptime());
    c.response.line("playtime", int64_t{0});
    c.response.line("artists", static_cast<int64_t>(artists.size()));
    c.response.line("albums", static_cast<int64_t>(albums.size()));
    c.response.line("songs", static_cast<int64_t>(songs.size()));
    c.response.line("db_playtime", seconds);
    c.response.line("db_update", c.database().updated());
    return true;
}

namespace {

// A chunk of a cover from `offset`, at most the client's binary limit.
bool coverChunk(Context& c, const Args& args, bool embedded) {
    long offset = 0;
    // toInteger would accept a leading '+', so it is rejected here separately.
    if (!toInteger(args[1], 0, MAX, offset) || args[1][0] == '+') {
        return c.fail(Ack::ARG, "Integer expected: " + args[1]);
    }
    const Song* song = c.database().song(args[0]);
    if (song == nullptr) {
        return c.fail(Ack::NO_EXIST, "No file exists");
    }
    // The cover belongs to the album of the song's folder, and an id of 0 means the folder has
    // none.
    const int64_t album = c.core().library().albumIdOf(song->file.folder);
    Cover cover;
    // The cover's kind must match the command: albumart takes only a picture file, readpicture
    // only a picture in the tags.
    const bool found = album != 0 &&
                       albumCover(c.core().library(), c.core().roots(), album, cover) &&
                       cover.embedded == embedded;
    if (!found) {
        // No picture in the tags: an empty answer; no picture file: the protocol's error.
        return embedded || c.fail(Ack::NO_EXIST, "No file exists");
    }
    // An offset equal to the size passes and sends an empty chunk.
    if (static_cast<size_t>(offset) > cover.bytes.size()) {
        return c.fail(Ack::ARG, "Bad file offset");
    }
    // Example: a 10000-byte cover with a limit of 8192 sends 8192 bytes at offset 0, then 1808 at
    // offset 8192.
    const size_t length =
        std::min(c.session.binaryLimit, cover.bytes.size() - static_cast<size_t>(offset));
    c.response.line("size", static_cast<int64_t>(cover.bytes.size()));
    if (embedded) {
        c.response.line("type", cover.mime);
    }
    c.response.binary(reinterpret_cast<const uint8_t*>(cover.bytes.data()) + offset, length);
    return true;
}

} // namespace

bool albumart(Context& c, const Args& args) {
    return coverChunk(c, args, false);
}

bool readpicture(Context& c, const Args& args) {
    return coverChunk(c, args, true);
}

} // namespace VantorelleRemote::Mpd::Handlers
