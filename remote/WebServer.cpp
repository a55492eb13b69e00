/*
 * Serves the page's static files, a JSON API and a server-sent event stream on cpp-httplib. A
 * pre-routing handler runs first on every request: it refuses unknown API paths, wrong methods,
 * POST bodies that are not JSON and, when a password is set, requests without a live session, and
 * only then do the route handlers run. Reads come from the core's state and library, POST bodies
 * become an Action for Core::act, and each event stream is fed by a hub subscriber. start
 * registers the routes, binds, and listens on a thread of its own; stop closes the streams before
 * it stops the server and joins that thread.
 */
#include "remote/WebServer.h"

#include "foundation/SysLog.h"
#include "remote/Core.h"
#include "remote/Cover.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace VantorelleRemote {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// More than the page's streams and a few dozen phones: a stream holds one thread.
constexpr size_t THREADS = 48;
// How long an event stream waits for a message before it sends a keep-alive comment instead.
constexpr int KEEP_ALIVE_MS = 15000;

// The API's answers go out as they are. cpp-httplib compresses "application/json" with
// Brotli at its slowest setting whenever a browser accepts it: half a second of the
// processor for the library of 2000 albums, and five times the cost of a state answer. The
// charset parameter (a valid JSON media type) is not on its list of types to compress.
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// The extensions the page may serve and their media types. A file with any other extension, an
// upper-case one such as ".HTML" included, gets 404.
const std::map<std::string, std::string>& contentTypes() {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"}};
    return types;
}

// The POST paths and the action each asks for.
const std::map<std::string, Action::Kind>& postPaths() {
    using K = Action::Kind;
    // This one map drives the pre-routing method check, the POST route registrations and
    // postAction's lookup of the kind, so a new action needs only a line here and its fields in
    // postAction.
    static const std::map<std::string, Action::Kind> paths = {{"/api/play", K::PLAY},
                                                              {"/api/pause", K::PAUSE},
                                                              {"/api/resume", K::RESUME},
                                                              {"/api/next", K::NEXT},
                                                              {"/api/previous", K::PREVIOUS},
                                                              {"/api/seek", K::SEEK},
                                                              {"/api/loop", K::LOOP},
                                                              {"/api/stop", K::STOP},
                                                              {"/api/host", K::CHOOSE_HOST},
                                                              {"/api/target", K::CHOOSE_TARGET},
                                                              {"/api/targets", K::FIND_TARGETS},
                                                              {"/api/rescan", K::RESCAN}};
    return paths;
}

// Album paths pass on their prefix alone; the album route patterns then admit only one to fifteen
// digits.
bool isGetPath(const std::string& path) {
    static const std::set<std::string> fixed = {"/api/state", "/api/library", "/api/events",
                                                "/api/session"};
    if (fixed.count(path) != 0) {
        return true;
    }
    return path.rfind("/api/albums/", 0) == 0;
}

// Every error goes out as a JSON object with an "error" message and the given status.
void fail(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), JSON_TYPE);
}

// A page path made only of plain names: letters, digits, ".", "-", "_", no name starting
// with ".", no empty name. Everything else (.., encoded slashes once decoded, backslashes,
// control bytes) is refused before the file system is asked.
bool plainPath(const std::string& path) {
    if (path.empty() || path.size() > 200) {
        return false;
    }
    // nameStart is true at the start and after each slash. "css/app.css" passes; ".env" and
    // "a/../b" fail at a dot that opens a name, "a//b" fails at the second slash, and "a/" fails
    // at the end because its last name is empty.
    bool nameStart = true;
    for (char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '/';
        if (!ok || (nameStart && (c == '.' || c == '/'))) {
            return false;
        }
        nameStart = c == '/';
    }
    return !nameStart;
}

// The size is checked against the cap before the string is allocated, and the read must fill all
// of it, so a short read returns false.
bool readWhole(const fs::path& file, size_t cap, std::string& out) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size > cap) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    out.assign(static_cast<size_t>(size), '\0');
    return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(size)));
}

} // namespace

// www_ is made canonical once so that serveFile can compare it with the canonical path of each
// requested file.
WebServer::WebServer(Core& core, std::string www) : core_(core) {
    std::error_code ec;
    www_ = fs::weakly_canonical(fs::absolute(www, ec), ec).string();
}

WebServer::~WebServer() {
    stop();
}

bool WebServer::setPasswordFile(const std::string& file) {
    return sessions_.load(file);
}

