#include "remote/Core.h"

#include "controller/TrackStore.h"
#include "controller/Upload.h"
#include "foundation/SysLog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace VantorelleRemote {

namespace fs = std::filesystem;
using namespace NUVEL::SysLog;
using nlohmann::json;

namespace {

constexpr auto OWNER_WAIT = std::chrono::milliseconds(20);
constexpr auto DISCOVERY_PERIOD = std::chrono::seconds(10);
constexpr auto ACTION_WAIT = std::chrono::seconds(20);
constexpr int64_t RECONNECT_MS = 3000;
constexpr long PREVIOUS_GRACE = 3; // seconds into a track after which "previous" restarts it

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

bool Core::start(std::string& error) {
    std::error_code ec;
    fs::create_directories(setting_.state, ec);
    if (!fs::is_directory(setting_.state, ec)) {
        error = "the state folder " + setting_.state + " cannot be made";
        return false;
    }
    for (const std::string& root : setting_.music) {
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
    running_.store(true);
    try {
        owner_ = std::thread([this] { ownerMain(); });
        discovery_ = std::thread([this] { discoveryMain(); });
    } catch (const std::system_error&) {
        error = "threads cannot be started";
        stop();
        return false;
    }
    post([this] { startScan(); });
    return true;
}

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
    link_.close();
    events_.close();
}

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
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = promise->get_future();
    post([this, action, promise] { promise->set_value(run(action)); });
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
    const std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshot_;
}

void Core::ownerMain() {
    for (;;) {
        std::deque<Task> tasks;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, OWNER_WAIT, [this] { return !tasks_.empty() || !running_; });
            if (!running_.load()) {
                // Waiting callers get their "stopping" answer from the time-out; the tasks'
                // promises die with them.
                tasks_.clear();
                return;
            }
            tasks.swap(tasks_);
        }
        for (Task& t : tasks) {
            t();
        }
        for (const std::string& kind : link_.poll()) {
            if (kind == "lost") {
                error_ = "the connection to the host was lost";
                publish("state");
            } else {
                publish(kind);
            }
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
        static_cast<void>(VantorelleController::findHosts(hosts));
        post([this, hosts] { onHosts(hosts); });
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, DISCOVERY_PERIOD, [this] { return !running_.load(); });
    }
}

void Core::onHosts(const HostMap& hosts) {
    bool differs = hosts.size() != hosts_.size();
    for (const auto& [key, info] : hosts) {
        differs = differs || hosts_.count(key) == 0;
    }
    hosts_ = hosts;
    if (hostId_.empty() && !hosts_.empty()) {
        chooseHost(HostLink::hostId(hosts_.begin()->first));
    }
    if (differs) {
        publish("hosts");
    }
}

void Core::chooseHost(const std::string& id) {
    lastReconnect_ = nowMs();
    NUVEL::IPAddress address;
    if (!HostLink::parseHost(id, address)) {
        return;
    }
    const bool changed = id != hostId_;
    hostId_ = id;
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
    try {
        scan_ = std::thread([this] { scanMain(); });
    } catch (const std::system_error&) {
        scanning_ = false;
        error_ = "the scan cannot be started";
    }
    publish("scan");
}

void Core::scanMain() {
    const auto began = std::chrono::steady_clock::now();
    Scanner scanner(writer_, roots_);
    auto last = std::chrono::steady_clock::now();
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
    post([this, ok, result] {
        scanning_ = false;
        scanProgress_ = result;
        scanProgress_.running = false;
        if (!ok) {
            error_ = "the library scan failed";
        }
        publish("library");
    });
}

