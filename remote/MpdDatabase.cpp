/*
 * Builds the MPD-side view of the library and the filters that search it. Database::load turns the
 * library's rows into songs whose URIs are relative to the roots, groups them by directory and
 * stores them in walk order with a URI index. children, songsIn and directoryTime answer browsing
 * from that stored view, and localPath and uriOf convert between URIs and file paths.
 * Filter::parse turns either a parenthesised expression (through ExpressionParser) or name/value
 * pairs into a list of Node trees. Filter::match requires every tree to accept a song.
 */
#include "remote/MpdDatabase.h"

#include "format/FormatConfigure.h"

// PCRE2 needs the code unit width defined before its header; 8 selects the byte-string API, which
// the filters use for UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

namespace VantorelleRemote::Mpd {

namespace fs = std::filesystem;

namespace {

// Pairs a protocol tag name with its Tag. tagOf searches by name and tagName by Tag, so row order
// decides which name tagName returns for a Tag that has several rows, such as OTHER.
struct TagNameSt {
    const char* name;
    Tag tag;
};

// The protocol's tag names; the ones without a Tag of their own map to OTHER.
constexpr TagNameSt TAG_NAMES[] = {
    {"Artist", Tag::ARTIST},
    {"Album", Tag::ALBUM},
    {"Title", Tag::TITLE},
    {"Track", Tag::TRACK},
    {"AlbumArtist", Tag::ALBUM_ARTIST},
    {"ArtistSort", Tag::ARTIST_SORT},
    {"AlbumSort", Tag::ALBUM_SORT},
    {"AlbumArtistSort", Tag::ALBUM_ARTIST_SORT},
    {"TitleSort", Tag::TITLE_SORT},
    {"Name", Tag::NAME},
    {"Genre", Tag::GENRE},
    {"Date", Tag::DATE},
    {"OriginalDate", Tag::ORIGINAL_DATE},
    {"Composer", Tag::COMPOSER},
    {"Performer", Tag::PERFORMER},
    {"Conductor", Tag::CONDUCTOR},
    {"Disc", Tag::DISC},
    {"Label", Tag::LABEL},
    {"Comment", Tag::COMMENT},
    {"ComposerSort", Tag::OTHER},
    {"Mood", Tag::OTHER},
    {"Work", Tag::OTHER},
    {"Ensemble", Tag::OTHER},
    {"Movement", Tag::OTHER},
    {"MovementNumber", Tag::OTHER},
    {"ShowMovement", Tag::OTHER},
    {"Location", Tag::OTHER},
    {"Grouping", Tag::OTHER},
    {"DiscSubtitle", Tag::OTHER},
    {"MUSICBRAINZ_ARTISTID", Tag::OTHER},
    {"MUSICBRAINZ_ALBUMID", Tag::OTHER},
    {"MUSICBRAINZ_ALBUMARTISTID", Tag::OTHER},
    {"MUSICBRAINZ_TRACKID", Tag::OTHER},
    {"MUSICBRAINZ_RELEASETRACKID", Tag::OTHER},
    {"MUSICBRAINZ_WORKID", Tag::OTHER},
    {"MUSICBRAINZ_RELEASEGROUPID", Tag::OTHER},
};

// Case-insensitive equality on single bytes that also requires equal length: "artist" equals
// "Artist", but "Art" does not.
bool sameText(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

// Lowercases each byte. It is applied both to stored filter values and to the text under test, so
// the two compare alike.
std::string folded(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Last write time in Unix seconds, or 0 when the path cannot be read.
int64_t fileTime(const std::string& path) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(path, ec);
    return ec ? 0 : unixSeconds(t);
}

// The folder part of a URI: "" for a file at the top.
std::string parentOf(const std::string& uri) {
    // E.g. "a/b/c.flac" gives "a/b".
    const size_t slash = uri.rfind('/');
    return slash == std::string::npos ? std::string() : uri.substr(0, slash);
}

} // namespace

// Converts the filesystem clock to the system clock before counting seconds from its epoch.
int64_t unixSeconds(std::filesystem::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(t).time_since_epoch())
        .count();
}

// Case-insensitive lookup. Names that map to OTHER still succeed, so "Mood" yields true with
// Tag::OTHER.
bool tagOf(const std::string& name, Tag& tag) {
    for (const TagNameSt& t : TAG_NAMES) {
        if (sameText(name, t.name)) {
            tag = t.tag;
            return true;
        }
    }
    return false;
}

// Returns the name in the first row with this tag, or an empty string when no row has it.
const char* tagName(Tag tag) {
    for (const TagNameSt& t : TAG_NAMES) {
        if (t.tag == tag) {
            return t.name;
        }
    }
    return "";
}

// Sort variants return the plain value, and both album-artist tags return the artist. Every other
// tag reads as empty, and so does a track number of 0 or below.
std::string tagValue(const Song& song, Tag tag) {
    switch (tag) {
    case Tag::ARTIST:
    case Tag::ARTIST_SORT:
    case Tag::ALBUM_ARTIST:
    case Tag::ALBUM_ARTIST_SORT:
        return song.file.artist;
    case Tag::ALBUM:
    case Tag::ALBUM_SORT:
        return song.file.album;
    case Tag::TITLE:
    case Tag::TITLE_SORT:
        return song.file.title;
    case Tag::TRACK:
        return song.file.number > 0 ? std::to_string(song.file.number) : std::string();
    default:
        return {};
    }
}

std::string audioFormat(uint64_t formatId) {
    SORVANI::FormatConfigure f;
    f.id = formatId;
    // An id of 0, or one that decodes to no channels, gives no format string; this also keeps the
    // divisions below from dividing by zero.
    if (formatId == 0 || f.getChannel() == 0) {
        return {};
    }
    if (f.isDSD()) {
        // The per-channel bit count divided by 44100 gives the DSD multiple. With get1secSize() at
        // 705600 and 2 channels, perChannel is 2822400 and the result is "dsd64:2".
        const uint64_t perChannel = uint64_t{f.get1secSize()} * 8 / f.getChannel();
        return "dsd" + std::to_string(perChannel / 44100) + ":" + std::to_string(f.getChannel());
    }
    // PCM reads rate:bits:channels, with "f" in place of the bits for float samples; e.g.
    // "44100:16:2" or "96000:f:2".
    const std::string bits = f.isFloat() ? "f" : std::to_string(f.getBits());
    return std::to_string(f.getSpeed()) + ":" + bits + ":" + std::to_string(f.getChannel());
}

// ---- filters

struct Filter::Node {
    // TAG, ANY and FILE test text with op. BASE, MODIFIED_SINCE and AUDIO_FORMAT have rules of
    // their own. NOT holds one child and AND any number of children.
    enum class Kind { TAG, ANY, FILE, BASE, MODIFIED_SINCE, AUDIO_FORMAT, NOT, AND };
    enum class Op { EQUAL, CONTAINS, STARTS_WITH, REGEX };
    Kind kind = Kind::TAG;
    Op op = Op::EQUAL;
    bool negate = false;
    bool fold = false;
    Tag tag = Tag::OTHER;
    std::string value; // folded when `fold`
    std::shared_ptr<pcre2_code> regex;
    std::shared_ptr<pcre2_match_data> matchData; // made once with the pattern (MPD thread)
    int64_t since = 0;
    std::vector<std::shared_ptr<Node>> children;

