/*
 * Drives one run of the controller: arguments first, then logging and loading the audio of the
 * path, then by mode a dry run, a host list, an upload, one command or interactive play, all on
 * one HostConnection. runController wraps it with standard error silenced and waits for the log
 * printer before returning.
 */
#include "controller/ControllerApp.h"

#include "controller/CommandLine.h"
#include "controller/CommandLoop.h"
#include "controller/HostConnection.h"
#include "controller/HostFinder.h"
#include "controller/Interactive.h"
#include "controller/TrackStore.h"
#include "controller/Upload.h"
#include "foundation/Clock.h"
#include "foundation/Console.h"
#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"

#include <iostream>

namespace VantorelleController {

namespace {

constexpr unsigned short LOG_PORT = 19640;
constexpr uint64_t PRINTER_GRACE = 3 * NUVEL::Clock::SECOND;

// Verbose runs log down to debug; uploads and interactive runs print from info up; other
// commands print nothing.
void setUpLogging(const RunOptions& o) {
    using SORVANI::SysLogSorvani;
    bool ok = true;
    if (o.verbose) {
        ok = SysLogSorvani::initialize(NUVEL::SysLog::FACILITY_LOCAL0, LOG_PORT, true) &&
             SysLogSorvani::changeLevel(NUVEL::SysLog::LEVEL_DEBUG, LOG_PORT);
    } else if (o.command == Command::UPLOAD || !o.commandMode) {
        ok = SysLogSorvani::initialize(NUVEL::SysLog::FACILITY_LOCAL0, LOG_PORT, true) &&
             SysLogSorvani::changeLevel(NUVEL::SysLog::LEVEL_INFO, LOG_PORT);
    } else {
        // Other commands only call initialize, with false, and set no level.
        ok = SysLogSorvani::initialize(NUVEL::SysLog::FACILITY_LOCAL0, LOG_PORT, false);
    }
    // Without a log socket the lines are still printed; the run goes on either way.
    static_cast<void>(ok);
}

} // namespace

bool _main(int argc, char** argv) {
    RunOptions o;
    switch (parseCommandLine(argc, argv, o, std::cout)) {
    case ParseResult::HELP:
        return true;
    case ParseResult::FAIL:
        std::cout << std::flush;
        return false;
    case ParseResult::RUN:
        break;
    }
    setUpLogging(o);

    TrackStore tracks;
    if (!tracks.load(o.path)) {
        return false;
    }
    // The dry run ends after loading, before any host is searched or contacted.
    if (o.dryRun) {
        return tracks.dryRun();
    }

    // Only list and interactive mode search the network; other commands go straight to the address
    // given.
    if (!o.commandMode || o.command == Command::LIST) {
        HostMap hosts;
        if (!findHosts(hosts)) {
            return false;
        }
        if (o.command == Command::LIST) {
            for (const auto& [key, info] : hosts) {
                std::cout << hostLine(key, info) + "\n";
            }
            std::cout << std::flush;
            return true;
        }
        // An interactive run without an address asks on standard input which found host to use.
        if (!isGiven(o.host) && !selectHost(hosts, std::cout, std::cin, o.host)) {
            return false;
        }
    }

    HostConnection host;
    if (!host.connect(o.host)) {
        return false;
    }
    // Any loaded audio is uploaded before the command or interactive mode, whatever the command;
    // upload itself ends right after.
    if (!tracks.empty()) {
        // Progress goes to standard output only when it is a terminal; otherwise Upload gets
        // nullptr.
        Upload upload(host, tracks, o.loop,
                      NUVEL::Console::outputIsTerminal() ? &std::cout : nullptr);
        if (!upload.run()) {
            return false;
        }
        if (o.command == Command::UPLOAD) {
            return true;
        }
    }
    if (o.commandMode) {
        return runCommand(host, o, std::cout);
    }
    return runInteractive(host, std::cout, std::cin, terminalKey);
}

int runController(int argc, char** argv) {
    bool ok = false;
    {
        // Standard error stays redirected only inside this block, so it is back before the status
        // is returned.
        const NUVEL::StdErrToNull quiet;
        ok = _main(argc, argv);
        std::cout << std::flush;
        if (NUVEL::SysLog::getStdErr() != nullptr) {
            NUVEL::Clock::sleep(NUVEL::Clock(PRINTER_GRACE));
        }
    }
    return ok ? 0 : -1;
}

} // namespace VantorelleController
