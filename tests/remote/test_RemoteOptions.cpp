/*
 * Checks that parseOptions maps command lines to one of RUN, HELP, VERSION or ERROR. On RUN it
 * also checks what lands in RemoteOptions: the HTTP and MPD listen addresses and ports, whether
 * MPD is on, the music roots and the host name. The version and usage texts are checked as well.
 */
#include "remote/RemoteOptions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace VantorelleRemote;

// address, port and music are expected values; they are compared only when the outcome is RUN.
struct Case {
    const char* name;
    std::vector<const char*> args;
    ParseOutcome outcome;
    std::string address;
    uint16_t port;
    size_t music;
};

// The defaults are "::" and 8080. --listen accepts host:port, [v6]:port, a bare port, and ":0" for
// a port chosen by the system. An unbracketed v6 address and port 70000 are refused. An unknown
// option before --help still gives ERROR, not HELP.
TEST(RemoteOptionsTest, ParsesTheCommandLine) {
    const Case cases[] = {
        {"defaults", {"--music", "/m", "--state", "/s"}, ParseOutcome::RUN, "::", 8080, 1},
        {"two roots",
         {"--music", "/a", "--music", "/b", "--state", "/s"},
         ParseOutcome::RUN,
         "::",
         8080,
         2},
        {"v4 listen",
         {"--music", "/m", "--state", "/s", "--listen", "127.0.0.1:9000"},
         ParseOutcome::RUN,
         "127.0.0.1",
         9000,
         1},
        {"v6 listen",
         {"--music", "/m", "--state", "/s", "--listen", "[::1]:9001"},
         ParseOutcome::RUN,
         "::1",
         9001,
         1},
        {"port only",
         {"--music", "/m", "--state", "/s", "--listen", "9002"},
         ParseOutcome::RUN,
         "::",
         9002,
         1},
        {"system port",
         {"--music", "/m", "--state", "/s", "--listen", ":0"},
         ParseOutcome::RUN,
         "::",
         0,
         1},
        {"bare v6",
         {"--music", "/m", "--state", "/s", "--listen", "::1:80"},
         ParseOutcome::ERROR,
         "",
         0,
         0},
        {"port too big",
         {"--music", "/m", "--state", "/s", "--listen", "1:70000"},
         ParseOutcome::ERROR,
         "",
         0,
         0},
        {"no music", {"--state", "/s"}, ParseOutcome::ERROR, "", 0, 0},
        {"no state", {"--music", "/m"}, ParseOutcome::ERROR, "", 0, 0},
        {"missing value", {"--music"}, ParseOutcome::ERROR, "", 0, 0},
        {"unknown", {"--music", "/m", "--state", "/s", "--bogus"}, ParseOutcome::ERROR, "", 0, 0},
        {"log level",
         {"--music", "/m", "--state", "/s", "--log", "9"},
         ParseOutcome::ERROR,
         "",
         0,
         0},
        {"unknown before help", {"--bogus", "--help"}, ParseOutcome::ERROR, "", 0, 0},
        {"help", {"--help"}, ParseOutcome::HELP, "", 0, 0},
        {"version", {"--version"}, ParseOutcome::VERSION, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The program name goes first because parseOptions reads argv as main receives it.
        std::vector<const char*> argv{"VantorelleRemote"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RemoteOptions o;
        std::string error;
        const ParseOutcome got = parseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
        EXPECT_EQ(got, c.outcome) << error;
        // Any ERROR must come with a message.
        if (got == ParseOutcome::ERROR) {
            EXPECT_FALSE(error.empty());
        }
        if (c.outcome == ParseOutcome::RUN) {
            EXPECT_EQ(o.listenAddress, c.address);
            EXPECT_EQ(o.listenPort, c.port);
            EXPECT_EQ(o.music.size(), c.music);
        }
    }
}

// With nothing given, MPD is on at "::" port 6600. "off" turns it off and leaves the address and
// port at their defaults. Any other word must parse as an address, so "on" is refused, and so is
// an empty host.
TEST(RemoteOptionsTest, ParsesTheMpdListenerAndTheHost) {
    struct MpdCaseSt {
        const char* name;
        std::vector<const char*> args;
        bool ok;
        bool mpd;
        std::string address;
        uint16_t port;
        std::string host;
    };
    const MpdCaseSt cases[] = {
        {"default", {}, true, true, "::", 6600, ""},
        {"moved", {"--mpd", "[::1]:6601"}, true, true, "::1", 6601, ""},
        {"v4", {"--mpd", "127.0.0.1:0"}, true, true, "127.0.0.1", 0, ""},
        {"off", {"--mpd", "off"}, true, false, "::", 6600, ""},
        {"bad", {"--mpd", "on"}, false, true, "", 0, ""},
        {"host", {"--host", "livingroom"}, true, true, "::", 6600, "livingroom"},
        {"empty host", {"--host", ""}, false, true, "", 0, ""},
    };
    for (const MpdCaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        // --music and --state go first because both are required, so each case fails only on its
        // own MPD or host option.
        std::vector<const char*> argv{"VantorelleRemote", "--music", "/m", "--state", "/s"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RemoteOptions o;
        std::string error;
        const ParseOutcome got = parseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
        EXPECT_EQ(got, c.ok ? ParseOutcome::RUN : ParseOutcome::ERROR) << error;
        if (c.ok) {
            EXPECT_EQ(o.mpd, c.mpd);
            EXPECT_EQ(o.mpdAddress, c.address);
            EXPECT_EQ(o.mpdPort, c.port);
            EXPECT_EQ(o.host, c.host);
        }
    }
}

// The version text must begin with the program name and a space, and the usage text must mention
// --password-file.
TEST(RemoteOptionsTest, VersionNamesTheProgram) {
    EXPECT_EQ(versionText().rfind("VantorelleRemote ", 0), 0U);
    EXPECT_NE(usageText().find("--password-file"), std::string::npos);
}

} // namespace
