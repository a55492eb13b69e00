#include "host/HostApp.h"

#include "Version.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"
#include "foundation/TCPV6Server.h"
#include "foundation/ThreadPriority.h"
#include "host/ClientST.h"
#include "host/Controllers.h"
#include "host/HostSetting.h"
#include "host/MemoryStore.h"
#include "host/RecordingHandOff.h"
#include "host/SinkRecode.h"
#include "management/Target.h"
#include "stream/SSyncBuffer.h"

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>

namespace VantorelleHost {

namespace {

using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_WARNING;

std::atomic<bool> app_running{false};
static_assert(std::atomic<bool>::is_always_lock_free, "_stop() runs in signal handlers");

constexpr unsigned short LOG_PORT = 19640;
const NUVEL::Clock LOOP_WAIT = NUVEL::Clock::fromMilli(100);
constexpr int EXIT_FAILURE_STATUS = 255;

void onSignal(int /*signal*/) {
    static_cast<void>(_stop());
}

void setUpLogging(const LogSwitches& l) {
    static_cast<void>(
        SORVANI::SysLogSorvani::initialize(NUVEL::SysLog::FACILITY_LOCAL0, LOG_PORT, l.toStdout));
    if (l.on) {
        static_cast<void>(SORVANI::SysLogSorvani::changeLevel(
            static_cast<NUVEL::SysLog::SysLogLevel>(l.level), LOG_PORT));
    }
}

void setUpMainThread(const HostSetting& s) {
    const unsigned long self = NUVEL::ThreadPriority::getSelfThreadID();
    if ((s.thredMode & SORVANI::SSync::OCCUPIED) != 0 && s.cpuOtherFirst >= 0 &&
        s.cpuOtherCount > 0) {
        const bool pinned = NUVEL::ThreadPriority::setCpuThread(
            self,
            {{static_cast<uint16_t>(s.cpuOtherFirst), static_cast<uint16_t>(s.cpuOtherCount)}});
        if (auto n = pinned ? (LEVEL_INFO << "Main Thread CPU set ")
                            : (LEVEL_WARNING << "Main Thread CPU set error ")) {
            n->putSInt32(s.cpuOtherFirst);
            n->putStr(",");
            n->putSInt32(s.cpuOtherCount);
        }
    }
    // The normal class by default: the streaming threads run at real-time priority, which
    // normal threads never take from them, while the idle class would let any busy process
    // in the same scheduling group stall the answers, the reports and the loop rewind.
    const bool idle = s.mainThreadIdle;
    if (NUVEL::ThreadPriority::setPriority(self, idle ? NUVEL::ThreadPriority::IDLE
                                                      : NUVEL::ThreadPriority::NORMAL)) {
        LEVEL_INFO << (idle ? "Main Thread Priority set IDLE" : "Main Thread Priority set NORMAL");
    } else {
        LEVEL_WARNING << "Main Thread Priority set Error";
    }
}

// The sender's worker and the recorder's stream thread refuse to run without real-time
// scheduling. Says so once, plainly, at start-up; the host runs on either way. The probe runs
// after the main thread took its class, as the streaming threads do: leaving the idle class
// without CAP_SYS_NICE needs a nice limit of 20 as well as the real-time limit.
void checkRealTime() {
    if (!NUVEL::ThreadPriority::realTimeAllowed()) {
        LEVEL_WARNING << "Real-time priority refused: streaming and recording need root, "
                         "CAP_SYS_NICE or ulimit -r 99 -e 20";
    }
}

SORVANI::Target::Setting responderSetting(const HostSetting& s, uint16_t controlPort) {
    SORVANI::Target::Setting t;
    t.targetID = 0;
    t.defaultKind = 5;
    t.name = s.hostName;
    SORVANI::Target::Setting::RegistSt vl1;
    vl1.port = controlPort;
    vl1.number = 1;
    vl1.name = "VL1";
    vl1.space = 1;
    vl1.kind = 4;
    t.staticRegistrations.push_back(vl1);
    t.loopbackDiscovery = true;
    return t;
}

SORVANI::Sink::Setting recorderSetting() {
    SORVANI::Sink::Setting r;
    r.instance = 1;
    r.mtu = 1500;
    r.cycleBytes = 0xFFFF;
    r.prof = 44;
    r.min = 333;
    r.max = 1000;
    r.name = "Vedivur";
    return r;
}

int run(const HostSetting& setting) {
    NUVEL::Socket::Waiter waiter;
    NUVEL::TCPV6Server server(waiter);
    if (!server.open(true)) {
        LEVEL_ERROR << "Socket Open Error";
        return EXIT_FAILURE_STATUS;
    }
    NUVEL::IPAddress local;
    if (!server.bind(local)) {
        LEVEL_ERROR << "Socket Bont Error";
        return EXIT_FAILURE_STATUS;
    }
    if (auto n = (LEVEL_INFO << "Bind : ")) {
        n->putUInt32(local.get_port());
    }

    SORVANI::Target responder(responderSetting(setting, local.get_port()));
    static_cast<void>(responder.open(true));

    SORVANI::SSyncBuffer sender;
    ClientMap clients;
    TagList tags;
    MemoryStore store(sender, tags, clients);
    Controllers controllers(setting, sender, store, clients);

    RecordingHandOff handOff;
    const auto runHandOff = [&store, &handOff] {
        handOff.drain([&store](RecordingHandOff::Kind kind, NUVEL::BufferCS_const bytes) {
            if (kind == RecordingHandOff::STORE) {
                store.recordStore(bytes);
            } else {
                store.recordDone(bytes);
            }
        });
    };
    SinkRecode recorder(recorderSetting(), waiter);
    recorder.store = [&handOff](NUVEL::BufferCS_const bytes) {
        handOff.post(RecordingHandOff::STORE, bytes);
        return true;
    };
    recorder.done = [&handOff](NUVEL::BufferCS_const bytes) {
        handOff.post(RecordingHandOff::DONE, bytes);
        return true;
    };
    // The format change comes from the control loop on this thread: whatever an earlier
    // recording left is stored before the store starts over.
    recorder.format = [&store, &runHandOff](SORVANI::FormatConfigure& f) {
        runHandOff();
        store.recordFormat(f);
        return true;
    };
    unsigned short controlPort = 0;
    unsigned short streamPort = 0;
    if (!recorder.open(controlPort, streamPort)) {
        LEVEL_ERROR << "Sink Open Error";
        return EXIT_FAILURE_STATUS;
    }

    NUVEL::Clock lastPeriodic;
    lastPeriodic.now();
    while (app_running.load()) {
        const int waited = waiter.wait(LOOP_WAIT);
        if (!app_running.load()) {
            break;
        }
        if (waited == NUVEL::Socket::WaitError) {
            LEVEL_ERROR << "Socket Wait Error";
            return EXIT_FAILURE_STATUS;
        }
        runHandOff();
        static_cast<void>(recorder.controlLoop());
        store.resumeAfterSeek();
        if (waited == NUVEL::Socket::WaitReady) {
            server.flush();
            if (!server.accept([&controllers](NUVEL::TCPV6Server::Client& c) {
                    return controllers.onAccept(c);
                })) {
                LEVEL_ERROR << "Socket Accept Error";
                return EXIT_FAILURE_STATUS;
            }
        }
        // Every pass, so that a controller found not reading is let go at once.
        server.receive(
            [&controllers](NUVEL::TCPV6Server::Client& c) { return controllers.onReceive(c); });
        // The periodic step also runs when busy controllers keep the wait from ever timing
        // out: the reports and the loop rewind must not wait for a quiet moment.
        NUVEL::Clock now;
        now.now();
        if (waited == NUVEL::Socket::WaitTimeout ||
            now.get() - lastPeriodic.get() >= LOOP_WAIT.get()) {
            lastPeriodic = now;
            store.periodic();
        }
    }
    return 0;
}

} // namespace

bool _stop() {
    return app_running.exchange(false);
}

int runHost(int argc, char** argv) {
    // Asked alone, these two are answered instead of being taken for a settings file's name.
    const std::string first = argc == 2 && argv[1] != nullptr ? argv[1] : "";
    if (first == "--version") {
        std::cout << "VantorelleHost " << VANTORELLE_VERSION << std::endl;
        return 0;
    }
    if (first == "--help" || first == "-h") {
        std::cout << "Usage: VantorelleHost [settings-file [host-name [debug]]]\n"
                     "Keeps uploaded audio in memory and streams it to network audio targets.\n"
                     "  settings-file  the settings (default: vantorellehost_setting.inf beside\n"
                     "                 the program; an empty argument means the same)\n"
                     "  host-name      the name announced to controllers, unless the settings\n"
                     "                 file names one (default: VantorelleHost)\n"
                     "  debug          log down to debug level and print the lines\n"
                     "  -h, --help     this text (as the only argument)\n"
                     "  --version      the version (as the only argument)\n"
                     "SIGTERM or SIGINT ends it with status 0; a failure with status 255.\n"
                  << std::flush;
        return 0;
    }
    app_running.exchange(true);
    const HostCommandLine cl = parseCommandLine(argc, argv);
    const std::string path = cl.settingsPath.empty() ? defaultSettingsPath() : cl.settingsPath;
    const HostSetting setting = loadHostSetting(path, cl.hostName);
    setUpLogging(logSwitches(setting.debug, cl.debugWord));
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    setUpMainThread(setting);
    checkRealTime();
    const int status = run(setting);
    if (NUVEL::SysLog::SysLogSendStd) {
        NUVEL::SysLog::SysLogSendStd->finish();
    }
    return status;
}

} // namespace VantorelleHost
