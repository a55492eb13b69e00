/*
 * Runs a music remote: one owner thread executes every task handed to `post`, polls the host link
 * and retries a dropped connection, while helper threads find hosts, scan the music folders into a
 * library index and upload groups of queued songs to the host. The queue, segment, host and upload
 * fields are touched only from tasks on the owner thread, plus `start` before the threads exist
 * and `stop` after the owner has joined. Helper threads report back only by posting tasks. `act`
 * posts an action and waits for its `Outcome`. Every change ends in `publish`, which builds a
 * `Snapshot` with its JSON, stores it under `snapshotMutex_` for `state` and `snapshot`, and
 * notifies the event stream and the watchers.
 */
#include "remote/Core.h"

#include "controller/TrackStore.h"
#include "controller/Upload.h"
#include "foundation/SysLog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

namespace VantorelleRemote {

namespace fs = std::filesystem;
using namespace NUVEL::SysLog;
using nlohmann::json;

namespace {

// The owner wakes at least this often to poll the host link, even with no tasks queued.
constexpr auto OWNER_WAIT = std::chrono::milliseconds(20);
constexpr auto DISCOVERY_PERIOD = std::chrono::seconds(10);
constexpr auto ACTION_WAIT = std::chrono::seconds(20);
// The shortest gap between connection attempts, measured from `lastReconnect_`, which `chooseHost`
// sets.
constexpr int64_t RECONNECT_MS = 3000;
constexpr long PREVIOUS_GRACE = 3; // seconds into a track after which "previous" restarts it
// Songs of the queue uploaded at once: past this many seconds the next upload takes over
// when the stream runs out, so a whole library in the queue does not fill the host.
constexpr int64_t SEGMENT_SECONDS = 4 * 3600;
// After a Connect the stream counts as playing this long before the host reports it.
constexpr int64_t CONNECT_WAIT_MS = 10000;

// Uses the steady clock, so changes to the wall clock do not disturb time-outs or the reconnect
// gap.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void logText(SysLogLevel level, const char* what, const std::string& text) {
    if (SysLogNode log = level << what) {
        log->putString(text);
    }
}

} // namespace

Core::Core(Setting setting) : setting_(std::move(setting)) {}

Core::~Core() {
    stop();
}

// The index file is opened twice: by the writer for scans and by the reader for queries. Settings
// are loaded and a first state is published before the threads start, and the first scan is posted
// as a task so it starts on the owner thread.
bool Core::start(std::string& error) {
    std::error_code ec;
    fs::create_directories(setting_.state, ec);
    if (!fs::is_directory(setting_.state, ec)) {
        error = "the state folder " + setting_.state + " cannot be made";
        return false;
    }
    for (const std::string& root : setting_.music) {
        // Roots become absolute, with the parts that exist resolved, so the scanner compares paths
        // in one form.
        const fs::path p = fs::weakly_canonical(fs::absolute(root, ec), ec);
        roots_.push_back(p.string());
    }
    const std::string file = (fs::path(setting_.state) / "library.sqlite").string();
    if (!writer_.open(file, true)) {
        error = "the library index " + file + " cannot be used: " + writer_.error();
        return false;
    }
    if (!reader_.open(file, false)) {
        error = "the library index " + file + " cannot be read: " + reader_.error();
        return false;
    }
    loadSettings();
    publish("state");
    // Set before the threads start, because both thread loops end as soon as it is false.
    running_.store(true);
    try {
        owner_ = std::thread([this] { ownerMain(); });
        discovery_ = std::thread([this] { discoveryMain(); });
    } catch (const std::system_error&) {
        error = "threads cannot be started";
        // Joins whichever thread did start; `stop` skips threads that are not joinable.
        stop();
        return false;
    }
    post([this] { startScan(); });
    return true;
}

// The flag changes under the mutex so that a waiter cannot miss it between testing its predicate
// and going to sleep. The owner and discovery threads are joined first, then the scan and upload
// threads.
void Core::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        running_.store(false);
    }
    wake_.notify_all();
    scanStop_.store(true);
    uploadCancel_.store(true);
    if (owner_.joinable()) {
        owner_.join();
    }
    if (discovery_.joinable()) {
        discovery_.join();
    }
    // The owner has ended: the workers' last posts find nobody, which they allow.
    if (scan_.joinable()) {
        scan_.join();
    }
    if (upload_.joinable()) {
        upload_.join();
    }
    // Closed only after the owner has been joined, since only the owner uses the link.
    link_.close();
    events_.close();
}

// Once stopping has begun, tasks are dropped rather than queued.
void Core::post(Task task) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!running_.load()) {
            return;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all(); // the discovery thread waits on the same condition
}

Outcome Core::act(const Action& action) {
    // The promise is shared so that the queued task keeps it alive while the caller holds only the
    // future.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = promise->get_future();
    post([this, action, promise] { promise->set_value(run(action)); });
    // Waits at most 20 seconds. A task still running after that is not stopped, and its result is
    // discarded.
    if (result.wait_for(ACTION_WAIT) == std::future_status::ready) {
        try {
            return result.get();
        } catch (const std::future_error&) {
            // The owner ended with the task still queued.
        }
    }
    return {503, "the remote is stopping or busy"};
}

