/*
 * Runs the discovery responder. Every open form reduces to the list form. That form binds a
 * non-blocking UDP socket to the well-known port, joins the all-nodes group for each listed
 * interface, may open the loopback log listener, and starts one worker thread. The worker clears
 * its tables, loads the static registrations, then loops. Each pass waits up to a second on both
 * sockets, runs housekeeping and automatic joins, and serves log datagrams. It hands each
 * management datagram to dispatch, whose handlers answer through reply(). close() clears running_,
 * shuts the sockets down to wake the worker, joins it and closes them; the worker's return value
 * becomes state_.
 */
#include "management/Target.h"

#include "foundation/SysLog.h"
#include "foundation/ThreadPriority.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"
#include "management/TargetDetail.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace SORVANI {

using namespace target_detail;
using NUVEL::SysLog::LEVEL_DEBUG;
using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;

namespace {

constexpr unsigned RELEASE_NO = 143;
// autoJoin uses the shorter wait after a one-second timeout and the longer one after a wake by
// data.
constexpr uint64_t JOIN_PASS_AFTER_TIMEOUT = 5 * NUVEL::Clock::SECOND;
constexpr uint64_t JOIN_PASS_AFTER_DATA = 10 * NUVEL::Clock::SECOND;
// These bytes are skipped before a log line is forwarded to the debug host.
constexpr unsigned SYSLOG_PREFIX = 31; // "<000>MMM DD hh mm ss localhost "
constexpr uint16_t SYSLOG_RELAY_PORT = 514;
// Valid datagrams are dumped only when they are at most this long; invalid ones are dumped cut to
// this length.
constexpr unsigned DUMP_LIMIT = 400;
constexpr unsigned MAX_LINK_ADDRESSES = 63; // INFOMATION item 3
// Any peer on the network can add finder names; the table is bounded so that a flood of
// forged senders cannot exhaust memory.
constexpr std::size_t MAX_FINDERS = 1024;
constexpr int ERRNO_EADDRNOTAVAIL = 99; // the answered sender vanished; not worth a line

} // namespace

Target::Target(const Setting& setting) : setting_(setting) {}

Target::~Target() {
    // Only when something is still attached or open, so an explicit close() is not logged a second
    // time.
    if (worker_.joinable() || socket_.is_open() || syslog_.is_open()) {
        close();
    }
}

bool Target::open(bool syslog) {
    return open(std::list<NUVEL::IPAddress>{}, syslog);
}

bool Target::open(const NUVEL::IPAddress& a, bool syslog) {
    // An all-zero address with port 0 opens the log listener whatever syslog says.
    if (a.is_zero() && a.port == 0) {
        return open(std::list<NUVEL::IPAddress>{}, true);
    }
    return open(std::list<NUVEL::IPAddress>{a}, syslog);
}

bool Target::open(int ifno, bool syslog) {
    if (ifno == 0) {
        return open(std::list<NUVEL::IPAddress>{}, syslog);
    }
    // -1 asks for loopback addresses only, and is allowed only when the setting permits loopback
    // discovery.
    if (ifno == -1 && !setting_.loopbackDiscovery) {
        return false;
    }
    std::map<NUVEL::IPAddress, NUVEL::Socket::Interfase> found;
    if (!NUVEL::Socket::getMyLocalAddresV6(found, ifno == -1)) {
        return false;
    }
    std::list<NUVEL::IPAddress> list;
    for (const auto& entry : found) {
        // Example: ifno 3 keeps each non-loopback address whose ifn is 3.
        const bool wanted = ifno == -1 ? entry.first.is_loopback()
                                       : !entry.first.is_loopback() &&
                                             entry.first.ifn == static_cast<uint32_t>(ifno);
        if (wanted) {
            list.push_back(entry.first);
        }
    }
    // Returning false here matters, because passing an empty list on would silently turn an
    // unknown interface into automatic joins.
    if (list.empty()) {
        return false;
    }
    return open(list, syslog);
}

