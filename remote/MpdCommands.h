#pragma once

#include "remote/Core.h"
#include "remote/MpdDatabase.h"
#include "remote/MpdProtocol.h"
#include "remote/Sessions.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace VantorelleRemote::Mpd {

// What a connection may do.
enum Permission : unsigned {
    PERMISSION_NONE = 0,
    PERMISSION_READ = 1,
    PERMISSION_ADD = 2,
    PERMISSION_CONTROL = 4,
    PERMISSION_ADMIN = 8,
    PERMISSION_ALL = 15,
};

// The part of a connection's state that commands read and change.
struct Session {
    unsigned permission = PERMISSION_ALL;
    std::set<Tag> hidden;      // tag types this client turned off ("tagtypes disable")
    size_t binaryLimit = 8192; // bytes of one binary chunk
    bool close = false;        // "close": end the connection after this command
};

// Where the remote keeps what the commands need besides the core.
struct Services {
    Core& core;
    Database& database;    // the MPD thread's view of the library
    const Sessions& login; // the password, when one is set
    int64_t started = 0;   // steady clock seconds at start

    uint64_t loaded = ~uint64_t{0}; // the library version the database was read at

    // Seconds since start.
    int64_t uptime() const;
    // Reads the library again when a scan ended since it was last read.
    void refresh(const Snapshot& state);
};

// One command's run: what it reads, where it answers, how it fails.
struct Context {
    Services& services;
    Session& session;
    Response& response;
    std::shared_ptr<const Snapshot> state; // the core's state when the command began
    Ack ack = Ack::UNKNOWN;
    std::string message;

    Core& core() { return services.core; }
    Database& database() { return services.database; }
    // Records the failure; false, for `return c.fail(...)`.
    bool fail(Ack a, std::string text) {
        ack = a;
        message = std::move(text);
        return false;
    }
    // The core's outcome as the protocol's answer. True when it succeeded.
    bool outcome(const Outcome& o);
    // Runs an action on the core and refreshes `state` afterwards.
    bool act(const Action& a);
    // The song's record: file, Last-Modified, Format, the tags shown to this client, Time,
    // duration.
    void song(const FileInfo& file, const std::string& uri);
    // The same for a queue entry, followed by Pos and Id.
    void queued(const QueueEntry& entry, size_t position);
};

using Args = std::vector<std::string>;
using Handler = bool (*)(Context& c, const Args& args);

// One row of the command table: the name, who may run it, how many arguments it takes
// (max -1: any number) and its handler.
struct Command {
    const char* name;
    unsigned permission;
    int min;
    int max;
    Handler handler;
};

// The table, sorted by name.
const std::vector<Command>& commandTable();
// The row of a command; null when there is none.
const Command* findCommand(const std::string& name);

// The handlers, by subject (one file each).
namespace Handlers {
// Player (MpdPlayerCommands.cpp).
bool play(Context&, const Args&);
bool playid(Context&, const Args&);
bool pause(Context&, const Args&);
bool stop(Context&, const Args&);
bool next(Context&, const Args&);
bool previous(Context&, const Args&);
bool seek(Context&, const Args&);
bool seekid(Context&, const Args&);
bool seekcur(Context&, const Args&);
bool repeat(Context&, const Args&);
bool random(Context&, const Args&);
bool single(Context&, const Args&);
bool consume(Context&, const Args&);
bool crossfade(Context&, const Args&);
bool setvol(Context&, const Args&);
bool getvol(Context&, const Args&);
bool status(Context&, const Args&);
bool currentsong(Context&, const Args&);
bool clearerror(Context&, const Args&);
bool replayGainStatus(Context&, const Args&);
// Queue (MpdQueueCommands.cpp).
bool add(Context&, const Args&);
bool addid(Context&, const Args&);
bool clear(Context&, const Args&);
bool remove(Context&, const Args&); // "delete"
bool deleteid(Context&, const Args&);
bool move(Context&, const Args&);
bool moveid(Context&, const Args&);
bool playlistinfo(Context&, const Args&);
bool playlistid(Context&, const Args&);
bool plchanges(Context&, const Args&);
bool plchangesposid(Context&, const Args&);
bool listplaylists(Context&, const Args&);
// Database (MpdDatabaseCommands.cpp).
bool lsinfo(Context&, const Args&);
bool listall(Context&, const Args&);
bool listallinfo(Context&, const Args&);
bool listfiles(Context&, const Args&);
bool find(Context&, const Args&);
bool search(Context&, const Args&);
bool findadd(Context&, const Args&);
bool searchadd(Context&, const Args&);
bool list(Context&, const Args&);
bool count(Context&, const Args&);
bool update(Context&, const Args&);
bool stats(Context&, const Args&);
bool albumart(Context&, const Args&);
bool readpicture(Context&, const Args&);
// Outputs (MpdOutputCommands.cpp).
bool outputs(Context&, const Args&);
bool enableoutput(Context&, const Args&);
bool disableoutput(Context&, const Args&);
bool toggleoutput(Context&, const Args&);
bool outputset(Context&, const Args&);
// Connection (MpdConnectionCommands.cpp).
bool ping(Context&, const Args&);
bool close(Context&, const Args&);
bool password(Context&, const Args&);
bool commands(Context&, const Args&);
bool notcommands(Context&, const Args&);
bool tagtypes(Context&, const Args&);
bool urlhandlers(Context&, const Args&);
bool decoders(Context&, const Args&);
bool binarylimit(Context&, const Args&);
} // namespace Handlers

} // namespace VantorelleRemote::Mpd