std::shared_ptr<const std::string> Core::state() const {
    const std::shared_ptr<const Snapshot> s = snapshot();
    // The aliasing constructor shares ownership of the whole snapshot, so the string stays valid
    // while the returned pointer lives.
    return std::shared_ptr<const std::string>(s, &s->json);
}

std::shared_ptr<const Snapshot> Core::snapshot() const {
    const std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshot_;
}

// `watchers_` is appended to here and read by `publish` without a lock.
void Core::watch(std::function<void(uint32_t changes)> watcher) {
    watchers_.push_back(std::move(watcher));
}

void Core::ownerMain() {
    for (;;) {
        std::deque<Task> tasks;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Returns on a posted task, on stop, or after 20 ms for the regular link poll.
            wake_.wait_for(lock, OWNER_WAIT, [this] { return !tasks_.empty() || !running_; });
            if (!running_.load()) {
                // Waiting callers get their "stopping" answer from the time-out; the tasks'
                // promises die with them.
                tasks_.clear();
                return;
            }
            // The queue is swapped out so tasks run without the mutex held and may post further
            // tasks.
            tasks.swap(tasks_);
        }
        for (Task& t : tasks) {
            t();
        }
        // Each returned entry names a kind of change the host reported; `follow` turns them into
        // state changes.
        const std::vector<std::string> kinds = link_.poll();
        if (!kinds.empty()) {
            follow(kinds);
        }
        // A chosen host whose connection is down is tried again now and then.
        if (!link_.isOpen() && !hostId_.empty() && nowMs() - lastReconnect_ > RECONNECT_MS) {
            chooseHost(hostId_);
        }
    }
}

void Core::discoveryMain() {
    while (running_.load()) {
        HostMap hosts;
        // The search result is ignored; whatever map was filled in, possibly empty, replaces the
        // known hosts.
        static_cast<void>(VantorelleController::findHosts(hosts));
        post([this, hosts] { onHosts(hosts); });
        std::unique_lock<std::mutex> lock(mutex_);
        // This shares `wake_` with the owner. Wakes from `post` go back to sleep because the
        // predicate only watches for stop, so discovery repeats every 10 seconds.
        wake_.wait_for(lock, DISCOVERY_PERIOD, [this] { return !running_.load(); });
    }
}

void Core::onHosts(const HostMap& hosts) {
    // Only a change in count or a new key counts as a difference; new details for known keys do
    // not publish "hosts".
    bool differs = hosts.size() != hosts_.size();
    for (const auto& [key, info] : hosts) {
        differs = differs || hosts_.count(key) == 0;
    }
    hosts_ = hosts;
    // The host named on the command line wins once, when it first appears; the page may
    // choose another afterwards.
    if (!setting_.host.empty() && !hostNamed_) {
        // The command-line host may match the host id, its target name or its address.
        for (const auto& [key, info] : hosts_) {
            std::string address;
            key.get_str(address);
            const std::string id = HostLink::hostId(key);
            if (setting_.host == id || setting_.host == info.targetName ||
                setting_.host == address) {
                hostNamed_ = true;
                if (id != hostId_ || !link_.isOpen()) {
                    chooseHost(id);
                }
                break;
            }
        }
    }
    // With no host named and none saved in the settings, the first host in the map is chosen.
    if (hostId_.empty() && !hosts_.empty() && setting_.host.empty()) {
        chooseHost(HostLink::hostId(hosts_.begin()->first));
    }
    if (differs) {
        publish("hosts", CHANGE_OUTPUT);
    }
}

void Core::chooseHost(const std::string& id) {
    // Set before the id is checked, so even an unparsable id waits the full reconnect gap.
    lastReconnect_ = nowMs();
    NUVEL::IPAddress address;
    if (!HostLink::parseHost(id, address)) {
        return;
    }
    const bool changed = id != hostId_;
    hostId_ = id;
    // Only a change of host rewrites the settings file; a reconnect to the same host does not.
    if (changed) {
        saveSettings();
    }
    if (link_.open(address)) {
        logText(LEVEL_NOTICE, "Host chosen: ", id);
        error_.clear();
    } else {
        error_ = "the host " + id + " does not answer";
    }
    publish("state");
}

// A second request while a scan runs is ignored. A finished scan thread is joined before a new one
// is created.
void Core::startScan() {
    if (scanning_) {
        return;
    }
    if (scan_.joinable()) {
        scan_.join();
    }
    scanning_ = true;
    scanProgress_ = ScanProgress{};
    scanProgress_.running = true;
    scanStop_.store(false);
    // Counts the scans started; the snapshot carries it so a page can tell one scan from the next.
    ++scanJob_;
    try {
        scan_ = std::thread([this] { scanMain(); });
    } catch (const std::system_error&) {
        scanning_ = false;
        error_ = "the scan cannot be started";
    }
    publish("scan", CHANGE_UPDATE);
}

