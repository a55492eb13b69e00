/*
 * Implements the control side of the receiver. open binds the control and stream sockets,
 * registers the control socket with the waiter and starts the stream thread; close undoes this in
 * reverse, joining the thread before any socket closes. controlLoop, called by the owner after
 * each wait, re-registers with the local responder once per interval, expires bars and handles at
 * most one control datagram, passing it to dispatch unless its sender is barred. handleConnectPre
 * and handleConnect run the two-step connection handshake through the pre-connect sender and
 * format, which all receivers of the process share under one mutex. The result is published
 * through connection_, which the stream thread watches.
 */
#include "stream/Sink.h"

#include "foundation/SysLog.h"
#include "management/PacketLayout.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "management/SendBuffer.h"
#include "stream/SinkDetail.h"
#include "stream/StreamPacket.h"

#include <cstring>
#include <string>

namespace SORVANI {

using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;
using namespace NUVEL::SysLog;
using namespace sinkdetail;

namespace {

// Logged by each call to open.
constexpr unsigned RELEASE_NO = 143;
// Passed to every bindV6 here, for the control, stream and compact sockets alike.
constexpr unsigned CONTROL_BACKLOG = 1000;
// Received stream datagrams the kernel may hold while the stream thread is held up: about a
// second of the fastest streams. A compact stream numbers its packets modulo 128, so a stall
// that overflows a smaller queue and loses 64 packets or more cannot be told from old ones.
constexpr int STREAM_QUEUE_BYTES = 4 << 20;

// Numbers printed after "UDP control send error ", "UDP send error " and "UDP stop send error "
// to name the failing place.
enum Place : unsigned {
    PLACE_REGIST = 157,
    PLACE_RECEIVE = 183,
    PLACE_BREAK = 201,
    PLACE_BARRED_ECHO = 205,
    PLACE_FORMAT = 230,
    PLACE_LATENCY = 240,
    PLACE_CONNECT = 260,
    PLACE_REFUSE = 265,
    PLACE_DATASIZE = 280,
    PLACE_CONNECTPRE = 300,
    PLACE_PARAMETER = 320,
    PLACE_CONNECTNAME = 340,
    PLACE_SYNCHRONODE = 420,
    PLACE_ECHO = 440,
    PLACE_NOP = 460,
};

// The two values that every receiver of the process shares: the sender whose CONNECTPRE_REQ
// was accepted last (all zero: none) and the pre-configuration prepared last.
struct PreConnectSt {
    // Each accessor below locks it for a single read or write, so a caller that reads both values
    // takes the lock twice.
    std::mutex mutex;
    IPAddress client;
    FormatPreConfigure format;
};

// A function-local static, built on first use and shared by every Sink object in the process.
PreConnectSt& preConnect() {
    static PreConnectSt shared;
    return shared;
}

IPAddress preClient() {
    std::lock_guard<std::mutex> lock(preConnect().mutex);
    return preConnect().client;
}

void setPreClient(const IPAddress& a) {
    std::lock_guard<std::mutex> lock(preConnect().mutex);
    preConnect().client = a;
}

FormatPreConfigure preFormat() {
    std::lock_guard<std::mutex> lock(preConnect().mutex);
    return preConnect().format;
}

void setPreFormat(FormatPreConfigure p) {
    std::lock_guard<std::mutex> lock(preConnect().mutex);
    preConnect().format = p;
}

// Any nonzero field (address, port or interface number) counts as set; setPreClient(IPAddress())
// is how the pre-connect slot is emptied again.
bool isSet(const IPAddress& a) {
    return !a.is_zero() || a.port != 0 || a.ifn != 0;
}

// A plain cast with no range check, used to hand raw status words to the packet constructors.
StatusID status(uint16_t value) {
    return static_cast<StatusID>(value);
}

// Builds one settings unit description; only the constructor uses it, for the synchronisation
// units.
SinkSetting::_Config::_Unit unit(int16_t type, const char* name, uint16_t minimum, uint16_t maximum,
                                 uint16_t defaultValue) {
    SinkSetting::_Config::_Unit u;
    u.type = type;
    u.name = name;
    u.minimum = minimum;
    u.maximum = maximum;
    u.defaultValue = defaultValue;
    return u;
}

} // namespace

// baseUnits_ is taken before anything is appended, so the three synchronisation units sit at
// indices baseUnits_ to baseUnits_ + 2. synchroNode packs two fields: the low 16 bits become
// synchroCheck_ and bits 16 to 31 become synchroSelf_. For example, 0x00030005 gives check 5 and
// self 3.
Sink::Sink(const Setting& s, Socket::Waiter& w) : setting_(s), waiter_(w) {
    baseUnits_ = static_cast<unsigned>(setting_.units.size());
    if (setting_.synchro) {
        setting_.units.push_back(unit(1, "SynchroTotal", 2, 16, 2));
        setting_.units.push_back(unit(7, "SynchroSelf", 1, 0xFFFE, 1));
        setting_.units.push_back(unit(4, "SynchroName", 0, 0, 0));
    }
    synchroName_ = s.synchroName;
    synchroCheck_ = static_cast<uint16_t>(s.synchroNode & 0xFFFF);
    synchroSelf_ = static_cast<uint16_t>(s.synchroNode >> 16);
    synchroTotal_ = s.synchroTotal;
}

Sink::~Sink() {
    close();
}

// std::thread reports a failed start by throwing; the throw is caught here and turned into false
// so that open can clean up.
bool Sink::startStreamWorker() {
    try {
        streamThread_ = std::thread(&Sink::thread_stream_func, this);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool Sink::preDisconnectSecond() {
    return false;
}

void Sink::eventUpdate() {
    notifyEvent();
}

Sink::StreamBuffer& Sink::getStream() {
    return buffer_;
}

bool Sink::ConfigGet(unsigned short, std::string&, unsigned short&) {
    return false;
}

bool Sink::ConfigSet(unsigned short, const std::string&, const unsigned short&, bool) {
    return false;
}

// Always reports that no restart is needed and that nothing was finalised.
bool Sink::ConfigFinale(bool, bool& restart) {
    restart = false;
    return false;
}

// Each failure path calls close(), so the sockets opened so far and the waiter registration are
// undone before false is returned.
bool Sink::open(unsigned short& controlPort, unsigned short& streamPort) {
    if (streamThread_.joinable()) {
        return false; // still attached: close() first
    }
    if (auto n = (LEVEL_INFO << "Sorvani Sink Library ReleaseNo : ")) {
        n->putUInt32(RELEASE_NO);
    }
    // Each instance takes two ports above the defaults; instance 1, for example, gives control
    // port 19644 and stream port 19645.
    const uint16_t instancePorts = static_cast<uint16_t>(2 * setting_.instance);

    // Set before open, so that each receive takes up to one MTU.
    control_.receiveSize = setting_.mtu;
    // Non-blocking, so a receive that follows a waiter report can never stall the owner's thread.
    if (!control_.open(Socket::UDPV6ONLY) || !control_.setBlocking(false)) {
        if (auto n = (LEVEL_ERROR << "UDP control open error:")) {
            n->putSInt32(control_.lastError);
        }
        close();
        return false;
    }
    IPAddress local;
    local.set_port(controlPort != 0 ? controlPort
                                    : static_cast<uint16_t>(DEFAULT_CONTROL_PORT + instancePorts));
    // A taken control port is a failure: going on with a system-chosen port would register a
    // second receiver under the same number with the responder, which then flips between the
    // two ports, and clients asking for this receiver could reach the other one.
    if (!control_.bindV6(local, CONTROL_BACKLOG)) {
        if (auto n = (LEVEL_ERROR << "UDP control bind error:")) {
            n->putSInt32(control_.lastError);
        }
        close();
        return false;
    }
    waiter_.set(control_);
    // The bound port is read back from local and published through controlPort_.
    controlPort = local.get_port();
    controlPort_.store(controlPort);

    stream_.receiveSize = setting_.mtu;
    if (!stream_.open(Socket::UDPV6ONLY)) {
        if (auto n = (LEVEL_ERROR << "UDP stream open error:")) {
            n->putSInt32(stream_.lastError);
        }
        close();
        return false;
    }
    IPAddress streamLocal;
    streamLocal.set_port(
        streamPort != 0 ? streamPort : static_cast<uint16_t>(DEFAULT_STREAM_PORT + instancePorts));
    // The second attempt opens the socket anew and binds with an empty address, so the system
    // chooses the port and streamLocal then reports it.
    if (!stream_.bindV6(streamLocal, CONTROL_BACKLOG)) {
        // The stream port travels in the connect answer, so any port serves.
        streamLocal = IPAddress();
        if (!stream_.open(Socket::UDPV6ONLY) || !stream_.bindV6(streamLocal, CONTROL_BACKLOG)) {
            if (auto n = (LEVEL_ERROR << "UDP stream bind error:")) {
                n->putSInt32(stream_.lastError);
            }
            close();
            return false;
        }
    }
    // A refused queue size is ignored; the socket keeps the system default.
    static_cast<void>(stream_.setReceiveQueue(STREAM_QUEUE_BYTES)); // best effort
    // Non-blocking, so that a readiness report without a datagram never blocks a receive.
    if (!stream_.setBlocking(false)) {
        if (auto n = (LEVEL_ERROR << "UDP stream open error:")) {
            n->putSInt32(stream_.lastError);
        }
        close();
        return false;
    }
    streamPort = streamLocal.get_port();
    streamPort_.store(streamPort);

    // Phase reporting is on when the low byte of setting_.phase is nonzero, and the high byte
    // picks the starting sense. 0x0001 gives REPORTED and NORMAL, 0x0101 gives REPORTED only, and
    // 0x0100 gives neither.
    uint16_t word = 0;
    if ((setting_.phase & 0xFF) != 0) {
        word = RECEIVER_PHASE_REPORTED;
        if ((setting_.phase >> 8) == 0) {
            word |= RECEIVER_PHASE_NORMAL;
        }
    }
    status_.store(word);
    rateCode_.store(NO_RATE_CODE);
    connection_.store(0);
    running_.store(true);
    streaming_.store(false);
    stopRequest_.store(false);
    // Back-dated by one interval, so the first controlLoop registers at once.
    lastRegist_.store(now().get() - REGIST_INTERVAL.get());

    // Started only after every atomic above is stored, so the new thread sees running_ true and a
    // clean connection state.
    if (!startStreamWorker()) {
        LEVEL_ERROR << "Stream Worker Start Error";
        close();
        return false;
    }
    return true;
}

void Sink::close() {
    LEVEL_DEBUG << "Sink close";
    // Clearing running_ and signalling the event wakes a stream thread that is waiting, so the
    // join below can return.
    running_.store(false);
    notifyEvent();
    if (streamThread_.joinable()) {
        streamThread_.join();
    }
    // The sockets close only after the threads that use them have ended.
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        stream_.close();
    }
    waiter_.clear(control_);
    control_.close();
    // Closed under compactMutex_, the same lock handleConnect holds while it opens this socket.
    std::lock_guard<std::mutex> lock(compactMutex_);
    compact_.close();
}

// Neither joins nor closes anything; controlLoop then returns false because it ends with running_,
// and the owner closes.
void Sink::errDisconnect() {
    LEVEL_NOTICE << "errDisconnect";
    running_.store(false);
    notifyEvent();
}

void Sink::notifyEvent() {
    { std::lock_guard<std::mutex> lock(eventMutex_); }
    eventSignal_.notify_all();
}

void Sink::setPhaseInvert(bool invert) {
    // Does nothing when phase is not reported, as set up in open.
    if ((setting_.phase & 0xFF) == 0) {
        return;
    }
    if (invert) {
        status_.fetch_and(static_cast<uint16_t>(~RECEIVER_PHASE_NORMAL));
    } else {
        status_.fetch_or(RECEIVER_PHASE_NORMAL);
    }
}

// Port and interface number are cleared so the lookup matches by address alone, the way
// storeClockOffsets fills its keys.
Clock Sink::YouToMy(IPAddress sender, Clock t) {
    sender.set_port(0);
    sender.ifn = 0;
    std::lock_guard<std::mutex> lock(offsetsMutex_);
    const auto it = offsets_.find(sender);
    if (it == offsets_.end()) {
        return Clock(0);
    }
    // The difference is unsigned and wraps. Zero means no offset is known, so an exact result of 0
    // is reported as 1. With t = 1000 and an offset of 300 the result is 700; with t = 300 it is
    // 1.
    const uint64_t mine = t.get() - it->second.get();
    return Clock(mine == 0 ? 1 : mine);
}

void Sink::nop(const IPAddress& sender, unsigned short seconds, bool notify) {
    SendBuffer packet(NOP_NOTIFY, status(status_.load()), setting_.instance, 0, seconds, 1);
    if (!sender.is_zero() && seconds != 0) {
        // A new bar for the same host replaces the earlier one and its timer.
        const IPAddress key = hostOf(sender);
        // The address, then 8 bytes in which port and interface number are cleared.
        static_cast<void>(packet.resize(24));
        std::memcpy(packet.get_data(), key.addr, 16);
        bars_[key] = BarSt{now(), Clock(seconds * Clock::SECOND)};
        if (auto n = (LEVEL_INFO << "Nop SI add:")) {
            n->putIPaddress(key);
        }
    } else {
        // Any all-zero sender or zero duration empties the whole bar list rather than removing one
        // entry.
        bars_.clear();
        LEVEL_INFO << "Nop SI clear:";
    }
    // Finishes the packet header before sending, as answer does for every other packet.
    packet.update();
    // With notify false, only the local bar list changes.
    if (notify && !control_.sendToV6(packet, responder(), true)) {
        if (auto n = (LEVEL_ERROR << "UDP stop send error ")) {
            n->putUInt32(PLACE_NOP).putStr(":").putSInt32(control_.lastError);
        }
    }
}

void Sink::stop(unsigned short seconds, bool notify) {
    // Does nothing while no stream is running.
    if (!streaming_.load()) {
        return;
    }
    stopRequest_.store(true);
    IPAddress sender;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // The current stream destination is taken as the sender to bar. It is read under
        // streamMutex_ because handleConnect changes it there.
        stream_.getToV6(sender);
    }
    nop(sender, seconds, notify);
    // Polls every millisecond until the stream thread clears stopRequest_ or streaming_, or the
    // receiver stops. No control message is served meanwhile.
    while (stopRequest_.load() && streaming_.load() && running_.load()) {
        Clock::sleep(Clock::fromMilli(1));
    }
}

bool Sink::controlLoop() {
    if (!control_.is_open()) {
        return false;
    }
    if (!registerPort()) {
        return false;
    }
    expireBars();
    // When the socket is not ready the loop still counts as a success, as long as the receiver
    // runs.
    if (!waiter_.check(control_)) {
        return running_.load();
    }
    Receive rx;
    IPAddress from;
    if (!control_.receiveFromV6(rx.getBuffer(), from)) {
        if (auto n = (LEVEL_ERROR << "UDP control receive error ")) {
            n->putUInt32(PLACE_RECEIVE).putStr(":").putSInt32(control_.lastError);
        }
        return false;
    }
    // An empty or invalid datagram is dropped without an answer.
    if (rx.getBuffer().empty() || !rx) {
        return running_.load();
    }
    // A barred sender gets only limited service. BREAK_REQ lifts its bar and is answered with bit
    // 0 set; any other request is echoed with status 0; answers and notifications are dropped.
    const auto barred = bars_.find(hostOf(from));
    if (barred != bars_.end()) {
        if (rx.getMessage() == BREAK_REQ) {
            bars_.erase(barred);
            LEVEL_INFO << "Nop BREAK Sink";
            Send ans(BREAK_ANS, status(status_.load() | 1));
            return answer(ans, from, PLACE_BREAK) && running_.load();
        }
        if (!isRequest(rx.getMessage())) {
            return running_.load();
        }
        Send echo(rx.getMessage(), status(0));
        return answer(echo, from, PLACE_BARRED_ECHO) && running_.load();
    }
    if (auto n = (LEVEL_DEBUG << "Socket Receive udp_cont:")) {
        n->putUInt32(rx.getMessage());
    }
    return dispatch(rx, from) && running_.load();
}

bool Sink::registerPort() {
    const Clock t = now();
    // The difference is taken as signed, so a clock reading older than lastRegist_ counts as too
    // early instead of wrapping to a huge value.
    if (static_cast<int64_t>(t.get() - lastRegist_.load()) <
        static_cast<int64_t>(REGIST_INTERVAL)) {
        return true;
    }
    SendBuffer packet(PORT_REGIST, status(status_.load()), setting_.instance, 0, 0, 1);
    if (!packet.set_str(setting_.name)) {
        static_cast<void>(packet.resize(0)); // a name beyond one packet is left out
    }
    packet.update();
    if (!control_.sendToV6(packet, responder(), true)) {
        if (auto n = (LEVEL_ERROR << "UDP control send error ")) {
            n->putUInt32(PLACE_REGIST).putStr(":").putSInt32(control_.lastError);
        }
        return false;
    }
    // Advanced only after a successful send. A failed send returns false, and the owner then
    // closes the receiver.
    lastRegist_.store(t.get());
    return true;
}

void Sink::expireBars() {
    const Clock t = now();
    for (auto it = bars_.begin(); it != bars_.end();) {
        // Strictly greater, so a bar lasts at least its full duration.
        if (t.get() - it->second.added.get() > it->second.duration.get()) {
            if (auto n = (LEVEL_INFO << "Nop remove si ")) {
                n->putIPaddress(it->first);
            }
            it = bars_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Sink::answer(Send& packet, const IPAddress& to, unsigned place) {
    packet.update();
    if (control_.sendToV6(packet, to, true)) {
        return true;
    }
    if (auto n = (LEVEL_ERROR << "UDP control send error ")) {
        n->putUInt32(place).putStr(":").putSInt32(control_.lastError);
    }
    return false;
}

// Successful answers in this file add bit 0 to the status word; a refusal sends the current word
// unchanged.
bool Sink::refuse(MessageID answerId, const IPAddress& from, unsigned place) {
    Send ans(answerId, status(status_.load()));
    return answer(ans, from, place);
}

bool Sink::dispatch(const Receive& rx, const IPAddress& from) {
    // Read once, so every answer to this message uses the same status word.
    const uint16_t word = status_.load();
    switch (rx.getMessage()) {
    case FORMAT_REQ: {
        FormatID f = rx.getOption();
        // A failing checkFormat returns false without an answer, which ends controlLoop with
        // false.
        if (!checkFormat(f)) {
            LEVEL_ERROR << "canFormat error";
            return false;
        }
        Send ans(FORMAT_ANS, status(word | 1), f);
        return answer(ans, from, PLACE_FORMAT);
    }
    case LATENCY_REQ: {
        unsigned short c = rx.getOption0();
        unsigned short b = rx.getOption1();
        unsigned short a = rx.getOption2();
        // The three options return in the positions they arrived in: option0 goes to getLatency as
        // c and is sent back first.
        getLatency(a, b, c);
        Send ans(LATENCY_ANS, status(word | 1), c, b, a, 0);
        return answer(ans, from, PLACE_LATENCY);
    }
    case CONNECT_REQ:
    case MSCONNECT_REQ:
        return handleConnect(rx, from);
    case DATASIZE_REQ: {
        // A 16-bit wrapping sum of the payload bytes; the bytes 0xFF and 0x02, for example, give
        // 0x0101. It is sent back with the payload size, the MTU and cycleBytes.
        uint16_t sum = 0;
        const uint8_t* data = rx.get_data();
        for (uint16_t i = 0; i < rx.size_data(); ++i) {
            sum = static_cast<uint16_t>(sum + data[i]);
        }
        Send ans(DATASIZE_ANS, status(1), setting_.mtu, setting_.cycleBytes, rx.size_data(), sum);
        return answer(ans, from, PLACE_DATASIZE);
    }
    case CONNECTPRE_REQ:
        return handleConnectPre(rx, from);
    case PARAMETER_REQ: {
        Send ans(PARAMETER_ANS, status(1), setting_.min, setting_.max, setting_.prof, 0);
        return answer(ans, from, PLACE_PARAMETER);
    }
    case CONNECTNAME_SET: {
        // Accepted only from the current pre-connect sender. nameAddress_ ties the name to that
        // address, and handleConnect uses the name only for the same address.
        if (preClient() == from) {
            rx.get_str(senderName_);
            senderTag_ = rx.getOption();
            nameAddress_ = from;
            Send ans(CONNECTNAME_ANS, status(word | 1));
            return answer(ans, from, PLACE_CONNECTNAME);
        }
        Send ans(CONNECTNAME_ANS, status(word));
        return answer(ans, from, PLACE_CONNECTNAME);
    }
    case SINKSETTING_REQ:
        return handleSettingReq(rx, from);
    case SINKSETTING_SET:
        return handleSettingSet(rx, from);
    case SINKQUERY_REQ:
        return handleIconQuery(rx, from);
    case SYNCHRONODE_REQ: {
        SendBuffer ans(SYNCHRONODE_ANS, status(1), 3, synchroCheck_, synchroTotal_, synchroSelf_);
        // A name that does not fit is left out, but the answer is still sent.
        if (!ans.set_str(synchroName_)) {
            static_cast<void>(ans.resize(0));
        }
        return answer(ans, from, PLACE_SYNCHRONODE);
    }
    case SYNCHRO_NOTIFY:
        // Stored without an answer.
        storeClockOffsets(rx, from);
        return true;
    default:
        break;
    }
    // Only requests are echoed: echoing an answer back could start an endless exchange with
    // the peer that sent it.
    if (!isRequest(rx.getMessage())) {
        return true;
    }
    Send echo(rx.getMessage(), status(0));
    return answer(echo, from, PLACE_ECHO);
}

// Blocks the owner's thread in CONNECT_STEP sleeps. It returns false only when the receiver stops
// while waiting.
bool Sink::waitWhileDisconnecting(bool untilPassEnded) {
    // A connection refused after the stream thread took it up still ends in that thread;
    // the next one waits for it, so that the compact socket and the destination change only
    // while no pass uses them.
    while (connection_.load() == 3 ||
           (untilPassEnded && connection_.load() == 0 && streaming_.load())) {
        if (!running_.load()) {
            return false;
        }
        Clock::sleep(CONNECT_STEP);
    }
    return true;
}

bool Sink::handleConnectPre(const Receive& rx, const IPAddress& from) {
    if (!waitWhileDisconnecting(false)) {
        return false;
    }
    // Refused while any connection is connecting, connected or still disconnecting.
    if (connection_.load() != 0) {
        return refuse(CONNECTPRE_ANS, from, PLACE_CONNECTPRE);
    }
    FormatPreConfigure p(rx.getOption());
    bool changed = false;
    // prepareFormat runs only when the asked format differs from the one prepared last. If the
    // subclass alters it, the answer goes without bit 0 and carries the altered id for the sender
    // to see.
    if (p.id != preFormat().id) {
        const FormatPreConfigure asked = p;
        if (!prepareFormat(p)) {
            LEVEL_ERROR << "setPrepareFormat1 error";
            return false;
        }
        setPreFormat(p);
        changed = p.id != asked.id;
    }
    // Recorded even when the format was altered, so the same sender may still go on to
    // CONNECT_REQ.
    setPreClient(from);
    const uint16_t word = status_.load();
    Send ans(CONNECTPRE_ANS, status(changed ? word : word | 1), p.id);
    return answer(ans, from, PLACE_CONNECTPRE);
}

bool Sink::handleConnect(const Receive& rx, const IPAddress& from) {
    const bool compact = rx.getMessage() == MSCONNECT_REQ;
    const MessageID answerId = compact ? MSCONNECT_ANS : CONNECT_ANS;
    const FormatConfigure f{rx.getOption()};

    const IPAddress client = preClient();
    // Another sender holds the pre-connect slot.
    if (isSet(client) && !(client == from)) {
        return refuse(answerId, from, PLACE_REFUSE);
    }
    // A sender that skipped CONNECTPRE_REQ, or connects with a different format, gets the
    // preparation here; an altered format refuses it.
    if (!(isSet(client) && preFormat() == f)) {
        FormatPreConfigure p(f, 0);
        if (p.id != preFormat().id) {
            const FormatPreConfigure asked = p;
            if (!prepareFormat(p)) {
                LEVEL_ERROR << "setPrepareFormat2 error";
                return false;
            }
            setPreFormat(p);
            if (p.id != asked.id) {
                LEVEL_NOTICE << "format noconfirm connect 0";
                return refuse(answerId, from, PLACE_REFUSE);
            }
        }
    }
    if (!waitWhileDisconnecting(true)) {
        return false;
    }
    if (connection_.load() != 0) {
        return refuse(answerId, from, PLACE_REFUSE);
    }
    // The slot is emptied before the checks that follow, so it is free again even when one of them
    // refuses.
    setPreClient(IPAddress());
    if (!f.isValid()) {
        LEVEL_NOTICE << "format invalid connect";
        return refuse(answerId, from, PLACE_REFUSE);
    }

    startTime_.store(0);
    // Stored before the checks, so getWireFormat reports the asked format even after a refusal.
    wireFormat_.store(f.id);
    FormatID offered = f.id;
    if (!checkFormat(offered)) {
        LEVEL_NOTICE << "format noconfirm connect 1";
        return refuse(answerId, from, PLACE_REFUSE);
    }
    // Every bit of the asked format must survive checkFormat. For example, if f.id is 0b0110 and
    // offered comes back as 0b0100, the AND gives 0b0100, which differs from 0b0110, so the sender
    // is refused.
    if ((f.id & offered) != f.id) {
        LEVEL_NOTICE << "format noconfirm connect 2";
        return refuse(answerId, from, PLACE_REFUSE);
    }
    FormatConfigure output = f;
    if (!changeFormat(output)) {
        LEVEL_ERROR << "setFormat error";
        return false;
    }
    if (output.id != f.id) {
        LEVEL_NOTICE << "format noconfirm connect 3";
        return refuse(answerId, from, PLACE_REFUSE);
    }

    // Set before the destination changes, and cleared on each failure path below.
    status_.fetch_or(SENDER_CONNECTED_BIT);
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        stream_.setToV6(from);
    }
    // Stays 0 for a plain connection, so the connect answer carries 0 as the compact port.
    compactPort_.store(0);
    {
        std::lock_guard<std::mutex> lock(compactMutex_);
        compact_.close(); // left open by a refused compact connection
        if (compact) {
            compact_.receiveSize = setting_.mtu;
            if (!compact_.open(Socket::UDPV6ONLY) || !compact_.setBlocking(false)) {
                if (auto n = (LEVEL_ERROR << "UDP ms open error:")) {
                    n->putSInt32(compact_.lastError);
                }
                compact_.close();
                status_.fetch_and(static_cast<uint16_t>(~SENDER_CONNECTED_BIT));
                return false;
            }
            IPAddress any;
            if (!compact_.bindV6(any, CONTROL_BACKLOG)) {
                if (auto n = (LEVEL_ERROR << "UDP ms bind error:")) {
                    n->putSInt32(compact_.lastError);
                }
                compact_.close();
                status_.fetch_and(static_cast<uint16_t>(~SENDER_CONNECTED_BIT));
                return false;
            }
            static_cast<void>(compact_.setReceiveQueue(STREAM_QUEUE_BYTES)); // best effort
            compactPort_.store(any.get_port());
            // Only status 2 in the request selects the leading frame form.
            leading_.store(rx.getStatus() == 2);
        }
    }

    // The stream thread starts a stream as soon as it sees the state "connecting". So the
    // subclass accepts the sender first (it may open its output there), and the start time is
    // in place, before the state says so: startStream and doneStream never run before
    // connectStream has returned true, nor for a refused sender.
    LEVEL_DEBUG << "do connect";
    const std::string name = nameAddress_ == from ? senderName_ : std::string();
    if (!connectStream(name)) {
        status_.fetch_and(static_cast<uint16_t>(~SENDER_CONNECTED_BIT));
        LEVEL_NOTICE << "er1 coneSct";
        return false;
    }
    Clock start(0);
    // The first 8 payload bytes of a compact request hold the sender's start time, little-endian;
    // it becomes local time through YouToMy. A zero time, or no known offset, leaves start at 0,
    // which startStream reads as none.
    if (compact && rx.size_data() >= 8) {
        const uint64_t theirs = loadLE64(rx.get_data());
        if (theirs != 0) {
            start = YouToMy(hostOf(from), Clock(theirs));
        }
    }
    startTime_.store(start.get());
    // State 1 together with eventUpdate lets the stream thread take the connection up; state 2
    // follows at once.
    connection_.store(1);
    eventUpdate();

    connection_.store(2);
    Send ans(answerId, status(status_.load() | 1), streamPort_.load(), compactPort_.load(), 0, 0);
    // A failed answer rolls everything back: the subclass is told the stream ended, the connected
    // bit is cleared and the state returns to idle.
    if (!answer(ans, from, PLACE_CONNECT)) {
        static_cast<void>(disconnectStream());
        status_.fetch_and(static_cast<uint16_t>(~SENDER_CONNECTED_BIT));
        connection_.store(0);
        eventUpdate();
        return false;
    }
    eventUpdate();
    Clock::sleep(CONNECT_STEP);
    LEVEL_NOTICE << "Connect";
    // Back-dated so the next controlLoop registers again, carrying the new status word.
    lastRegist_.store(now().get() - REGIST_INTERVAL.get());
    return true;
}

void Sink::storeClockOffsets(const Receive& rx, const IPAddress& from) {
    // Offsets are taken only from the local machine.
    if (!from.is_loopback()) {
        return;
    }
    // Records of 26 bytes: offset (8, little-endian), sender address (16), interface (2).
    const uint8_t* data = rx.get_data();
    // Integer division ignores a trailing partial record; 60 bytes, for example, give two records
    // and 8 ignored bytes.
    const unsigned count = rx.size_data() / CLOCK_RECORD_SIZE;
    std::lock_guard<std::mutex> lock(offsetsMutex_);
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* record = data + i * CLOCK_RECORD_SIZE;
        IPAddress key;
        std::memcpy(key.addr, record + 8, 16);
        // A new offset for an address replaces the earlier one; entries are never removed here.
        offsets_[key] = Clock(loadLE64(record));
    }
}

} // namespace SORVANI
