/*
 * Tests the controller's command-line parser through a wrapper that builds argv with the program
 * name first and captures what the parser prints, then checks the built program's exit status for
 * the same kinds of lines. A refused line must return FAIL and print exactly one message. That
 * message is either "command <name> error" when a command lacks its address or path, or "unknown
 * option" with the word quoted and its bytes dumped in hex. Accepted forms are checked through the
 * RunOptions fields they fill. Help is checked for its usage text, and for losing to an earlier
 * unknown word.
 */
#include "controller/CommandLine.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/ProgramRun.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using VantorelleController::Command;
using VantorelleController::parseCommandLine;
using VantorelleController::ParseResult;
using VantorelleController::RunOptions;

namespace {

// The parser's result, the options it filled and everything it printed, for one command line.
struct Parsed {
    ParseResult result;
    RunOptions options;
    std::string out;
};

// argv[0] is the program name, as main would pass it; the pointers point into `words`, which
// outlives the parse call.
Parsed parse(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"VantorelleController"};
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }
    Parsed p{ParseResult::FAIL, {}, {}};
    std::ostringstream out;
    p.result = parseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options, out);
    p.out = out.str();
    return p;
}

// The address's full text puts the interface number beside the address, e.g. the argument
// "fe80::1,19640%2" reads back as "fe80::1%2,19640".
std::string addressText(const NUVEL::IPAddress& a) {
    std::string s;
    a.get_full_str(s);
    return s;
}

// An existing file and directory for the path arguments.
const std::string& existingDir() {
    // Made once per process by the static's initializer; mkdir -p also succeeds when the directory
    // is left from an earlier run.
    static const std::string dir = [] {
        const std::string d = FixtureBuilder::tempPath("cmdline-dir");
        FixtureBuilder::run("mkdir -p '" + d + "'");
        return d;
    }();
    return dir;
}

// One refused command line: a trace label, the words after the program name, and the exact output
// expected.
struct ErrorCase {
    const char* name;
    std::vector<std::string> words;
    std::string out;
};

} // namespace

// Every refused command line: its exact output, and nothing else happens.
TEST(CommandLineTest, RefusedLinesPrintTheirMessage) {
    // Numbers are only accepted after the host, seektag takes no index below -1 and seek refuses
    // 0. The byte dumps pad values below 0x10 with a space ("0x 5") and sign-extend bytes from
    // 0x80, so 0x80 prints as 0xffffff80.
    const std::vector<ErrorCase> cases = {
        {"unknown command word", {"--command", "play"}, "command error\n"},
        {"upload without host", {"--command", "upload", existingDir()}, "command upload error\n"},
        {"upload without path", {"-c", "upload", "fe80::1,19640%2"}, "command upload error\n"},
        {"target without host", {"--command", "target"}, "command target error\n"},
        {"connect without target",
         {"--command", "connect", "fe80::1,19640%2"},
         "command connect error\n"},
        {"quit without host", {"--command", "quit"}, "command quit error\n"},
        {"tag without host", {"--command", "tag"}, "command tag error\n"},
        {"status without host", {"--command", "status"}, "command status error\n"},
        {"seektag without host", {"--command", "seektag"}, "command seektag error\n"},
        {"seek without host", {"--command", "seek"}, "command seek error\n"},
        {"number before host",
         {"--command", "seek", "+60", "fe80::1,19640%2"},
         "unknown option \"+60\"\n 0x2b 0x36 0x30\n"},
        {"seektag index -2",
         {"--command", "seektag", "fe80::1,19640%2", "-2"},
         "unknown option \"-2\"\n 0x2d 0x32\n"},
        {"seek of 0",
         {"--command", "seek", "fe80::1,19640%2", "0"},
         "unknown option \"0\"\n 0x30\n"},
        {"address without %",
         {"--command", "status", "fe80::1,19640"},
         "unknown option \"fe80::1,19640\"\n 0x66 0x65 0x38 0x30 0x3a 0x3a 0x31 0x2c 0x31 0x39 "
         "0x36 0x34 0x30\n"},
        {"interface number that is no number",
         {"--command", "status", "fe80::1,19640%x"},
         "unknown option \"fe80::1,19640%x\"\n 0x66 0x65 0x38 0x30 0x3a 0x3a 0x31 0x2c 0x31 0x39 "
         "0x36 0x34 0x30 0x25 0x78\n"},
        {"address outside command mode",
         {"fe80::1,19640%2"},
         "unknown option \"fe80::1,19640%2\"\n 0x66 0x65 0x38 0x30 0x3a 0x3a 0x31 0x2c 0x31 0x39 "
         "0x36 0x34 0x30 0x25 0x32\n"},
        {"loop outside upload",
         {"--command", "status", "fe80::1,19640%2", "loop"},
         "unknown option \"loop\"\n 0x6c 0x6f 0x6f 0x70\n"},
        {"loop in interactive mode", {"loop"}, "unknown option \"loop\"\n 0x6c 0x6f 0x6f 0x70\n"},
        {"bytes below 0x10 and from 0x80",
         {std::string("a\x05\x80\xff", 4)},
         "unknown option \"a\x05\x80\xff\"\n 0x61 0x 5 0xffffff80 0xffffffff\n"},
        {"missing file",
         {"/no/such/file.wav"},
         "unknown option \"/no/such/file.wav\"\n 0x2f 0x6e 0x6f 0x2f 0x73 0x75 0x63 0x68 0x2f 0x66 "
         "0x69 0x6c 0x65 0x2e 0x77 0x61 0x76\n"},
    };
    // All cases share one test, so the trace names the case in each failure.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.words);
        EXPECT_EQ(p.result, ParseResult::FAIL);
        EXPECT_EQ(p.out, c.out);
    }
}

