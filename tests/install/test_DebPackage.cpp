// The Debian package that `cpack -G DEB` makes of the build tree the tests run in: its files,
// its control fields (Depends from the programs' libraries), its conffiles and scripts.

#include "install/helpers/InstallRig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

namespace installtest {
namespace {

// What dpkg-deb says of one control field.
std::string field(const std::string& deb, const std::string& name) {
    // Only the first line of dpkg-deb's output is kept, which drops the trailing newline; output
    // with no newline at all is returned whole, because find gives npos and substr then takes
    // everything.
    const Ran r = runTool("/usr/bin/dpkg-deb", {"-f", deb, name});
    return r.out.substr(0, r.out.find('\n'));
}

void expectNamedAndDescribedForApt(const std::string& deb) {
    // The file name must follow Debian's name_version_architecture pattern, and it must agree with
    // the Package, Version and Architecture fields checked below.
    EXPECT_EQ(std::filesystem::path(deb).filename().string(), "vantorelle_0.1.0_amd64.deb");
    EXPECT_EQ(field(deb, "Package"), "vantorelle");
    EXPECT_EQ(field(deb, "Version"), "0.1.0");
    EXPECT_EQ(field(deb, "Architecture"), "amd64");
    EXPECT_EQ(field(deb, "Section"), "sound");
    EXPECT_EQ(field(deb, "Recommends"), "rsyslog");
    EXPECT_NE(field(deb, "Maintainer"), "");
}

void expectDependsOnTheLibrariesTheProgramsNeed(const std::string& deb) {
    const std::string depends = field(deb, "Depends");
    // The package names of the entries ("libc6 (>= 2.34), libflac++10 (>= 1.3.4), ...").
    std::set<std::string> names;
    // Entries are split at commas, and only the first word of each is kept, so "(>= 2.34)" and
    // anything after it are dropped; an empty entry is skipped by the w.empty() check.
    std::stringstream in(depends);
    std::string entry;
    while (std::getline(in, entry, ',')) {
        const std::vector<std::string> w = words(entry);
        if (!w.empty()) {
            names.insert(w[0]);
        }
    }
    // The names form a set, so a count of 1 just means the library is present.
    for (const char* library : {"libasound2", "libc6", "libstdc++6"}) {
        EXPECT_EQ(names.count(library), 1U) << library << " is missing in: " << depends;
    }
    // libFLAC++ under its soname version (libflac++10 on Debian 12).
    const bool flac = std::any_of(names.begin(), names.end(), [](const std::string& n) {
        // For "libflac++10" the prefix test passes, the size 11 is above 9, and "10" from index 9
        // holds only digits, so the result is true. "libflac++" alone (size 9) fails, and so does
        // "libflac++-dev", because '-' is not a digit.
        return n.rfind("libflac++", 0) == 0 && n.size() > 9 &&
               n.find_first_not_of("0123456789", 9) == std::string::npos;
    });
    EXPECT_TRUE(flac) << "libflac++ is missing in: " << depends;
}

void expectProgramsUnitsAndConfigurationAndNothingElse(const std::string& deb) {
    // dpkg-deb -c prints a tar-style listing (mode, owner/group, size, date, time, path), so the
    // path is the last word of each line.
    const Ran listing = runTool("/usr/bin/dpkg-deb", {"-c", deb});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::set<std::string> files;
    for (const std::string& line : lines(listing.out)) {
        const std::vector<std::string> w = words(line);
        // Only lines whose mode starts with '-' are regular files; directories and links are left
        // out, so the set and the comparison below cover files only.
        if (!w.empty() && w[0][0] == '-') {
            files.insert(w.back());
            // Every program must be executable by all users and owned by root.
            if (w.back().find("/bin/") != std::string::npos) {
                EXPECT_EQ(w[0], "-rwxr-xr-x") << w.back();
                EXPECT_EQ(w[1], "root/root") << w.back();
            }
        }
    }
    const std::set<std::string> expected{
        "./usr/bin/VantorelleHost",
        "./usr/bin/VantorelleController",
        "./usr/bin/VantorelleTarget",
        "./usr/bin/VantorelleRemote",
        "./usr/lib/systemd/system/vantorelle-host.service",
        "./usr/lib/systemd/system/vantorelle-target.service",
        "./usr/lib/systemd/system/vantorelle-remote.service",
        "./usr/share/vantorelle/vantorellehost_setting.inf",
        "./usr/share/vantorelle/rsyslog-vantorelle.conf",
        "./usr/share/doc/vantorelle/README.md",
        "./usr/share/doc/vantorelle/copyright",
        "./usr/share/doc/vantorelle/changelog.gz",
        "./usr/share/man/man1/VantorelleController.1.gz",
        "./usr/share/man/man1/VantorelleTarget.1.gz",
        "./usr/share/man/man1/VantorelleRemote.1.gz",
        "./usr/share/man/man8/VantorelleHost.8.gz",
        "./usr/share/man/man5/vantorellehost_setting.inf.5.gz",
        "./usr/share/bash-completion/completions/VantorelleController",
        "./usr/share/bash-completion/completions/VantorelleTarget",
        "./usr/share/lintian/overrides/vantorelle",
        "./etc/vantorelle/vantorellehost_setting.inf",
        "./etc/default/vantorelle-target",
        "./etc/default/vantorelle-remote",
        "./etc/rsyslog.d/30-vantorelle.conf"};
    // The remote's page: every file of remote/www.
    std::set<std::string> withPage = expected;
    // The page's file names are read from the source tree when the test runs, so adding a file to
    // remote/www needs no change here.
    for (const auto& e :
         std::filesystem::directory_iterator(std::string(VANTORELLE_SOURCE_DIR) + "/remote/www")) {
        withPage.insert("./usr/share/vantorelle/www/" + e.path().filename().string());
    }
    // The sets must be equal, so a file missing from the package and an extra one both fail, and
    // gtest prints both sets.
    EXPECT_EQ(files, withPage);

    // The units as packed name the package's own paths, not the folder cpack installed into.
    ScratchDir x("deb-x");
    // dpkg-deb -x unpacks only the data part into the scratch folder, without running any
    // maintainer script.
    ASSERT_EQ(runTool("/usr/bin/dpkg-deb", {"-x", deb, x.path()}).status, 0);
    EXPECT_EQ(keyValue(readFile(x.path() + "/usr/lib/systemd/system/vantorelle-host.service"),
                       "ExecStart"),
              "/usr/bin/VantorelleHost /etc/vantorelle/vantorellehost_setting.inf");
    EXPECT_EQ(keyValue(readFile(x.path() + "/usr/lib/systemd/system/vantorelle-target.service"),
                       "EnvironmentFile"),
              "-/etc/default/vantorelle-target");
}

void expectConffilesAndScripts(const std::string& deb) {
    ScratchDir control("deb-control");
    // dpkg-deb -e writes the control members (control, conffiles and the maintainer scripts) into
    // the folder it is given.
    ASSERT_EQ(runTool("/usr/bin/dpkg-deb", {"-e", deb, control.path() + "/DEBIAN"}).status, 0);
    // The text must match exactly, order and final newline included; these are the four /etc files
    // in the expected listing, so each of them is a conffile.
    EXPECT_EQ(readFile(control.path() + "/DEBIAN/conffiles"),
              "/etc/vantorelle/vantorellehost_setting.inf\n"
              "/etc/default/vantorelle-target\n"
              "/etc/default/vantorelle-remote\n"
              "/etc/rsyslog.d/30-vantorelle.conf\n");
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        const std::string path = control.path() + "/DEBIAN/" + script;
        // The tests run as root, and for root X_OK succeeds when any execute bit is set.
        EXPECT_EQ(::access(path.c_str(), X_OK), 0) << script;
        // rfind with position 0 works as a prefix test: each script must begin with a /bin/sh
        // shebang line.
        EXPECT_EQ(readFile(path).rfind("#!/bin/sh\n", 0), 0U) << script;
        // sh -n parses the script without running it, so a syntax error fails here and nothing is
        // executed.
        const Ran syntax = runTool("/bin/sh", {"-n", path});
        EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.err;
    }
}

// Debian's own checker: no error and no warning; the tags waived are in the package's override
// file, each with its reason.
void expectLintianClean(const std::string& deb) {
    // Lintian gets 300 seconds, and --fail-on turns any error or warning tag into a nonzero exit
    // status.
    const Ran lintian = runTool("/usr/bin/lintian", {"--fail-on", "error,warning", deb}, 300000);
    EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
    // Each "E: " or "W: " line is checked on its own, so the failure message names the tag line
    // itself.
    for (const std::string& line : lines(lintian.out)) {
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
    }
}

// One package for every check: cpack packs the sanitizer build's programs, which takes a while.
TEST(DebPackage, FromTheBuildTreeHoldsTheSystemWithItsDependenciesAndConffiles) {
    const ScratchDir out("deb");
    ASSERT_TRUE(out.ok());
    // Ten minutes are allowed, because cpack installs and packs the whole build.
    const Ran cpack =
        runTool(VANTORELLE_CPACK,
                {"-G", "DEB", "--config", std::string(VANTORELLE_BINARY_DIR) + "/CPackConfig.cmake",
                 "-B", out.path()},
                600000);
    std::string deb;
    std::error_code ec;
    // The error_code form yields no entries instead of throwing when the folder is missing, so the
    // asserts below can report cpack's own output; if there are several .deb files, the last one
    // found is used.
    for (const auto& e : std::filesystem::directory_iterator(out.path(), ec)) {
        if (e.path().extension() == ".deb") {
            deb = e.path().string();
        }
    }
    ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
    ASSERT_FALSE(deb.empty()) << "cpack made no package:\n" << cpack.out << cpack.err;
    {
        // SCOPED_TRACE labels every failure with the part being checked; an ASSERT inside a helper
        // returns only from that helper, so the later parts still run.
        SCOPED_TRACE("name and control fields");
        expectNamedAndDescribedForApt(deb);
    }
    {
        SCOPED_TRACE("Depends");
        expectDependsOnTheLibrariesTheProgramsNeed(deb);
    }
    {
        SCOPED_TRACE("files");
        expectProgramsUnitsAndConfigurationAndNothingElse(deb);
    }
    {
        SCOPED_TRACE("conffiles and maintainer scripts");
        expectConffilesAndScripts(deb);
    }
    {
        SCOPED_TRACE("lintian");
        expectLintianClean(deb);
    }
}

} // namespace
} // namespace installtest
