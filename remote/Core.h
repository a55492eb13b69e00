#pragma once

#include "remote/EventHub.h"
#include "remote/HostLink.h"
#include "remote/Library.h"
#include "remote/Scanner.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VantorelleRemote {

// One song of the play queue.
struct QueueEntry {
    uint32_t id = 0;      // the song's while it stays in the queue; never reused
    uint32_t version = 0; // the queue version that added or last moved it
    FileInfo file;
};

// What a face (the web page, an MPD client) asks the owner to do. Queue positions count from
// 0; a song named by `id` (not 0) wins over its position.
struct Action {
    enum class Kind {
        PLAY,          // `album` from track `track` (1-based): the album becomes the queue
        PAUSE,         // keep the stream, stop the audio
        RESUME,        // play on
        NEXT,          // start of the next song of the queue
        PREVIOUS,      // start of this song after 3 s of it, else of the one before
        SEEK,          // `seconds` into the song in play
        LOOP,          // `on`: the queue starts again after its last song (the loop tag)
        STOP,          // to the quit mark: the stream runs out
        CHOOSE_HOST,   // `text`: a host id as the state lists it
        CHOOSE_TARGET, // `text`: a target id as the state lists it
        FIND_TARGETS,  // ask the host to search its targets again
        RESCAN,        // scan the library folders again
        QUEUE_ADD,     // `files` at `position` (-1: the end); the outcome's id is the first's
        QUEUE_CLEAR,   // empties the queue; what plays stops
        QUEUE_DELETE,  // the song `id`, else positions `from` to `to` (exclusive)
        QUEUE_MOVE,    // the song `id`, else positions `from` to `to`, to `position`
        PLAY_AT,       // the song `id`, else at `position`, `seconds` into it
    };
    Kind kind = Kind::PAUSE;
    int64_t album = 0;
    int64_t track = 1;
    int64_t seconds = 0;
    bool on = false;
    std::string text;
    std::vector<FileInfo> files;
    long position = -1;
    long from = -1;
    long to = -1;
    uint32_t id = 0;
};

// How an action ended, in HTTP's terms, which an MPD face maps to its own.
struct Outcome {
    int status = 200;    // 200 done, 400 bad value, 404 unknown album/track/host/target/song,
                         // 409 not possible now, 503 the daemon is stopping
    std::string message; // for a person; empty when done
    uint32_t id = 0;     // QUEUE_ADD: the id of the first song added
};

// What changed with a published state, as the subsystems an MPD client waits for.
enum Change : uint32_t {
    CHANGE_PLAYER = 1,   // play state, song in play, seek
    CHANGE_QUEUE = 2,    // the queue
    CHANGE_DATABASE = 4, // the library after a scan
    CHANGE_UPDATE = 8,   // a scan started or ended
    CHANGE_OPTIONS = 16, // loop
    CHANGE_OUTPUT = 32,  // hosts, targets, the chosen target
};

// The state the owner published last. Immutable once published; any thread may keep one.
struct Snapshot {
    std::vector<QueueEntry> queue;
    uint32_t queueVersion = 1;  // grows with every change of the queue
    long current = -1;          // queue position of the song in play (or to play); -1 none
    std::string state = "stop"; // "play", "pause" or "stop"
    long elapsed = 0;           // seconds into the current song
    long duration = 0;          // seconds of the current song as the host holds it
    bool loop = false;
    bool updating = false;       // a scan runs
    uint32_t scanJob = 0;        // counts the scans started
    uint64_t libraryVersion = 0; // counts the scans finished
    std::string host;            // chosen host id; empty none
    bool hostConnected = false;
    std::vector<TargetInfo> targets;
    std::string target; // chosen target id
    std::string error;
    std::string json; // the same, as the page's JSON (see publish in Core.cpp)
};

// The one owner of the remote's state: the chosen host and its control connection, the
// targets, the play state the host reports, the upload and the scan. Its thread runs the work
// that the faces and the worker threads (scan, discovery, upload) hand to it, and after every
// change publishes a snapshot (read by any thread) and an event.
class Core {
public:
    struct Setting {
        std::vector<std::string> music; // library roots
        std::string state;              // folder of the index and the settings
        std::string host; // the host to choose when it appears: its id or name; empty any
    };

    explicit Core(Setting setting);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Opens the index, reads the settings, starts the owner, discovery and the first scan.
    // False, with `error` for a person, when the state folder or the index cannot be used.
    [[nodiscard]] bool start(std::string& error);
    // Stops and joins every thread; safe to call twice.
    void stop();