    // Folds the text when the node folds, so it matches the value, which is already folded. REGEX
    // instead matches the unfolded text, because a folding node's pattern is compiled caseless.
    bool test(const std::string& text) const {
        bool hit = false;
        const std::string t = fold ? folded(text) : text;
        switch (op) {
        case Op::EQUAL:
            hit = t == value;
            break;
        case Op::CONTAINS:
            hit = t.find(value) != std::string::npos;
            break;
        case Op::STARTS_WITH:
            // compare reports a difference when the text is shorter than the value, so a short
            // text never starts with a longer value.
            hit = t.compare(0, value.size(), value) == 0;
            break;
        case Op::REGEX:
            hit = pcre2_match(regex.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                              0, 0, matchData.get(), nullptr) >= 0;
            break;
        }
        return hit;
    }

    bool match(const Song& s) const {
        switch (kind) {
        case Kind::TAG: {
            const std::string v = tagValue(s, tag);
            // An empty value asks for songs without the tag.
            const bool hit = value.empty() && op == Op::EQUAL ? v.empty() : !v.empty() && test(v);
            return hit != negate;
        }
        case Kind::ANY: {
            bool hit = false;
            // Hits when any kept tag that has a value passes the test; negate applies to the
            // combined result.
            for (const Tag t : KEPT_TAGS) {
                const std::string v = tagValue(s, t);
                hit = hit || (!v.empty() && test(v));
            }
            return hit != negate;
        }
        case Kind::FILE:
            return test(s.uri) != negate;
        case Kind::BASE:
            // BASE ignores negate. Its value has no trailing slash, so "a/b" accepts "a/b/x.flac"
            // but not "a/bc/x.flac", and an empty value accepts every song.
            return value.empty() || s.uri.compare(0, value.size() + 1, value + "/") == 0;
        case Kind::MODIFIED_SINCE:
            // negate is not applied here either.
            return s.file.mtime / 1000000000 >= since;
        case Kind::AUDIO_FORMAT: {
            const std::string f = audioFormat(s.file.formatId);
            if (op == Op::EQUAL) {
                return (f == value) != negate;
            }
            // A mask: '*' stands for any value of its part.
            size_t a = 0;
            size_t b = 0;
            bool hit = true;
            // Compares the two strings part by part between colons. "44100:24:2" against "*:24:*"
            // pairs 44100 with '*', 24 with 24 and 2 with '*', so it hits; "44100:16:2" fails at
            // the second part.
            while (hit && (a <= f.size() || b <= value.size())) {
                const size_t ea = std::min(f.find(':', a), f.size());
                const size_t eb = std::min(value.find(':', b), value.size());
                const std::string pa = f.substr(a, ea - a);
                const std::string pb = value.substr(b, eb - b);
                hit = pb == "*" || pa == pb;
                a = ea + 1;
                b = eb + 1;
            }
            return hit != negate;
        }
        case Kind::NOT:
            // Flips its single child; the parser gives each NOT exactly one.
            return !children.front()->match(s);
        case Kind::AND:
            // Stops at the first child that rejects the song.
            for (const auto& c : children) {
                if (!c->match(s)) {
                    return false;
                }
            }
            return true;
        }
        return false;
    }
};

namespace {

using Node = Filter::Node;

// A parser of one filter expression.
class ExpressionParser {
public:
    // Keeps a reference to the text, so the text must outlive the parser. folding_ is the default
    // case folding for each comparison node.
    ExpressionParser(const std::string& text, bool folding) : s_(text), folding_(folding) {}