bool Target::open(const std::list<NUVEL::IPAddress>& interfaces, bool syslog) {
    // A worker that has ended but was never joined still counts; close() must come first.
    if (worker_.joinable()) {
        return false;
    }
    if (auto n = (LEVEL_INFO << "Sorvani Target Library ReleaseNo : ")) {
        n->putUInt32(RELEASE_NO);
    }
    // Each failure path closes both sockets, so a failed open leaves nothing open.
    auto fail = [this] {
        socket_.close();
        syslog_.close();
        return false;
    };
    if (!socket_.open(NUVEL::Socket::UDPV6ONLY) || !socket_.setBlocking(false)) {
        if (auto n = (LEVEL_ERROR << "udp  open error:")) {
            n->putSInt32(socket_.lastError);
        }
        return fail();
    }
    socket_.receiveSize = RECEIVE_ROOM;
    NUVEL::IPAddress any;
    any.set_port(PORT);
    if (!socket_.bindV6(any, 0)) {
        if (auto n = (LEVEL_ERROR << "MULTI  bind error:")) {
            n->putSInt32(socket_.lastError);
        }
        return fail();
    }
    joined_.clear();
    failed_.clear();
    // An empty list switches on the worker's periodic joins of every local address.
    autoJoin_ = interfaces.empty();
    if (autoJoin_) {
        logLine(LEVEL_INFO, "Multi Address Auto Find");
    }
    for (const NUVEL::IPAddress& entry : interfaces) {
        // Loopback entries join no group, so open(-1) joins nothing and does not auto-join either.
        if (entry.is_loopback()) {
            continue;
        }
        if (auto n = (LEVEL_DEBUG << "member multi:")) {
            n->putUInt32(entry.ifn);
        }
        if (!socket_.memberV6(allNodes(entry.ifn))) {
            if (auto n = (LEVEL_ERROR << "MULTI udp member error:")) {
                n->putSInt32(socket_.lastError);
            }
            return fail();
        }
        joined_.push_back(entry);
    }
    if (syslog) {
        if (!syslog_.open(NUVEL::Socket::UDPV6ONLY) || !syslog_.setBlocking(false)) {
            if (auto n = (LEVEL_ERROR << "syslog  open error:")) {
                n->putSInt32(syslog_.lastError);
            }
            return fail();
        }
        syslog_.receiveSize = RECEIVE_ROOM;
        NUVEL::IPAddress listen = loopback(SYSLOG_PORT);
        if (!syslog_.bindV6(listen, 0)) {
            if (auto n = (LEVEL_ERROR << "syslog bind error:")) {
                n->putSInt32(syslog_.lastError);
            }
            return fail();
        }
    }
    interfaces_ = interfaces;
    // Set before the thread starts, so the worker's first check sees running_ true; state 0 marks
    // it running.
    running_.store(true);
    state_.store(0);
    rebootCode_.store(0);
    try {
        // The worker's return code (2 or 3) becomes the state that getState() and close() report.
        worker_ = std::thread([this] { state_.store(udp_worker()); });
    } catch (const std::system_error&) {
        running_.store(false);
        // No worker ran, so the state returns to 1.
        state_.store(1);
        return fail();
    }
    return true;
}

int Target::close() {
    logLine(LEVEL_DEBUG, "Target close");
    // The worker is joined before the sockets close, so it never waits on a closed descriptor.
    stopWorker();
    socket_.close();
    syslog_.close();
    return state_.load();
}

void Target::stopWorker() {
    // Cleared first, so the worker leaves at its next check once the shutdown wakes it.
    running_.store(false);
    if (!worker_.joinable()) {
        return;
    }
    // Closing a descriptor does not wake a thread waiting on it; shutting the sockets down
    // does, and the descriptors stay valid until the worker has been joined. Both calls
    // report ENOTCONN for a datagram socket, which is expected.
    static_cast<void>(socket_.shutdown());
    if (syslog_.is_open()) {
        static_cast<void>(syslog_.shutdown());
    }
    worker_.join();
}