void Core::scanMain() {
    const auto began = std::chrono::steady_clock::now();
    Scanner scanner(writer_, roots_);
    auto last = std::chrono::steady_clock::now();
    // Progress goes to the owner at most every 200 ms, except a report with `running` false, which
    // always passes.
    const bool ok = scanner.run(
        [this, &last](const ScanProgress& p) {
            const auto now = std::chrono::steady_clock::now();
            if (p.running && now - last < std::chrono::milliseconds(200)) {
                return;
            }
            last = now;
            post([this, p] {
                scanProgress_ = p;
                publish("scan");
            });
        },
        scanStop_);
    const ScanProgress result = scanner.result();
    if (SysLogNode log = LEVEL_NOTICE << "Scan: files=") {
        log->putUInt64(result.total);
        log->putStr(" read=");
        log->putUInt64(result.read);
        log->putStr(" refused=");
        log->putUInt64(result.refused);
        log->putStr(" albums=");
        log->putUInt64(result.albums);
        log->putStr(" ms=");
        log->putUInt64(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - began)
                                                 .count()));
    }
    // The library version is raised even after a failed scan, since the index may have changed
    // partly.
    post([this, ok, result] {
        scanning_ = false;
        scanProgress_ = result;
        scanProgress_.running = false;
        if (!ok) {
            error_ = "the library scan failed";
        }
        ++libraryVersion_;
        publish("library", CHANGE_DATABASE | CHANGE_UPDATE);
    });
}

// Runs on the owner thread. The playing index and the queue position of the current song are read
// once, before the action changes them.
Outcome Core::run(const Action& a) {
    using K = Action::Kind;
    const long index = playingIndex();
    const long current = positionOf(currentId_, -1);
    switch (a.kind) {
    case K::PLAY: {
        AlbumInfo album;
        std::vector<FileInfo> tracks;
        if (!reader_.album(a.album, album, tracks)) {
            return {404, "no such album"};
        }
        if (!album.playable) {
            return {409, "this album cannot be played: " + album.problem};
        }
        if (a.track < 1 || a.track > static_cast<int64_t>(tracks.size())) {
            return {400, "the album has tracks 1 to " + std::to_string(tracks.size())};
        }
        if (!link_.isOpen()) {
            return {409, "no host is connected"};
        }
        if (targetId_.empty()) {
            return {409, "choose a target first"};
        }
        // The queue edits' outcomes are ignored, because the album was checked above. `afterEdit`
        // is skipped here, since `playAt` replaces whatever was playing.
        Action clear;
        clear.kind = K::QUEUE_CLEAR;
        static_cast<void>(queueAction(clear));
        Action add;
        add.kind = K::QUEUE_ADD;
        add.files = std::move(tracks);
        static_cast<void>(queueAction(add));
        // The album's tracks are numbered from 1, the queue from 0.
        return playAt(static_cast<long>(a.track) - 1, 0);
    }
    case K::PAUSE:
    case K::RESUME:
    case K::STOP:
        if (!link_.isOpen()) {
            return {409, "no host is connected"};
        }
        // `stopAsked_` keeps `follow` from treating the coming "Disconnect" as the natural end of
        // the songs.
        if (a.kind == K::STOP) {
            cancelUpload();
            stopAsked_ = true;
        }
        // Pause sends "Pause", resume sends "Play", and stop sends "Seek" with the argument
        // "Quit".
        if (!link_.send(a.kind == K::PAUSE    ? "Pause"
                        : a.kind == K::RESUME ? "Play"
                                              : "Seek",
                        a.kind == K::STOP ? "Quit" : "")) {
            return {409, "the host connection failed"};
        }
        publish("state", CHANGE_PLAYER);
        return {};
    case K::NEXT:
    case K::PREVIOUS:
    case K::SEEK: {
        if (!link_.isOpen()) {
            return {409, "no host is connected"};
        }
        // Something can be playing without a known index, right after a Connect and before the
        // host reports a position.
        const bool onHost = segmentStored_ && link_.status() != "Disconnect";
        if (current < 0 || (index < 0 && !uploading_ && !onHost)) {
            return {409, "nothing is playing"};
        }
        const std::vector<long> starts = link_.trackStarts();
        const long played = link_.played();
        // Before the host reports again after a seek, where the seek went.
        const long into =
            index >= 0 ? std::max(0L, played - starts[static_cast<size_t>(index)]) : startSeconds_;
        const long last = static_cast<long>(queue_.size()) - 1;
        if (a.kind == K::NEXT) {
            // At the last song, next is refused unless looping, which wraps to song 0.
            if (current >= last && !loop_) {
                return {409, "this is the last track"};
            }
            return playAt(current >= last ? 0 : current + 1, 0);
        }
        if (a.kind == K::PREVIOUS) {
            // More than 3 seconds in, or at the first song, "previous" restarts the song. Example:
            // 5 s into song 2 restarts song 2; 2 s into it goes to song 1.
            const bool restart = into > PREVIOUS_GRACE || current == 0;
            return playAt(restart ? current : current - 1, 0);
        }
        return playAt(current, static_cast<long>(a.seconds));
    }
    case K::LOOP:
        loop_ = a.on;
        saveSettings();
        publish("state", CHANGE_OPTIONS);
        return {};
    case K::CHOOSE_HOST: {
        // Only a host that discovery has seen is accepted. The upload is cancelled and the segment
        // forgotten, because the new host does not hold those songs.
        for (const auto& [key, info] : hosts_) {
            if (HostLink::hostId(key) == a.text) {
                cancelUpload();
                segment_.clear();
                segmentStored_ = false;
                chooseHost(a.text);
                return link_.isOpen() ? Outcome{} : Outcome{409, error_};
            }
        }
        return {404, "no such host"};
    }
    case K::CHOOSE_TARGET:
        // The target must be in the link's current list of targets.
        for (const TargetInfo& t : link_.targets()) {
            if (t.id == a.text) {
                targetId_ = a.text;
                saveSettings();
                publish("state", CHANGE_OUTPUT);
                return {};
            }
        }
        return {404, "no such target"};
    case K::FIND_TARGETS:
        if (!link_.isOpen() || !link_.findTargets()) {
            return {409, "no host is connected"};
        }
        publish("targets", CHANGE_OUTPUT);
        return {};
    case K::RESCAN:
        if (scanning_) {
            return {409, "a scan is already running"};
        }
        startScan();
        return {};
    case K::QUEUE_ADD:
    case K::QUEUE_CLEAR:
    case K::QUEUE_DELETE:
    case K::QUEUE_MOVE: {
        const Outcome o = queueAction(a);
        // The playing song is checked against the edited queue only after a successful edit.
        if (o.status == 200) {
            afterEdit();
        }
        return o;
    }
    case K::PLAY_AT: {
        // A nonzero id wins over the position.
        const long at = positionOf(a.id, a.position);
        if (at < 0) {
            return {404, "no such song"};
        }
        return playAt(at, static_cast<long>(a.seconds));
    }
    }
    return {400, "unknown action"};
}