    std::shared_ptr<Node> parse(std::string& error) {
        auto node = expression();
        // skip runs only once a node exists, and then the whole text must have been used; "(Artist
        // == 'x') junk" fails here.
        if (node && (skip(), i_ != s_.size())) {
            fail("Unparsed garbage after expression");
            node.reset();
        }
        if (!node) {
            error = error_;
        }
        return node;
    }

private:
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) {
            ++i_;
        }
    }
    // Keeps only the first error, so the reported message comes from the innermost failure and not
    // from the callers unwinding after it.
    std::shared_ptr<Node> fail(const std::string& why) {
        if (error_.empty()) {
            error_ = why;
        }
        return nullptr;
    }
    bool quoted(std::string& out) {
        skip();
        if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) {
            fail("Quoted string expected");
            return false;
        }
        const char q = s_[i_++];
        out.clear();
        while (i_ < s_.size() && s_[i_] != q) {
            // A backslash makes the next character literal, including the quote character. A
            // backslash at the very end is kept as itself, and the closing quote is then missing.
            if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
                ++i_;
            }
            out.push_back(s_[i_++]);
        }
        if (i_ >= s_.size()) {
            fail("Closing quote not found");
            return false;
        }
        ++i_;
        return true;
    }
    // Reads up to whitespace, a quote or a parenthesis. It may return an empty string, which no
    // keyword or operator matches.
    std::string word() {
        skip();
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ' ' && s_[i_] != '\t' && s_[i_] != '\'' &&
               s_[i_] != '"' && s_[i_] != '(' && s_[i_] != ')') {
            ++i_;
        }
        return s_.substr(start, i_ - start);
    }
    bool close() {
        skip();
        if (i_ >= s_.size() || s_[i_] != ')') {
            fail("')' expected");
            return false;
        }
        ++i_;
        return true;
    }

    std::shared_ptr<Node> expression() {
        skip();
        if (i_ >= s_.size() || s_[i_] != '(') {
            return fail("'(' expected");
        }
        ++i_;
        skip();
        // "(!" opens a negation: one inner expression, then the ')' of this level, as in (!(Artist
        // == 'x')).
        if (i_ < s_.size() && s_[i_] == '!') {
            ++i_;
            auto inner = expression();
            if (!inner || !close()) {
                return nullptr;
            }
            auto n = std::make_shared<Node>();
            n->kind = Node::Kind::NOT;
            n->children.push_back(inner);
            return n;
        }
        // "((" opens a conjunction of expressions joined by the bare word AND, as in ((Artist ==
        // 'x') AND (Album == 'y')).
        if (i_ < s_.size() && s_[i_] == '(') {
            auto n = std::make_shared<Node>();
            n->kind = Node::Kind::AND;
            for (;;) {
                auto inner = expression();
                if (!inner) {
                    return nullptr;
                }
                n->children.push_back(inner);
                skip();
                if (i_ < s_.size() && s_[i_] == ')') {
                    ++i_;
                    return n;
                }
                if (word() != "AND") {
                    return fail("'AND' expected");
                }
            }
        }
        const std::string name = word();
        auto n = std::make_shared<Node>();
        // These take a quoted value right after the name, with no operator. added-since is parsed
        // exactly like modified-since.
        if (name == "base" || name == "modified-since" || name == "added-since") {
            std::string value;
            if (!quoted(value) || !close()) {
                return nullptr;
            }
            if (name == "base") {
                n->kind = Node::Kind::BASE;
                // Trailing slashes are dropped, so "a/b/" and "a/b" name the same directory.
                while (!value.empty() && value.back() == '/') {
                    value.pop_back();
                }
                n->value = value;
                return n;
            }
            n->kind = Node::Kind::MODIFIED_SINCE;
            long t = 0;
            char* end = nullptr;
            t = std::strtol(value.c_str(), &end, 10);
            // strtol must consume the whole value, so "12x" and an empty value both fail.
            if (value.empty() || *end != '\0') {
                return fail("Failed to parse time stamp");
            }
            n->since = t;
            return n;
        }
        // "any" and "AudioFormat" match without case, "file" only in lower case, and tag names go
        // through tagOf.
        if (sameText(name, "any")) {
            n->kind = Node::Kind::ANY;
        } else if (name == "file") {
            n->kind = Node::Kind::FILE;
        } else if (sameText(name, "AudioFormat")) {
            n->kind = Node::Kind::AUDIO_FORMAT;
        } else if (!tagOf(name, n->tag)) {
            return fail("Unknown filter type: " + name);
        }
        const std::string op = word();
        n->fold = folding_;
        std::string base = op;
        // A leading '!' negates any operator except the dedicated != and !~, so "!contains" is
        // contains negated.
        if (!base.empty() && base[0] == '!' && base != "!=" && base != "!~") {
            n->negate = true;
            base = base.substr(1);
        }
        // A _cs or _ci suffix overrides the parser's folding for this node; "contains_ci" becomes
        // contains with folding on.
        auto suffix = [&base, n](const char* end, bool fold) {
            const std::string e = end;
            if (base.size() > e.size() && base.compare(base.size() - e.size(), e.size(), e) == 0) {
                base = base.substr(0, base.size() - e.size());
                n->fold = fold;
            }
        };
        suffix("_cs", false);
        suffix("_ci", true);
        if (base == "==" || base == "eq") {
            n->op = Node::Op::EQUAL;
        } else if (base == "!=") {
            n->op = Node::Op::EQUAL;
            n->negate = true;
        } else if (base == "contains") {
            n->op = Node::Op::CONTAINS;
        } else if (base == "starts_with") {
            n->op = Node::Op::STARTS_WITH;
        } else if (base == "=~" || base == "!~") {
            n->op = Node::Op::REGEX;
            n->negate = base == "!~";
        } else {
            return fail("Unknown filter operator: " + op);
        }
        // On AudioFormat, =~ and !~ select the mask comparison in match rather than a regular
        // expression, and both drop negation.
        if (n->kind == Node::Kind::AUDIO_FORMAT && n->op == Node::Op::REGEX) {
            n->negate = false;
        }
        std::string value;
        if (!quoted(value) || !close()) {
            return nullptr;
        }
        // Patterns are compiled as UTF, and caseless when the node folds. A failed compile or a
        // failed match-data allocation ends the parse.
        if (n->op == Node::Op::REGEX && n->kind != Node::Kind::AUDIO_FORMAT) {
            int code = 0;
            PCRE2_SIZE at = 0;
            pcre2_code* re =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(),
                              PCRE2_UTF | (n->fold ? PCRE2_CASELESS : 0U), &code, &at, nullptr);
            if (re == nullptr) {
                return fail("Bad regular expression");
            }
            n->regex = std::shared_ptr<pcre2_code>(re, pcre2_code_free);
            n->matchData = std::shared_ptr<pcre2_match_data>(
                pcre2_match_data_create_from_pattern(re, nullptr), pcre2_match_data_free);
            if (!n->matchData) {
                return fail("Bad regular expression");
            }
        }
        // Folded here so that test compares folded text with a folded value; REGEX matching uses
        // the compiled pattern, not this value.
        n->value = n->fold ? folded(value) : value;
        return n;
    }

    // The text under parse; i_ is the position in it and error_ the first failure.
    const std::string& s_;
    bool folding_;
    size_t i_ = 0;
    std::string error_;
};

} // namespace

