/*
 * Runs one command of command mode on a connected host. runCommand sends the command's header
 * frame, then waits in 100 ms steps and hands each batch of received header lines to a handler
 * that prints target lines, collects tags into a TagList, or prints the status or play time and
 * ends. After one second with no target or tag line, finish sends the seek that seektag or quit
 * needs, taken from the collected TagList.
 */
#include "controller/CommandLoop.h"

#include "control/Frame.h"
#include "control/SnedMessage.h"
#include "foundation/Clock.h"

#include <cstdlib>
#include <iomanip>
#include <ostream>

namespace VantorelleController {

namespace {

constexpr uint64_t WAIT_STEP = 100 * NUVEL::Clock::MILLISECOND;
constexpr uint64_t IDLE_END = NUVEL::Clock::SECOND;
constexpr const char* SPECIAL_PREFIX = "@@Sorvani-";

void printTwoDigits(std::ostream& out, int64_t v) {
    out << std::setw(2) << std::setfill('0') << v << std::setfill(' ');
}

// The first frame of each command; none for list and upload.
bool sendCommand(HostConnection& host, const RunOptions& o) {
    VantorelleControll::SnedMessageFrames frame;
    switch (o.command) {
    case Command::TARGET:
        frame.addHeader("Request", "TargetList");
        break;
    case Command::CONNECT: {
        std::string address;
        o.target.get_str(address);
        frame.addHeader("Connect", address + " " + std::to_string(o.target.ifn));
        break;
    }
    case Command::SEEK:
        // Positive values get a sign of their own: 5 sends "+5", -5 sends "-5".
        frame.addHeader("Seek", (o.seekValue > 0 ? "+" : "") + std::to_string(o.seekValue));
        break;
    case Command::STATUS:
    // These commands all ask for the status; the handler in runCommand picks the lines each one
    // needs from what comes back.
    case Command::TAG:
    case Command::SEEKTAG:
    case Command::QUIT:
    case Command::TIME:
        frame.addHeader("Request", "Status");
        break;
    // List, upload and no command send nothing and count as sent.
    default:
        return true;
    }
    return host.send(frame);
}

// "address,port interface name" printed as "address,port%interface name".
void printTarget(std::ostream& out, const std::string& value) {
    const size_t first = value.find(' ');
    // Example: "fe80::1,19640 2 Speaker" prints "fe80::1,19640%2 Speaker"; values without two
    // spaces print nothing.
    if (first == std::string::npos) {
        return;
    }
    const size_t second = value.find(' ', first + 1);
    if (second == std::string::npos) {
        return;
    }
    out << value.substr(0, first) << "%" << value.substr(first + 1, second - first - 1) << " "
        << value.substr(second + 1) << "\n";
}

// The seeks that seektag and quit send when the host has gone quiet.
bool finish(HostConnection& host, const RunOptions& o, const TagList& tags) {
    VantorelleControll::SnedMessageFrames frame;
    const std::vector<int64_t>& list = tags.positions();
    if (o.command == Command::SEEKTAG) {
        // Index k seeks to positions_[k], the position that came with title k-1, or the lead-in's
        // 3 for index 0.
        if (o.tagIndex >= 0 && static_cast<uint64_t>(o.tagIndex) < list.size()) {
            frame.addHeader("Seek", std::to_string(list[static_cast<size_t>(o.tagIndex)]));
        } else if (o.tagIndex == -1 && tags.quitPosition() != 0) {
            frame.addHeader("Seek", std::to_string(tags.quitPosition()));
        } else {
            return true;
        }
        return host.send(frame);
    }
    if (o.command == Command::QUIT) {
        // Without a known quit position the value is the word Quit instead of a number.
        frame.addHeader("Seek",
                        tags.quitPosition() == 0 ? "Quit" : std::to_string(tags.quitPosition()));
        return host.send(frame);
    }
    return true;
}

} // namespace

void TagList::add(const std::string& value, bool print, std::ostream& out) {
    const size_t first = value.find(':');
    if (first == std::string::npos) {
        return;
    }
    const size_t second = value.find(':', first + 1);
    if (second == std::string::npos) {
        return;
    }
    const long index = std::strtol(value.c_str(), nullptr, 10);
    const int64_t position = std::strtol(value.c_str() + first + 1, nullptr, 10);
    const std::string text = value.substr(second + 1);
    if (index == 0) {
        positions_.assign(1, FIRST_TRACK);
        quit_ = 0;
        return;
    }
    // The host counts positions up from 0; a negative one is no position, and the duration
    // from the previous one could not even be computed for the most negative.
    if (position < 0) {
        return;
    }
    // Only the first ten characters are compared, so any text starting with the prefix is a
    // special tag and never enters positions_.
    if (text.compare(0, 10, SPECIAL_PREFIX) != 0) {
        if (print) {
            // Duration since the previous stored position: previous 3 and position 215 give 212,
            // printed 03:32.
            const int64_t duration = position - positions_.back();
            // The number is the count before this push, so the first title after a reset prints as
            // 0.
            out << positions_.size() - 1 << " " << position << " ";
            printTwoDigits(out, duration / 60);
            out << ":";
            printTwoDigits(out, duration % 60);
            out << " " << text << "\n";
        }
        positions_.push_back(position);
        return;
    }
    // The quit mark is kept apart from positions_, so title numbers and seektag indexes skip it.
    if (text == VantorelleControll::TAG_QUIT) {
        quit_ = position;
        if (print) {
            out << "-1 " << position << " QUIT\n";
        }
    } else if (text == VantorelleControll::TAG_LOOP) {
        if (print) {
            out << "-- " << position << " LOOP\n";
        }
    } else if (print) {
        out << "-- " << position << " " << text << "\n";
    }
}

bool runCommand(HostConnection& host, const RunOptions& o, std::ostream& out) {
    if (!sendCommand(host, o)) {
        return false;
    }
    // Only target and tag lines restart this clock; other frames do not hold off the end.
    NUVEL::Clock idle;
    idle.now();
    TagList tags;
    bool ended = false;
    // The seektag command keeps its list to itself: it only seeks.
    const bool printTags = o.command == Command::TAG || o.command == Command::QUIT;
    const bool wantTags = printTags || o.command == Command::SEEKTAG;

    const auto handle = [&](const VantorelleControll::ReceiveMessageFrames& lines) {
        for (const auto& [name, value] : lines) {
            // The first Status line ends the status command; lines after it in the same frame are
            // not looked at.
            if (name == "Status" && o.command == Command::STATUS) {
                out << value << "\n";
                ended = true;
                return true;
            }
            if (name == "LastTime" && o.command == Command::TIME) {
                // Split by 60 into two-digit fields: 125 prints 02:05.
                const long n = std::strtol(value.c_str(), nullptr, 10);
                printTwoDigits(out, n / 60);
                out << ":";
                printTwoDigits(out, n % 60);
                out << "\n";
                ended = true;
                return true;
            }
            if (name == "TargetList") {
                idle.now();
                printTarget(out, value);
            } else if (name == "Tag" && wantTags) {
                idle.now();
                tags.add(value, printTags, out);
            }
        }
        return false;
    };

    for (;;) {
        const int ready = host.wait(NUVEL::Clock(WAIT_STEP), true);
        if (ready == NUVEL::Socket::WaitError) {
            return false;
        }
        if (ready == NUVEL::Socket::WaitTimeout) {
            NUVEL::Clock now;
            // The one second counts from the last target or tag line, not from the last wake-up.
            if (now.now().get() - idle.get() >= IDLE_END) {
                break;
            }
            continue;
        }
        const HostConnection::Received got = host.receiveMessages(handle);
        if (got == HostConnection::Received::FAILED) {
            return false;
        }
        if (ended) {
            out << std::flush;
            return true;
        }
    }
    // Only reached after a quiet second; status and time without an answer also end here,
    // succeeding.
    const bool ok = finish(host, o, tags);
    out << std::flush;
    return ok;
}

} // namespace VantorelleController