bool WebServer::start(const std::string& address, uint16_t port, std::string& error) {
    server_ = std::make_unique<httplib::Server>();
    // A pool of THREADS threads handles requests, and each open event stream keeps one of them
    // busy.
    server_->new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
    // The library refuses a body larger than BODY_CAP with 413 before any handler runs.
    server_->set_payload_max_length(BODY_CAP);
    // A connection gets five seconds for each read or write and serves at most 100 requests.
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    server_->set_keep_alive_max_count(100);
    // A small answer goes out at once, not after the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    // No Access-Control-* header anywhere: another site's page cannot read or drive this one.
    server_->set_default_headers(
        {{"X-Content-Type-Options", "nosniff"},
         {"X-Frame-Options", "DENY"},
         {"Referrer-Policy", "no-referrer"},
         {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; "
                                     "frame-ancestors 'none'"},
         {"Cache-Control", "no-store"}});
    routes();
    int bound = 0;
    // With port 0, bind_to_any_port asks the system for a free port and returns it. A fixed port
    // is kept on success, and -1 marks either kind of failure for the check below.
    if (port == 0) {
        bound = server_->bind_to_any_port(address);
    } else {
        bound = server_->bind_to_port(address, port) ? port : -1;
    }
    if (bound <= 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port);
        server_.reset();
        return false;
    }
    port_ = static_cast<uint16_t>(bound);
    try {
        // listen_after_bind blocks and serves requests until server_->stop() in stop() makes it
        // return.
        thread_ = std::thread([this] { static_cast<void>(server_->listen_after_bind()); });
    } catch (const std::system_error&) {
        error = "the server thread cannot be started";
        server_.reset();
        return false;
    }
    return true;
}

