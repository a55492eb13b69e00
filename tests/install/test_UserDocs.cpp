// What a person meets after installing: the manual pages that man finds and renders without a
// warning, listing every option the programs' --help lists and every key of the settings
// file; bash completion loaded from where bash-completion looks; --version on every program.

#include "Version.h"
#include "install/helpers/InstallRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

namespace installtest {
namespace {

// man (or any tool) with a clean environment of our own: no pager, a fixed width and locale.
Ran runClean(const std::vector<std::string>& command, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"-i", "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "MANPAGER=cat",
                                     "MANWIDTH=100"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), command.begin(), command.end());
    return runTool("/usr/bin/env", args);
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The page's text as written: \- as "-" and the font escapes (\fB, \fI, \fR, \fP) gone.
std::string pageText(const Installed& tree, const std::string& relative) {
    std::string text = runTool("/bin/zcat", {tree.at(relative)}).out;
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) {
        text = replaced(text, font, "");
    }
    return replaced(text, "\\-", "-");
}

// Every option word of a --help text: "-x" and "--name" where they stand as words.
std::set<std::string> optionsOf(const std::string& help) {
    std::set<std::string> out;
    for (const std::string& word : words(replaced(help, ",", " "))) {
        const size_t dashes = word.rfind("--", 0) == 0 ? 2 : word.rfind('-', 0) == 0 ? 1 : 0;
        if (dashes != 0 && word.size() > dashes &&
            std::islower(static_cast<unsigned char>(word[dashes]))) {
            out.insert(word.substr(0, word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-")));
        }
    }
    return out;
}

// The key of a settings line that sets one ("Key=value") or shows its default ("#Key=value");
// "" for any other line.
std::string settingsKey(const std::string& line) {
    const size_t from = line.rfind('#', 0) == 0 ? 1 : 0;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == from) {
        return "";
    }
    const std::string key = line.substr(from, eq - from);
    const bool letters = std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
    });
    return letters ? key : "";
}

struct PageCase {
    const char* name;    // as man is asked for it
    const char* section; // folder manN
    const char* program; // whose --help the page must cover; nullptr for the settings file
};

const PageCase PAGES[] = {
    {"VantorelleController", "1", "VantorelleController"},
    {"VantorelleTarget", "1", "VantorelleTarget"},
    {"VantorelleRemote", "1", "VantorelleRemote"},
    {"VantorelleHost", "8", "VantorelleHost"},
    {"vantorellehost_setting.inf", "5", nullptr},
};

TEST(Manuals, ManFindsAndRendersEveryPageWithTheVersionAndWithoutAWarning) {
    const Installed tree("/usr");
    ASSERT_TRUE(tree.ok()) << tree.output();
    const std::string manpath = tree.at("/usr/share/man");
    for (const PageCase& c : PAGES) {
        SCOPED_TRACE(c.name);
        const std::string file =
            manpath + "/man" + c.section + "/" + c.name + "." + c.section + ".gz";
        const Ran where = runClean({"man", "--manpath=" + manpath, "-w", c.name});
        EXPECT_EQ(where.out, file + "\n") << where.err;
        const Ran shown = runClean({"man", "--warnings", "--manpath=" + manpath, c.name});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.err, "") << "groff's warnings";
        EXPECT_NE(shown.out.find("NAME"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(std::string("Vantorelle ") + VANTORELLE_VERSION),
                  std::string::npos)
            << "the footer names the version";
        EXPECT_EQ(shown.out.find('@'), std::string::npos) << "a placeholder is left";
    }
}