    // Runs the action on the owner thread and waits for its outcome. Any thread but the owner.
    Outcome act(const Action& action);
    // The latest state as JSON text (see publish in Core.cpp). Any thread.
    std::shared_ptr<const std::string> state() const;
    // The latest state. Any thread.
    std::shared_ptr<const Snapshot> snapshot() const;
    // Calls `watcher` on the owner thread with the changes of every state it publishes. Only
    // before start(); the watcher must not wait.
    void watch(std::function<void(uint32_t changes)> watcher);
    // The library roots, made absolute. Any thread.
    const std::vector<std::string>& roots() const { return roots_; }
    Library& library() { return reader_; }
    EventHub& events() { return events_; }

private:
    using Task = std::function<void()>;

    void post(Task task);
    void ownerMain();
    void discoveryMain();
    void scanMain();
    void uploadMain(uint64_t generation, std::vector<std::string> files, NUVEL::IPAddress host,
                    bool loop);

    // Owner thread only, from here on.
    Outcome run(const Action& a);
    Outcome queueAction(const Action& a);
    // Plays the queue from position `at`, `seconds` into that song: a seek when the song is
    // on the host already, else an upload of the songs from there.
    Outcome playAt(long at, long seconds);
    Outcome seekTo(long position);
    // Queue position of the song `id`, else `position` when valid; -1 none.
    long positionOf(uint32_t id, long position) const;
    // An upload or a stream is under way (or a Connect the host has not answered yet).
    bool streaming() const;
    // After a queue edit: uploads again when the songs on the host no longer match the queue.
    void afterEdit();
    // The songs uploaded together from position `at`: one upload format, no file twice.
    std::vector<uint32_t> segmentFrom(long at) const;
    // Index in segment_ of the song the host plays; -1 when unknown.
    long playingIndex() const;
    // Follows the host: the song in play, and the next songs when the stream ran out.
    void follow(const std::vector<std::string>& kinds);
    void startScan();
    void cancelUpload();
    void onHosts(const HostMap& hosts);
    void onUploaded(uint64_t generation, bool ok, std::string why);
    void chooseHost(const std::string& id);
    void saveSettings();
    void loadSettings();
    // Rebuilds the snapshot and sends it as event `kind`, with the changes it brings.
    void publish(const std::string& kind, uint32_t changes = 0);

    Setting setting_;
    std::vector<std::string> roots_;
    Library writer_; // the scan's connection
    Library reader_; // the faces' and the owner's connection
    EventHub events_;

    std::mutex mutex_; // guards tasks_ and running_'s waits
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::atomic<bool> running_{false};
    std::thread owner_;
    std::thread discovery_;
    std::thread scan_;
    std::thread upload_;
    std::atomic<bool> scanStop_{false};
    std::atomic<bool> uploadCancel_{false};

    mutable std::mutex snapshotMutex_;
    std::shared_ptr<const Snapshot> snapshot_;
    std::vector<std::function<void(uint32_t)>> watchers_; // set before start()

    // Owner thread only.
    HostLink link_;
    HostMap hosts_;
    std::string hostId_;   // chosen host, "address,port%interface"
    std::string targetId_; // chosen target, "address,port interface"
    bool loop_ = false;
    bool scanning_ = false;
    ScanProgress scanProgress_;
    bool uploading_ = false;
    uint64_t uploadGeneration_ = 0;
    uint64_t uploadSent_ = 0;
    uint64_t uploadTotal_ = 0;
    std::vector<QueueEntry> queue_;
    uint32_t queueVersion_ = 1;
    uint32_t nextId_ = 1;
    uint32_t currentId_ = 0;        // the song in play, or the one play starts with
    std::vector<uint32_t> segment_; // the songs on the host, in order (ids)
    bool segmentLoop_ = false;      // uploaded with the loop tag
    bool segmentStored_ = false;    // its upload ended well and it was connected
    long startSeconds_ = 0;         // where to begin in the first song once stored
    bool stopAsked_ = false;        // the stream runs out because a face asked
    int64_t connectedAt_ = 0;       // when a Connect went out that the host has not yet answered
                                    // with a playing state; 0 none
    std::string lastStatus_;        // the host's state at the last follow()
    AlbumInfo album_;               // the album of the current song, for the page
    uint32_t scanJob_ = 0;
    uint64_t libraryVersion_ = 0;
    std::string lastState_ = "stop"; // the last published play state and song
    uint32_t lastCurrent_ = 0;
    std::string error_; // the last failure, for the page; cleared by success
    int64_t lastReconnect_ = 0;
    bool hostNamed_ = false; // the --host host was found
};

} // namespace VantorelleRemote