int Target::udp_worker() {
    const unsigned long self = NUVEL::ThreadPriority::getSelfThreadID();
    if (setting_.synchro) {
        // Falls back to HIGH when HIGHEST is refused.
        if (!NUVEL::ThreadPriority::setPriority(self, NUVEL::ThreadPriority::HIGHEST)) {
            static_cast<void>(
                NUVEL::ThreadPriority::setPriority(self, NUVEL::ThreadPriority::HIGH));
        }
    } else {
        // The normal class: in the idle class any busy process would keep discovery from
        // being answered, and the machine would vanish from every list.
        static_cast<void>(NUVEL::ThreadPriority::setPriority(self, NUVEL::ThreadPriority::NORMAL));
    }

    NUVEL::Clock now;
    now.now();
    // Each run starts with empty tables, so a reopened target forgets registrations, finders,
    // senders and any transfer.
    for (auto& kind : ports_) {
        for (PortMap& map : kind) {
            map.clear();
        }
    }
    statuses_.clear();
    finders_.clear();
    senders_.clear();
    debugHost_ = NUVEL::IPAddress();
    expected_ = 0;
    currentKind_ = -1;
    for (const Setting::RegistSt& r : setting_.staticRegistrations) {
        // Space 0 selects the option1 map and space 1 the option0 map; a larger space, or a kind
        // portMap does not know, is skipped.
        PortMap* map = r.space <= 1 ? portMap(r.kind, r.space == 1) : nullptr;
        if (map == nullptr) {
            continue;
        }
        // operator[] makes a later entry with the same number replace the earlier one.
        RegistPortInfo& entry = (*map)[r.number];
        entry.refresh = now;
        entry.isStatic = true;
        entry.port = r.port;
        entry.name = r.name;
    }
    lastJoin_ = now;
    // Backdated by the longer interval, so the first automatic join runs on the worker's first
    // wake, whatever woke it.
    lastJoin_ -= JOIN_PASS_AFTER_DATA;

    NUVEL::Socket::Waiter waiter;
    waiter.set(socket_);
    waiter.set(syslog_);
    Receive rx;
    NUVEL::Buffer line; // one log datagram; both keep their room between receives
    for (;;) {
        if (!running_.load()) {
            return 2;
        }
        // The one-second limit keeps housekeeping running about once a second even with no
        // traffic.
        const int woke = waiter.wait(NUVEL::Clock(NUVEL::Clock::SECOND));
        // stopWorker's shutdown wakes this wait; running_ is checked before either socket is read.
        if (!running_.load() || woke == NUVEL::Socket::WaitError) {
            return 2;
        }
        now.now();
        housekeeping(now);
        if (autoJoin_) {
            autoJoin(now, woke == NUVEL::Socket::WaitTimeout);
        }
        if (woke == NUVEL::Socket::WaitTimeout) {
            continue;
        }
        // A failed log receive ends the worker with state 2, just as a failed receive on the main
        // socket does.
        if (waiter.check(syslog_) && !serveSyslog(line)) {
            return 2;
        }
        if (!waiter.check(socket_)) {
            continue;
        }
        NUVEL::IPAddress from;
        if (!socket_.receiveFromV6(rx.getBuffer(), from)) {
            return 2;
        }
        if (rx.getBuffer().empty()) {
            continue;
        }
        // A reboot result from onReboot or onSettingSet ends the worker with state 3.
        if (dispatch(rx, from) == After::Reboot) {
            return 3;
        }
    }
}

void Target::autoJoin(NUVEL::Clock now, bool timedOut) {
    if (elapsed(now, lastJoin_) < (timedOut ? JOIN_PASS_AFTER_TIMEOUT : JOIN_PASS_AFTER_DATA)) {
        return;
    }
    // The time is recorded before the playing check, so a pass skipped during play waits a full
    // interval again.
    lastJoin_ = now;
    if (playing_.load()) {
        return;
    }
    std::map<NUVEL::IPAddress, NUVEL::Socket::Interfase> found;
    if (!NUVEL::Socket::getMyLocalAddresV6(found, false)) {
        return;
    }
    // Matching needs both the address and the interface index, so the same address on two
    // interfaces counts twice.
    auto listed = [](const std::list<NUVEL::IPAddress>& list, const NUVEL::IPAddress& a) {
        return std::any_of(list.begin(), list.end(), [&a](const NUVEL::IPAddress& e) {
            return sameAddress(e, a) && e.ifn == a.ifn;
        });
    };
    for (const auto& entry : found) {
        const NUVEL::IPAddress& a = entry.first;
        // Addresses that failed to join are not retried until the next open() clears failed_.
        if (listed(joined_, a) || listed(failed_, a)) {
            continue;
        }
        if (auto n = (LEVEL_INFO << "Add Multi Member : ")) {
            n->putString(v6Text(a)).putStr("%").putUInt32(a.ifn);
        }
        if (socket_.memberV6(allNodes(a.ifn))) {
            joined_.push_back(a);
        } else {
            if (auto n = (LEVEL_ERROR << "MULTI udp member error:")) {
                n->putSInt32(socket_.lastError);
            }
            failed_.push_back(a);
        }
    }
}

