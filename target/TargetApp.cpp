/*
 * Runs the target program: runTarget() parses the options, sets up logging and the SIGTERM and
 * SIGINT handlers, and then run() does the work. run() looks for a discovery responder on this
 * machine and starts its own only when none answers. It then opens the stamps file and the
 * receiver, prints a ready line, and loops: it waits on the sockets' waiter and lets the sink
 * handle control traffic. The loop and the signal handlers share the app_running flag through
 * _stop(). A receiver that stopped is reopened unless it failed within a second of its last
 * opening.
 */
#include "target/TargetApp.h"

#include "Version.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"
#include "foundation/ThreadPriority.h"
#include "management/MessageID.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "management/Target.h"
#include "target/TargetOptions.h"
#include "target/TargetSink.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

namespace VantorelleTarget {

namespace {

using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_NOTICE;
using NUVEL::SysLog::LEVEL_WARNING;

// Set only by runTarget() before the handlers are installed; the loop reads it after every wait of
// up to 100 ms.
std::atomic<bool> app_running{false};
// A signal handler may touch only lock-free atomics, so a locked implementation would break
// _stop().
static_assert(std::atomic<bool>::is_always_lock_free, "_stop() runs in signal handlers");

constexpr unsigned short LOG_PORT = 19640;
const NUVEL::Clock LOOP_WAIT = NUVEL::Clock::fromMilli(100);
const NUVEL::Clock PROBE_WAIT = NUVEL::Clock::fromMilli(200);
constexpr int PROBE_TRIES = 3;
const NUVEL::Clock RESTART_GUARD = NUVEL::Clock::fromMilli(1000);
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_BAD_OPTIONS = 2;

std::mutex printMutex; // one line at a time on standard output

void onSignal(int /*signal*/) {
    static_cast<void>(_stop());
}

// One line on standard output in one piece: with --verbose the log printer writes there too,
// and holding its pause keeps our line out of the middle of one of its lines.
void printLine(const std::string& line) {
    // printMutex orders our own callers; the printer's pause, taken second, orders them against
    // the log printer.
    const std::lock_guard<std::mutex> lock(printMutex);
    std::unique_lock<std::mutex> pause;
    if (NUVEL::SysLog::SysLogSendStd) {
        pause = NUVEL::SysLog::SysLogSendStd->pausePrinting();
    }
    std::cout << line << '\n' << std::flush;
}

void setUpLogging(const TargetOptions& o) {
    static_cast<void>(
        SORVANI::SysLogSorvani::initialize(NUVEL::SysLog::FACILITY_LOCAL0, LOG_PORT, o.verbose));
    static_cast<void>(SORVANI::SysLogSorvani::changeLevel(
        static_cast<NUVEL::SysLog::SysLogLevel>(o.logLevel), LOG_PORT));
}

// The receiver's stream thread refuses to run without real-time scheduling: say so plainly.
void checkRealTime() {
    if (!NUVEL::ThreadPriority::realTimeAllowed()) {
        LEVEL_WARNING << "Real-time priority refused: receiving needs root, CAP_SYS_NICE or "
                         "ulimit -r 99";
    }
}

// True when a discovery responder answers on [::1]:19642: receivers then register with it
// instead of running a second one on the same port.
bool responderRuns() {
    NUVEL::Socket probe;
    NUVEL::IPAddress local;
    // Only the last address byte is set, as in [::1]; port 0 lets the system choose the probe's
    // port.
    local.addr[15] = 1;
    if (!probe.open(NUVEL::Socket::UDPV6ONLY) || !probe.bindV6(local, 0)) {
        return false;
    }
    NUVEL::IPAddress responder;
    responder.addr[15] = 1;
    responder.set_port(SORVANI::Target::PORT);
    const SORVANI::Send request(SORVANI::PORT_REQ, SORVANI::StatusID(0), 0, 0, 1, 0);
    // Up to three requests, each followed by up to 200 ms of listening, so an absent responder
    // costs about 600 ms at start-up.
    for (int i = 0; i < PROBE_TRIES; ++i) {
        if (!probe.sendToV6(request, responder, false)) {
            continue; // nobody listens yet: the refusal shows on the next send or receive
        }
        NUVEL::Clock until;
        until.now();
        until += PROBE_WAIT.get();
        // Datagrams that are not a valid PORT_ANS are skipped, and the wait shrinks to the time
        // left before the deadline.
        for (;;) {
            NUVEL::Clock now;
            now.now();
            if (now.Comp(until) >= 0 ||
                probe.wait(NUVEL::Clock(until.get() - now.get())) != NUVEL::Socket::WaitReady) {
                break;
            }
            SORVANI::Receive answer;
            NUVEL::IPAddress from;
            if (!probe.receiveFromV6(answer.getBuffer(), from)) {
                break;
            }
            if (answer && answer.getMessage() == SORVANI::PORT_ANS) {
                return true;
            }
        }
    }
    return false;
}

SORVANI::Target::Setting responderSetting(const TargetOptions& o) {
    SORVANI::Target::Setting t;
    t.targetID = 0;
    t.defaultKind = 1;
    t.name = o.name;
    t.loopbackDiscovery = true;
    return t;
}

std::string describeOffer(const TargetOptions& o) {
    std::string text;
    static const char* const PCM_NAMES[3] = {"pcm16", "pcm24", "pcm32"};
    static const char* const DSD_NAMES[4] = {"dsd-lsb-le", "dsd-lsb-be", "dsd-msb-le",
                                             "dsd-msb-be"};
    for (int i = 0; i < 3; ++i) {
        // Names follow the options' order, with commas only between them: pcm24 with dsd-msb-le
        // gives "pcm24,dsd-msb-le".
        text += o.pcmBits[i] ? std::string(text.empty() ? "" : ",") + PCM_NAMES[i] : "";
    }
    for (int i = 0; i < 4; ++i) {
        text += o.dsdOrders[i] ? std::string(text.empty() ? "" : ",") + DSD_NAMES[i] : "";
    }
    return text;
}

int run(const TargetOptions& o) {
    std::unique_ptr<SORVANI::Target> responder;
    // When a responder already answers, this program only registers and responder stays null; the
    // ready line then shows it as shared, and shutdown skips closing it.
    if (responderRuns()) {
        LEVEL_INFO << "Responder already runs on this machine: registering with it";
    } else {
        responder = std::make_unique<SORVANI::Target>(responderSetting(o));
        if (!responder->open(false)) {
            LEVEL_ERROR << "Responder Open Error";
            printLine("VantorelleTarget: cannot open the discovery responder on port 19642");
            return EXIT_FAILED;
        }
    }

    NUVEL::Socket::Waiter waiter;
    TargetSink sink(o, waiter);
    sink.summary = [](const std::string& line) {
        // Each summary goes to the log through the notice-level writer, when one is returned, and
        // also to standard output.
        if (auto n = (LEVEL_NOTICE << "")) {
            n->putString(line);
        }
        printLine(line);
    };
    sink.refused = [](const std::string& why) {
        printLine("VantorelleTarget: stream refused: " + why);
    };
    // The stamps file is opened before the receiver, so a failure here leaves no receiver to
    // close.
    if (!sink.openStamps()) {
        LEVEL_ERROR << "Stamps File Open Error";
        printLine("VantorelleTarget: cannot create the stamps file " + o.stamps);
        return EXIT_FAILED;
    }
    unsigned short controlPort = 0;
    unsigned short streamPort = 0;
    if (!sink.open(controlPort, streamPort)) {
        LEVEL_ERROR << "Sink Open Error";
        // The ports shown follow the usage rule: instance 2 gives 19646 and 19647.
        printLine("VantorelleTarget: cannot open receiver " + std::to_string(o.instance) +
                  " (ports " + std::to_string(19642 + 2 * o.instance) + ", " +
                  std::to_string(19643 + 2 * o.instance) + ")");
        return EXIT_FAILED;
    }
    printLine("VantorelleTarget ready: name=" + o.name + " control=" + std::to_string(controlPort) +
              " stream=" + std::to_string(streamPort) +
              " responder=" + (responder ? "own" : "shared") + " formats=" + describeOffer(o) +
              " latency_ms=" + std::to_string(o.latencyMs) + " ppm=" + std::to_string(o.ppm) +
              (o.alsa.empty() ? "" : " alsa=" + o.alsa));

    NUVEL::Clock openedAt;
    openedAt.now();
    int status = 0;
    while (app_running.load()) {
        const int waited = waiter.wait(LOOP_WAIT);
        // Checked again so that a signal during the wait ends the loop without another control
        // pass.
        if (!app_running.load()) {
            break;
        }
        if (waited == NUVEL::Socket::WaitError) {
            LEVEL_ERROR << "Socket Wait Error";
            status = EXIT_FAILED;
            break;
        }
        // The result of controlLoop() is ignored; a receiver failure shows through isRunning()
        // instead.
        static_cast<void>(sink.controlLoop());
        if (!sink.isRunning()) {
            // The stream thread stopped the receiver after a failure: start it afresh, unless
            // it stopped at once, which a new start would only repeat.
            NUVEL::Clock now;
            now.now();
            // The open stream, if any, is finished with this reason after the receiver is closed
            // and before any reopening.
            sink.close();
            sink.finishOpenStream("receiver failure");
            // Example: opened at 10.0 s and found stopped at 10.4 s is under the one-second guard,
            // so the program exits with status 1 instead of looping.
            if (now.get() - openedAt.get() < RESTART_GUARD.get()) {
                LEVEL_ERROR << "Receiver stopped at once";
                printLine("VantorelleTarget: the receiver stopped at once (its stream thread "
                          "needs real-time priority: root, CAP_SYS_NICE or ulimit -r 99)");
                status = EXIT_FAILED;
                break;
            }
            LEVEL_ERROR << "Receiver stopped: opening it again";
            // The guard then measures from this reopening.
            openedAt = now;
            if (!sink.open(controlPort, streamPort)) {
                LEVEL_ERROR << "Sink Open Error";
                status = EXIT_FAILED;
                break;
            }
        }
    }
    // Uses the same close-and-finish order as a restart, so a stream cut off by the end still
    // prints its summary.
    sink.close();
    sink.finishOpenStream("program ended");
    if (responder) {
        static_cast<void>(responder->close());
    }
    return status;
}

} // namespace

bool _stop() {
    // exchange returns the previous value: true for the first stop, false for repeats.
    return app_running.exchange(false);
}

int runTarget(int argc, char** argv) {
    TargetOptions options;
    std::string error;
    // Help, version and option errors return before logging or the handlers are set up.
    switch (parseOptions(argc, argv, options, error)) {
    case ParseOutcome::HELP:
        std::fputs(usageText().c_str(), stdout);
        return 0;
    case ParseOutcome::VERSION:
        std::printf("VantorelleTarget %s\n", VANTORELLE_VERSION);
        return 0;
    case ParseOutcome::ERROR:
        std::fprintf(stderr, "VantorelleTarget: %s\nTry VantorelleTarget --help\n", error.c_str());
        return EXIT_BAD_OPTIONS;
    case ParseOutcome::RUN:
        break;
    }
    // The flag is set before the handlers are installed, so a later store cannot overwrite a
    // signal that arrives after installation.
    app_running.store(true);
    setUpLogging(options);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    checkRealTime();
    const int status = run(options);
    if (NUVEL::SysLog::SysLogSendStd) {
        NUVEL::SysLog::SysLogSendStd->finish();
    }
    return status;
}

} // namespace VantorelleTarget