// The order matters. The hub is closed first so that streaming handlers return and free their pool
// threads; then the server stops, which makes listen_after_bind return, and only then is its
// thread joined. On a second call server_ is null and the thread is no longer joinable.
void WebServer::stop() {
    core_.events().close(); // the streams end, so their threads come free
    if (server_) {
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
}

void WebServer::routes() {
    httplib::Server& s = *server_;

    // The checks run in this order, and each one answers at once when it fails: unknown API path
    // 404, wrong method 405 with an Allow header, a POST without a JSON Content-Type 415, no live
    // session 401. For example, GET /api/play gets 405 with Allow: POST.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        const std::string& path = req.path;
        const bool api = path.rfind("/api/", 0) == 0;
        if (api) {
            const bool isPost =
                postPaths().count(path) != 0 || path == "/api/login" || path == "/api/logout";
            const bool isGet = isGetPath(path);
            if (!isPost && !isGet) {
                fail(res, 404, "no such API path");
                return R::Handled;
            }
            const std::string wanted = isPost ? "POST" : "GET";
            if (req.method != wanted) {
                res.set_header("Allow", wanted);
                fail(res, 405, "use " + wanted + " for " + path);
                return R::Handled;
            }
            if (isPost) {
                const std::string type = req.get_header_value("Content-Type");
                // The test is on the prefix, so "application/json; charset=utf-8" passes too.
                if (type.rfind("application/json", 0) != 0) {
                    fail(res, 415, "send the request as JSON (Content-Type: application/json)");
                    return R::Handled;
                }
            }
            // Login and session answer without a cookie, so the page can learn whether it must log
            // in and then do it. Logout needs a live session, like every other API path.
            if (path == "/api/login" || path == "/api/session") {
                return R::Unhandled;
            }
            if (!sessions_.allowed(req.get_header_value("Cookie"))) {
                fail(res, 401, "log in first");
                return R::Handled;
            }
            return R::Unhandled;
        }
        // Outside /api/, only GET and HEAD reach the file route.
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET");
            fail(res, 405, "only GET is served here");
            return R::Handled;
        }
        return R::Unhandled; // the page's files: public, they hold no data
    });

    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Only empty bodies are filled, so a JSON error that fail() has already set is kept, and
        // errors the library makes, such as 413 or 414, get a JSON message here.
        if (res.body.empty()) {
            const std::string message = res.status == 413   ? "the request is too large"
                                        : res.status == 414 ? "the address is too long"
                                        : res.status == 404 ? "not found"
                                                            : "the request is refused";
            fail(res, res.status, message);
        }
    });
    // Any exception a handler throws becomes a 500 with a fixed message, so none of its text
    // reaches the client.
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            fail(res, 500, "the request could not be handled");
        });

    // login tells the page whether a password is set, and allowed tells it whether this request's
    // cookie passes.
    s.Get("/api/session", [this](const httplib::Request& req, httplib::Response& res) {
        const json out = {{"login", sessions_.enabled()},
                          {"allowed", sessions_.allowed(req.get_header_value("Cookie"))}};
        res.set_content(out.dump(), JSON_TYPE);
    });
    s.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, bad JSON parses to a discarded value, which is not an object and so
        // gets 400.
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            fail(res, 400, "the body is not a JSON object");
            return;
        }
        const json* password = body.contains("password") ? &body["password"] : nullptr;
        if (password == nullptr || !password->is_string()) {
            fail(res, 400, "give the password as {\"password\": \"...\"}");
            return;
        }
        // Without a password there is nothing to log in to: the answer says so and sets no cookie.
        if (!sessions_.enabled()) {
            res.set_content(R"({"login":false})", JSON_TYPE);
            return;
        }
        const std::string token = sessions_.login(password->get<std::string>());
        if (token.empty()) {
            // The refusal is logged without the password that was given.
            NUVEL::SysLog::LEVEL_WARNING << "Login refused";
            fail(res, 403, "wrong password");
            return;
        }
        res.set_header("Set-Cookie", Sessions::cookie(token));
        res.set_content(R"({"login":true})", JSON_TYPE);
    });
    // The session is erased on the server, and the browser's cookie is cleared with Max-Age=0.
    s.Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
        sessions_.logout(req.get_header_value("Cookie"));
        res.set_header("Set-Cookie", Sessions::cookie(""));
        res.set_content("{}", JSON_TYPE);
    });

    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        const auto state = core_.state();
        // When the core gives no state, an empty JSON object is sent.
        res.set_content(state ? *state : std::string("{}"), JSON_TYPE);
    });
    s.Get("/api/library", [this](const httplib::Request&, httplib::Response& res) {
        json albums;
        std::vector<FileInfo> refused;
        // Both index reads must succeed; if either fails the answer is 500, not half an answer.
        if (!core_.library().albums(albums) || !core_.library().refused(refused)) {
            fail(res, 500, "the library index cannot be read");
            return;
        }
        json refusedJson = json::array();
        for (const FileInfo& f : refused) {
            refusedJson.push_back({{"path", f.path}, {"reason", f.reason}});
        }
        res.set_content(json{{"albums", albums}, {"refused", refusedJson}}.dump(), JSON_TYPE);
    });
    // Fifteen digits at most always fit in a long long, so std::stoll cannot go out of range here.
    s.Get(R"(/api/albums/(\d{1,15}))", [this](const httplib::Request& req, httplib::Response& res) {
        AlbumInfo album;
        std::vector<FileInfo> tracks;
        if (!core_.library().album(std::stoll(req.matches[1].str()), album, tracks)) {
            fail(res, 404, "no such album");
            return;
        }
        json list = json::array();
        for (size_t i = 0; i < tracks.size(); ++i) {
            // Track numbers in the answer count from 1, in the order the library returned the
            // tracks.
            list.push_back(trackJson(tracks[i], i + 1));
        }
        json out = albumJson(album);
        out["trackList"] = list;
        res.set_content(out.dump(), JSON_TYPE);
    });
    s.Get(R"(/api/albums/(\d{1,15})/cover)",
          [this](const httplib::Request& req, httplib::Response& res) { serveCover(req, res); });
    s.Get("/api/events",
          [this](const httplib::Request&, httplib::Response& res) { serveEvents(res); });

    // Every POST action path gets the same handler, and postAction finds the kind again from
    // req.path.
    for (const auto& [path, kind] : postPaths()) {
        s.Post(path, [this](const httplib::Request& req, httplib::Response& res) {
            postAction(req, res);
        });
    }
    // The catch-all is registered last and takes every other GET, including API-looking paths such
    // as /api/albums/abc that no route above matched.
    s.Get(R"(/(.*))",
          [this](const httplib::Request& req, httplib::Response& res) { serveFile(req, res); });
}

