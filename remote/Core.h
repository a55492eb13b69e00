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

// What a face (the web page, later an MPD client) asks the owner to do.
struct Action {
    enum class Kind {
        PLAY,          // `album` from track `track` (1-based) on the chosen target
        PAUSE,         // keep the stream, stop the audio
        RESUME,        // play on
        NEXT,          // start of the next track
        PREVIOUS,      // start of this track after 3 s of it, else of the one before
        SEEK,          // `seconds` into the playing track
        LOOP,          // `on`: the next upload ends with the loop tag
        STOP,          // to the quit mark: the stream runs out
        CHOOSE_HOST,   // `text`: a host id as the state lists it
        CHOOSE_TARGET, // `text`: a target id as the state lists it
        FIND_TARGETS,  // ask the host to search its targets again
        RESCAN,        // scan the library folders again
    };
    Kind kind = Kind::PAUSE;
    int64_t album = 0;
    int64_t track = 1;
    int64_t seconds = 0;
    bool on = false;
    std::string text;
};

// How an action ended, in HTTP's terms, which an MPD face maps to its own.
struct Outcome {
    int status = 200;    // 200 done, 400 bad value, 404 unknown album/track/host/target,
                         // 409 not possible now, 503 the daemon is stopping
    std::string message; // for a person; empty when done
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
    // The latest state as JSON text (see stateJson in Core.cpp). Any thread.
    std::shared_ptr<const std::string> state() const;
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
    void uploadMain(uint64_t generation, std::string folder, NUVEL::IPAddress host, bool loop);

    // Owner thread only, from here on.
    Outcome run(const Action& a);
    Outcome play(int64_t album, int64_t track);
    Outcome seekTo(long position);
    void startScan();
    void cancelUpload();
    void onHosts(const HostMap& hosts);
    void onUploaded(uint64_t generation, bool ok, std::string why);
    void chooseHost(const std::string& id);
    void saveSettings();
    void loadSettings();
    // Rebuilds the snapshot and sends it as event `kind`.
    void publish(const std::string& kind);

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
    std::shared_ptr<const std::string> snapshot_;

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
    AlbumInfo album_;              // the album on the host (as this remote uploaded it)
    std::vector<FileInfo> tracks_; // its tracks
    int64_t startTrack_ = 1;       // where to begin once the upload is stored
    std::string error_;            // the last failure, for the page; cleared by success
    int64_t lastReconnect_ = 0;
};

} // namespace VantorelleRemote
