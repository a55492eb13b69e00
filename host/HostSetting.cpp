/*
 * Turns the command line and the "global" keys of the settings file into the host's start-up
 * values. parseCommandLine picks out the path, the host name and the debug word. loadHostSetting
 * loads the file and readHostSetting range-checks each key, so a refused value keeps the struct's
 * default. logSwitches combines the "Debug" value with the debug word.
 */
#include "host/HostSetting.h"

#include "foundation/FileInf.h"
#include "foundation/FilePath.h"

#include <cstdlib>

namespace VantorelleHost {

namespace {

// A signed decimal number as the settings file reads it: text that is no number reads 0.
long readNumber(const std::string& text) {
    // Base 10, with leading blanks skipped and trailing text ignored: "12ms" reads 12 and "abc"
    // reads 0. Text beyond the range of long clamps to its limits.
    return std::strtol(text.c_str(), nullptr, 10);
}

// Microseconds to picoseconds. Negative times have no meaning for any time key and would wrap
// to centuries, so they are not taken.
bool readMicro(const std::string& text, NUVEL::Clock& out, bool nonZero) {
    const long v = readNumber(text);
    // CycleTime passes nonZero, so a 0 there keeps the 1 ms default; the other time keys take 0.
    if (v < 0 || (nonZero && v == 0)) {
        return false;
    }
    out = NUVEL::Clock::fromMicro(static_cast<uint64_t>(v));
    return true;
}

// One side of a CPU value: exactly "0" means 0, anything else must read above 0.
bool readCpu(const std::string& text, int& out) {
    // Only the exact text "0" gets through here, as the range test below refuses a reading of 0;
    // "00" or " 0" are refused.
    if (text == "0") {
        out = 0;
        return true;
    }
    const long v = readNumber(text);
    if (v <= 0 || v > 0xFFFF) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

void readCpuOther(const std::string& text, HostSetting& s) {
    // A "-" after the first character joins two numbers; a leading one is a sign.
    const size_t dash = text.find('-', 1);
    if (dash == std::string::npos) {
        int first = 0;
        if (readCpu(text, first)) {
            s.cpuOtherFirst = first;
            s.cpuOtherCount = 1;
        }
        return;
    }
    int a = 0;
    int b = 0;
    // "2-5" gives first 2 and count 4, and "3" alone gives first 3 and count 1. "5-2" fails b >=
    // a, and any refused half leaves both fields as they were.
    if (readCpu(text.substr(0, dash), a) && readCpu(text.substr(dash + 1), b) && b >= a) {
        s.cpuOtherFirst = a;
        s.cpuOtherCount = b - a + 1;
    }
}

} // namespace

HostCommandLine parseCommandLine(int argc, const char* const* argv) {
    HostCommandLine cl;
    if (argc > 1 && argv[1] != nullptr) {
        cl.settingsPath = argv[1];
    }
    if (argc > 2 && argv[2] != nullptr) {
        cl.hostName = argv[2];
    }
    // Only the fourth argument onward is checked for "debug"; a "debug" in first or second place
    // is taken as the path or the name.
    for (int i = 3; i < argc; ++i) {
        if (argv[i] != nullptr && std::string(argv[i]) == "debug") {
            cl.debugWord = true;
        }
    }
    return cl;
}

std::string defaultSettingsPath() {
    NUVEL::FilePath self;
    self.setMySelfPath();
    static_cast<void>(self.removeFilename());
    return self.get() + SETTING_FILE_NAME;
}

HostSetting readHostSetting(const NUVEL::FileInf& file, const std::string& defaultHostName) {
    HostSetting s;
    if (!defaultHostName.empty()) {
        s.hostName = defaultHostName;
    }
    std::string v;
    if (!(v = file.get("HostName")).empty()) {
        s.hostName = v;
    }
    if (!(v = file.get("CycleTime")).empty()) {
        static_cast<void>(readMicro(v, s.cycleTime, true));
    }
    if (!(v = file.get("CycleMinTime")).empty()) {
        static_cast<void>(readMicro(v, s.cycleMinTime, false));
    }
    // The value must read above 100 microseconds; 100 or less, like an absent key, leaves the
    // limit at 0 (off).
    if (!(v = file.get("TargetProfileLimitTime")).empty() && readNumber(v) > 100) {
        s.targetProfileLimitTime = NUVEL::Clock::fromMicro(static_cast<uint64_t>(readNumber(v)));
    }
    if (!(v = file.get("ThredMode")).empty() && readNumber(v) >= 0) {
        s.thredMode = static_cast<unsigned>(readNumber(v));
    }
    if (!(v = file.get("InfoCycle")).empty()) {
        static_cast<void>(readMicro(v, s.infoCycle, false));
    }
    if (!(v = file.get("FlexCycle")).empty()) {
        // Any other non-empty value clears both flags.
        s.flexCycle = v == "enable" || v == "random";
        s.flexRandom = v == "random";
    }
    if (!(v = file.get("Interface")).empty() && readNumber(v) >= 0) {
        s.interfaceNo = static_cast<uint16_t>(readNumber(v));
    }
    if (!(v = file.get("LatencyBuffer")).empty()) {
        static_cast<void>(readMicro(v, s.latencyBuffer, false));
    }
    if (!(v = file.get("CpuSend")).empty()) {
        static_cast<void>(readCpu(v, s.cpuSend));
    }
    if (!(v = file.get("CpuOther")).empty()) {
        readCpuOther(v, s);
    }
    s.debug = file.get("Debug");
    s.mainThreadIdle = file.get("MainThreadIdle") == "enable";
    return s;
}

HostSetting loadHostSetting(const std::string& path, const std::string& defaultHostName) {
    NUVEL::FileInf file;
    // A failed load is cleared, so readHostSetting finds no keys and returns the defaults with
    // only the command-line host name applied.
    if (!file.load(path, 0)) {
        file.clear_data();
    }
    return readHostSetting(file, defaultHostName);
}

LogSwitches logSwitches(const std::string& debug, bool debugWord) {
    LogSwitches l;
    // "enable" gives level 6 to the log only, or level 7 with the debug word. "debug" always gives
    // 7. "stdout" always prints. Any other value with the word gives 7 and printing; without the
    // word, logging stays off with level -1.
    if (debug == "enable") {
        l = {true, debugWord ? 7 : 6, debugWord};
    } else if (debug == "debug") {
        l = {true, 7, debugWord};
    } else if (debug == "stdout") {
        l = {true, debugWord ? 7 : 6, true};
    } else if (debugWord) {
        l = {true, 7, true};
    }
    return l;
}

} // namespace VantorelleHost