Outcome Core::run(const Action& a) {
    using K = Action::Kind;
    const long played = link_.played();
    const std::vector<long> starts = link_.trackStarts();
    // The track being played (0-based) and where it starts; -1 when unknown.
    long current = -1;
    for (size_t i = 0; played >= 0 && i + 1 < starts.size(); ++i) {
        if (played >= starts[i]) {
            current = static_cast<long>(i);
        }
    }
    if (current < 0 && played >= 0 && starts.size() > 1) {
        current = 0; // still in the lead-in
    }
    switch (a.kind) {
    case K::PLAY:
        return play(a.album, a.track);
    case K::PAUSE:
    case K::RESUME:
    case K::STOP:
        if (!link_.isOpen()) {
            return {409, "no host is connected"};
        }
        if (!link_.send(a.kind == K::PAUSE    ? "Pause"
                        : a.kind == K::RESUME ? "Play"
                                              : "Seek",
                        a.kind == K::STOP ? "Quit" : "")) {
            return {409, "the host connection failed"};
        }
        return {};
    case K::NEXT:
    case K::PREVIOUS:
    case K::SEEK: {
        if (!link_.isOpen()) {
            return {409, "no host is connected"};
        }
        if (current < 0) {
            return {409, "nothing is playing"};
        }
        const long tracks = static_cast<long>(starts.size()) - 1;
        if (a.kind == K::NEXT) {
            if (current + 1 >= tracks) {
                return {409, "this is the last track"};
            }
            return seekTo(starts[current + 1]);
        }
        if (a.kind == K::PREVIOUS) {
            const bool restart = played - starts[current] > PREVIOUS_GRACE || current == 0;
            return seekTo(starts[restart ? current : current - 1]);
        }
        const long length = starts[current + 1] - starts[current];
        if (a.seconds < 0 || a.seconds >= length) {
            return {400, "the position is outside the track (0 to " + std::to_string(length - 1) +
                             " s)"};
        }
        return seekTo(starts[current] + static_cast<long>(a.seconds));
    }
    case K::LOOP:
        loop_ = a.on;
        saveSettings();
        publish("state");
        return {};
    case K::CHOOSE_HOST: {
        for (const auto& [key, info] : hosts_) {
            if (HostLink::hostId(key) == a.text) {
                cancelUpload();
                chooseHost(a.text);
                return link_.isOpen() ? Outcome{} : Outcome{409, error_};
            }
        }
        return {404, "no such host"};
    }
    case K::CHOOSE_TARGET:
        for (const TargetInfo& t : link_.targets()) {
            if (t.id == a.text) {
                targetId_ = a.text;
                saveSettings();
                publish("state");
                return {};
            }
        }
        return {404, "no such target"};
    case K::FIND_TARGETS:
        if (!link_.isOpen() || !link_.findTargets()) {
            return {409, "no host is connected"};
        }
        publish("targets");
        return {};
    case K::RESCAN:
        if (scanning_) {
            return {409, "a scan is already running"};
        }
        startScan();
        return {};
    }
    return {400, "unknown action"};
}

Outcome Core::seekTo(long position) {
    if (!link_.send("Seek", std::to_string(position))) {
        return {409, "the host connection failed"};
    }
    return {};
}

Outcome Core::play(int64_t albumId, int64_t track) {
    if (!link_.isOpen()) {
        return {409, "no host is connected"};
    }
    if (targetId_.empty()) {
        return {409, "choose a target first"};
    }
    AlbumInfo album;
    std::vector<FileInfo> tracks;
    if (!reader_.album(albumId, album, tracks)) {
        return {404, "no such album"};
    }
    if (!album.playable) {
        return {409, "this album cannot be played: " + album.problem};
    }
    if (track < 1 || track > static_cast<int64_t>(tracks.size())) {
        return {400, "the album has tracks 1 to " + std::to_string(tracks.size())};
    }
    cancelUpload();
    album.cover.clear();
    album_ = album;
    tracks_ = tracks;
    startTrack_ = track;
    uploading_ = true;
    uploadSent_ = 0;
    uploadTotal_ = static_cast<uint64_t>(album.seconds);
    error_.clear();
    uploadCancel_.store(false);
    const uint64_t generation = ++uploadGeneration_;
    try {
        upload_ = std::thread([this, generation, folder = album.folder, host = link_.host(),
                               loop = loop_] { uploadMain(generation, folder, host, loop); });
    } catch (const std::system_error&) {
        uploading_ = false;
        return {409, "the upload cannot be started"};
    }
    logText(LEVEL_NOTICE, "Play album: ", album.folder);
    publish("upload");
    return {};
}

void Core::cancelUpload() {
    if (upload_.joinable()) {
        uploadCancel_.store(true);
        upload_.join();
    }
    uploading_ = false;
}

