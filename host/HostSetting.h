#pragma once

#include "foundation/Clock.h"

#include <cstdint>
#include <string>

namespace NUVEL {
class FileInf;
}

namespace VantorelleHost {

// The settings file beside the executable when the command line names none.
constexpr const char* SETTING_FILE_NAME = "vantorellehost_setting.inf";

// What the command line `VantorelleHost [settings-path [host-name [word ...]]]` says.
struct HostCommandLine {
    std::string settingsPath; // empty: the default path beside the executable
    std::string hostName;     // default host name; empty when not given
    bool debugWord = false;   // a further argument equal to "debug"
};

// The keys of the group "global" of the settings file, with their defaults. Read once at
// start-up; read-only afterwards.
struct HostSetting {
    std::string hostName = "VantorelleHost";
    NUVEL::Clock cycleTime = NUVEL::Clock::fromMilli(1);
    NUVEL::Clock cycleMinTime;
    NUVEL::Clock targetProfileLimitTime; // 0: off
    unsigned thredMode = 1;              // SORVANI::SSync::THRED_MODE bits
    NUVEL::Clock infoCycle = NUVEL::Clock::fromMilli(100);
    bool flexCycle = false;  // "enable" or "random"
    bool flexRandom = false; // "random"
    uint16_t interfaceNo = 0;
    NUVEL::Clock latencyBuffer;
    int cpuSend = -1;       // -1: automatic
    int cpuOtherFirst = -1; // -1: unset
    int cpuOtherCount = -1; // -1: unset
    std::string debug;      // the "Debug" value as written
    // "MainThreadIdle" = "enable": the main thread runs in the idle scheduling class, as a
    // host whose machine does nothing else may want; else in the normal class, so that busy
    // neighbours cannot starve the reports, the answers and the loop rewind.
    bool mainThreadIdle = false;
};

// How logging is set up, from "Debug" and the command-line word.
struct LogSwitches {
    bool on = false;
    int level = -1;
    bool toStdout = false;
};

HostCommandLine parseCommandLine(int argc, const char* const* argv);
// The directory of the running executable followed by the settings file name.
std::string defaultSettingsPath();
// Reads every key in table order; keys that are absent, empty or out of their accepted
// range keep the default. `defaultHostName` (when not empty) replaces "VantorelleHost".
HostSetting readHostSetting(const NUVEL::FileInf& file, const std::string& defaultHostName);
// Loads the file (rejected as a whole on a control byte) and reads it; defaults when the
// file is missing or rejected.
HostSetting loadHostSetting(const std::string& path, const std::string& defaultHostName);
LogSwitches logSwitches(const std::string& debug, bool debugWord);

} // namespace VantorelleHost
