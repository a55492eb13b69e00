/*
 * Holds the sorted command table, which gives each protocol command its permission, argument
 * bounds and handler, plus the helpers that handlers share through Context. A connection looks a
 * command up with findCommand, checks the row's permission and argument count, and calls the
 * handler with a Context. The handler writes its answer into the Response, often through song or
 * queued, and reports failure through fail, outcome or act. Services reloads the library view once
 * per library version. act takes a new snapshot after each core action.
 */
#include "remote/MpdCommands.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace VantorelleRemote::Mpd {

namespace {

constexpr unsigned NONE = PERMISSION_NONE;
constexpr unsigned READ = PERMISSION_READ;
constexpr unsigned ADD = PERMISSION_ADD;
constexpr unsigned CONTROL = PERMISSION_CONTROL;
constexpr unsigned ADMIN = PERMISSION_ADMIN;

// "idle", "noidle" and the command list words are the connection's own (MpdClient.cpp);
// they stand in the table for "commands" and the permission check, without handler.
const std::vector<Command> TABLE = [] {
    using namespace Handlers;
    // The rows must stay in strcmp order, because findCommand binary-searches them. Several names
    // share one handler: delete and remove, rescan and update, volume and setvol.
    std::vector<Command> t = {
        {"add", ADD, 1, 2, add},
        {"addid", ADD, 1, 2, addid},
        {"albumart", READ, 2, 2, albumart},
        {"binarylimit", NONE, 1, 1, binarylimit},
        {"clear", CONTROL, 0, 0, clear},
        {"clearerror", CONTROL, 0, 0, clearerror},
        {"close", NONE, 0, -1, close},
        {"commands", NONE, 0, 0, commands},
        {"consume", CONTROL, 1, 1, consume},
        {"count", READ, 1, -1, count},
        {"crossfade", CONTROL, 1, 1, crossfade},
        {"currentsong", READ, 0, 0, currentsong},
        {"decoders", READ, 0, 0, decoders},
        {"delete", CONTROL, 1, 1, remove},
        {"deleteid", CONTROL, 1, 1, deleteid},
        {"disableoutput", ADMIN, 1, 1, disableoutput},
        {"enableoutput", ADMIN, 1, 1, enableoutput},
        {"find", READ, 1, -1, find},
        {"findadd", ADD, 1, -1, findadd},
        {"getvol", READ, 0, 0, getvol},
        {"idle", READ, 0, -1, nullptr},
        {"list", READ, 1, -1, list},
        {"listall", READ, 0, 1, listall},
        {"listallinfo", READ, 0, 1, listallinfo},
        {"listfiles", READ, 0, 1, listfiles},
        {"listplaylists", READ, 0, 0, listplaylists},
        {"lsinfo", READ, 0, 1, lsinfo},
        {"move", CONTROL, 2, 2, move},
        {"moveid", CONTROL, 2, 2, moveid},
        {"next", CONTROL, 0, 0, next},
        {"noidle", READ, 0, 0, nullptr},
        {"notcommands", NONE, 0, 0, notcommands},
        {"outputs", READ, 0, 0, outputs},
        {"outputset", ADMIN, 3, 3, outputset},
        {"password", NONE, 1, 1, password},
        {"pause", CONTROL, 0, 1, pause},
        {"ping", NONE, 0, 0, ping},
        {"play", CONTROL, 0, 1, play},
        {"playid", CONTROL, 0, 1, playid},
        {"playlistid", READ, 0, 1, playlistid},
        {"playlistinfo", READ, 0, 1, playlistinfo},
        {"plchanges", READ, 1, 2, plchanges},
        {"plchangesposid", READ, 1, 2, plchangesposid},
        {"previous", CONTROL, 0, 0, previous},
        {"random", CONTROL, 1, 1, random},
        {"readpicture", READ, 2, 2, readpicture},
        {"repeat", CONTROL, 1, 1, repeat},
        {"replay_gain_status", READ, 0, 0, replayGainStatus},
        {"rescan", CONTROL, 0, 1, update},
        {"search", READ, 1, -1, search},
        {"searchadd", ADD, 1, -1, searchadd},
        {"seek", CONTROL, 2, 2, seek},
        {"seekcur", CONTROL, 1, 1, seekcur},
        {"seekid", CONTROL, 2, 2, seekid},
        {"setvol", CONTROL, 1, 1, setvol},
        {"single", CONTROL, 1, 1, single},
        {"stats", READ, 0, 0, stats},
        {"status", READ, 0, 0, status},
        {"stop", CONTROL, 0, 0, stop},
        {"tagtypes", NONE, 0, -1, tagtypes},
        {"toggleoutput", ADMIN, 1, 1, toggleoutput},
        {"update", CONTROL, 0, 1, update},
        {"urlhandlers", READ, 0, 0, urlhandlers},
        {"volume", CONTROL, 1, 1, setvol},
    };
    return t;
}();

} // namespace