TEST(Manuals, ListEveryOptionOfTheProgramsAndEveryKeyOfTheSettingsFile) {
    const Installed tree("/usr");
    ASSERT_TRUE(tree.ok()) << tree.output();
    for (const PageCase& c : PAGES) {
        SCOPED_TRACE(c.name);
        const std::string page = pageText(tree, std::string("/usr/share/man/man") + c.section +
                                                    "/" + c.name + "." + c.section + ".gz");
        ASSERT_FALSE(page.empty());
        if (c.program != nullptr) {
            const Ran help = runTool(tree.at(std::string("/usr/bin/") + c.program), {"--help"});
            ASSERT_EQ(help.status, 0) << help.out << help.err;
            const std::set<std::string> options = optionsOf(help.out);
            EXPECT_GE(options.size(), 2U) << help.out;
            for (const std::string& option : options) {
                EXPECT_NE(page.find(option), std::string::npos) << option << " is not explained";
            }
            continue;
        }
        // Every key of the commented settings file, set ("Key=") or shown ("#Key=").
        const std::string settings =
            readFile(tree.at("/usr/share/vantorelle/vantorellehost_setting.inf"));
        size_t keys = 0;
        for (const std::string& line : lines(settings)) {
            const std::string key = settingsKey(line);
            if (!key.empty()) {
                ++keys;
                EXPECT_NE(page.find(".B " + key + "\n"), std::string::npos)
                    << key << " has no entry";
            }
        }
        EXPECT_GE(keys, 12U);
    }
}

TEST(Version, EveryInstalledProgramPrintsItsNameAndTheProjectVersion) {
    const Installed tree("/usr");
    ASSERT_TRUE(tree.ok()) << tree.output();
    for (const char* program :
         {"VantorelleController", "VantorelleHost", "VantorelleTarget", "VantorelleRemote"}) {
        SCOPED_TRACE(program);
        const Ran r = runTool(tree.at(std::string("/usr/bin/") + program), {"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(program) + " " + VANTORELLE_VERSION + "\n");
    }
}

// bash-completion loads a command's completion on its first Tab from
// XDG_DATA_DIRS/bash-completion/completions: here the scratch tree's /usr/share. Each case
// completes the last word of a command line, in the folder of the audio files, and lists
// what bash would offer.
TEST(Completion, BashCompletionLoadsTheInstalledScriptsAndOffersOptionsCommandsAndValues) {
    const Installed tree("/usr");
    ASSERT_TRUE(tree.ok()) << tree.output();
    ScratchDir music("completion");
    ASSERT_TRUE(music.ok());
    for (const char* file : {"a.flac", "B.DSF", "notes.txt"}) {
        std::ofstream(music.path() + "/" + file) << "x";
    }
    struct Case {
        const char* line; // the command line, completing its last word
        const char* offered;
    };
    const Case cases[] = {
        {"VantorelleController --command ''", "list upload target connect seek seektag tag quit "
                                              "status time"},
        {"VantorelleController --command se", "seek seektag"},
        {"VantorelleController --ver", "--verbose --version"},
        {"VantorelleController --command upload fe80::1,40965%2 MUSIC/",
         "MUSIC/B.DSF MUSIC/a.flac"},
        {"VantorelleController --command upload fe80::1,40965%2 MUSIC/a.flac l", "loop"},
        {"VantorelleController --command status ''", ""},
        {"VantorelleTarget --max-", "--max-rate --max-dsd"},
        {"VantorelleTarget --phase ''", "none normal invert"},
        {"VantorelleTarget --max-dsd=2", "256"},
        {"VantorelleTarget --formats pcm24,dsd-m", "pcm24,dsd-msb-le pcm24,dsd-msb-be"},
    };
    const std::string script = R"(
source /usr/share/bash-completion/bash_completion
offered() {
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    __load_completion "$1" || { echo "no completion for $1"; return; }
    local function=$(complete -p "$1" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[*]}"
}
)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = replaced(c.line, "MUSIC", music.path());
        const Ran r =
            runClean({"bash", "-c", script + "cd " + music.path() + " && offered " + line},
                     {"XDG_DATA_DIRS=" + tree.at("/usr/share")});
        const std::vector<std::string> want = words(replaced(c.offered, "MUSIC", music.path()));
        // The order bash offers them in does not matter.
        const std::vector<std::string> got = words(r.out);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
                  std::set<std::string>(want.begin(), want.end()))
            << r.out << r.err;
    }
}

} // namespace
} // namespace installtest