bool Target::serveSyslog(NUVEL::Buffer& line) {
    NUVEL::IPAddress from;
    if (!syslog_.receiveFromV6(line, from)) {
        return false;
    }
    if (line.empty()) {
        return true;
    }
    // A failed relay is only logged; forwarding to the debug host still goes ahead.
    if (setting_.relaySyslog && !syslog_.sendToV6(line, loopback(SYSLOG_RELAY_PORT), true)) {
        logSendError(SITE_SYSLOG_RELAY, syslog_.lastError);
    }
    // A datagram shorter than the prefix carries no message text to forward.
    if (debugHost_.is_zero() || line.size() < SYSLOG_PREFIX) {
        return true;
    }
    SendBuffer text(HOSTDEBUG_ANS, StatusID(1), 2, 0, 0, 0);
    // Example: a 100-byte log datagram yields 69 payload bytes, and the length is also capped at
    // MAX_ANSWER.
    const std::size_t size = std::min<std::size_t>(line.size() - SYSLOG_PREFIX, MAX_ANSWER);
    if (text.resize(static_cast<uint16_t>(size))) {
        std::memcpy(text.get_data(), line.data() + SYSLOG_PREFIX, size);
        reply(text, debugHost_, SITE_SYSLOG_DEBUG);
    }
    return true;
}

