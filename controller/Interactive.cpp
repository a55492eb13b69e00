/*
 * Runs the console side of a host session: a loop alternates between waiting up to WAIT_STEP for
 * host data and polling one key. Host frames go through receiveMessages to a handler that prints
 * each report and updates SessionSt; keys go to onKey, which sends command frames. The target list
 * takes two steps: key c sets targetRequested and requests the list, and the handler, on the frame
 * carrying it, asks the user to pick one and sends Connect.
 */
#include "controller/Interactive.h"

#include "control/SnedMessage.h"
#include "controller/HostFinder.h"
#include "foundation/Clock.h"
#include "foundation/Console.h"
#include "foundation/IPAddress.h"

#include <cstdlib>
#include <istream>
#include <ostream>

namespace VantorelleController {

const char* const HELP_LINE =
    " [h(help) c(connect) f(Front) q(Quit) p(Play/Pause) n(seek +60sec) b(seek -60sec)] "
    "s[change sycle]";

namespace {

// Also the longest a waiting key goes unread, since keys are polled only after each socket wait.
constexpr uint64_t WAIT_STEP = 100 * NUVEL::Clock::MILLISECOND;

// The state that the host's reports and the keys change.
struct SessionSt {
    bool connected = false;
    bool playing = false;
    bool targetRequested = false; // key c asked for the target list; no list came yet
};

bool sendLine(HostConnection& host, const std::string& name, const std::string& value) {
    VantorelleControll::SnedMessageFrames frame;
    frame.addHeader(name, value);
    return host.send(frame);
}

// "SelectTarget : " and the number of one of the listed targets, then Connect= that target.
// False only when standard input has ended or holds no number.
bool selectTarget(HostConnection& host, const std::vector<std::string>& targets, std::ostream& out,
                  std::istream& in, bool& sendFailed) {
    out << "SelectTarget : " << std::flush;
    long k = 0;
    if (!readNumber(in, k)) {
        return false;
    }
    if (k < 1 || static_cast<size_t>(k) > targets.size()) {
        return true;
    }
    const std::string& entry = targets[static_cast<size_t>(k - 1)];
    // Entries are "address number", cut by the handler to the first two words of the host's
    // TargetList line.
    const size_t space = entry.find(' ');
    if (space == std::string::npos) {
        return true;
    }
    NUVEL::IPAddress address;
    if (!address.set_str(entry.substr(0, space))) {
        return true;
    }
    const std::string number = entry.substr(space + 1);
    char* end = nullptr;
    const long ifn = std::strtol(number.c_str(), &end, 10);
    // An empty number would also leave end at its terminator, so it is refused separately.
    if (number.empty() || *end != '\0') {
        return true;
    }
    std::string text;
    address.get_str(text);
    // Both parts are rebuilt from their parsed values, so the Connect text is in get_str's form,
    // not the host's.
    sendFailed = !sendLine(host, "Connect", text + " " + std::to_string(ifn));
    return true;
}

// Acts on one key; false when a frame could not be sent.
bool onKey(int key, HostConnection& host, SessionSt& s, std::ostream& out, std::istream& in) {
    switch (key) {
    case 'c':
        if (s.targetRequested) {
            return true;
        }
        s.targetRequested = true;
        return sendLine(host, "Request", "TargetList");
    case 'h':
        out << std::string(HELP_LINE) + "\n" << std::flush;
        return true;
    case 'p':
        // Play or Pause follows the last reported Status; s.playing changes only when the host
        // reports again.
        if (!s.connected) {
            return true;
        }
        return sendLine(host, s.playing ? "Pause" : "Play", "");
    case 'n':
        return sendLine(host, "Seek", "+60");
    case 'b':
        return sendLine(host, "Seek", "-60");
    case 'q':
        return sendLine(host, "Seek", "Quit");
    case 'f':
        return sendLine(host, "Seek", "Front");
    case 's': {
        out << "Packet size of one send. At 44.1/48Khz  (DSD is 32bit each FS, DSD64) : "
            << std::flush;
        long n = 0;
        if (!readNumber(in, n)) {
            in.clear(); // an ended input must not fail every later question at once
            return true;
        }
        if (n <= 0) {
            return true;
        }
        VantorelleControll::SnedMessageFrames frame;
        // While connected, Seek=Quit goes in the same frame, ahead of the new SendFS.
        if (s.connected) {
            frame.addHeader("Seek", "Quit");
        }
        frame.addHeader("SendFS", n);
        return host.send(frame);
    }
    default:
        return true;
    }
}

} // namespace

int kbhit() {
    const int c = NUVEL::Console::readKey(false);
    // readKey(false) gives a negative value when no key is waiting; a key read here is put back so
    // getch returns the same one.
    if (c < 0) {
        return 0;
    }
    NUVEL::Console::putBackKey(c);
    return 1;
}

int getch() {
    return NUVEL::Console::readKey(true);
}

int terminalKey() {
    return kbhit() != 0 ? getch() : -1;
}

std::string lastTimeLine(long n) {
    std::string line = "Play Last Time ";
    // Minutes are right-aligned in three columns: 65 gives "Play Last Time   1:05", 6000 gives
    // "Play Last Time 100:00".
    if (n <= 599) {
        line += "  ";
    } else if (n <= 5999) {
        line += " ";
    }
    line += std::to_string(n / 60) + ":";
    if (n % 60 < 10) {
        line += "0";
    }
    return line + std::to_string(n % 60);
}

std::string cycleLine(long microsec) {
    if (microsec <= 0) {
        return {};
    }
    // f is the rate in tenths of a hertz: 2000 microseconds give 5000, printed "500 Hz"; 500 give
    // 20000, printed "2.0 kHz" with one truncated decimal.
    const long f = 10000000 / microsec;
    if (f <= 10000) {
        return "SendCycle : " + std::to_string(f / 10) + " Hz";
    }
    return "SendCycle : " + std::to_string(f / 10000) + "." + std::to_string(f / 1000 % 10) +
           " kHz";
}

bool runInteractive(HostConnection& host, std::ostream& out, std::istream& in,
                    const KeySource& keys) {
    out << std::string(HELP_LINE) + "\n" << std::flush;
    {
        // The first frame carries SendFS with an empty value and Request=Status, so the handler
        // prints the host's replies before any key is read.
        VantorelleControll::SnedMessageFrames frame;
        frame.addHeader("SendFS", "");
        frame.addHeader("Request", "Status");
        if (!host.send(frame)) {
            return false;
        }
    }
    SessionSt s;
    bool inputEnded = false;
    bool sendFailed = false;
    // Returning true ends receiveMessages at this frame; it does so only with inputEnded or
    // sendFailed set, which the loop checks next.
    const auto handle = [&](const VantorelleControll::ReceiveMessageFrames& lines) {
        std::vector<std::string> targets;
        for (const auto& [name, value] : lines) {
            if (name == "Status") {
                out << "HostStatus : " + value + "\n";
                // Only Play and Pause count as connected; any other status clears both flags.
                s.connected = value == "Play" || value == "Pause";
                s.playing = value == "Play";
            } else if (name == "LastTime") {
                out << lastTimeLine(std::strtol(value.c_str(), nullptr, 10)) + "\n";
            } else if (name == "TargetList") {
                const size_t first = value.find(' ');
                const size_t second =
                    first == std::string::npos ? first : value.find(' ', first + 1);
                // "addr 3 name" keeps "addr 3"; a value with one space or none is kept whole.
                targets.push_back(value.substr(0, second));
                out << "TargetList " + std::to_string(targets.size()) + " : " + value + "\n";
            } else if (name == "SendFS") {
                out << "SendFS : " + value + "\n";
            } else if (name == "SendSize") {
                out << "SendSize : " + value + " Byte\n";
            } else if (name == "CycleTime") {
                const std::string line = cycleLine(std::strtol(value.c_str(), nullptr, 10));
                if (!line.empty()) {
                    out << line + "\n";
                }
            }
        }
        out << std::flush;
        // Lists that arrive without a pending c request are printed but not offered for selection.
        if (!s.targetRequested) {
            return false;
        }
        if (!targets.empty()) {
            s.targetRequested = false;
            // This reads from `in` and blocks the loop, so host frames and keys wait until the
            // answer.
            if (!selectTarget(host, targets, out, in, sendFailed)) {
                inputEnded = true;
                return true;
            }
            return sendFailed;
        }
        // A search that found nothing comes back as a frame without lines: it ends the
        // request too, so that key c can search again.
        if (lines.empty()) {
            s.targetRequested = false;
        }
        return false;
    };

    // Each printed line goes out in one piece: log lines, printed by another thread, then
    // fall between lines and never inside one.
    for (;;) {
        // With report set, a failed wait is logged before the loop ends.
        const int ready = host.wait(NUVEL::Clock(WAIT_STEP), true);
        if (ready == NUVEL::Socket::WaitError) {
            return false;
        }
        if (ready == NUVEL::Socket::WaitReady) {
            if (host.receiveMessages(handle) == HostConnection::Received::FAILED) {
                return false;
            }
            if (inputEnded || sendFailed) {
                return false;
            }
        }
        const int key = keys();
        if (key >= 0 && !onKey(key, host, s, out, in)) {
            return false;
        }
    }
}

} // namespace VantorelleController