// An id of 0 means "use the position". Both an unknown id and a position outside the queue give
// -1.
long Core::positionOf(uint32_t id, long position) const {
    if (id != 0) {
        for (size_t i = 0; i < queue_.size(); ++i) {
            if (queue_[i].id == id) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    return position >= 0 && static_cast<size_t>(position) < queue_.size() ? position : -1;
}

Outcome Core::queueAction(const Action& a) {
    using K = Action::Kind;
    const long size = static_cast<long>(queue_.size());
    Outcome o;
    switch (a.kind) {
    case K::QUEUE_ADD: {
        // A negative position appends. Example: with 3 songs, positions 0 to 3 are valid and 5 is
        // refused.
        const long at = a.position < 0 ? size : a.position;
        if (at > size) {
            return {400, "the queue has positions 0 to " + std::to_string(size)};
        }
        // Every file is checked before any is inserted, so a refused add leaves the queue
        // unchanged.
        for (const FileInfo& f : a.files) {
            if (!f.ok) {
                return {409, "this file cannot be played: " + f.reason};
            }
        }
        std::vector<QueueEntry> added;
        for (const FileInfo& f : a.files) {
            // New entries carry the version this edit will have once `queueVersion_` is raised
            // below.
            added.push_back({nextId_++, queueVersion_ + 1, f});
        }
        if (!added.empty()) {
            o.id = added.front().id;
            queue_.insert(queue_.begin() + at, added.begin(), added.end());
        }
        break;
    }
    case K::QUEUE_CLEAR:
        queue_.clear();
        break;
    case K::QUEUE_DELETE:
    case K::QUEUE_MOVE: {
        long from = a.from;
        long to = a.to;
        // With an id, the range is that one song, from its position to the next.
        if (a.id != 0) {
            from = positionOf(a.id, -1);
            if (from < 0) {
                return {404, "no such song"};
            }
            to = from + 1;
        }
        // The range is half-open, from `from` up to but not including `to`.
        if (from < 0 || to <= from || to > size) {
            return {400, "bad song index"};
        }
        std::vector<QueueEntry> moved(queue_.begin() + from, queue_.begin() + to);
        queue_.erase(queue_.begin() + from, queue_.begin() + to);
        if (a.kind == K::QUEUE_MOVE) {
            const long dest = a.position;
            // `dest` is a position in the queue with the range removed. A bad `dest` puts the
            // songs back where they were before refusing.
            if (dest < 0 || dest > static_cast<long>(queue_.size())) {
                queue_.insert(queue_.begin() + from, moved.begin(), moved.end());
                return {400, "bad song index"};
            }
            for (QueueEntry& e : moved) {
                e.version = queueVersion_ + 1;
            }
            queue_.insert(queue_.begin() + dest, moved.begin(), moved.end());
            // Songs between the old and the new place moved too.
            const long low = std::min(from, dest);
            // Example: moving range 1 to 2 to destination 3 in a queue of 5 gives low 1 and high
            // max(2, 4) = 4, so entries 1 to 3 get the new version.
            const long high = std::max(to, dest + (to - from));
            for (long i = low; i < high && i < static_cast<long>(queue_.size()); ++i) {
                queue_[static_cast<size_t>(i)].version = queueVersion_ + 1;
            }
        } else {
            // Deleting shifts every later song up, so each of them gets the new version.
            for (long i = from; i < static_cast<long>(queue_.size()); ++i) {
                queue_[static_cast<size_t>(i)].version = queueVersion_ + 1;
            }
        }
        break;
    }
    default:
        return {400, "unknown action"};
    }
    ++queueVersion_;
    // An append at the end versions only the new songs; an insertion also versions every song
    // after it.
    if (a.kind == K::QUEUE_ADD && a.position >= 0) {
        // Songs pushed back by the insertion have new positions.
        for (size_t i = static_cast<size_t>(a.position); i < queue_.size(); ++i) {
            queue_[i].version = queueVersion_;
        }
    }
    publish("state", CHANGE_QUEUE);
    return o;
}

// Counts as playing while uploading, while the host reports "Play" or "Pause", and for 10 seconds
// after a Connect.
bool Core::streaming() const {
    const std::string& status = link_.status();
    return uploading_ || status == "Play" || status == "Pause" ||
           (connectedAt_ != 0 && nowMs() - connectedAt_ < CONNECT_WAIT_MS);
}

void Core::afterEdit() {
    if (positionOf(currentId_, -1) < 0) {
        // The song in play left the queue: the one that took its place plays on, as it
        // would have come next.
        const long index = playingIndex();
        long next = -1;
        // Walks the segment from the playing index onward and takes the first song still in the
        // queue.
        for (size_t i = index < 0 ? 0 : static_cast<size_t>(index); i < segment_.size(); ++i) {
            if (positionOf(segment_[i], -1) >= 0) {
                next = positionOf(segment_[i], -1);
                break;
            }
        }
        const bool active = streaming();
        currentId_ = 0;
        // With the queue empty or nothing playing, any playback is stopped and the segment is
        // forgotten instead of a new upload starting.
        if (queue_.empty() || !active) {
            if (active) {
                Action stop;
                stop.kind = Action::Kind::STOP;
                static_cast<void>(run(stop));
            }
            segment_.clear();
            segmentStored_ = false;
            publish("state", CHANGE_PLAYER);
            return;
        }
        // With no later song of the segment left, the queue is played from its start.
        static_cast<void>(playAt(next >= 0 ? next : 0, 0));
        return;
    }
    if (segment_.empty() || (!uploading_ && !segmentStored_)) {
        return;
    }
    // The songs on the host must still stand in the queue in their order, one after another;
    // a loop upload must still hold the whole queue.
    const long first = positionOf(segment_.front(), -1);
    bool same = first >= 0;
    for (size_t i = 0; same && i < segment_.size(); ++i) {
        const long at = first + static_cast<long>(i);
        same = at < static_cast<long>(queue_.size()) &&
               queue_[static_cast<size_t>(at)].id == segment_[i];
    }
    if (same && segmentLoop_) {
        same = first == 0 && segment_.size() == queue_.size();
    }
    if (same) {
        return;
    }
    if (!streaming()) {
        // Stopped: nothing plays to resume; the next play uploads the queue as it stands.
        segmentStored_ = false;
        return;
    }
    // The current song is still in the queue at this point, so `at` is a valid position; `playAt`
    // uploads a new segment from it.
    const long at = positionOf(currentId_, -1);
    const long index = playingIndex();
    long seconds = 0;
    if (index >= 0) {
        seconds = std::max(0L, link_.played() - link_.trackStarts()[static_cast<size_t>(index)]);
    }
    // A paused song plays on too: the new upload's stream starts playing, as every Connect.
    static_cast<void>(playAt(at, seconds));
}

// Steps back while the previous songs share the folder and format without repeating a file. It
// then takes songs forward while the format matches and no file repeats. After the starting song,
// it stops once 4 hours are reached.
std::vector<uint32_t> Core::segmentFrom(long at) const {
    std::vector<uint32_t> out;
    std::set<std::string> files;
    const uint64_t format = queue_[static_cast<size_t>(at)].file.formatId;
    const std::string& folder = queue_[static_cast<size_t>(at)].file.folder;
    // Back to the start of the song's album, so that "previous" stays a seek.
    long begin = at;
    while (begin > 0) {
        const FileInfo& f = queue_[static_cast<size_t>(begin - 1)].file;
        if (f.folder != folder || f.formatId != format || files.count(f.path) != 0) {
            break;
        }
        files.insert(f.path);
        --begin;
    }
    files.clear();
    int64_t seconds = 0;
    for (long i = begin; i < static_cast<long>(queue_.size()); ++i) {
        const QueueEntry& e = queue_[static_cast<size_t>(i)];
        // Hours are counted from the album's start. Example: with 1-hour songs from `begin` 0 and
        // `at` 1, songs 0 to 3 make 4 hours and song 4 stops the segment.
        if (e.file.formatId != format || files.count(e.file.path) != 0 ||
            (i > at && seconds >= SEGMENT_SECONDS)) {
            break;
        }
        files.insert(e.file.path);
        seconds += e.file.seconds;
        out.push_back(e.id);
    }
    return out;
}

// The host's start list has one entry per uploaded song plus a final end. The index is the last
// song whose start the played time has passed.
long Core::playingIndex() const {
    if (!segmentStored_) {
        return -1;
    }
    const long played = link_.played();
    const std::vector<long> starts = link_.trackStarts();
    // A start list that does not match the segment means the host holds some other upload, so no
    // index is given.
    if (played < 0 || starts.size() != segment_.size() + 1) {
        return -1;
    }
    long index = 0; // the lead-in counts to the first song
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        if (played >= starts[i]) {
            index = static_cast<long>(i);
        }
    }
    return index;
}

Outcome Core::playAt(long at, long seconds) {
    if (!link_.isOpen()) {
        return {409, "no host is connected"};
    }
    if (targetId_.empty()) {
        return {409, "choose a target first"};
    }
    if (at < 0 || static_cast<size_t>(at) >= queue_.size()) {
        return {404, "no such song"};
    }
    const QueueEntry& entry = queue_[static_cast<size_t>(at)];
    // The position must fall inside the song when its length is known. Example: a 180-second song
    // accepts 0 to 179.
    if (seconds < 0 || (entry.file.seconds > 0 && seconds >= entry.file.seconds)) {
        return {400, "the position is outside the song (0 to " +
                         std::to_string(std::max<int64_t>(0, entry.file.seconds - 1)) + " s)"};
    }
    stopAsked_ = false;
    // A song already on the host: a seek, with Connect first when the stream has ended.
    for (size_t i = 0; segmentStored_ && i < segment_.size(); ++i) {
        const std::vector<long> starts = link_.trackStarts();
        if (segment_[i] != entry.id || starts.size() != segment_.size() + 1) {
            continue;
        }
        // The length on the host, taken from the start list, limits the offset rather than the
        // indexed length.
        const long length = starts[i + 1] - starts[i];
        if (seconds >= length) {
            return {400,
                    "the position is outside the song (0 to " + std::to_string(length - 1) + " s)"};
        }
        if (link_.status() == "Disconnect") {
            if (!link_.send("Connect", targetId_)) {
                return {409, "the host connection failed"};
            }
            connectedAt_ = nowMs();
        }
        currentId_ = entry.id;
        startSeconds_ = seconds;
        const Outcome o = seekTo(starts[i] + seconds);
        publish("state", CHANGE_PLAYER);
        return o;
    }
    // Otherwise a new segment is uploaded from this song. `cancelUpload` joins any running upload
    // first, so `upload_` can be reassigned.
    cancelUpload();
    segment_ = segmentFrom(at);
    // A loop upload needs loop on and a segment holding the whole queue from its first song.
    segmentLoop_ = loop_ && !segment_.empty() && segment_.front() == queue_.front().id &&
                   segment_.size() == queue_.size();
    segmentStored_ = false;
    std::vector<std::string> files;
    uploadTotal_ = 0;
    for (uint32_t id : segment_) {
        // Every id comes from the segment just built from the queue, so its position is found.
        const FileInfo& f = queue_[static_cast<size_t>(positionOf(id, -1))].file;
        files.push_back(f.path);
        uploadTotal_ += static_cast<uint64_t>(f.seconds);
    }
    currentId_ = entry.id;
    startSeconds_ = seconds;
    uploading_ = true;
    uploadSent_ = 0;
    error_.clear();
    uploadCancel_.store(false);
    // Each upload gets a new generation. Tasks posted by an older upload thread compare against it
    // and are ignored.
    const uint64_t generation = ++uploadGeneration_;
    try {
        // The thread gets its own copies of the files, host and loop flag. After that it touches
        // only the atomic cancel flag and posts tasks.
        upload_ = std::thread([this, generation, files, host = link_.host(), loop = segmentLoop_] {
            uploadMain(generation, files, host, loop);
        });
    } catch (const std::system_error&) {
        uploading_ = false;
        return {409, "the upload cannot be started"};
    }
    logText(LEVEL_NOTICE, "Play: ", entry.file.path);
    publish("upload", CHANGE_PLAYER);
    return {};
}

// The position counts from the start of the whole uploaded stream, not of one song.
Outcome Core::seekTo(long position) {
    if (!link_.send("Seek", std::to_string(position))) {
        return {409, "the host connection failed"};
    }
    return {};
}

// The published kind is the first reported kind. A lost connection or a state change turns it into
// "state".
void Core::follow(const std::vector<std::string>& kinds) {
    uint32_t changes = 0;
    std::string kind = kinds.front();
    for (const std::string& k : kinds) {
        if (k == "lost") {
            error_ = "the connection to the host was lost";
            // After a lost connection the segment no longer counts as stored, so the next play
            // uploads again.
            segmentStored_ = false;
            kind = "state";
            changes |= CHANGE_PLAYER | CHANGE_OUTPUT;
        } else if (k == "targets") {
            changes |= CHANGE_OUTPUT;
        } else if (k == "state") {
            kind = "state";
        }
    }
    const std::string status = link_.status();
    if (status != "Disconnect") {
        connectedAt_ = 0; // the stream the Connect asked for has started
    }
    const long index = playingIndex();
    if (index >= 0) {
        // The song the host plays becomes the current one, so the queue follows the host.
        currentId_ = segment_[static_cast<size_t>(index)];
    }
    // The stream ran out at the end of the songs on the host, unasked: the queue goes on.
    const bool ended = lastStatus_ != "Disconnect" && status == "Disconnect" && !stopAsked_ &&
                       segmentStored_ && !uploading_ && !segment_.empty() &&
                       currentId_ == segment_.back();
    lastStatus_ = status;
    if (ended) {
        const long at = positionOf(currentId_, -1);
        // Continues with the song after the segment in a new upload, or wraps to the first song
        // when looping.
        if (at >= 0 && at + 1 < static_cast<long>(queue_.size())) {
            static_cast<void>(playAt(at + 1, 0));
            return;
        }
        if (at >= 0 && loop_ && !queue_.empty()) {
            static_cast<void>(playAt(0, 0));
            return;
        }
    }
    publish(kind, changes);
}

// Blocks the owner until the upload thread returns. The thread's final post, if any, arrives later
// as a task.
void Core::cancelUpload() {
    if (upload_.joinable()) {
        uploadCancel_.store(true);
        upload_.join();
    }
    uploading_ = false;
}

void Core::uploadMain(uint64_t generation, std::vector<std::string> files, NUVEL::IPAddress host,
                      bool loop) {
    VantorelleController::TrackStore tracks;
    const std::vector<fs::path> paths(files.begin(), files.end());
    if (!tracks.loadList(paths) || tracks.empty()) {
        post([this, generation] { onUploaded(generation, false, "the songs cannot be read"); });
        return;
    }
    VantorelleController::HostConnection connection;
    if (!connection.connect(host)) {
        post([this, generation] { onUploaded(generation, false, "the host does not answer"); });
        return;
    }
    VantorelleController::Upload upload(connection, tracks, loop, nullptr);
    auto last = std::chrono::steady_clock::now();
    // Progress is posted at most every 200 ms. The callback returns false once a cancel has been
    // asked.
    upload.setProgress([this, generation, &last](uint64_t sent, uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= std::chrono::milliseconds(200)) {
            last = now;
            post([this, generation, sent, total] {
                if (generation == uploadGeneration_) {
                    uploadSent_ = sent;
                    uploadTotal_ = total;
                    publish("upload");
                }
            });
        }
        return !uploadCancel_.load();
    });
    const bool ok = upload.run();
    const bool cancelled = uploadCancel_.load();
    post([this, generation, ok, cancelled] {
        // A cancelled upload reports no reason, so `onUploaded` leaves `error_` as it was.
        onUploaded(generation, ok, cancelled ? "" : "the upload failed");
    });
}