Target::After Target::dispatch(const Receive& rx, const NUVEL::IPAddress& from) {
    const NUVEL::BufferCS_const bytes = rx.getBuffer();
    if (!rx) {
        if (auto n = (LEVEL_DEBUG << "")) {
            n->putString(bytes.dump(DUMP_LIMIT));
        }
        logLine(LEVEL_DEBUG, "Receive Data Err:");
        return After::Continue;
    }
    const uint16_t id = rx.getMessage();
    if (bytes.size <= DUMP_LIMIT) {
        if (auto n = (LEVEL_DEBUG << "")) {
            n->putString(bytes.dump());
        }
    }
    if (auto n = (LEVEL_DEBUG << "Receive udp:")) {
        n->putUInt32(id);
    }
    // Odd message ids are dropped, all but STATUS_REGIST.
    if ((id & 1) != 0 && id != STATUS_REGIST) {
        if (auto n = (LEVEL_DEBUG << "drop message :")) {
            n->putUInt32(id);
        }
        return After::Continue;
    }
    // Messages from the registration range are served only from a loopback source.
    const bool local = from.is_loopback();
    switch (id) {
    case DISCOVER:
        onDiscover(rx, from);
        break;
    case PORT_REQ:
        onPortReq(rx, from);
        break;
    case OUTPUT_REQ: {
        const std::string& text = setting_.outputDescription;
        // Status 0 with no payload when there is no output description.
        SendBuffer answer(OUTPUT_ANS, StatusID(text.empty() ? 0 : 1));
        if (!text.empty()) {
            setText(answer, text);
        }
        reply(answer, from, SITE_OUTPUT);
        break;
    }
    case SYNCNAME_SET:
        onSyncName(rx, from);
        break;
    case TRANSFERSTART_REQ:
        onTransferStart(rx, from);
        break;
    case TRANSFERDATA_SET:
        onTransferData(rx, from);
        break;
    case TRANSFEREND_REQ:
        onTransferEnd(rx, from);
        break;
    case FWVERSION_REQ:
    case FWURL_REQ: {
        const bool version = id == FWVERSION_REQ;
        const std::string& text = version ? setting_.firmwareVersion : setting_.firmwareAddress;
        SendBuffer answer(version ? FWVERSION_ANS : FWURL_ANS, StatusID(text.empty() ? 0 : 1));
        if (!text.empty()) {
            setText(answer, text);
        }
        reply(answer, from, version ? SITE_FWVERSION : SITE_FWURL);
        break;
    }
    case REBOOT_REQ:
        return onReboot(rx, from);
    case HOSTDEBUG_REQ:
        onHostDebug(rx, from);
        break;
    case BREAK_REQ:
        onBreak(from);
        break;
    case INFOMATION_REQ:
        onInfomation(rx, from);
        break;
    case TARGETSETTING_REQ:
        onSettingReq(rx, from);
        break;
    case TARGETSETTING_SET:
        return onSettingSet(rx, from);
    case STATUS_REQ:
        onStatusReq(rx, from);
        break;
    case ICON_REQ:
        onIconReq(rx, from);
        break;
    case SYNCHRO_SET:
        // Accepted only from another host, only with synchro enabled, and only with at least 8
        // payload bytes.
        if (!local && setting_.synchro && rx.size_data() >= 8) {
            onSynchroSet(rx, from);
        }
        break;
    case PORT_REGIST:
        if (local) {
            onPortRegist(rx, from);
        }
        break;
    case STATUS_REGIST:
        // A status registration with option0 zero is ignored.
        if (local && rx.getOption0() != 0) {
            onStatusRegist(rx, from);
        }
        break;
    case NOP_NOTIFY:
        if (local && kindIndex(rx.getOption3()) >= 0) {
            onNopNotify(rx);
        }
        break;
    default:
        // Ids in the local-only range that arrive from elsewhere get no answer at all.
        if (id >= PORT_REGIST && id <= NOP_NOTIFY && !local) {
            break; // local-only range, silently ignored from elsewhere
        }
        // Another responder (or this one, through a forged source) would echo the echo
        // back for ever; requests never come from the well-known port.
        if (from.get_port() == PORT) {
            break;
        }
        {
            // Any other id is refused by echoing it back with status 0.
            Send refusal(static_cast<MessageID>(id), StatusID(0));
            reply(refusal, from, SITE_REFUSAL);
        }
        break;
    }
    return After::Continue;
}

bool Target::reply(Send& answer, const NUVEL::IPAddress& to, unsigned site) {
    // Copies the current header into the bytes sent; a failure is logged under the caller's site
    // code and returns false.
    answer.update();
    if (socket_.sendToV6(static_cast<NUVEL::BufferCS_const>(answer), to, true)) {
        return true;
    }
    logSendError(site, socket_.lastError);
    return false;
}

void Target::onDiscover(const Receive& rx, const NUVEL::IPAddress& from) {
    // Blocked sources include any that match a joined address, so datagrams from this machine's
    // own addresses get no answer.
    bool blocked = from.is_loopback() && !setting_.loopbackDiscovery;
    for (const NUVEL::IPAddress& a : joined_) {
        blocked = blocked || sameAddress(a, from);
    }
    if (blocked) {
        if (auto n = (LEVEL_DEBUG << "Block : ")) {
            n->putString(v6Text(from)).putStr("%").putUInt32(from.ifn);
        }
        return;
    }
    if (auto n = (LEVEL_DEBUG << "Receive DISCOVER : ")) {
        n->putIPaddress(from).putStr(" ").putString(
            static_cast<NUVEL::BufferCS_const>(rx.getBuffer()).dump(DUMP_LIMIT));
    }
    SendBuffer answer(DISCOVER_ANS, StatusID(1), setting_.targetID);
    setText(answer, setting_.name);
    answer.update();
    // A vanished destination is not logged, but every other send failure is.
    if (!socket_.sendToV6(static_cast<NUVEL::BufferCS_const>(answer), from, true) &&
        socket_.lastError != ERRNO_EADDRNOTAVAIL) {
        logSendError(SITE_DISCOVER, socket_.lastError);
    }
}