bool Filter::parse(const std::vector<std::string>& args, bool folding, std::string& error) {
    // Each call starts from an empty node list.
    nodes_.clear();
    // A single argument that starts with '(' is a filter expression; anything else is read as
    // name/value pairs.
    if (args.size() == 1 && !args[0].empty() && args[0][0] == '(') {
        ExpressionParser parser(args[0], folding);
        auto node = parser.parse(error);
        if (!node) {
            return false;
        }
        nodes_.push_back(node);
        return true;
    }
    if (args.empty() || args.size() % 2 != 0) {
        error = "Incorrect number of filter arguments";
        return false;
    }
    for (size_t i = 0; i < args.size(); i += 2) {
        auto n = std::make_shared<Node>();
        const std::string& name = args[i];
        n->fold = folding;
        // With folding, a pair's value only needs to be contained in the tag, case-insensitively;
        // without folding, the whole value must be equal.
        n->op = folding ? Node::Op::CONTAINS : Node::Op::EQUAL;
        if (sameText(name, "any")) {
            n->kind = Node::Kind::ANY;
        } else if (sameText(name, "file") || sameText(name, "filename")) {
            n->kind = Node::Kind::FILE;
        } else if (sameText(name, "base")) {
            // base never folds, because it compares URIs exactly.
            n->kind = Node::Kind::BASE;
            n->fold = false;
        } else if (sameText(name, "modified-since")) {
            n->kind = Node::Kind::MODIFIED_SINCE;
            long t = 0;
            char* end = nullptr;
            // strtol must consume the whole value, so "12x" and an empty value both fail.
            t = std::strtol(args[i + 1].c_str(), &end, 10);
            if (args[i + 1].empty() || *end != '\0') {
                error = "Failed to parse time stamp";
                return false;
            }
            n->since = t;
        } else if (!tagOf(name, n->tag)) {
            error = "Unknown filter type: " + name;
            return false;
        }
        std::string value = args[i + 1];
        if (n->kind == Node::Kind::BASE) {
            while (!value.empty() && value.back() == '/') {
                value.pop_back();
            }
        }
        n->value = n->fold ? folded(value) : value;
        // Under folding, an empty value would be CONTAINS "" and accept every song that has the
        // tag. EQUAL makes it accept songs without the tag instead.
        if (n->kind == Node::Kind::TAG && folding && value.empty()) {
            n->op = Node::Op::EQUAL;
        }
        nodes_.push_back(n);
    }
    return true;
}

