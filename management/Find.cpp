/*
 * Discovers peers and queries their ports and status over UDP on IPv6, using one socket that an
 * open overload binds to an ephemeral port and that close releases. sendMulti multicasts a request
 * on each interface of getIfList and keeps the positive answers per sender. sendAck runs one
 * unicast request and waits for its matching answer. The findTarget overloads chain these:
 * discovery builds the target map, which feeds the per-port and per-status maps, and each target
 * first gets this side's name through NotisName. SortStatus orders status entries into chains of
 * linked peers.
 */
#include "management/Find.h"

#include "foundation/Clock.h"
#include "foundation/SysLog.h"
#include "management/SendBuffer.h"

#include <cstring>

namespace SORVANI {

namespace {

using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;
using NUVEL::SysLog::LEVEL_DEBUG;
using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;

// Returned by muchID for an id that is not accepted; findTarget skips such answers, and getTarget
// reports it when no positive answer came.
constexpr uint64_t NO_ID = 0xFFFFFFFFFFFFFFFF;
// Total wait per sendAck, however many unrelated datagrams arrive in between, because the deadline
// is fixed before the loop.
constexpr uint64_t ACK_WINDOW = 100 * Clock::MILLISECOND;
// Listen time per interface in sendMulti. findTarget makes three passes, so with two interfaces
// discovery listens for up to 3 * 2 * 30 = 180 ms.
constexpr uint64_t MULTI_WINDOW = 30 * Clock::MILLISECOND;
// Largest datagram: a whole packet of the largest payload. Nothing answers with more.
constexpr uint64_t RECEIVE_SIZE = 65536;
// The port bitmap of a PORT_ANS: 512 bytes give one bit for each of 4096 numbers.
constexpr unsigned MAP_BYTES = 512;
constexpr unsigned MAP_NUMBERS = MAP_BYTES * 8;
// Sending place named by "UDP send error " lines.
constexpr unsigned SITE_MULTI_SEND = 1;

constexpr StatusID status(uint16_t v) {
    return static_cast<StatusID>(v);
}

// The low bit of the status word marks a positive answer; NotisName sends status 1 for the same
// reason.
bool positive(const Receive& r) {
    return (r.getStatus() & 1) != 0;
}

// getPort and getStatus leave their address output default when nothing usable answered, so a zero
// address means the number is skipped.
bool isZero(const IPAddress& a) {
    return a == IPAddress();
}

// Every local link-local address, with ::1 when asked; logs the failure in Find's words.
bool localAddresses(std::map<IPAddress, Socket::Interfase>& out, bool loopback) {
    if (!Socket::getMyLocalAddresV6(out, loopback)) {
        LEVEL_ERROR << "error getMyLocalAddresV6 Find::open";
        return false;
    }
    return true;
}

// The link-local all-nodes multicast group ff02::1 at TARGET_PORT. It is scoped by the interface
// number because link-local multicast needs one to leave the host.
IPAddress allNodes(uint32_t ifn) {
    IPAddress a;
    a.addr[0] = 0xFF;
    a.addr[1] = 0x02;
    a.addr[15] = 0x01;
    a.set_port(Find::TARGET_PORT);
    a.ifn = ifn;
    return a;
}

// ::1 with no interface number, matching the loopback entries of getIfList, whose ifn is cleared.
IPAddress loopbackTarget() {
    IPAddress a;
    a.addr[15] = 0x01;
    a.set_port(Find::TARGET_PORT);
    return a;
}

// The first "[myaddress]" becomes the target's address in brackets.
void replaceMyAddress(std::string& output, const IPAddress& target) {
    static const std::string placeholder = "[myaddress]";
    const size_t at = output.find(placeholder);
    if (at == std::string::npos) {
        return;
    }
    std::string text;
    target.get_V6_str(text);
    output.replace(at, placeholder.size(), "[" + text + "]");
}

// The first of KIND1, KIND2 and KIND4 that is set wins, so KIND1 | KIND4 asks for kind 1. A result
// of 0 makes every caller fail.
uint16_t modeKind(Find::MODE mode) {
    if ((mode & Find::MODE_KIND1) != 0) {
        return 1;
    }
    if ((mode & Find::MODE_KIND2) != 0) {
        return 2;
    }
    if ((mode & Find::MODE_KIND4) != 0) {
        return 4;
    }
    return 0;
}

void logVersionMismatch(uint16_t much, uint16_t version) {
    if (auto n = (LEVEL_INFO << "Sorvani Find protocol version not much : ")) {
        n->putUInt32(much).putStr("<").putUInt32(version);
    }
}

bool sameAddressAndInterface(const IPAddress& a, const IPAddress& b) {
    return std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0 && a.ifn == b.ifn;
}

bool sameAddress(const IPAddress& a, const IPAddress& b) {
    return std::memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}

} // namespace

Find::Find(const Setting& setting) : setting_(setting) {}

// Only entries with a non-zero interface number are kept; an empty interfaces_ makes getIfList
// enumerate every local address on each call.
bool Find::open(const std::list<IPAddress>& interfaces) {
    if (auto n = (LEVEL_INFO << "Sorvani Find Library ReleaseNo : ")) {
        n->putUInt32(RELEASE_NO);
    }
    // Releases any earlier socket, so calling open again rebinds instead of leaking one.
    close();
    interfaces_.clear();
    for (const IPAddress& a : interfaces) {
        if (a.ifn != 0) {
            interfaces_.push_back(a);
        }
    }
    if (auto n = (LEVEL_INFO << "Find::open ")) {
        n->putUInt64(interfaces_.size());
    }
    if (!socket_.open(Socket::UDPV6ONLY)) {
        LEVEL_ERROR << "error socket open Find::open";
        return false;
    }
    IPAddress any;
    if (!socket_.bindV6(any, 0)) {
        LEVEL_ERROR << "error socket bind Find::open";
        socket_.close();
        return false;
    }
    // The port the system chose for port 0, read back from `any` after binding; it only appears in
    // debug lines.
    localPort_ = any.get_port();
    socket_.receiveSize = RECEIVE_SIZE;
    return true;
}

bool Find::open() {
    return open(std::list<IPAddress>{});
}

// A zero address with port 0 means every interface. An address whose ifn is 0 is dropped by the
// list overload, which then also searches every interface.
bool Find::open(const IPAddress& a) {
    if (a.is_zero() && a.port == 0) {
        return open();
    }
    return open(std::list<IPAddress>{a});
}

bool Find::open(uint16_t ifno) {
    if (ifno == 0) {
        return open();
    }
    std::map<IPAddress, Socket::Interfase> local;
    if (!localAddresses(local, setting_.loopback)) {
        close();
        return false;
    }
    std::list<IPAddress> list;
    // Loopback addresses are kept whatever ifno asks for, when the loopback setting made the
    // enumeration include them.
    for (const auto& [address, iface] : local) {
        if (address.ifn == ifno || address.is_loopback()) {
            list.push_back(address);
        }
    }
    // An empty list would mean every interface: asking for one that does not exist must
    // not widen the search to all links.
    if (list.empty()) {
        if (auto n = (LEVEL_ERROR << "not much interface ")) {
            n->putUInt32(ifno);
        }
        close();
        return false;
    }
    return open(list);
}

// Each non-empty name takes the first local address with that interface name. One unknown name
// fails the whole open after every unknown name has been logged. A list of only empty names opens
// on every interface.
bool Find::open(const std::list<std::string>& names) {
    std::map<IPAddress, Socket::Interfase> local;
    if (!localAddresses(local, setting_.loopback)) {
        close();
        return false;
    }
    std::list<IPAddress> list;
    bool all = true;
    for (const std::string& name : names) {
        if (name.empty()) {
            continue;
        }
        bool found = false;
        for (const auto& [address, iface] : local) {
            if (iface.name == name) {
                if (auto n = (LEVEL_INFO << "much interface ")) {
                    n->putString(name).putStr(" ").putIPaddress(address).putStr(" ifno:");
                    n->putUInt32(address.ifn);
                }
                list.push_back(address);
                found = true;
                break;
            }
        }
        if (!found) {
            if (auto n = (LEVEL_ERROR << "not much interface ")) {
                n->putString(name);
            }
            all = false;
        }
    }
    if (!all) {
        close();
        return false;
    }
    return open(list);
}

void Find::close() {
    socket_.close();
    localPort_ = 0;
}

// An explicit list from open is returned as given. Otherwise every local address is enumerated
// afresh; on failure the list is empty, and sendMulti then sends nothing and still succeeds.
std::list<IPAddress> Find::getIfList() const {
    if (!interfaces_.empty()) {
        return interfaces_;
    }
    std::list<IPAddress> list;
    std::map<IPAddress, Socket::Interfase> local;
    if (!localAddresses(local, setting_.loopback)) {
        return list;
    }
    for (const auto& [address, iface] : local) {
        IPAddress a = address;
        if (a.is_loopback()) {
            a.ifn = 0;
        }
        list.push_back(a);
    }
    return list;
}

// Sends req once, then reads datagrams until the window closes. ACK_FAILED comes from any socket
// error, ACK_TIMEOUT from the deadline, and ACK_ECHO when the target returns the request's own
// message. For the expected message the result is ACK_POSITIVE or ACK_NEGATIVE by the low status
// bit, with ans holding the answer only in those cases.
Find::AckResult Find::sendAck(const IPAddress& to, const Send& req, MessageID expected,
                              Receive& ans, bool retry) {
    ans = Receive();
    if (!socket_.sendToV6(req, to, retry)) {
        return ACK_FAILED;
    }
    Clock deadline;
    deadline.now();
    deadline += ACK_WINDOW;
    Receive got;
    for (;;) {
        Clock now;
        now.now();
        if (now.Comp(deadline) >= 0) {
            return ACK_TIMEOUT;
        }
        // Waits only for the time left, so unrelated traffic cannot stretch the window past
        // ACK_WINDOW.
        const int waited = socket_.wait(Clock(deadline.get() - now.get()));
        if (waited == Socket::WaitError) {
            return ACK_FAILED;
        }
        if (waited == Socket::WaitTimeout) {
            return ACK_TIMEOUT;
        }
        IPAddress from;
        if (!socket_.receiveFromV6(got.getBuffer(), from)) {
            return ACK_FAILED;
        }
        // A datagram that does not test true as a packet is skipped, and the deadline still runs.
        if (!got) {
            continue;
        }
        if (auto n = (LEVEL_DEBUG << "sendAck[")) {
            n->putUInt32(localPort_).putStr(",").putUInt32(to.ifn).putStr(",");
            n->putUInt32(from.ifn).putStr("]RCV:").putUInt32(req.getMessage());
        }
        // A late answer of another peer must not end this exchange, whatever it says.
        if (!(from == to)) {
            continue;
        }
        if (got.getMessage() == req.getMessage()) {
            return ACK_ECHO;
        }
        if (got.getMessage() == expected) {
            ans = std::move(got);
            return positive(ans) ? ACK_POSITIVE : ACK_NEGATIVE;
        }
    }
}

// For each interface: send, then collect for MULTI_WINDOW the positive answers carrying
// `expected`, keyed by sender. A later answer from the same sender overwrites the earlier one, and
// answers from earlier calls stay. A wait or receive error stops everything with false, keeping
// what was gathered so far.
bool Find::sendMulti(const Send& req, MessageID expected, std::map<IPAddress, Receive>& answers) {
    Receive got;
    for (const IPAddress& iface : getIfList()) {
        if (auto n = (LEVEL_DEBUG << "Find Multi Send : ")) {
            n->putUInt32(iface.ifn);
        }
        const IPAddress to = iface.is_loopback() ? loopbackTarget() : allNodes(iface.ifn);
        if (!socket_.sendToV6(req, to, true)) {
            // One link that cannot send (down, no route) must not hide the others.
            if (auto n = (LEVEL_ERROR << "UDP send error ")) {
                n->putUInt32(SITE_MULTI_SEND).putStr(":").putSInt32(socket_.lastError);
            }
            continue;
        }
        Clock deadline;
        deadline.now();
        deadline += MULTI_WINDOW;
        for (;;) {
            Clock now;
            now.now();
            if (now.Comp(deadline) >= 0) {
                break;
            }
            const int waited = socket_.wait(Clock(deadline.get() - now.get()));
            if (waited == Socket::WaitError) {
                return false;
            }
            if (waited == Socket::WaitTimeout) {
                break;
            }
            IPAddress from;
            if (!socket_.receiveFromV6(got.getBuffer(), from)) {
                return false;
            }
            if (auto n = (LEVEL_DEBUG << "Find Multi Ack Rcv : ")) {
                n->putUInt64(got.getBuffer().size());
            }
            // Unparsable datagrams, other messages and negative answers are all ignored, as are
            // stray requests.
            if (!got || got.getMessage() != expected || !positive(got)) {
                continue;
            }
            if (auto n = (LEVEL_DEBUG << "FindMultiAck[")) {
                n->putUInt32(localPort_).putStr(",").putUInt32(from.ifn).putStr("]Valid : ");
                n->putIPaddress(from);
            }
            answers[from] = got;
        }
    }
    return true;
}

bool Find::findTarget(std::map<IPAddress, FindTargetSt>& out) {
    out.clear();
    std::map<IPAddress, Receive> answers;
    const Send discover(DISCOVER, status(0));
    // A responder is kept if it answers in any of the three passes, since all passes fill one map.
    for (int pass = 0; pass < 3; ++pass) {
        if (!sendMulti(discover, DISCOVER_ANS, answers)) {
            return false;
        }
    }
    // Any responder whose name notice fails stops the whole search with false, leaving out with
    // the entries made so far.
    for (const auto& [sender, answer] : answers) {
        if (!NotisName(sender)) {
            return false;
        }
        const uint64_t id = muchID(answer.getOption());
        if (id == NO_ID) {
            continue;
        }
        FindTargetSt& entry = out[sender];
        entry.id = id;
        answer.get_str(entry.name);
    }
    return true;
}

// With no wanted id, or an answer id of 0, every id passes. Otherwise the id must equal wantedID
// or one of extraIDs: with wanted 5 and extras {7}, 7 returns 7 and 9 returns NO_ID.
uint64_t Find::muchID(uint64_t id) const {
    if (setting_.wantedID == 0 || id == 0) {
        if (auto n = (LEVEL_DEBUG << "Find Target: ")) {
            n->putUInt64(id);
        }
        return id;
    }
    bool accepted = id == setting_.wantedID;
    for (uint64_t extra : setting_.extraIDs) {
        accepted = accepted || id == extra;
    }
    if (accepted) {
        if (auto n = (LEVEL_DEBUG << "Terget Producst : ")) {
            n->putUInt64(id);
        }
        return id;
    }
    if (auto n = (LEVEL_INFO << "Find Skip : ")) {
        n->putUInt64(id);
    }
    return NO_ID;
}

// Tells a peer this side's name and ownID. It fails only when set_str refuses the name or the
// exchange hits ACK_FAILED; a timeout, echo or negative answer still counts as success.
bool Find::NotisName(const IPAddress& a) {
    SendBuffer req(SYNCNAME_SET, status(1), setting_.ownID);
    if (!req.set_str(setting_.name)) {
        return false;
    }
    req.update();
    Receive ans;
    return sendAck(a, req, SYNCNAME_ANS, ans, true) != ACK_FAILED;
}

// id is NO_ID when DISCOVER got no positive answer. A positive one still goes through muchID, so
// it may also become NO_ID. The name notice follows in every non-failed case.
bool Find::getTarget(const IPAddress& a, uint64_t& id, std::string& name) {
    Receive ans;
    const AckResult r = sendAck(a, Send(DISCOVER, status(0)), DISCOVER_ANS, ans, true);
    if (r == ACK_FAILED || !NotisName(a)) {
        return false;
    }
    if (r == ACK_POSITIVE) {
        id = muchID(ans.getOption());
        ans.get_str(name);
    } else {
        id = NO_ID;
    }
    return true;
}

bool Find::pingTarget(IPAddress a) {
    Receive ans;
    return sendAck(a, Send(DISCOVER, status(0)), DISCOVER_ANS, ans, true) == ACK_POSITIVE;
}

// Used only with setting_.probe. A positive FORMAT_ANS to BREAK_REQ makes getPort and getStatus
// return false at once, before any port or status request.
bool Find::probeRefuses(const IPAddress& a) {
    if (!setting_.probe) {
        return false;
    }
    Receive ans;
    return sendAck(a, Send(BREAK_REQ, status(0), uint64_t{0}), FORMAT_ANS, ans, true) ==
           ACK_POSITIVE;
}

// receiver stays zero and true is returned on a timeout, a negative answer, port 0, or a version
// above setting_.much; in that last case version and name are still filled. Only for kinds other
// than 4 does the receiver's SYNCHRONODE query follow, and there a timeout is a failure, unlike
// the first exchange.
bool Find::getPort(const IPAddress& a, MODE mode, uint16_t number, IPAddress& receiver,
                   uint16_t& version, std::string& name, SynchroNodeInfo& info) {
    receiver = IPAddress();
    info = SynchroNodeInfo();
    if (probeRefuses(a)) {
        return false;
    }
    const uint16_t kind = modeKind(mode);
    if (kind == 0) {
        return false;
    }
    uint16_t option0 = 0;
    uint16_t option1 = 0;
    // MODE_NUMBER0 takes precedence: the number goes to option0 if it is set, otherwise to
    // option1. A mode with neither flag fails.
    if ((mode & MODE_NUMBER0) != 0) {
        option0 = number;
    } else if ((mode & MODE_NUMBER1) != 0) {
        option1 = number;
    } else {
        return false;
    }
    Receive ans;
    const AckResult r =
        sendAck(a, Send(PORT_REQ, status(0), option0, option1, kind, 1), PORT_ANS, ans, true);
    if (r == ACK_FAILED) {
        return false;
    }
    if (r != ACK_POSITIVE || ans.getOption2() == 0) {
        return true;
    }
    version = ans.getOption3();
    ans.get_str(name);
    // Example: with much 3 and an answered version 4, the mismatch is logged and the port is not
    // used; with much 0 any version is accepted.
    if (setting_.much != 0 && version > setting_.much) {
        logVersionMismatch(setting_.much, version);
        return true;
    }
    receiver = a;
    receiver.set_port(ans.getOption2());
    if ((mode & MODE_KIND4) != 0) {
        return true;
    }
    Receive node;
    const AckResult s =
        sendAck(receiver, Send(SYNCHRONODE_REQ, status(0)), SYNCHRONODE_ANS, node, true);
    if (s == ACK_FAILED || s == ACK_TIMEOUT) {
        return false;
    }
    if (s == ACK_POSITIVE) {
        info.option0 = node.getOption0();
        info.option1 = node.getOption1();
        info.option2 = node.getOption2();
        info.option3 = node.getOption3();
    }
    return true;
}

// Counts and maps start cleared, so any early return leaves them zero. A timeout or negative
// answer returns true with nothing found.
bool Find::getPort(const IPAddress& a, MODE mode, uint16_t& count0, uint16_t& count1, uint8_t* map0,
                   uint8_t* map1) {
    count0 = 0;
    count1 = 0;
    for (uint8_t* map : {map0, map1}) {
        if (map != nullptr) {
            std::memset(map, 0, MAP_BYTES);
        }
    }
    const uint16_t kind = modeKind(mode);
    if (kind == 0 || probeRefuses(a)) {
        return false;
    }
    Receive ans;
    // The first request asks with kind 0. Only when its answer names a non-zero kind is it
    // repeated with the wanted kind, and that second answer replaces the first.
    AckResult r = sendAck(a, Send(PORT_REQ, status(0), 0, 0, 0, 1), PORT_ANS, ans, true);
    if (r != ACK_POSITIVE) {
        return r != ACK_FAILED;
    }
    if (ans.getOption2() != 0) {
        r = sendAck(a, Send(PORT_REQ, status(0), 0, 0, kind, 1), PORT_ANS, ans, true);
        if (r != ACK_POSITIVE) {
            return r != ACK_FAILED;
        }
    }
    const uint16_t answered = ans.getOption2();
    // The answer must name the wanted kind, or 0 when kind 1 was asked. Example: asking kind 2 and
    // getting 1 returns true with zero counts.
    if (answered != kind && !(kind == 1 && answered == 0)) {
        return true;
    }
    if ((mode & MODE_NUMBER0) != 0) {
        count0 = ans.getOption0();
    }
    if ((mode & MODE_NUMBER1) != 0) {
        count1 = ans.getOption1();
    }
    // The maps are copied only when the answer carries exactly both 512-byte maps; otherwise they
    // stay zeroed.
    if (ans.size_data() == 2 * MAP_BYTES) {
        if (map0 != nullptr) {
            std::memcpy(map0, ans.get_data(), MAP_BYTES);
        }
        if (map1 != nullptr) {
            std::memcpy(map1, ans.get_data() + MAP_BYTES, MAP_BYTES);
        }
    }
    return true;
}

// Per target: name notice, then the count and bitmap of kind numbers, then the OUTPUT text once,
// then one getPort per mapped number. Each receiver is keyed by address and port, and a later one
// replaces an earlier one with the same key. Any failure returns false with out partly filled.
bool Find::findTarget(const std::map<IPAddress, FindTargetSt>& targets,
                      std::map<IPAddress, TargetConnectInfo>& out, MODE mode) {
    out.clear();
    for (const auto& [target, found] : targets) {
        uint16_t count0 = 0;
        uint16_t count1 = 0;
        uint8_t map0[MAP_BYTES] = {};
        if (!NotisName(target) || !getPort(target, mode, count0, count1, map0, nullptr)) {
            return false;
        }
        Receive ans;
        const AckResult r = sendAck(target, Send(OUTPUT_REQ, status(0)), OUTPUT_ANS, ans, true);
        if (r == ACK_FAILED) {
            return false;
        }
        std::string output;
        if (r == ACK_POSITIVE) {
            ans.get_str(output);
            replaceMyAddress(output, target);
        }
        const IPAddress* previous = nullptr;
        for (uint32_t n = 1; n <= count0; ++n) {
            // Bit n % 8 of byte n / 8 marks number n: number 10 is bit 2 of byte 1. At 4096 or
            // more the bitmap cannot cover the numbers, so every one is tried, and index n / 8
            // stays below 512.
            const bool mapped =
                n >= MAP_NUMBERS || count0 >= MAP_NUMBERS || (map0[n / 8] & (1u << (n % 8))) != 0;
            if (!mapped) {
                continue;
            }
            IPAddress receiver;
            uint16_t version = 0;
            std::string name;
            SynchroNodeInfo info;
            if (!getPort(target, mode, static_cast<uint16_t>(n), receiver, version, name, info)) {
                return false;
            }
            if (isZero(receiver)) {
                continue;
            }
            auto [it, inserted] = out.insert_or_assign(
                receiver, TargetConnectInfo{found.id, 0, static_cast<uint16_t>(n), version,
                                            found.name, output, target, name, false, info});
            if (auto line = (LEVEL_DEBUG << "Sorvani Find Sink Out: ")) {
                line->putString(found.name).putStr(" ").putUInt32(n).putStr(" ");
                line->putUInt32(version).putStr(" [").putUInt32(target.ifn).putStr("]");
            }
            // Each receiver after a target's first flags itself and the one before it, so every
            // receiver of a target with two or more ends up multiport. The map key pointer stays
            // valid across inserts into the std::map.
            if (previous != nullptr) {
                out[*previous].multiport = true;
                it->second.multiport = true;
            }
            previous = &it->first;
        }
    }
    return true;
}

// The same walk as the port variant, driven by the status count: every number from 1 to count is
// queried, and entries with a zero address are skipped.
bool Find::findTarget(const std::map<IPAddress, FindTargetSt>& targets,
                      std::map<IPAddress, TargetStatusInfo>& out) {
    out.clear();
    for (const auto& [target, found] : targets) {
        uint16_t count = 0;
        if (!NotisName(target) || !getStatus(target, count)) {
            return false;
        }
        for (uint32_t n = 1; n <= count; ++n) {
            IPAddress entry;
            IPAddress peer;
            uint16_t version = 0;
            uint16_t kind = 0;
            std::string name;
            if (!getStatus(target, static_cast<uint16_t>(n), entry, version, name, peer, kind)) {
                return false;
            }
            if (isZero(entry)) {
                continue;
            }
            out.insert_or_assign(entry, TargetStatusInfo{found.id, static_cast<uint16_t>(n),
                                                         version, found.name, kind, peer, name});
            if (auto line = (LEVEL_DEBUG << "Sorvani Find Status: ")) {
                line->putString(found.name).putStr(" ").putUInt32(n).putStr(" ");
                line->putUInt32(version).putStr(" [").putUInt32(peer.ifn).putStr("]");
                line->putUInt32(kind);
            }
        }
    }
    return true;
}

// entry stays zero on a timeout, a negative answer or a version that is too new. peer and name
// come from get_add_str, and the name is cleared when that fails. kind is taken from option1, the
// entry's port from option2 and the version from option3.
bool Find::getStatus(const IPAddress& a, uint16_t number, IPAddress& entry, uint16_t& version,
                     std::string& name, IPAddress& peer, uint16_t& kind) {
    entry = IPAddress();
    kind = 0;
    if (probeRefuses(a)) {
        return false;
    }
    Receive ans;
    const AckResult r =
        sendAck(a, Send(STATUS_REQ, status(0), number, 0, 0, 1), STATUS_ANS, ans, true);
    if (r == ACK_FAILED) {
        return false;
    }
    if (r != ACK_POSITIVE) {
        return true;
    }
    version = ans.getOption3();
    peer = IPAddress();
    if (!ans.get_add_str(peer, name)) {
        name.clear();
    }
    if (setting_.much != 0 && version > setting_.much) {
        logVersionMismatch(setting_.much, version);
        return true;
    }
    entry = a;
    entry.set_port(ans.getOption2());
    kind = ans.getOption1();
    return true;
}

bool Find::getStatus(const IPAddress& a, uint16_t& count) {
    count = 0;
    if (probeRefuses(a)) {
        return false;
    }
    Receive ans;
    const AckResult r = sendAck(a, Send(STATUS_REQ, status(0), 0, 0, 0, 1), STATUS_ANS, ans, true);
    if (r == ACK_FAILED) {
        return false;
    }
    if (r == ACK_POSITIVE) {
        count = ans.getOption0();
    }
    return true;
}

// Tries the interfaces whose loopback-ness matches a, in order. The first one that yields a
// receiver fills info from PORT, DISCOVER and OUTPUT answers and returns true. Its id is not
// passed through muchID. If no interface answers, the result is true with a zero receiver and info
// untouched.
bool Find::getOutput(const IPAddress& a, uint16_t number, IPAddress& receiver,
                     TargetConnectInfo& info) {
    receiver = IPAddress();
    for (const IPAddress& iface : getIfList()) {
        if (a.is_loopback() != iface.is_loopback()) {
            continue;
        }
        IPAddress target = a;
        target.set_port(TARGET_PORT);
        // Answers from ::1 carry no interface number, so asking with one would reject them.
        target.ifn = a.is_loopback() ? 0 : iface.ifn;
        uint16_t version = 0;
        std::string name;
        SynchroNodeInfo node;
        if (!getPort(target, MODE_KIND1 | MODE_NUMBER0, number, receiver, version, name, node)) {
            return false;
        }
        if (isZero(receiver)) {
            continue;
        }
        info = TargetConnectInfo();
        info.number = number;
        info.version = version;
        info.target = target;
        info.name = name;
        info.node = node;
        Receive ans;
        AckResult r = sendAck(target, Send(DISCOVER, status(0)), DISCOVER_ANS, ans, true);
        if (r == ACK_FAILED) {
            return false;
        }
        if (r == ACK_POSITIVE) {
            info.id = ans.getOption();
            ans.get_str(info.targetName);
        }
        r = sendAck(target, Send(OUTPUT_REQ, status(0)), OUTPUT_ANS, ans, true);
        if (r == ACK_FAILED) {
            return false;
        }
        if (r == ACK_POSITIVE) {
            ans.get_str(info.output);
            replaceMyAddress(info.output, target);
        }
        return true;
    }
    return true;
}

// True when another key shares the address and interface of a but has a different port.
bool Find::is_multiport(const std::map<IPAddress, TargetConnectInfo>& m, const IPAddress& a) {
    for (const auto& [key, info] : m) {
        if (sameAddressAndInterface(key, a) && key.port != a.port) {
            return true;
        }
    }
    return false;
}

// Linear search comparing whole addresses with ==, so the first matching entry is returned.
Find::StatusSort::iterator Find::StatusSort::find(const IPAddress& a) {
    for (auto it = begin(); it != end(); ++it) {
        if (it->key == a) {
            return it;
        }
    }
    return end();
}

Find::StatusSort::const_iterator Find::StatusSort::find(const IPAddress& a) const {
    for (auto it = begin(); it != end(); ++it) {
        if (it->key == a) {
            return it;
        }
    }
    return end();
}

// Starts with entries of kind 1 (flag true) or 2 on a's address and interface whose peer is a
// loopback at `port`. Then it repeatedly chains entries of kind 0 with a non-loopback peer behind
// each entry whose key address matches that peer and whose number equals the peer's port. The loop
// stops when a pass adds nothing; an entry already in out is never added again, so it ends.
void Find::SortStatus(IPAddress a, uint16_t port, bool flag,
                      const std::map<IPAddress, TargetStatusInfo>& m, StatusSort& out) {
    out.clear();
    const uint16_t startKind = flag ? 1 : 2;
    for (const auto& [key, info] : m) {
        if (info.kind == startKind && info.peer.is_loopback() && info.peer.get_port() == port &&
            sameAddressAndInterface(key, a)) {
            out.push_back(StatusSortSt{info, key, true, true});
        }
    }
    bool added = true;
    while (added) {
        added = false;
        for (const auto& [key, info] : m) {
            const bool local = a.is_loopback() || key.is_loopback() || key.ifn == a.ifn;
            if (info.kind != 0 || info.peer.is_loopback() || !local || out.find(key) != out.end()) {
                continue;
            }
            // The links found before this entry is inserted; its own copies are no links.
            std::vector<StatusSort::iterator> links;
            for (auto it = out.begin(); it != out.end(); ++it) {
                if (sameAddress(it->key, info.peer) && it->info.number == info.peer.get_port()) {
                    links.push_back(it);
                }
            }
            // An entry linked from several places is inserted after each of them, and each entry
            // that gains a follower has `end` cleared.
            for (auto link : links) {
                out.insert(std::next(link), StatusSortSt{info, key, true, false});
                link->end = false;
                added = true;
            }
        }
    }
}

} // namespace SORVANI
