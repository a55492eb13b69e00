// Interactive mode: the key loop against a fake host with scripted keys, and the whole
// program on a pseudo-terminal, finding the fake host through a discovery responder in a
// network namespace of its own.

#include "controller/Interactive.h"

#include "controller/HostConnection.h"
#include "controller/helpers/FakeHost.h"
#include "helpers/ProgramRun.h"
#include "helpers/LogCapture.h"
#include "helpers/NetNamespace.h"
#include "management/Target.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using testhelpers::FakeHost;
using testhelpers::Lines;
using VantorelleController::HELP_LINE;
using VantorelleController::HostConnection;

namespace {

// Printed once when the loop starts and again for the h key; two copies appear in sessionOutput.
const std::string HELP = std::string(HELP_LINE) + "\n";
// Printed for the s key; the answer is then read as a line from the input stream, "4096" in the
// scripted sessions.
const std::string SEND_FS_PROMPT =
    "Packet size of one send. At 44.1/48Khz  (DSD is 32bit each FS, DSD64) : ";
const Lines TWO_TARGETS = {{"TargetList", "fe80::5,19644 2 Room(Out)"},
                           {"TargetList", "fe80::6,19646 3 Den"}};

// The host side of a whole session: state reports, the target list, a connect, play and
// pause, the send size question; "Seek=Front" ends the connection.
void scriptSession(FakeHost& host) {
    // Each on() maps a received command and value to reply frames, each frame a list of lines; the
    // trailing true on "Seek", "Front" makes the host close after that line, which ends every
    // scripted session.
    host.on("Request", "Status", {{{"Status", "Disconnect"}}});
    host.on("Request", "TargetList", {TWO_TARGETS});
    host.on("Connect", "fe80::6,19646 3", {{{"Status", "Pause"}}});
    // 187 seconds are shown as "3:07" (3 × 60 + 7).
    host.on("Play", "", {{{"Status", "Play"}, {"LastTime", "187"}}});
    host.on("Pause", "", {{{"Status", "Pause"}}});
    // The second CycleTime of 0 prints nothing, since cycleLine(0) is empty, so only "SendCycle :
    // 8.0 kHz" appears for 125.
    host.on(
        "SendFS", "4096",
        {{{"SendFS", "4096"}, {"SendSize", "16384"}, {"CycleTime", "125"}, {"CycleTime", "0"}}});
    host.on("Seek", "Front", {}, true);
}

// Read with the keys in KeysAndReports: p while disconnected sends nothing, c sends
// "Request=TargetList", the input "2" picks Den, then p, p, n, b, q. The program test types n b q
// h s and must produce this same list, so both "Seek=Quit" lines come from q and h, and x adds
// none.
const std::vector<std::string> SESSION_SENT = {
    "SendFS=",   "Request=Status", "Request=TargetList", "Connect=fe80::6,19646 3",
    "Play=",     "Pause=",         "Seek=+60",           "Seek=-60",
    "Seek=Quit", "Seek=Quit",      "SendFS=4096",        "Seek=Front"};

std::string sessionOutput() {
    return HELP + "HostStatus : Disconnect\n" + "TargetList 1 : fe80::5,19644 2 Room(Out)\n" +
           "TargetList 2 : fe80::6,19646 3 Den\n" + "SelectTarget : " + "HostStatus : Pause\n" +
           "HostStatus : Play\n" + "Play Last Time   3:07\n" + "HostStatus : Pause\n" + HELP +
           SEND_FS_PROMPT + "SendFS : 4096\n" + "SendSize : 16384 Byte\n" + "SendCycle : 8.0 kHz\n";
}

// Keys given out one per loop pass once the output holds the text each step waits for.
class KeyScript {
public:
    // A step becomes ready only once `after` occurs at least `count` times in the output. This
    // lets a script wait, for example, for the second "HostStatus : Pause".
    struct Step {
        std::string after; // output that must be there first
        int count;         // ... this many times
        std::string keys;
    };
    KeyScript(const std::ostringstream& out, std::vector<Step> steps)
        : out_(out), steps_(std::move(steps)) {}