void Target::onSyncName(const Receive& rx, const NUVEL::IPAddress& from) {
    std::string name;
    rx.get_str(name);
    const uint64_t identifier = rx.getOption();
    const NUVEL::IPAddress key = bare(from);
    // Existing keys are always updated, and new keys only while fewer than MAX_FINDERS are stored.
    // The answer is sent in either case.
    if (finders_.size() < MAX_FINDERS || finders_.count(key) != 0) {
        finders_[key] = FindInfo{name, identifier};
    }
    if (auto n = (LEVEL_DEBUG << "SYNCNAME_SET : ")) {
        n->putString(name).putStr(" ").putUInt64(identifier);
    }
    Send answer(SYNCNAME_ANS, StatusID(1));
    reply(answer, from, SITE_SYNCNAME);
}

Target::After Target::onReboot(const Receive& rx, const NUVEL::IPAddress& from) {
    // With reboot not allowed, the request is refused with status 0 and the worker goes on.
    if (!setting_.rebootAllowed) {
        Send refusal(REBOOT_ANS, StatusID(0));
        reply(refusal, from, SITE_REBOOT);
        return After::Continue;
    }
    const uint16_t code = rx.getOption0();
    Send answer(REBOOT_ANS, StatusID(1), code, 0, 0, 0);
    // The answer goes out before the worker ends, so the requester is told. Code 0 is acknowledged
    // but causes no reboot.
    reply(answer, from, SITE_REBOOT);
    if (code == 0) {
        return After::Continue;
    }
    rebootCode_.store(code);
    return After::Reboot;
}

void Target::onHostDebug(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t o0 = rx.getOption0();
    // Option0 1 makes the sender, port included, the debug host; a line is logged only when it
    // changes. Any other value clears the host.
    if (o0 == 1) {
        if (!(debugHost_ == from)) {
            debugHost_ = from;
            if (auto n = (LEVEL_INFO << "Host Debug : ")) {
                n->putIPaddress(from);
            }
        }
    } else if (!debugHost_.is_zero()) {
        debugHost_ = NUVEL::IPAddress();
        logLine(LEVEL_INFO, "Host Debug : disable");
    }
    Send answer(HOSTDEBUG_ANS, StatusID(1), o0, 0, 0, 0);
    reply(answer, from, SITE_HOSTDEBUG);
}

void Target::onInfomation(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t item = rx.getOption0();
    SendBuffer answer(INFOMATION_ANS, StatusID(1), item, 0, 0, 0);
    // option1 indexes the list, and the answer's option2 gives the list length capped at 65535.
    // Example: three entries asked for at index 3 gives status 0, option2 3 and no text.
    auto listEntry = [&answer, &rx](const std::vector<std::string>& list) {
        const uint16_t length = static_cast<uint16_t>(std::min<std::size_t>(list.size(), 0xFFFF));
        const uint16_t index = rx.getOption1();
        answer.set(INFOMATION_ANS, StatusID(index < length ? 1 : 0), rx.getOption0(), 0, length, 0);
        if (index < length) {
            setText(answer, list[index]);
        }
    };
    switch (item) {
    case 0:
        setText(answer, setting_.information0);
        break;
    case 1:
        listEntry(setting_.information1);
        break;
    case 2: {
        const auto it = senders_.find(bare(from));
        // The 8 bytes hold this sender's published offset, or 0 when it has never sent
        // SYNCHRO_SET.
        if (answer.resize(8)) {
            storeLE64(answer.get_data(),
                      static_cast<uint64_t>(it == senders_.end() ? 0 : it->second.published));
        }
        break;
    }
    case 3: {
        std::map<NUVEL::IPAddress, NUVEL::Socket::Interfase> found;
        // A failed lookup leaves found empty, and the answer then has no payload.
        static_cast<void>(NUVEL::Socket::getMyLocalAddresV6(found, false));
        // At most 63 raw 16-byte addresses, 1008 payload bytes; port and interface are not sent.
        const std::size_t count = std::min<std::size_t>(found.size(), MAX_LINK_ADDRESSES);
        if (answer.resize(static_cast<uint16_t>(16 * count))) {
            uint8_t* out = answer.get_data();
            for (auto it = found.begin(); out != answer.get_data() + 16 * count; ++it, out += 16) {
                std::memcpy(out, it->first.addr, 16);
            }
        }
        break;
    }
    case 4:
        setText(answer, setting_.information4);
        break;
    case 5:
        listEntry(setting_.information5);
        break;
    default:
        // Unknown items are answered with status 0 and no payload.
        answer.set(INFOMATION_ANS, StatusID(0), item, 0, 0, 0);
        break;
    }
    reply(answer, from, SITE_INFOMATION);
}

