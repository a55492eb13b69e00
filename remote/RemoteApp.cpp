/*
 * Runs the remote: it parses the command line, sets up logging, builds the Core, the web server
 * and an optional MPD server, and starts them in that order. It then polls an atomic flag every
 * 100 ms until _stop() clears it, and stops the servers in reverse order. A failed start stops
 * whatever had already started and returns exit status 1.
 */
#include "remote/RemoteApp.h"

#include "foundation/Clock.h"
#include "foundation/FilePath.h"
#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"
#include "remote/Core.h"
#include "remote/MpdServer.h"
#include "remote/RefusalLog.h"
#include "remote/RemoteOptions.h"
#include "remote/WebServer.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

namespace VantorelleRemote {

namespace {

using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_NOTICE;

// Set before the signal handlers are installed; only _stop() clears it, and run() polls it.
std::atomic<bool> app_running{false};
// A flag that needed a lock could deadlock if a signal arrived while the lock was held.
static_assert(std::atomic<bool>::is_always_lock_free, "_stop() runs in signal handlers");

constexpr unsigned short LOG_PORT = 19640;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_BAD_OPTIONS = 2;

void onSignal(int /*signal*/) {
    static_cast<void>(_stop());
}

// Runs before run() starts any server, so install() hooks the sender before other threads log, as
// RefusalLog requires.
void setUpLogging(const RemoteOptions& o) {
    static_cast<void>(
        SORVANI::SysLogSorvani::initialize(NUVEL::SysLog::FACILITY_LOCAL0, LOG_PORT, o.verbose));
    static_cast<void>(SORVANI::SysLogSorvani::changeLevel(
        static_cast<NUVEL::SysLog::SysLogLevel>(o.logLevel), LOG_PORT));
    // The scan keeps the readers' reasons for refusing a file; they are error lines, which
    // the level must let through.
    if (SORVANI::SysLogSorvani::sorvani_log < NUVEL::SysLog::LEVEL_ERROR) {
        SORVANI::SysLogSorvani::sorvani_log = NUVEL::SysLog::LEVEL_ERROR;
    }
    RefusalLog::install();
}

// The page's files as installed beside the program: PREFIX/share/vantorelle/www for
// PREFIX/bin/VantorelleRemote, whatever the prefix (the package's /usr, /usr/local, ...).
std::string installedPage() {
    NUVEL::FilePath self;
    self.setMySelfPath();
    // With no directory left to take, it falls back to the fixed path; otherwise
    // /usr/local/bin/VantorelleRemote yields "/usr/local/bin/../share/vantorelle/www".
    if (!self.removeFilename()) {
        return "/usr/share/vantorelle/www";
    }
    return self.get() + "../share/vantorelle/www";
}

// The page's address as a browser on this machine reaches it.
std::string pageAddress(const std::string& address, uint16_t port) {
    const bool any = address == "::" || address == "0.0.0.0" || address.empty();
    std::string host = any ? "localhost" : address;
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(port) + "/";
}

int run(const RemoteOptions& o) {
    // Declared first because the web and MPD servers hold it, so it is destroyed after them.
    Core core({o.music, o.state, o.host});
    WebServer web(core, o.www.empty() ? installedPage() : o.www);
    if (!o.passwordFile.empty() && !web.setPasswordFile(o.passwordFile)) {
        std::fprintf(stderr, "VantorelleRemote: the password file %s cannot be read or is empty\n",
                     o.passwordFile.c_str());
        return EXIT_FAILED;
    }
    std::unique_ptr<MpdServer> mpd;
    if (o.mpd) {
        // Shares the web server's sessions object.
        mpd = std::make_unique<MpdServer>(core, web.sessions());
    }
    std::string error;
    // Each failure below stops the parts already started, newest first, before returning
    // EXIT_FAILED.
    if (!core.start(error)) {
        LEVEL_ERROR << "Remote start error";
        std::fprintf(stderr, "VantorelleRemote: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    if (!web.start(o.listenAddress, o.listenPort, error)) {
        LEVEL_ERROR << "Listen error";
        std::fprintf(stderr, "VantorelleRemote: %s\n", error.c_str());
        core.stop();
        return EXIT_FAILED;
    }
    if (mpd && !mpd->start(o.mpdAddress, o.mpdPort, error)) {
        LEVEL_ERROR << "MPD listen error";
        std::fprintf(stderr, "VantorelleRemote: %s\n", error.c_str());
        web.stop();
        core.stop();
        return EXIT_FAILED;
    }
    if (mpd) {
        const std::string where =
            o.mpdAddress.find(':') != std::string::npos ? "[" + o.mpdAddress + "]" : o.mpdAddress;
        // The address is appended only when the node tests true.
        if (NUVEL::SysLog::SysLogNode log = LEVEL_NOTICE << "MPD ready: ") {
            log->putString(where + ":" + std::to_string(mpd->port()));
        }
        // One write, so that a log line printed meanwhile cannot split it.
        const std::string line =
            "VantorelleRemote MPD: " + where + ":" + std::to_string(mpd->port()) + "\n";
        std::cout << line << std::flush;
    }
    const std::string page = pageAddress(o.listenAddress, web.port());
    if (NUVEL::SysLog::SysLogNode log = LEVEL_NOTICE << "Remote ready: ") {
        log->putString(page);
    }
    std::cout << "VantorelleRemote ready: " << page << std::endl;
    // The stop takes effect at most one 100 ms sleep after the flag clears.
    while (app_running.load()) {
        NUVEL::Clock::sleep(NUVEL::Clock::fromMilli(100));
    }
    LEVEL_NOTICE << "Remote stopping";
    // The reverse of the start order.
    if (mpd) {
        mpd->stop();
    }
    web.stop();
    core.stop();
    return 0;
}

} // namespace

bool _stop() {
    // Returns the previous value, so only the first of repeated signals returns true.
    return app_running.exchange(false);
}

int runRemote(int argc, char** argv) {
    RemoteOptions options;
    std::string error;
    switch (parseOptions(argc, argv, options, error)) {
    case ParseOutcome::HELP:
        std::fputs(usageText().c_str(), stdout);
        return 0;
    case ParseOutcome::VERSION:
        std::fputs(versionText().c_str(), stdout);
        return 0;
    case ParseOutcome::ERROR:
        std::fprintf(stderr, "VantorelleRemote: %s\nTry VantorelleRemote --help\n", error.c_str());
        return EXIT_BAD_OPTIONS;
    case ParseOutcome::RUN:
        break;
    }
    app_running.store(true);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    setUpLogging(options);
    const int status = run(options);
    // finish() is called only when the standard sender exists.
    if (NUVEL::SysLog::SysLogSendStd) {
        NUVEL::SysLog::SysLogSendStd->finish();
    }
    return status;
}

} // namespace VantorelleRemote
