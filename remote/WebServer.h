#pragma once

#include "remote/Sessions.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace VantorelleRemote {

class Core;

// The HTTP face: the page's files, the JSON API and the event stream, on cpp-httplib. It
// decides nothing: reads come from the core's snapshot and index, actions go to Core::act.
// Safety: files only from the page's folder, covers only from inside the library roots,
// bounded requests, state changes only by POST with a JSON body, no CORS, and with a password
// a session cookie on every request but the login's.
class WebServer {
public:
    static constexpr size_t BODY_CAP = 16 * 1024;
    static constexpr size_t COVER_CAP = 16 * 1024 * 1024;

    WebServer(Core& core, std::string www);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // With a password file: every request needs a login. False when it cannot be read.
    [[nodiscard]] bool setPasswordFile(const std::string& file);
    // Binds (port 0: the system chooses) and serves on a thread of its own. False, with
    // `error` for a person, when the address cannot be bound.
    [[nodiscard]] bool start(const std::string& address, uint16_t port, std::string& error);
    // The bound port, after start().
    uint16_t port() const { return port_; }
    // The login the page checks, which the MPD face's "password" checks too.
    const Sessions& sessions() const { return sessions_; }
    // Ends every stream and connection and joins the threads; safe to call twice.
    void stop();

private:
    void routes();
    void serveFile(const httplib::Request& req, httplib::Response& res);
    void serveCover(const httplib::Request& req, httplib::Response& res);
    void serveEvents(httplib::Response& res);
    void postAction(const httplib::Request& req, httplib::Response& res);

    Core& core_;
    std::string www_; // canonical
    Sessions sessions_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    uint16_t port_ = 0;
};

} // namespace VantorelleRemote
