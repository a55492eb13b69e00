// `cmake --install` into a scratch folder: programs, units, settings, the rsyslog snippet,
// each where the prefix puts it and naming the paths that prefix gives; systemd's own check of
// the units.

#include "foundation/FileInf.h"
#include "host/HostSetting.h"
#include "install/helpers/InstallRig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace installtest {
namespace {

// A prefix together with the configuration folder expected for it, for example /opt/vantorelle
// with /etc/opt/vantorelle.
struct PrefixCase {
    const char* prefix;
    const char* etc; // where the configuration goes for that prefix
};

// gtest uses this to show the parameter in failure messages; only the prefix is printed.
void PrintTo(const PrefixCase& c, std::ostream* os) {
    *os << c.prefix;
}

class InstallTree : public ::testing::TestWithParam<PrefixCase> {};

// The mask 0111 requires execute permission for owner, group and others, so that the unprivileged
// user can run the program; stat follows links.
bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// Each file must be readable by owner, group and others, as the programs run as NOBODY.
bool regularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0444) == 0444;
}

TEST_P(InstallTree, PutsEveryFileWhereThePrefixSaysAndTheUnitsNameThosePaths) {
    const PrefixCase c = GetParam();
    // The constructor installs the build tree under this prefix; ok() is false when that failed,
    // and output() then holds cmake's reason.
    const Installed tree(c.prefix);
    ASSERT_TRUE(tree.ok()) << tree.output();
    const std::string p = c.prefix;
    const std::string etc = c.etc;

    for (const char* program : {"VantorelleHost", "VantorelleController", "VantorelleTarget"}) {
        EXPECT_TRUE(executable(tree.at(p + "/bin/" + program))) << program;
    }
    for (const std::string& file :
         {p + "/share/vantorelle/vantorellehost_setting.inf",
          p + "/share/vantorelle/rsyslog-vantorelle.conf", p + "/share/doc/vantorelle/README.md",
          etc + "/vantorelle/vantorellehost_setting.inf", etc + "/default/vantorelle-target",
          etc + "/rsyslog.d/30-vantorelle.conf", p + "/lib/systemd/system/vantorelle-host.service",
          p + "/lib/systemd/system/vantorelle-target.service"}) {
        EXPECT_TRUE(regularFile(tree.at(file))) << file;
    }
    // The settings the host service reads are the commented example.
    EXPECT_EQ(readFile(tree.at(etc + "/vantorelle/vantorellehost_setting.inf")),
              readFile(tree.at(p + "/share/vantorelle/vantorellehost_setting.inf")));

    const std::string host = readFile(tree.at(p + "/lib/systemd/system/vantorelle-host.service"));
    // For /usr/local this expects "/usr/local/bin/VantorelleHost
    // /usr/local/etc/vantorelle/vantorellehost_setting.inf", which is the program and settings
    // path for that prefix.
    EXPECT_EQ(keyValue(host, "ExecStart"),
              p + "/bin/VantorelleHost " + etc + "/vantorelle/vantorellehost_setting.inf");
    const std::string target =
        readFile(tree.at(p + "/lib/systemd/system/vantorelle-target.service"));
    EXPECT_EQ(keyValue(target, "ExecStart"),
              p + "/bin/VantorelleTarget --verbose $VANTORELLE_TARGET_OPTIONS");
    // The leading '-' lets systemd start the unit even when the environment file is absent.
    EXPECT_EQ(keyValue(target, "EnvironmentFile"), "-" + etc + "/default/vantorelle-target");
    for (const std::string& unit : {host, target}) {
        // Any '@' at all counts as a leftover placeholder, so a unit's text may contain none.
        EXPECT_EQ(unit.find('@'), std::string::npos) << "a placeholder is left:\n" << unit;
        EXPECT_EQ(keyValue(unit, "DynamicUser"), "yes");
        EXPECT_EQ(keyValue(unit, "AmbientCapabilities"), "CAP_SYS_NICE");
        EXPECT_EQ(keyValue(unit, "CapabilityBoundingSet"), "CAP_SYS_NICE");
        EXPECT_EQ(keyValue(unit, "Restart"), "on-failure");
        EXPECT_EQ(keyValue(unit, "KillSignal"), "SIGTERM");
        EXPECT_EQ(keyValue(unit, "Documentation"),
                  "file://" + p + "/share/doc/vantorelle/README.md");
    }
}

INSTANTIATE_TEST_SUITE_P(Prefixes, InstallTree,
                         ::testing::Values(PrefixCase{"/usr", "/etc"},
                                           PrefixCase{"/usr/local", "/usr/local/etc"},
                                           PrefixCase{"/opt/vantorelle", "/etc/opt/vantorelle"}),
                         [](const ::testing::TestParamInfo<PrefixCase>& param) {
                             // Adding 1 skips the leading '/', and each remaining '/' becomes '_':
                             // "/usr/local" becomes "usr_local", since gtest names take only
                             // letters, digits and underscores.
                             std::string name = param.param.prefix + 1;
                             std::replace(name.begin(), name.end(), '/', '_');
                             return name;
                         });

