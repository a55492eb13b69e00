// The queue's commands: adding, removing and moving songs, and listing the queue.
#include "remote/MpdCommands.h"

namespace VantorelleRemote::Mpd::Handlers {

namespace {

using K = Action::Kind;
// The largest position or id accepted, 2^31-1; it also bounds relative offsets in both directions.
constexpr long MAX = 0x7fffffffL;

// A queue position: absolute, or "+n"/"-n" relative to the current song (after and before
// it). False (ACK) when malformed or relative without a current song.
bool position(Context& c, const std::string& text, long& out) {
    const Snapshot& s = *c.state;
    long v = 0;
    if (!toInteger(text, -MAX, MAX, v)) {
        return c.fail(Ack::ARG, "Integer expected: " + text);
    }
    // The sign is taken from the text because toInteger has already folded it into v. With current
    // 4: "+0" gives 5, "+2" gives 7, "-0" gives 4 (the current song's place) and "-1" gives 3.
    // Absolute positions are not checked against the queue here; callers do that.
    if (text[0] == '+' || text[0] == '-') {
        if (s.current < 0) {
            return c.fail(Ack::ARG, "No current song");
        }
        out = text[0] == '+' ? s.current + 1 + v : s.current + v; // v <= 0 for "-n"
        if (out < 0) {
            return c.fail(Ack::ARG, "Bad position");
        }
        return true;
    }
    out = v;
    return true;
}

// "N" or "START:END" (END open: the end) of the queue; false (ACK) outside it.
bool queueRange(Context& c, const std::string& text, long& start, long& end) {
    const long size = static_cast<long>(c.state->queue.size());
    if (!toRange(text, start, end)) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    // An open end becomes the queue size. With size 10, "3:" gives 3..10, while "10" and "2:11"
    // fail. A start equal to the size fails even for an empty range.
    if (end < 0) {
        end = size;
    }
    if (start >= size || end > size) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    return true;
}

bool addFiles(Context& c, std::vector<FileInfo> files, long at, uint32_t* firstId) {
    // at -1 appends. A position equal to the queue size is allowed and also means the end.
    if (at >= 0 && at > static_cast<long>(c.state->queue.size())) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    Action a;
    a.kind = K::QUEUE_ADD;
    a.files = std::move(files);
    a.position = at;
    const Outcome o = c.core().act(a);
    // The snapshot is refreshed so code after the add sees the new songs. The outcome's id is
    // passed back to addid.
    c.state = c.core().snapshot();
    if (firstId != nullptr) {
        *firstId = o.id;
    }
    return c.outcome(o);
}

// Entries changed since `version` in [start, end).
template <typename Print> bool changes(Context& c, const Args& args, Print print) {
    long version = 0;
    // The version may use all 32 bits. Entries whose version is strictly greater are reported. An
    // open end (-1) runs to the queue's end, and a start past the queue yields nothing rather than
    // an error.
    if (!toInteger(args[0], 0, 0xffffffffL, version)) {
        return c.fail(Ack::ARG, "Integer expected: " + args[0]);
    }
    long start = 0;
    long end = -1;
    if (args.size() > 1 && !toRange(args[1], start, end)) {
        return c.fail(Ack::ARG, "Bad range: " + args[1]);
    }
    const Snapshot& s = *c.state;
    for (size_t i = static_cast<size_t>(start); i < s.queue.size(); ++i) {
        if (end >= 0 && static_cast<long>(i) >= end) {
            break;
        }
        if (s.queue[i].version > static_cast<uint32_t>(version)) {
            print(s.queue[i], i);
        }
    }
    return true;
}

} // namespace

bool add(Context& c, const Args& args) {
    long at = -1;
    // The position is checked before the database lookup, so a bad position fails even for an
    // unknown URI.
    if (args.size() > 1 && !position(c, args[1], at)) {
        return false;
    }
    std::string uri = args[0];
    // Trailing slashes are stripped, so "dir/" finds the directory "dir".
    while (!uri.empty() && uri.back() == '/') {
        uri.pop_back();
    }
    Database& db = c.database();
    std::vector<FileInfo> files;
    if (const Song* song = db.song(uri)) {
        files.push_back(song->file);
    } else if (uri.empty() || db.isDirectory(uri)) {
        for (const Song& s : db.songs()) {
            // Prefix match on "dir/", so "dir" adds nothing from "dirB". An empty URI adds the
            // whole database, in db.songs() order.
            if (uri.empty() || s.uri.compare(0, uri.size() + 1, uri + "/") == 0) {
                files.push_back(s.file);
            }
        }
    } else {
        return c.fail(Ack::NO_EXIST, "No such directory");
    }
    return addFiles(c, std::move(files), at, nullptr);
}

bool addid(Context& c, const Args& args) {
    long at = -1;
    if (args.size() > 1 && !position(c, args[1], at)) {
        return false;
    }
    const Song* song = c.database().song(args[0]);
    if (song == nullptr) {
        // Only a single file can be added here; a directory is refused as "Not a file".
        return c.fail(Ack::NO_EXIST,
                      c.database().isDirectory(args[0]) ? "Not a file" : "No such song");
    }
    uint32_t id = 0;
    if (!addFiles(c, {song->file}, at, &id)) {
        return false;
    }
    c.response.line("Id", static_cast<int64_t>(id));
    return true;
}

bool clear(Context& c, const Args& /*args*/) {
    Action a;
    a.kind = K::QUEUE_CLEAR;
    return c.act(a);
}

bool remove(Context& c, const Args& args) {
    long start = 0;
    long end = -1;
    if (!queueRange(c, args[0], start, end)) {
        return false;
    }
    // An empty range such as "3:3" succeeds without an action.
    if (start == end) {
        return true;
    }
    Action a;
    a.kind = K::QUEUE_DELETE;
    a.from = start;
    a.to = end;
    return c.act(a);
}

bool deleteid(Context& c, const Args& args) {
    long id = 0;
    if (!toInteger(args[0], 0, MAX, id)) {
        return c.fail(Ack::ARG, "Integer expected: " + args[0]);
    }
    Action a;
    a.kind = K::QUEUE_DELETE;
    a.id = static_cast<uint32_t>(id);
    // Id 0 is reported as missing without acting. Any failure of the action is also reported as
    // NO_EXIST, replacing what c.act set.
    if (id == 0 || !c.act(a)) {
        return c.fail(Ack::NO_EXIST, "No such song");
    }
    return true;
}

bool move(Context& c, const Args& args) {
    long start = 0;
    long end = -1;
    long to = 0;
    if (!queueRange(c, args[0], start, end) || !position(c, args[1], to)) {
        return false;
    }
    const long size = static_cast<long>(c.state->queue.size());
    // The moved block must fit at the destination. With size 10, moving "2:5" (three songs) to 8
    // gives 11 > 10 and fails, while 7 passes.
    if (to < 0 || to + (end - start) > size) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    Action a;
    a.kind = K::QUEUE_MOVE;
    a.from = start;
    a.to = end;
    a.position = to;
    return c.act(a);
}

bool moveid(Context& c, const Args& args) {
    long id = 0;
    // Ids start at 1 here. The destination must be an existing position, unlike move, which allows
    // the block to end exactly at the queue's end.
    if (!toInteger(args[0], 1, MAX, id)) {
        return c.fail(Ack::ARG, "Integer expected: " + args[0]);
    }
    long to = 0;
    if (!position(c, args[1], to)) {
        return false;
    }
    if (to < 0 || to >= static_cast<long>(c.state->queue.size())) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    Action a;
    a.kind = K::QUEUE_MOVE;
    a.id = static_cast<uint32_t>(id);
    a.position = to;
    if (!c.act(a)) {
        if (c.ack == Ack::NO_EXIST) {
            c.message = "No such song";
        }
        return false;
    }
    return true;
}

bool playlistinfo(Context& c, const Args& args) {
    const Snapshot& s = *c.state;
    long start = 0;
    long end = -1;
    if (!args.empty() && !toRange(args[0], start, end)) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    // With size 5: "7" fails (a single N past the end), "3:9" is clipped to 3..5, "5:" lists
    // nothing, and "7:9" fails at the start check.
    if (end < 0 || end > static_cast<long>(s.queue.size())) {
        if (!args.empty() && args[0].find(':') == std::string::npos) {
            return c.fail(Ack::ARG, "Bad song index");
        }
        end = static_cast<long>(s.queue.size());
    }
    if (!args.empty() && start >= static_cast<long>(s.queue.size()) && start != end) {
        return c.fail(Ack::ARG, "Bad song index");
    }
    for (long i = start; i < end; ++i) {
        c.queued(s.queue[static_cast<size_t>(i)], static_cast<size_t>(i));
    }
    return true;
}

bool playlistid(Context& c, const Args& args) {
    const Snapshot& s = *c.state;
    if (args.empty()) {
        return playlistinfo(c, {});
    }
    long id = 0;
    if (!toInteger(args[0], 0, MAX, id)) {
        return c.fail(Ack::ARG, "Integer expected: " + args[0]);
    }
    // A linear search that prints the first entry with the id and its position.
    for (size_t i = 0; i < s.queue.size(); ++i) {
        if (s.queue[i].id == static_cast<uint32_t>(id)) {
            c.queued(s.queue[i], i);
            return true;
        }
    }
    return c.fail(Ack::NO_EXIST, "No such song");
}

bool plchanges(Context& c, const Args& args) {
    return changes(c, args, [&c](const QueueEntry& e, size_t i) { c.queued(e, i); });
}

bool plchangesposid(Context& c, const Args& args) {
    // Prints only each changed entry's position and id, instead of the full entry plc changes
    // prints.
    return changes(c, args, [&c](const QueueEntry& e, size_t i) {
        c.response.line("cpos", static_cast<int64_t>(i));
        c.response.line("Id", static_cast<int64_t>(e.id));
    });
}

bool listplaylists(Context& /*c*/, const Args& /*args*/) {
    return true; // no stored playlists: the queue is the one list
}

} // namespace VantorelleRemote::Mpd::Handlers