bool Filter::match(const Song& song) const {
    // The nodes combine as AND: one node that rejects the song rejects it.
    for (const auto& n : nodes_) {
        if (!n->match(song)) {
            return false;
        }
    }
    return true;
}

// ---- the view

bool Database::load(Library& library, const std::vector<std::string>& roots) {
    std::vector<FileInfo> rows;
    // When the library cannot list its songs, the previous view stays as it was, roots included.
    if (!library.songs(rows)) {
        return false;
    }
    roots_.clear();
    std::set<std::string> names;
    for (const std::string& r : roots) {
        // With a single root the name is empty and URIs carry no root part. With several roots,
        // each root is named after its folder.
        Root root{r, roots.size() > 1 ? fs::path(r).filename().string() : std::string()};
        if (roots.size() > 1) {
            // Two roots of one name: the second is told apart by a number.
            std::string name = root.name.empty() ? "music" : root.name;
            // E.g. roots "/a/Music" and "/b/Music" become "Music" and "Music-2".
            for (int k = 2; names.count(name) != 0; ++k) {
                name = root.name + "-" + std::to_string(k);
            }
            root.name = name;
            names.insert(name);
        }
        roots_.push_back(root);
    }
    // Songs by directory, then the directories' walk: a directory's songs, then each of its
    // directories with everything in it.
    std::map<std::string, std::vector<Song>> byDirectory;
    std::map<std::string, std::set<std::string>> childrenOf;
    std::map<std::string, int64_t> directories;
    for (FileInfo& info : rows) {
        Song s;
        // uriOf reads roots_, so roots_ must be filled before this loop. A file under no root is
        // left out of the view.
        if (!uriOf(info.path, s.uri)) {
            continue;
        }
        s.directory = parentOf(s.uri);
        s.file = std::move(info);
        // Registers each ancestor not yet seen and stops at the first one already known, so each
        // directory gets its time and its place under its parent once.
        for (std::string d = s.directory; !d.empty() && directories.count(d) == 0;
             d = parentOf(d)) {
            std::string local;
            // A directory whose local path cannot be resolved gets time 0.
            directories[d] = localPath(d, local) ? fileTime(local) : 0;
            childrenOf[parentOf(d)].insert(d);
        }
        byDirectory[s.directory].push_back(std::move(s));
    }
    std::vector<Song> songs;
    // std::function lets the lambda call itself. childrenOf holds sets, so subdirectories are
    // visited in name order.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        auto it = byDirectory.find(dir);
        if (it != byDirectory.end()) {
            // As the album plays: by track number, then by name.
            std::sort(it->second.begin(), it->second.end(), [](const Song& a, const Song& b) {
                return a.file.number != b.file.number ? a.file.number < b.file.number
                                                      : a.uri < b.uri;
            });
            for (Song& s : it->second) {
                songs.push_back(std::move(s));
            }
        }
        for (const std::string& child : childrenOf[dir]) {
            walk(child);
        }
    };
    // Starting at "" reaches every song: top-level songs have directory "", and each directory
    // chain ends in a directory whose parent is "".
    walk("");
    songs_ = std::move(songs);
    byUri_.clear();
    // byUri_ maps each URI to its index in songs_, so it must be rebuilt whenever songs_ is
    // replaced.
    for (size_t i = 0; i < songs_.size(); ++i) {
        byUri_[songs_[i].uri] = i;
    }
    directories_ = std::move(directories);
    // Wall-clock seconds at the time of this load.
    updated_ = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return true;
}