void Core::uploadMain(uint64_t generation, std::string folder, NUVEL::IPAddress host, bool loop) {
    VantorelleController::TrackStore tracks;
    if (!tracks.load(folder) || tracks.empty()) {
        post([this, generation] { onUploaded(generation, false, "the album cannot be read"); });
        return;
    }
    VantorelleController::HostConnection connection;
    if (!connection.connect(host)) {
        post([this, generation] { onUploaded(generation, false, "the host does not answer"); });
        return;
    }
    VantorelleController::Upload upload(connection, tracks, loop, nullptr);
    auto last = std::chrono::steady_clock::now();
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
        onUploaded(generation, ok, cancelled ? "" : "the upload failed");
    });
}

void Core::onUploaded(uint64_t generation, bool ok, std::string why) {
    if (generation != uploadGeneration_) {
        return; // a newer play request took over
    }
    uploading_ = false;
    if (!ok) {
        if (!why.empty()) {
            error_ = why;
        }
        publish("upload");
        return;
    }
    uploadSent_ = uploadTotal_;
    // The title tags reached the control connection before the last acknowledgement.
    for (const std::string& kind : link_.poll()) {
        static_cast<void>(kind);
    }
    if (!link_.send("Connect", targetId_)) {
        error_ = "the host connection failed";
        publish("upload");
        return;
    }
    const std::vector<long> starts = link_.trackStarts();
    if (startTrack_ > 1 && static_cast<size_t>(startTrack_) < starts.size()) {
        static_cast<void>(link_.send("Seek", std::to_string(starts[startTrack_ - 1])));
    }
    publish("upload");
}

void Core::loadSettings() {
    std::ifstream in(fs::path(setting_.state) / "settings.json");
    if (!in) {
        return;
    }
    const json s = json::parse(in, nullptr, false);
    if (!s.is_object()) {
        LEVEL_WARNING << "Settings file unreadable: starting afresh";
        return;
    }
    hostId_ = s.value("host", "");
    targetId_ = s.value("target", "");
    loop_ = s.value("loop", false);
}

void Core::saveSettings() {
    const json s = {{"host", hostId_}, {"target", targetId_}, {"loop", loop_}};
    const fs::path file = fs::path(setting_.state) / "settings.json";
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

void Core::publish(const std::string& kind) {
    json hosts = json::array();
    for (const auto& [key, info] : hosts_) {
        hosts.push_back({{"id", HostLink::hostId(key)}, {"name", info.targetName}});
    }
    json targets = json::array();
    for (const TargetInfo& t : link_.targets()) {
        targets.push_back({{"id", t.id}, {"name", t.name}});
    }
    // Where the host is, in the album this remote uploaded.
    const long played = link_.played();
    const std::vector<long> starts = link_.trackStarts();
    json now = nullptr;
    if (album_.id != 0) {
        long track = 0;
        long position = 0;
        long length = 0;
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            if (played >= starts[i] || i == 0) {
                track = static_cast<long>(i) + 1;
                position = played >= starts[i] ? played - starts[i] : 0;
                length = starts[i + 1] - starts[i];
            }
        }
        json titles = json::array();
        for (const FileInfo& t : tracks_) {
            titles.push_back({{"title", t.title}, {"seconds", t.seconds}});
        }
        std::string title;
        if (track >= 1 && static_cast<size_t>(track) <= tracks_.size()) {
            title = tracks_[static_cast<size_t>(track) - 1].title;
        }
        now = {{"album", albumJson(album_)},
               {"tracks", titles},
               {"track", played >= 0 ? track : 0},
               {"title", title},
               {"position", position},
               {"length", length}};
    }
    const json state = {
        {"hosts", hosts},
        {"host", hostId_},
        {"hostConnected", link_.isOpen()},
        {"targets", targets},
        {"target", targetId_},
        {"searching", link_.searching()},
        {"status", link_.status()},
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
    auto text = std::make_shared<const std::string>(state.dump());
    {
        const std::lock_guard<std::mutex> lock(snapshotMutex_);
        snapshot_ = text;
    }
    events_.publish(kind, *text);
}

} // namespace VantorelleRemote