void Target::onIconReq(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t number = rx.getOption0();
    const uint16_t column = rx.getOption1();
    const uint16_t row = rx.getOption2();
    const uint16_t mode = rx.getOption3();
    const Icon* icon =
        number >= 1 && number <= Setting::ICON_COUNT ? &setting_.icons[number - 1] : nullptr;
    const std::size_t count = icon != nullptr ? icon->pixels.size() : 0;
    const uint16_t width = icon != nullptr ? icon->width : 0;
    // The icon must be rectangular: 300 pixels at width 20 give height 15, while 301 pixels are
    // refused.
    if (icon == nullptr || width == 0 || count == 0 || count % width != 0 ||
        count / width > 0xFFFF) {
        Send refusal(ICON_ANS, StatusID(0), number, column, row, 0);
        reply(refusal, from, SITE_ICON);
        return;
    }
    const uint16_t height = static_cast<uint16_t>(count / width);
    const bool bytes = icon->bytePixels;
    // A zero column or row asks for the size: the zero is replaced by width or height. With mode
    // 0, option3 gives 2 for byte pixels and 1 for four-byte pixels.
    if (column == 0 || row == 0) {
        Send size(ICON_ANS, StatusID(1), number, column == 0 ? width : column,
                  row == 0 ? height : row, mode == 0 ? (bytes ? 2 : 1) : 0);
        reply(size, from, SITE_ICON);
        return;
    }
    // A position outside the icon gets status 1 with option3 0 and no pixels.
    if (column > width || row > height) {
        Send outside(ICON_ANS, StatusID(1), number, column, row, 0);
        reply(outside, from, SITE_ICON);
        return;
    }
    // Example: width 20, row 2, column 3 starts at pixel 22.
    const std::size_t start = static_cast<std::size_t>(row - 1) * width + (column - 1);
    std::size_t n = 0;
    // Mode 0 or 1 asks for the rest of the row, at most 1000 or 300 pixels. A larger mode asks for
    // mode - 1 pixels, and these may run on into the next rows up to the icon's end.
    if (mode <= 1) {
        n = std::min<std::size_t>(width - (column - 1), bytes ? 1000 : 300);
    } else {
        n = std::min<std::size_t>(mode - 1, count - start);
    }
    // Many pixels asked for at once would not fit one datagram.
    n = std::min<std::size_t>(n, bytes ? MAX_ANSWER : MAX_ANSWER / 4);
    // option3 echoes the count in the request's mode form, which is the pixel count plus one.
    SendBuffer answer(ICON_ANS, StatusID(1), number, column, row, static_cast<uint16_t>(n + 1));
    if (answer.resize(static_cast<uint16_t>(bytes ? n : 4 * n))) {
        uint8_t* out = answer.get_data();
        for (std::size_t i = 0; i < n; ++i) {
            const Icon::Pixel& p = icon->pixels[start + i];
            if (bytes) {
                // Byte pixels send only the fourth byte of each pixel; the others send all four.
                out[i] = p.bytes[3];
            } else {
                std::memcpy(out + 4 * i, p.bytes, 4);
            }
        }
    }
    if (auto x = (LEVEL_DEBUG << "Icon Load ")) {
        x->putUInt32(number).putStr(" ").putUInt32(column - 1u).putStr(" ").putUInt32(row - 1u);
        x->putStr(" ").putUInt64(n);
    }
    reply(answer, from, SITE_ICON);
}

} // namespace SORVANI