// Looks the URI up in byUri_; null for an unknown URI.
const Song* Database::song(const std::string& uri) const {
    const auto it = byUri_.find(uri);
    return it == byUri_.end() ? nullptr : &songs_[it->second];
}

std::vector<std::string> Database::children(const std::string& uri) const {
    std::vector<std::string> out;
    // Scans every directory, so the cost grows with the directory count. The map's order returns
    // the children sorted by name.
    for (const auto& [d, time] : directories_) {
        if (parentOf(d) == uri) {
            out.push_back(d);
        }
    }
    return out;
}

std::vector<size_t> Database::songsIn(const std::string& uri) const {
    std::vector<size_t> out;
    // Indices come out in walk order, which inside a directory is the track order that load set.
    for (size_t i = 0; i < songs_.size(); ++i) {
        if (songs_[i].directory == uri) {
            out.push_back(i);
        }
    }
    return out;
}

// 0 both for an unknown directory and for one whose time could not be read.
int64_t Database::directoryTime(const std::string& uri) const {
    const auto it = directories_.find(uri);
    return it == directories_.end() ? 0 : it->second;
}

bool Database::localPath(const std::string& uri, std::string& path) const {
    std::string rest = uri;
    // Trailing slashes are dropped, and an absolute URI is refused before any part is checked.
    while (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (!rest.empty() && rest[0] == '/') {
        return false;
    }
    // No ".." or "." parts and no empty ones: a URI names a place below a root.
    for (size_t start = 0; start <= rest.size() && !rest.empty();) {
        const size_t end = std::min(rest.find('/', start), rest.size());
        const std::string part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    const Root* root = roots_.empty() ? nullptr : &roots_.front();
    // With several roots, the first part picks the root by name and is then removed, so
    // "Music-2/x.flac" resolves to x.flac under that root.
    if (roots_.size() > 1) {
        const std::string top = rest.substr(0, rest.find('/'));
        root = nullptr;
        for (const Root& r : roots_) {
            if (r.name == top) {
                root = &r;
            }
        }
        rest = rest.size() > top.size() ? rest.substr(top.size() + 1) : std::string();
    }
    if (root == nullptr) {
        return false;
    }
    const fs::path candidate = rest.empty() ? fs::path(root->path) : fs::path(root->path) / rest;
    std::error_code ec;
    // canonical resolves links and needs the path to exist, so a missing file also fails.
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) {
        return false;
    }
    const std::string r = real.string();
    // The resolved path must be the root or lie below it. The check adds a trailing '/', so
    // "/musicx" is not taken as inside "/music".
    if (r != root->path && r.compare(0, root->path.size() + 1, root->path + "/") != 0) {
        return false; // a link out of the music folder
    }
    // The unresolved candidate path is returned, not the canonical one.
    path = candidate.string();
    return true;
}

bool Database::uriOf(const std::string& path, std::string& uri) const {
    for (const Root& r : roots_) {
        // The '/' appended to the root keeps "/music2/a.flac" from matching root "/music"; the
        // first root that matches wins.
        if (path.compare(0, r.path.size() + 1, r.path + "/") == 0) {
            const std::string rest = path.substr(r.path.size() + 1);
            // E.g. "/b/Music/x/y.flac" under the root named "Music-2" becomes "Music-2/x/y.flac".
            uri = r.name.empty() ? rest : r.name + "/" + rest;
            return true;
        }
    }
    return false;
}

} // namespace VantorelleRemote::Mpd