// Runs on the owner. On success it sends Connect, marks the segment stored, and seeks to the
// requested song and offset.
void Core::onUploaded(uint64_t generation, bool ok, std::string why) {
    if (generation != uploadGeneration_) {
        return; // a newer play request took over
    }
    uploading_ = false;
    if (!ok) {
        if (!why.empty()) {
            error_ = why;
        }
        publish("upload", CHANGE_PLAYER);
        return;
    }
    uploadSent_ = uploadTotal_;
    // The title tags reached the control connection before the last acknowledgement.
    static_cast<void>(link_.poll());
    // Taken before the Connect, so `follow` compares later states with this one and does not count
    // the Connect itself as an end.
    lastStatus_ = link_.status();
    if (!link_.send("Connect", targetId_)) {
        error_ = "the host connection failed";
        publish("upload", CHANGE_PLAYER);
        return;
    }
    segmentStored_ = true;
    connectedAt_ = nowMs();
    const std::vector<long> starts = link_.trackStarts();
    const long at = positionOf(currentId_, -1);
    for (size_t i = 0; i < segment_.size() && i + 1 < starts.size(); ++i) {
        // A seek is needed only when the song is not the first of the segment or an offset was
        // asked. Example: song 2 at 30 s seeks to starts[2] + 30.
        if (segment_[i] == currentId_ && at >= 0 && (i > 0 || startSeconds_ > 0)) {
            static_cast<void>(link_.send("Seek", std::to_string(starts[i] + startSeconds_)));
        }
    }
    publish("upload", CHANGE_PLAYER);
}