void WebServer::postAction(const httplib::Request& req, httplib::Response& res) {
    // The body is read after the pre-routing checks, so it is checked here.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        fail(res, 400, "the body is not a JSON object");
        return;
    }
    Action a;
    a.kind = postPaths().at(req.path);
    // number accepts only a field that is present, is an integer and lies inside [low, high].
    // {"track": 2.5} and {"track": 0} are refused, and out keeps its value.
    auto number = [&](const char* name, int64_t low, int64_t high, int64_t& out) {
        if (!body.contains(name)) {
            return false;
        }
        const json& v = body[name];
        if (!v.is_number_integer()) {
            return false;
        }
        const int64_t n = v.get<int64_t>();
        if (n < low || n > high) {
            return false;
        }
        out = n;
        return true;
    };
    // text takes a string field of at most 200 bytes; a longer one is copied into out but still
    // refused.
    auto text = [&](const char* name, std::string& out) {
        if (!body.contains(name) || !body[name].is_string()) {
            return false;
        }
        out = body[name].get<std::string>();
        return out.size() <= 200;
    };
    using K = Action::Kind;
    switch (a.kind) {
    case K::PLAY:
        if (!number("album", 1, INT64_MAX, a.album)) {
            fail(res, 400, "give the album as {\"album\": id, \"track\": n}");
            return;
        }
        // The track may be left out, and then a.track keeps the Action's own default.
        if (body.contains("track") && !number("track", 1, 100000, a.track)) {
            fail(res, 400, "the track is a number from 1");
            return;
        }
        break;
    case K::SEEK:
        if (!number("seconds", 0, 100000000, a.seconds)) {
            fail(res, 400, "give the position as {\"seconds\": n}");
            return;
        }
        break;
    case K::LOOP:
        if (!body.contains("on") || !body["on"].is_boolean()) {
            fail(res, 400, "give the loop as {\"on\": true} or {\"on\": false}");
            return;
        }
        a.on = body["on"].get<bool>();
        break;
    case K::CHOOSE_HOST:
    case K::CHOOSE_TARGET:
        if (!text("id", a.text)) {
            fail(res, 400, "give the choice as {\"id\": \"...\"}");
            return;
        }
        break;
    // The other kinds take no fields, so their body only has to be a JSON object such as {}.
    default:
        break;
    }
    // The core decides, and any status other than 200 goes back with the core's message.
    const Outcome o = core_.act(a);
    if (o.status != 200) {
        fail(res, o.status, o.message);
        return;
    }
    res.set_content("{}", JSON_TYPE);
}

void WebServer::serveFile(const httplib::Request& req, httplib::Response& res) {
    // The leading slash is dropped, and "/" alone becomes index.html, so "/css/app.css" looks for
    // "css/app.css".
    std::string path = req.path.size() > 1 ? req.path.substr(1) : "index.html";
    if (!plainPath(path)) {
        fail(res, 404, "not found");
        return;
    }
    std::error_code ec;
    // canonical fails for a path that does not exist, and that is answered 404 like every other
    // refusal here.
    const fs::path file = fs::canonical(fs::path(www_) / path, ec);
    // canonical() has followed any symlink: the file itself must be inside the folder.
    if (ec || !insideFolder(file, www_) || !fs::is_regular_file(file, ec)) {
        fail(res, 404, "not found");
        return;
    }
    const auto type = contentTypes().find(file.extension().string());
    std::string body;
    // Page files use COVER_CAP, 16 MiB, as their size limit.
    if (type == contentTypes().end() || !readWhole(file, COVER_CAP, body)) {
        fail(res, 404, "not found");
        return;
    }
    // The media type string lives in the static map, so its c_str stays valid.
    res.set_content(std::move(body), type->second.c_str());
}

void WebServer::serveCover(const httplib::Request& req, httplib::Response& res) {
    Cover cover;
    // albumCover gets the index, the roots and the id from the path; when it finds no cover the
    // answer is 404.
    if (!albumCover(core_.library(), core_.roots(), std::stoll(req.matches[1].str()), cover)) {
        fail(res, 404, "no cover");
        return;
    }
    res.set_content(std::move(cover.bytes), cover.mime.c_str());
}

void WebServer::serveEvents(httplib::Response& res) {
    // A null subscriber from the hub is answered 503.
    std::shared_ptr<EventHub::Subscriber> sub = core_.events().subscribe();
    if (!sub) {
        fail(res, 503, "too many event streams");
        return;
    }
    const auto first = core_.state();
    // The first chunk tells the browser to reconnect after 2000 ms and carries the current state,
    // so the page has the state as soon as the stream opens.
    const std::string hello =
        "retry: 2000\nevent: state\ndata: " + (first ? *first : "{}") + "\n\n";
    // The provider lambda is not mutable, so the flag that says whether the hello has gone out is
    // kept behind a shared pointer.
    auto sent = std::make_shared<bool>(false);
    res.set_header("Cache-Control", "no-store");
    // The release callback removes the subscriber from the hub when the stream ends.
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, hello, sent](size_t, httplib::DataSink& sink) {
            if (!*sent) {
                *sent = true;
                return sink.write(hello.data(), hello.size());
            }
            std::string message;
            // When next returns false, the stream is marked done and the provider stops.
            if (!sub->next(message, KEEP_ALIVE_MS)) {
                sink.done();
                return false;
            }
            // An empty message means the wait timed out. A comment line is sent instead to keep
            // the connection open, and if that write fails because the client is gone, the stream
            // ends.
            if (message.empty()) {
                message = ": keep-alive\n\n";
            }
            return sink.write(message.data(), message.size());
        },
        [this, sub](bool) { core_.events().unsubscribe(sub); });
}

} // namespace VantorelleRemote