TEST(InstallAgain, KeepsTheConfigurationAnAdministratorChanged) {
    Installed tree("/usr");
    ASSERT_TRUE(tree.ok()) << tree.output();
    const std::string settings = tree.at("/etc/vantorelle/vantorellehost_setting.inf");
    const std::string unit = tree.at("/usr/lib/systemd/system/vantorelle-host.service");
    // The temporary ofstream is flushed and closed at the end of the statement, before the time
    // change and the second install.
    std::ofstream(settings, std::ios::trunc) << "[global]\nHostName=Kitchen\n";
    std::ofstream(unit, std::ios::trunc) << "stale\n";
    // A unit left by an older install (install copies a file whose time differs).
    std::filesystem::last_write_time(unit, std::filesystem::last_write_time(unit) -
                                               std::chrono::hours(24));

    // This installs again into the same scratch tree, with the changed files still in place.
    ASSERT_TRUE(tree.install()) << tree.output();
    EXPECT_EQ(readFile(settings), "[global]\nHostName=Kitchen\n");
    // The "Keeping: " line shows that the install chose to leave the settings file alone, rather
    // than the file simply coming out the same.
    EXPECT_NE(tree.output().find("Keeping: " + settings), std::string::npos) << tree.output();
    // Units and programs are the package's own: they are replaced.
    EXPECT_EQ(keyValue(readFile(unit), "ExecStart"),
              "/usr/bin/VantorelleHost /etc/vantorelle/vantorellehost_setting.inf");
}

// The keys the host reads, in the order it reads them.
const char* const HOST_KEYS[] = {
    "HostName",      "CycleTime", "CycleMinTime", "TargetProfileLimitTime",
    "ThredMode",     "InfoCycle", "FlexCycle",    "Interface",
    "LatencyBuffer", "CpuSend",   "CpuOther",     "Debug"};

TEST(SettingsExample, ListsEveryKeyOnceWithTheDefaultTheHostReallyHas) {
    const std::string text =
        readFile(std::string(VANTORELLE_SOURCE_DIR) + "/packaging/vantorellehost_setting.inf");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.find('\t'), std::string::npos) << "the host rejects a file with a tab";

    // Each key once, as "#Key=default" or (Debug only) set.
    std::string uncommented;
    // One leading '#' is removed before the test, so "#CycleTime=" and "CycleTime=" both count,
    // and every key must appear exactly once in either form.
    for (const char* key : HOST_KEYS) {
        size_t n = 0;
        for (const std::string& l : lines(text)) {
            const std::string line = l.rfind('#', 0) == 0 ? l.substr(1) : l;
            n += line.rfind(std::string(key) + "=", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(n, 1U) << key;
    }
    // Only key lines lose their '#'; every other comment line stays a comment, so the host reads
    // exactly the listed keys.
    for (const std::string& l : lines(text)) {
        bool keyLine = false;
        for (const char* key : HOST_KEYS) {
            keyLine = keyLine || l.rfind("#" + std::string(key) + "=", 0) == 0;
        }
        uncommented += (keyLine ? l.substr(1) : l) + "\n";
    }

    // With every line taken in, the host reads exactly its defaults, and logging as set.
    NUVEL::FileInf file;
    file.set_string(uncommented);
    const VantorelleHost::HostSetting read = VantorelleHost::readHostSetting(file, "");
    // The HostSetting built by default is what the host holds when no key is given, and every
    // value read must match it.
    const VantorelleHost::HostSetting defaults;
    EXPECT_EQ(read.hostName, defaults.hostName);
    EXPECT_EQ(read.cycleTime.get(), defaults.cycleTime.get());
    EXPECT_EQ(read.cycleMinTime.get(), defaults.cycleMinTime.get());
    EXPECT_EQ(read.targetProfileLimitTime.get(), defaults.targetProfileLimitTime.get());
    EXPECT_EQ(read.thredMode, defaults.thredMode);
    EXPECT_EQ(read.infoCycle.get(), defaults.infoCycle.get());
    EXPECT_EQ(read.flexCycle, defaults.flexCycle);
    EXPECT_EQ(read.flexRandom, defaults.flexRandom);
    EXPECT_EQ(read.interfaceNo, defaults.interfaceNo);
    EXPECT_EQ(read.latencyBuffer.get(), defaults.latencyBuffer.get());
    EXPECT_EQ(read.cpuSend, defaults.cpuSend);
    EXPECT_EQ(read.cpuOtherFirst, defaults.cpuOtherFirst);
    EXPECT_EQ(read.cpuOtherCount, defaults.cpuOtherCount);
    // Debug is the one value expected to differ from the default, because the example sets it.
    EXPECT_EQ(read.debug, "stdout");
    // As shipped (everything else commented out), logging is the one thing set.
    NUVEL::FileInf shipped;
    shipped.set_string(text);
    // The file as shipped, with no key uncommented, must already give logging to stdout.
    EXPECT_EQ(VantorelleHost::readHostSetting(shipped, "").debug, "stdout");
    const VantorelleHost::LogSwitches log = VantorelleHost::logSwitches("stdout", false);
    EXPECT_TRUE(log.on && log.toStdout);
    EXPECT_EQ(log.level, 6);
}

TEST(Units, PassSystemdsOwnCheck) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed: the units are not checked";
    }
    // Installed with the scratch folder as the prefix, so that the programs the units start
    // exist where they say.
    ScratchDir root("units");
    ASSERT_TRUE(root.ok());
    // The scratch folder itself is the prefix, with no DESTDIR, so the paths written into the
    // units point inside it.
    const Ran install =
        runTool(VANTORELLE_CMAKE, {"--install", VANTORELLE_BINARY_DIR, "--prefix", root.path()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string units = root.path() + "/lib/systemd/system/";
    // It also asks man for every page the units name: the installed ones.
    const Ran verify =
        runTool("/usr/bin/env",
                {"MANPATH=" + root.path() + "/share/man", "/usr/bin/systemd-analyze", "verify",
                 units + "vantorelle-host.service", units + "vantorelle-target.service"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // An empty standard error is required, so remarks that leave the exit status at 0 still fail
    // the test.
    EXPECT_EQ(verify.err, "") << "systemd-analyze has remarks";
}

} // namespace
} // namespace installtest
