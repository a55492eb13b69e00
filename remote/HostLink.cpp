/*
 * Keeps the control connection to one host and decodes its reports into state: play status,
 * LastTime, track-start tag positions, the quit tag position and the target list. open connects,
 * then asks for the status and the targets. send writes a one-header frame and closes the link
 * when writing fails. poll drains every frame ready without blocking and returns each kind of
 * change once. trackStarts and played turn the reports into track boundaries and units played, and
 * close resets everything reported, so nothing from one connection survives into the next.
 */
#include "remote/HostLink.h"

#include "control/SnedMessage.h"
#include "foundation/SysLog.h"

#include <algorithm>
#include <cstdlib>

namespace VantorelleRemote {

using namespace NUVEL::SysLog;

namespace {

constexpr long LEAD_IN = 3; // seconds of silence before the first track
const std::string SPECIAL = "@@Sorvani-";
const std::string QUIT_TAG = "@@Sorvani-TAG-QUIT@@";

} // namespace

// Splits at the last '%': the interface must be all decimal digits fitting 32 bits, so "X%3" gives
// interface 3 while "X%" or "X%3a" is refused.
bool HostLink::parseHost(const std::string& id, NUVEL::IPAddress& out) {
    const size_t percent = id.rfind('%');
    if (percent == std::string::npos || percent + 1 >= id.size()) {
        return false;
    }
    NUVEL::IPAddress a;
    if (!a.set_str(id.substr(0, percent))) {
        return false;
    }
    char* end = nullptr;
    const unsigned long ifn = std::strtoul(id.c_str() + percent + 1, &end, 10);
    if (*end != '\0' || ifn > 0xFFFFFFFFUL) {
        return false;
    }
    a.ifn = static_cast<uint32_t>(ifn);
    out = a;
    return true;
}

// Joins the address and interface text with '%', the form parseHost splits.
std::string HostLink::hostId(const NUVEL::IPAddress& key) {
    std::string address;
    key.get_str(address);
    std::string ifn;
    key.get_if_str(ifn);
    return address + "%" + ifn;
}

bool HostLink::open(const NUVEL::IPAddress& host) {
    // Closing first means a failed connect leaves no connection; connection_ is set only after
    // connect succeeds.
    close();
    auto c = std::make_unique<VantorelleController::HostConnection>();
    if (!c->connect(host)) {
        return false;
    }
    connection_ = std::move(c);
    host_ = host;
    if (!send("Request", "Status")) {
        return false;
    }
    return findTargets();
}

void HostLink::close() {
    connection_.reset();
    status_ = "Disconnect";
    lastTime_ = -1;
    titleTags_.clear();
    quit_ = 0;
    targets_.clear();
    searching_ = false;
}

bool HostLink::send(const std::string& name, const std::string& value) {
    if (!connection_) {
        return false;
    }
    VantorelleControll::SnedMessageFrames frame;
    frame.addHeader(name, value);
    if (!connection_->send(frame)) {
        close();
        return false;
    }
    if (name == "Connect") {
        // The last report was of a stream that has ended: unknown until the host's next one.
        // (After a seek the last report stays: where the stream was until the host tells.)
        lastTime_ = -1;
    }
    return true;
}

bool HostLink::findTargets() {
    if (!send("Request", "TargetList")) {
        return false;
    }
    searching_ = true;
    return true;
}

std::vector<std::string> HostLink::poll() {
    std::vector<std::string> changed;
    if (!connection_) {
        return changed;
    }
    auto note = [&changed](const char* kind) {
        for (const std::string& k : changed) {
            if (k == kind) {
                return;
            }
        }
        changed.emplace_back(kind);
    };
    // A zero wait never blocks: the loop reads while data is ready and returns once none is.
    while (connection_->wait(NUVEL::Clock(0)) == NUVEL::Socket::WaitReady) {
        const auto received = connection_->receiveMessages(
            [&](const VantorelleControll::ReceiveMessageFrames& lines) {
                std::vector<TargetInfo> found;
                // An empty frame while a search is pending is a target list with no targets.
                bool targetFrame = lines.empty() && searching_;
                for (const auto& [name, value] : lines) {
                    if (name == "Status") {
                        status_ = value;
                        note("state");
                    } else if (name == "LastTime") {
                        lastTime_ = std::strtol(value.c_str(), nullptr, 10);
                        note("position");
                    } else if (name == "Tag") {
                        // A tag reads "index:position:text", e.g. "2:1500:x" gives index 2,
                        // position 1500, text "x"; without two colons it is skipped.
                        const size_t a = value.find(':');
                        const size_t b = a == std::string::npos ? a : value.find(':', a + 1);
                        if (b == std::string::npos) {
                            continue;
                        }
                        const long index = std::strtol(value.c_str(), nullptr, 10);
                        const long position = std::strtol(value.c_str() + a + 1, nullptr, 10);
                        const std::string text = value.substr(b + 1);
                        // Index 0 starts a new tag list, so earlier track starts and the quit mark
                        // are dropped; other texts with the SPECIAL prefix are ignored.
                        if (index == 0) {
                            titleTags_.clear();
                            quit_ = 0;
                        } else if (text == QUIT_TAG) {
                            quit_ = position;
                        } else if (text.compare(0, SPECIAL.size(), SPECIAL) != 0) {
                            titleTags_.push_back(position);
                        }
                        note("tags");
                    } else if (name == "TargetList") {
                        targetFrame = true;
                        // The text before the second space becomes the first field and the rest
                        // the second: "a b c d" gives "a b" and "c d"; a line with fewer than two
                        // spaces is skipped.
                        const size_t first = value.find(' ');
                        const size_t second =
                            first == std::string::npos ? first : value.find(' ', first + 1);
                        if (second != std::string::npos) {
                            found.push_back({value.substr(0, second), value.substr(second + 1)});
                        }
                    }
                }
                // Each target frame holds the whole list, so it replaces targets_ rather than
                // adding to it.
                if (targetFrame) {
                    targets_ = std::move(found);
                    searching_ = false;
                    note("targets");
                }
                return false;
            });
        // A failed read closes the link (clearing all reported state), notes "lost" and stops
        // draining.
        if (received == VantorelleController::HostConnection::Received::FAILED) {
            LEVEL_WARNING << "Host connection lost";
            close();
            note("lost");
            break;
        }
    }
    return changed;
}

std::vector<long> HostLink::trackStarts() const {
    // The first track starts after the lead-in silence, the rest at their title tags: tags 200 and
    // 410 give {3, 200, 410}.
    std::vector<long> starts{LEAD_IN};
    for (long p : titleTags_) {
        starts.push_back(p);
    }
    return starts;
}

long HostLink::played() const {
    const long stored = storedUnits();
    // Unknown (-1) with nothing stored or no LastTime since the last Connect or close.
    if (stored == 0 || lastTime_ < 0) {
        return -1;
    }
    // "LastTime" counts the units after the one in play, so the one in play is unit
    // stored - LastTime (from 1) and the units before it are one fewer. "Seek" = n puts unit
    // n + 1 in play, so a track that starts at tag position n shows 0 s right after it.
    return std::max(0L, stored - lastTime_ - 1);
}

} // namespace VantorelleRemote