void Core::loadSettings() {
    std::ifstream in(fs::path(setting_.state) / "settings.json");
    if (!in) {
        return;
    }
    // Parses without exceptions. Broken JSON yields a value that is not an object and is treated
    // as no settings.
    const json s = json::parse(in, nullptr, false);
    if (!s.is_object()) {
        LEVEL_WARNING << "Settings file unreadable: starting afresh";
        return;
    }
    // Missing keys fall back to an empty host, an empty target and loop off.
    hostId_ = s.value("host", "");
    targetId_ = s.value("target", "");
    loop_ = s.value("loop", false);
}

void Core::saveSettings() {
    const json s = {{"host", hostId_}, {"target", targetId_}, {"loop", loop_}};
    const fs::path file = fs::path(setting_.state) / "settings.json";
    // Written to a side file first, so a failed write leaves the previous settings as they were.
    const fs::path temporary = fs::path(setting_.state) / "settings.json.new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << s.dump(2) << "\n";
        if (!out) {
            LEVEL_WARNING << "Settings file cannot be written";
            return;
        }
    }
    std::error_code ec;
    fs::rename(temporary, file, ec); // whole or not at all
}

// Copies the owner's state into a new `Snapshot` and renders its JSON. It then swaps the pointer
// under `snapshotMutex_`, so readers always see a finished snapshot, and sends the event and calls
// each watcher.
void Core::publish(const std::string& kind, uint32_t changes) {
    auto snap = std::make_shared<Snapshot>();
    Snapshot& n = *snap;
    n.queue = queue_;
    n.queueVersion = queueVersion_;
    n.loop = loop_;
    n.updating = scanning_;
    n.scanJob = scanJob_;
    n.libraryVersion = libraryVersion_;
    n.host = hostId_;
    n.hostConnected = link_.isOpen();
    n.targets = link_.targets();
    n.target = targetId_;
    n.error = error_;

    // Where the host is in the songs this remote uploaded.
    const long index = playingIndex();
    const std::string& status = link_.status();
    n.current = positionOf(currentId_, -1);
    // While uploading, the page shows the song as playing from the requested offset.
    if (uploading_ && n.current >= 0) {
        n.state = "play";
        n.elapsed = startSeconds_;
    } else if (segmentStored_ && n.current >= 0 &&
               (status != "Disconnect" ||
                (connectedAt_ != 0 && nowMs() - connectedAt_ < CONNECT_WAIT_MS))) {
        n.state = status == "Pause" ? "pause" : "play";
        // Until the host reports after a seek, the song and place the seek asked for.
        n.elapsed = startSeconds_;
        if (index >= 0) {
            const std::vector<long> starts = link_.trackStarts();
            const long played = link_.played();
            n.elapsed = std::max(0L, played - starts[static_cast<size_t>(index)]);
            n.duration =
                starts[static_cast<size_t>(index) + 1] - starts[static_cast<size_t>(index)];
        }
    }
    // Without a position report, the length comes from the library's value for the song.
    if (n.current >= 0 && n.duration == 0) {
        n.duration = static_cast<long>(queue_[static_cast<size_t>(n.current)].file.seconds);
    }
    // Any change in player state or current song since the last publish adds the player change,
    // whatever the caller passed.
    if (n.state != lastState_ || currentId_ != lastCurrent_) {
        changes |= CHANGE_PLAYER;
        lastState_ = n.state;
        lastCurrent_ = currentId_;
    }

    json hosts = json::array();
    for (const auto& [key, info] : hosts_) {
        hosts.push_back({{"id", HostLink::hostId(key)}, {"name", info.targetName}});
    }
    json targets = json::array();
    for (const TargetInfo& t : n.targets) {
        targets.push_back({{"id", t.id}, {"name", t.name}});
    }
    // The page shows the album of the current song, with the songs uploaded with it.
    json now = nullptr;
    if (n.current >= 0) {
        const FileInfo& song = queue_[static_cast<size_t>(n.current)].file;
        // The album is looked up only when the current song's folder changes. If the lookup fails,
        // the song's own tags describe it.
        if (album_.folder != song.folder) {
            std::vector<FileInfo> ignored;
            album_ = AlbumInfo{};
            const int64_t id = reader_.albumIdOf(song.folder);
            if (id == 0 || !reader_.album(id, album_, ignored)) {
                album_ = AlbumInfo{};
                album_.folder = song.folder;
                album_.title = song.album;
                album_.artist = song.artist;
            }
            album_.cover.clear();
        }
        json titles = json::array();
        long track = 0;
        // Lists the segment's songs still in the queue. `track` is the current song's one-based
        // place among them, or 0 if it is not among them.
        for (size_t i = 0; i < segment_.size(); ++i) {
            const long at = positionOf(segment_[i], -1);
            if (at < 0) {
                continue;
            }
            const FileInfo& f = queue_[static_cast<size_t>(at)].file;
            titles.push_back({{"title", f.title}, {"seconds", f.seconds}});
            if (segment_[i] == currentId_) {
                track = static_cast<long>(titles.size());
            }
        }
        now = {{"album", albumJson(album_)},
               {"tracks", titles},
               {"track", n.state == "stop" ? 0 : track},
               {"title", song.title},
               {"position", n.elapsed},
               {"length", n.duration}};
    }
    const json state = {
        {"hosts", hosts},
        {"host", hostId_},
        {"hostConnected", n.hostConnected},
        {"targets", targets},
        {"target", targetId_},
        {"searching", link_.searching()},
        {"status", status},
        {"loop", loop_},
        {"now", now},
        {"upload", {{"running", uploading_}, {"sent", uploadSent_}, {"total", uploadTotal_}}},
        {"scan",
         {{"running", scanProgress_.running},
          {"done", scanProgress_.done},
          {"total", scanProgress_.total},
          {"read", scanProgress_.read},
          {"refused", scanProgress_.refused},
          {"albums", scanProgress_.albums}}},
        {"error", error_}};
    // Rendered once per publish and shared by the snapshot readers and the event stream.
    n.json = state.dump();
    {
        const std::lock_guard<std::mutex> lock(snapshotMutex_);
        snapshot_ = snap;
    }
    events_.publish(kind, n.json);
    for (const auto& watcher : watchers_) {
        watcher(changes);
    }
}

} // namespace VantorelleRemote