const std::vector<Command>& commandTable() {
    return TABLE;
}

const Command* findCommand(const std::string& name) {
    // lower_bound finds the first row not below the name, and the equality check then rejects a
    // name that only falls between rows; e.g. "addi" lands on "addid" and yields null.
    const auto it = std::lower_bound(
        TABLE.begin(), TABLE.end(), name,
        [](const Command& c, const std::string& n) { return std::strcmp(c.name, n.c_str()) < 0; });
    return it != TABLE.end() && name == it->name ? &*it : nullptr;
}

// Steady-clock seconds now, minus the value saved in started, so a change of the wall clock does
// not move the result.
int64_t Services::uptime() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() -
           started;
}

void Services::refresh(const Snapshot& state) {
    // loaded starts at all ones, so the first snapshot triggers a load. It moves only when the
    // load succeeds, so a failed load is tried again on the next refresh.
    if (state.libraryVersion != loaded && database.load(core.library(), core.roots())) {
        loaded = state.libraryVersion;
    }
}

bool Context::outcome(const Outcome& o) {
    // Maps the core's status to an ACK code: 400 to ARG, 404 to NO_EXIST and any other non-200
    // value to SYSTEM, always keeping the core's message.
    switch (o.status) {
    case 200:
        return true;
    case 400:
        return fail(Ack::ARG, o.message);
    case 404:
        return fail(Ack::NO_EXIST, o.message);
    default:
        return fail(Ack::SYSTEM, o.message);
    }
}

bool Context::act(const Action& a) {
    const bool ok = outcome(core().act(a));
    // The snapshot is taken again whether or not the action succeeded, so the rest of the handler
    // never reads the state from before its own action.
    state = core().snapshot();
    return ok;
}

void Context::song(const FileInfo& file, const std::string& uri) {
    Response& r = response;
    r.line("file", uri);
    if (file.mtime > 0) {
        r.line("Last-Modified", isoTime(file.mtime / 1000000000));
    }
    // The Format line is left out when audioFormat gives an empty string, as it does for an id of
    // 0 or for no channels.
    const std::string format = audioFormat(file.formatId);
    if (!format.empty()) {
        r.line("Format", format);
    }
    Song s;
    s.file = file;
    for (const Tag t : KEPT_TAGS) {
        const std::string v = tagValue(s, t);
        // Tags with an empty value are skipped, and so are tags that this client hid with
        // tagtypes.
        if (!v.empty() && session.hidden.count(t) == 0) {
            r.line(tagName(t), v);
        }
    }
    r.line("Time", file.seconds);
    r.line("duration", fixed3(static_cast<double>(file.seconds)));
}

void Context::queued(const QueueEntry& entry, size_t position) {
    std::string uri;
    // An entry whose path lies under no library root keeps its raw path as the file line.
    if (!database().uriOf(entry.file.path, uri)) {
        uri = entry.file.path;
    }
    song(entry.file, uri);
    response.line("Pos", static_cast<int64_t>(position));
    response.line("Id", static_cast<int64_t>(entry.id));
}

} // namespace VantorelleRemote::Mpd