TEST(CommandLineTest, AcceptedForms) {
    {
        SCOPED_TRACE("no arguments: interactive mode without files");
        const Parsed p = parse({});
        ASSERT_EQ(p.result, ParseResult::RUN);
        EXPECT_FALSE(p.options.commandMode);
        EXPECT_EQ(p.options.command, Command::NONE);
        EXPECT_TRUE(p.options.path.empty());
        EXPECT_EQ(p.out, "");
    }
    {
        SCOPED_TRACE("seek after the host");
        const Parsed p = parse({"--command", "seek", "fe80::1,19640%2", "+60"});
        ASSERT_EQ(p.result, ParseResult::RUN);
        EXPECT_EQ(p.options.command, Command::SEEK);
        // "+60" after the host becomes seekValue 60.
        EXPECT_EQ(addressText(p.options.host), "fe80::1%2,19640");
        EXPECT_EQ(p.options.seekValue, 60);
    }
    {
        SCOPED_TRACE("seektag 0 and -1");
        Parsed p = parse({"--command", "seektag", "fe80::1,19640%2", "0"});
        ASSERT_EQ(p.result, ParseResult::RUN);
        EXPECT_EQ(p.options.tagIndex, 0);
        // -1 is accepted as an index here, whereas -2 is refused in the table above.
        p = parse({"-c", "seektag", "fe80::1,19640%2", "-1"});
        ASSERT_EQ(p.result, ParseResult::RUN);
        EXPECT_EQ(p.options.tagIndex, -1);
    }
    {
        SCOPED_TRACE("connect: host, then target with interface 0");
        const Parsed p = parse({"-c", "connect", "::1,4000%0", "fe80::9,19644%3"});
        ASSERT_EQ(p.result, ParseResult::RUN);
        EXPECT_EQ(addressText(p.options.host), "::1%0,4000");
        EXPECT_EQ(addressText(p.options.target), "fe80::9%3,19644");
    }
    {
        SCOPED_TRACE("upload with loop, path, options anywhere, debug word");
        // -v and -n are taken before --command and after the path alike, and loop may sit between
        // the host and the path.
        const Parsed p = parse(
            {"-v", "--command", "upload", "::1,4000%0", "loop", existingDir(), "-n", "debug"});
        ASSERT_EQ(p.result, ParseResult::RUN);
        EXPECT_EQ(p.options.command, Command::UPLOAD);
        EXPECT_TRUE(p.options.loop);
        EXPECT_TRUE(p.options.verbose);
        EXPECT_TRUE(p.options.dryRun);
        EXPECT_EQ(p.options.path, existingDir());
    }
    {
        SCOPED_TRACE("interactive mode with a directory and the debug word");
        // The debug word alone turns on verbose, since no -v is given here.
        const Parsed p = parse({existingDir(), "debug"});
        ASSERT_EQ(p.result, ParseResult::RUN);
        EXPECT_FALSE(p.options.commandMode);
        EXPECT_TRUE(p.options.verbose);
    }
    {
        SCOPED_TRACE("list and time need no address");
        EXPECT_EQ(parse({"--command", "list"}).result, ParseResult::RUN);
        EXPECT_EQ(parse({"--command", "time"}).result, ParseResult::RUN);
    }
    {
        SCOPED_TRACE("an unknown word before the command name is passed over");
        // "play" alone fails with "command error", but here the known word after it decides the
        // command.
        const Parsed p = parse({"--command", "play", "status", "::1,4000%0"});
        EXPECT_EQ(p.result, ParseResult::RUN);
        EXPECT_EQ(p.options.command, Command::STATUS);
    }
}

TEST(CommandLineTest, HelpPrintsTheUsage) {
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        // Help after --command still wins, and the trailing "bogus" is never reported.
        const Parsed p = parse({"--command", word, "bogus"});
        EXPECT_EQ(p.result, ParseResult::HELP);
        EXPECT_NE(p.out.find("Usage: VantorelleController"), std::string::npos);
        EXPECT_NE(p.out.find("seektag"), std::string::npos);
    }
    // An earlier unknown option still ends the run first.
    EXPECT_EQ(parse({"bogus", "--help"}).result, ParseResult::FAIL);
}

// The program itself: refused lines end with status 255 and print only their message.
TEST(CommandLineTest, ProgramExitStatus) {
    using testhelpers::runProgram;
    const std::string program = testhelpers::controllerProgram();
    testhelpers::ProgramResult r = runProgram(program, {"--command", "status"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "command status error\n");

    r = runProgram(program, {"--command", "seek", "+60", "fe80::1,19640%2"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "unknown option \"+60\"\n 0x2b 0x36 0x30\n");

    // Non-ASCII bytes are dumped sign-extended as well: 0xe9 prints as 0xffffffe9.
    r = runProgram(program, {std::string("\xe9t\xe9")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "unknown option \"\xe9t\xe9\"\n 0xffffffe9 0x74 0xffffffe9\n");

    r = runProgram(program, {"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind at position 0 checks that the output begins with the usage line.
    EXPECT_EQ(r.out.rfind("Usage: VantorelleController", 0), 0u);
}