    // Called once per loop pass. It hands out one queued key at a time, loads the next step's keys
    // only when that step's condition holds, and otherwise returns -1 to mean no key this pass.
    int operator()() {
        if (!pending_.empty()) {
            // The cast through unsigned char keeps bytes above 0x7F positive, so no key can be
            // mistaken for the -1 of "no key yet".
            const int k = static_cast<unsigned char>(pending_.front());
            pending_.erase(0, 1);
            return k;
        }
        if (next_ < steps_.size() && occurrences(steps_[next_].after) >= steps_[next_].count) {
            pending_ = steps_[next_++].keys;
            // The step's keys are loaded into pending_ and read by the recursive call. If a step's
            // keys are empty, that call moves on to check the following step instead.
            return (*this)();
        }
        return -1;
    }

private:
    int occurrences(const std::string& text) const {
        const std::string all = out_.str();
        int n = 0;
        // Searching again from at + 1 counts overlapping matches as well.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    // Only a reference is held, so the stream must outlive the script; runSession declares out
    // before keys for this reason.
    const std::ostringstream& out_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    std::string pending_;
};

struct Session {
    bool ok = true;
    std::string out;
    std::vector<std::string> sent;
};

Session runSession(FakeHost& host, const std::string& input,
                   const std::vector<KeyScript::Step>& steps) {
    Session s;
    HostConnection connection;
    // If the connect fails, s.ok stays true, but ADD_FAILURE has already failed the test.
    if (!connection.connect(host.address())) {
        ADD_FAILURE() << "connect";
        return s;
    }
    std::ostringstream out;
    std::istringstream in(input);
    KeyScript keys(out, steps);
    // std::ref makes the loop call this very object, so the progress in next_ and pending_ carries
    // from one pass to the next while it reads the same out.
    s.ok = VantorelleController::runInteractive(connection, out, in, std::ref(keys));
    s.out = out.str();
    s.sent = host.lines();
    return s;
}

// Starts the fake host and a responder announcing it inside the namespace, where the program
// will find it on loopback.
bool discoverable(const testhelpers::NetNamespace& ns, FakeHost& host,
                  std::unique_ptr<SORVANI::Target>& responder) {
    // ok is set inside the lambda because the host and responder must start inside the namespace.
    // The result needs all three: the namespace exists, run ran the lambda, and open succeeded.
    bool ok = false;
    return ns.ok() && ns.run([&] {
        if (host.start()) {
            // The responder is created inside the namespace and announces the fake host's port
            // under the name "FakeHost", which the program later lists as "::1,<port>%0 FakeHost
            // VL1".
            responder =
                std::make_unique<SORVANI::Target>(testhelpers::announcing("FakeHost", host.port()));
            ok = responder->open(false);
        }
    }) && ok;
}

} // namespace

TEST(InteractiveTest, KeysAndReports) {
    FakeHost host;
    scriptSession(host);
    ASSERT_TRUE(host.start());
    const Session s = runSession(host, "2\n4096\n",
                                 {{"HostStatus : Disconnect", 1, "pc"},
                                  {"HostStatus : Pause", 1, "p"},
                                  {"Play Last Time", 1, "p"},
                                  {"HostStatus : Pause", 2, "nbqhxs"},
                                  {"SendCycle", 1, "f"}});
    // The host closes the connection after "Seek=Front", which the f key sends.
    EXPECT_FALSE(s.ok) << "the session ends when the host closes the connection";
    EXPECT_EQ(s.out, sessionOutput());
    EXPECT_EQ(s.sent, SESSION_SENT);
}

// Input that ends at "SelectTarget : " ends the run instead of asking again.
TEST(InteractiveTest, SelectTargetAtEndOfInput) {
    FakeHost host;
    host.on("Request", "TargetList", {TWO_TARGETS});
    ASSERT_TRUE(host.start());
    const Session s = runSession(host, "", {{HELP, 1, "c"}});
    EXPECT_FALSE(s.ok);
    // 15 is the length of "SelectTarget : ", so the output must end on the prompt itself.
    EXPECT_EQ(s.out.substr(s.out.size() - 15), "SelectTarget : ");
    // No "Connect=" line may follow once the input has ended.
    EXPECT_EQ(s.sent,
              (std::vector<std::string>{"SendFS=", "Request=Status", "Request=TargetList"}));
}

// Choices that are no target (0, past the list, negative) connect nothing; only a number
// that names an entry does.
TEST(InteractiveTest, SelectTargetRefusals) {
    FakeHost host;
    // Each request gets two frames: the target list, then a Disconnect status. That status line is
    // the "HostStatus" each following step waits for before pressing c again.
    host.on("Request", "TargetList", {TWO_TARGETS, {{"Status", "Disconnect"}}});
    host.on("Seek", "Front", {}, true);
    ASSERT_TRUE(host.start());
    const Session s = runSession(host, "0\n3\n-1\n1\n",
                                 {{HELP, 1, "c"},
                                  {"HostStatus", 1, "c"},
                                  {"HostStatus", 2, "c"},
                                  {"HostStatus", 3, "c"},
                                  {"HostStatus", 4, "f"}});
    EXPECT_FALSE(s.ok);
    int requests = 0;
    int connects = 0;
    for (const std::string& l : s.sent) {
        requests += l == "Request=TargetList";
        // rfind with position 0 only matches at the start, so this counts lines that begin with
        // "Connect=".
        connects += l.rfind("Connect=", 0) == 0;
    }
    // There are four requests, one each for 0, 3, -1 and 1. Only 1 connects, and it connects to
    // the first entry, fe80::5.
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(connects, 1);
    EXPECT_TRUE(std::find(s.sent.begin(), s.sent.end(), "Connect=fe80::5,19644 2") != s.sent.end());
}

// A search that found nothing (a frame without lines) ends the request: key c searches again.
TEST(InteractiveTest, EmptyTargetSearchAllowsAnother) {
    FakeHost host;
    // An empty first frame is a search that found nothing; the request ends there without a
    // selection prompt.
    host.on("Request", "TargetList", {{}, {{"Status", "Disconnect"}}});
    host.on("Seek", "Front", {}, true);
    ASSERT_TRUE(host.start());
    const Session s =
        runSession(host, "", {{HELP, 1, "c"}, {"HostStatus", 1, "c"}, {"HostStatus", 2, "f"}});
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(std::count(s.sent.begin(), s.sent.end(), "Request=TargetList"), 2);
    EXPECT_EQ(s.out.find("SelectTarget"), std::string::npos);
}

TEST(InteractiveTest, ReportLines) {
    struct Case {
        long value;
        std::string line;
    };
    // The minutes are right-aligned in three places after one space: 187 gives "  3:07", 600 gives
    // " 10:00" and 6000 gives "100:00".
    for (const Case& c : std::vector<Case>{{187, "Play Last Time   3:07"},
                                           {0, "Play Last Time   0:00"},
                                           {599, "Play Last Time   9:59"},
                                           {600, "Play Last Time  10:00"},
                                           {5999, "Play Last Time  99:59"},
                                           {6000, "Play Last Time 100:00"}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(VantorelleController::lastTimeLine(c.value), c.line);
    }
    // These cases fit a rate of 1,000,000 divided by the value. 125 gives 8000 Hz, shown as "8.0
    // kHz"; 999 gives about 1001 Hz, shown as "1.0 kHz"; 1000 and 3000 stay in Hz. A value of zero
    // or below gives no line.
    for (const Case& c : std::vector<Case>{{125, "SendCycle : 8.0 kHz"},
                                           {1000, "SendCycle : 1000 Hz"},
                                           {999, "SendCycle : 1.0 kHz"},
                                           {3000, "SendCycle : 333 Hz"},
                                           {0, ""},
                                           {-5, ""}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(VantorelleController::cycleLine(c.value), c.line);
    }
}

// The whole program on a terminal: it finds the fake host through its responder, takes the
// host by number, and is driven with keys until the host closes the connection.
TEST(InteractiveTest, ProgramOnATerminal) {
    testhelpers::NetNamespace ns("ctlpty");
    FakeHost host;
    scriptSession(host);
    std::unique_ptr<SORVANI::Target> responder;
    ASSERT_TRUE(discoverable(ns, host, responder));

    testhelpers::PtyProgram program;
    ASSERT_TRUE(program.start(testhelpers::controllerProgram(), {}, ns.name()));
    // Address ::1 with scope 0 is the loopback inside the namespace, where the responder runs.
    const std::string hostLine =
        "HostList 1 : ::1," + std::to_string(host.port()) + "%0 FakeHost VL1\n";
    ASSERT_TRUE(program.waitFor("SelectHost : ")) << program.output();
    const size_t prompt = program.output().find("SelectHost : ");
    program.type("9\n"); // no such host: asked again
    // The search starts just past the first prompt, so only a second "SelectHost : " counts; 9
    // names no host and must be asked again.
    ASSERT_TRUE(program.waitFor("SelectHost : ", 10000, prompt + 1)) << program.output();
    program.type("1\n");
    ASSERT_TRUE(program.waitFor("HostStatus : Disconnect\n")) << program.output();
    // p while still disconnected sends nothing, as SESSION_SENT shows.
    program.type("p");
    program.type("c");
    ASSERT_TRUE(program.waitFor("SelectTarget : ")) << program.output();
    program.type("2\n");
    ASSERT_TRUE(program.waitFor("HostStatus : Pause\n")) << program.output();
    program.type("p");
    ASSERT_TRUE(program.waitFor("Play Last Time   3:07\n")) << program.output();
    program.type("p");
    // The host must have received "Pause=" first. The search starts at "Play Last Time" because an
    // earlier "HostStatus : Pause" is already in the output.
    ASSERT_TRUE(host.waitLine("Pause="));
    ASSERT_TRUE(
        program.waitFor("HostStatus : Pause\n", 10000, program.output().find("Play Last Time")))
        << program.output();
    program.type("n");
    // n, b and q print nothing, so each key is confirmed by the line the host receives.
    ASSERT_TRUE(host.waitLine("Seek=+60"));
    program.type("b");
    ASSERT_TRUE(host.waitLine("Seek=-60"));
    program.type("q");
    ASSERT_TRUE(host.waitLine("Seek=Quit"));
    program.type("h");
    program.type("s");
    ASSERT_TRUE(program.waitFor(SEND_FS_PROMPT)) << program.output();
    program.type("4096\n");
    ASSERT_TRUE(program.waitFor("SendCycle : 8.0 kHz\n")) << program.output();
    program.type("f");
    // The program ends with status 255 when the host closes after "Seek=Front".
    EXPECT_EQ(program.finish(), 255);
    EXPECT_EQ(host.lines(), SESSION_SENT);
    // The log lines printed in interactive mode come from the printer thread and may fall
    // between any two of the program's own lines; those keep their order.
    const std::string& out = program.output();
    // Each piece must be found at or after the end of the one before, so it may have log lines
    // between it and the previous piece but must keep its order.
    size_t at = 0;
    for (const std::string& piece :
         {hostLine, std::string("SelectHost : "), std::string("SelectHost : "), HELP,
          std::string("HostStatus : Disconnect\n"),
          std::string("TargetList 1 : fe80::5,19644 2 Room(Out)\n"),
          std::string("TargetList 2 : fe80::6,19646 3 Den\n"), std::string("SelectTarget : "),
          std::string("HostStatus : Pause\n"), std::string("HostStatus : Play\n"),
          std::string("Play Last Time   3:07\n"), std::string("HostStatus : Pause\n"), HELP,
          SEND_FS_PROMPT, std::string("SendFS : 4096\n"), std::string("SendSize : 16384 Byte\n"),
          std::string("SendCycle : 8.0 kHz\n")}) {
        const size_t found = out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << piece << "\n"
                                            << out;
        at = found + piece.size();
    }
    responder->close();
}

// End of input at "SelectHost : " ends the run with status 255.
TEST(InteractiveTest, ProgramSelectHostAtEndOfInput) {
    testhelpers::NetNamespace ns("ctleof");
    FakeHost host;
    std::unique_ptr<SORVANI::Target> responder;
    ASSERT_TRUE(discoverable(ns, host, responder));
    {
        SCOPED_TRACE("terminal: end of input typed");
        testhelpers::PtyProgram program;
        ASSERT_TRUE(program.start(testhelpers::controllerProgram(), {}, ns.name()));
        ASSERT_TRUE(program.waitFor("SelectHost : ")) << program.output();
        // Control-D makes the terminal report end of input at the prompt.
        program.type("\x04");
        EXPECT_EQ(program.finish(), 255);
    }
    {
        SCOPED_TRACE("input that is no number");
        const testhelpers::ProgramResult r =
            testhelpers::runProgram(testhelpers::controllerProgram(), {}, "first\n", ns.name());
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("SelectHost : "), std::string::npos) << r.out;
        // A non-number ends the run after one prompt instead of asking again.
        EXPECT_EQ(r.out.find("SelectHost : SelectHost"), std::string::npos) << r.out;
    }
    // Neither run may get as far as connecting to the host it listed.
    EXPECT_EQ(host.connections(), 0);
    responder->close();
}
