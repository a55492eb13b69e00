/*
 * Runs the streaming worker thread of SSync. The thread raises its own priority and, when OCCUPIED
 * is set, pins itself to a CPU, then hands control to a heap WorkerContext. That context connects
 * to target_, fills the first ring entries with silence and loops once per cycle. Each pass waits
 * for the deadline while answering datagrams from the control socket, then sends a burst of
 * packets, resends first. New packets are built from stream units, and their size or the cycle
 * length follows the receiver's rate feedback. The end of the stream moves endState from 0 to 5,
 * which leads to the disconnect exchange.
 */
#include "stream/SSync.h"

#include "foundation/SysLogSorvani.h"
#include "foundation/ThreadPriority.h"
#include "management/PacketLayout.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "management/SendBuffer.h"
#include "stream/StreamPacket.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <vector>

namespace SORVANI {

namespace {

using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;
using NUVEL::ThreadPriority;
using NUVEL::SysLog::LEVEL_DEBUG;
using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_WARNING;

// Short wait for the node answer; without one the connection still goes ahead, only without the
// compact port.
constexpr Clock CONNECT_NODE_TIMEOUT = Clock::fromMilli(10);
constexpr Clock CONNECT_TIMEOUT = Clock::fromMilli(10000);
// Up to DISCONNECT_ATTEMPTS requests, each followed by this wait, so disconnecting takes about two
// seconds at most.
constexpr Clock DISCONNECT_WAIT = Clock::fromMilli(500);
constexpr int DISCONNECT_ATTEMPTS = 4;
// With NOSHORTSLEEP, a remaining time at or below this is spun out instead of waited on the
// socket.
constexpr Clock SHORT_SLEEP = Clock::fromMicro(100);
// The receive timeout is the larger of this and eight info intervals; silence from the receiver
// for that long ends the connection.
constexpr Clock MIN_RECEIVE_TIMEOUT = Clock(Clock::SECOND);
// Longest single wait, so that close() and connect() are noticed soon in long cycles.
constexpr Clock WAIT_SLICE = Clock::fromMilli(100);
// Ring sizes are powers of two between MIN_RING and MAX_RING, so sequence & (ringSize - 1) picks
// the entry.
constexpr uint32_t MIN_RING = 32;
constexpr uint32_t MAX_RING = 65536; // sequence numbers are 16-bit: more entries never help
// Each late cycle adds OVER_TIME_STEP, up to OVER_TIME_CAP, and each cycle on time takes away one.
// Above OVER_TIME_FALLBACK the next feedback moves to the next profile, so 20 late cycles in a row
// (200) are enough.
constexpr int OVER_TIME_STEP = 10;
constexpr int OVER_TIME_CAP = 1000;
constexpr int OVER_TIME_FALLBACK = 199;
// Bounds of the rate correction in units of 1/16384: +491 is about +3.0 %, -1638 about -10.0 %.
constexpr int16_t CORRECTION_HIGH = 491;
constexpr int16_t CORRECTION_LOW = -1638;
// Consecutive empty units a source may hand out for one packet before the rest of the packet
// becomes silence; a source that only ever hands out empty units would otherwise hold the
// worker in one packet for good.
constexpr unsigned EMPTY_UNITS_PER_PACKET = 64;
// A timing record is a 4-byte head plus 176 pairs of 32-bit values (send time in microseconds,
// bytes). It is flushed when full or 50 ms after its first pair.
constexpr unsigned RECORD_PAIRS = 176;
constexpr unsigned RECORD_BYTES = 4 + RECORD_PAIRS * 8; // 1412
constexpr Clock RECORD_SPAN = Clock::fromMilli(50);
// Added to each recorded send size.
constexpr uint32_t PACKET_OVERHEAD = 74;

// Logs text at the given level; the entry handle returned by << is dropped.
void note(NUVEL::SysLog::SysLogLevel level, const char* text) {
    static_cast<void>(level << text);
}

// sendAck can succeed without any reply; only a filled buffer counts as an answer.
bool answered(const Receive& r) {
    return !r.getBuffer().empty();
}

// Little-endian: the lowest byte goes first.
void storeLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A decimal fraction of 1.0 (0x4000) with four decimals, for the feedback log line.
struct Fraction {
    // Divides by 0x4000 (16384), so 491 prints as "0.0300" and -1638 as "-0.1000".
    explicit Fraction(int v) { std::snprintf(text, sizeof text, "%.4f", v / 16384.0); }
    char text[24];
};

// One resend ring entry: a stream packet as last built, and whether it ends the stream.
class STresendList : public SendBuffer {
public:
    // Set when this entry's payload ended the stream; sending it, first time or as a resend, moves
    // endState from 1 to 2.
    bool final = false;
};

// setUp counts profiles from index 0 and stops at the first one that fails this test, so later
// usable profiles after a gap are never used.
bool profileUsable(const Profile& p) {
    return p.cycle.micro() != 0 && p.packets != 0;
}

} // namespace

// Everything the worker keeps for one connection. Lives on the heap for the connection's
// length; nothing in it is allocated per packet.
struct SSync::WorkerContext {
    // Go continues the loop, Leave ends it keeping the current result, Fail ends it with false.
    enum class Next { Go, Leave, Fail };

    explicit WorkerContext(SSync& s) : self(s) {}

    bool run();

    bool setUp(bool& result);
    bool connectExchange(bool& result);
    void prefill();
    Next waitPhase(Clock& now, bool& proceed);
    Next cycle(Clock now);
    Next sendEntry(STresendList& e, bool resent);
    Next buildPacket(float ratio);
    Next fill(STresendList& e, uint8_t* dst, uint32_t total);
    Next receiveCheck();
    void feedback(const Receive& r);
    void switchProfile(int k);
    void applyPhase(bool receiverInv);
    void disconnectExchange();
    int waitControl(Clock timeout);
    void addRecord(uint64_t length);
    void flushRecord();
    uint32_t clampPayload(uint32_t length) const;
    // state_ 2 is set once connected; 3 is also accepted and is what lets fill end the stream.
    bool running() const {
        const int s = self.state_.load();
        return (s == 2 || s == 3) && !self.exchangesAborted();
    }

    SSync& self;
    std::vector<STresendList> ring;
    // A power of two between MIN_RING and MAX_RING.
    uint32_t ringSize = 0;
    uint16_t room = 0; // payload bytes reserved in each entry
    // Sequence of the next new packet, wrapping at 16 bits; ring[sequence & mask] always holds
    // that packet, ready to send.
    uint16_t sequence = 0;
    // Prefilled silence entries still to send before a new packet is built after a send.
    int leadIn = 0;
    // Number of most recent packets, counted back from sequence, still to resend; a new resend
    // request replaces it.
    uint16_t resendCount = 0;
    // New packets still due because resends took their slots; sent on top of later bursts.
    uint32_t owed = 0;
    // Time at which the next cycle is due; advanced by the cycle step, not by the time now.
    Clock deadline;
    Clock cycleLength;
    // Fixed-point with 14 fraction bits: 48 frames is 48 × 16384.
    uint32_t framesPerPacket = 0;
    // Carries the fractional frames left over from earlier packets, always below 16384 after a
    // build.
    uint64_t accumulator = 0;
    int overTime = 0;
    int profile = 0;
    int usableProfiles = 0;
    int16_t history[8] = {};
    int16_t previousAverage = 0;
    int16_t correction = 0;
    Stream unit;
    uint64_t unitOffset = 0;
    bool unitTaken = false;
    // 0 streaming, 1 final payload built, 2 final packet sent, 3 feedback requested after that, 4
    // clean feedback received so the disconnect starts, 5 disconnect answered.
    int endState = 0;
    Clock lastReceive;
    Clock lastInfo;
    Clock receiveTimeout;
    // Time that was left before the deadline at the last wait, logged with a late cycle.
    Clock lastRemaining;
    bool receiverInverted = false;
    bool hostInverted = false;
    // Fixed default seed; setUp reseeds it from std::random_device when the first profile is
    // random.
    std::mt19937 random{5489u};
    bool compact = false;
    IPAddress streamAddress;
    CopyFunction copy = memcpySyncOrg;
    // Never zero, so clampPayload always has a divisor for its whole-frame cut.
    uint32_t bytesPerFrame = 1;
    uint8_t mute = 0;
    Receive incoming;
    // The socket was reported readable and the datagram has not been read yet.
    bool pending = false;
    // Timing records are kept only when the log level is at least LEVEL_INFO.
    bool timing = false;
    uint32_t recordPairs[RECORD_PAIRS * 2] = {};
    unsigned recordCount = 0;
    Clock recordStart;
    uint8_t recordBytes[RECORD_BYTES] = {};
};

// The thread entry: every exit path, early or after the worker, leaves state_ at 0.
void SSync::thread_sync_func() {
    // A latency of 2000 or less clears NOFASTFEEDBACK, so late cycles are always caught up with a
    // double burst.
    if (latency_ <= 2000) {
        mode_.fetch_and(~unsigned{NOFASTFEEDBACK});
    }
    const unsigned mode = mode_.load();
    if (auto n = (LEVEL_INFO << "wth start ")) {
        const struct {
            unsigned bit;
            const char* name;
        } flags[] = {{CRITICAL, "CRITICAL "},           {NOSHORTSLEEP, "NOSHORTSLEEP "},
                     {NOSLEEP4CORE, "NOSLEEP4CORE "},   {NOSLEEPFORCE, "NOSLEEPFORCE "},
                     {SOCKETNOBLOCK, "SOCKETNOBLOCK "}, {OCCUPIED, "OCCUPIED "}};
        for (const auto& f : flags) {
            if ((mode & f.bit) != 0) {
                n->putStr(f.name);
            }
        }
        n->putStr(" FEEDBACK:");
        n->putUInt32(feedbackCount(mode));
        n->putStr((mode & NOFASTFEEDBACK) != 0 ? " NOFASTFEEDBACK " : " ");
        n->putStr(" Info=");
        n->putUInt64(info_.get() / Clock::MILLISECOND);
    }
    const unsigned long self = ThreadPriority::getSelfThreadID();
    const bool critical = (mode & CRITICAL) != 0;
    if (!ThreadPriority::setPriority(self,
                                     critical ? ThreadPriority::HIGHEST : ThreadPriority::HIGH)) {
        note(LEVEL_ERROR, "Worker Thread Priority set Error");
        setState(0);
        return;
    }
    if (auto n = (LEVEL_INFO << "Worker Thread Priority change ")) {
        n->putStr(critical ? "CRITICAL" : "HIGH");
    }
    // workerCpu_ -1 tries CPU 2, then CPU 1; any other negative value fails, and a non-negative
    // one is used as given.
    if ((mode & OCCUPIED) != 0) {
        if (workerCpu_ == -1) {
            int pinned = 0;
            for (const uint16_t cpu : {uint16_t{2}, uint16_t{1}}) {
                if (ThreadPriority::setCpuThread(self, {{cpu, 1}})) {
                    pinned = cpu;
                    break;
                }
            }
            if (pinned == 0) {
                note(LEVEL_ERROR, "Worker Thread CPU set error 2 1");
                setState(0);
                return;
            }
            if (auto n = (LEVEL_INFO << "Worker Thread CPU change ")) {
                n->putSInt32(pinned);
            }
        } else {
            const bool ok =
                workerCpu_ >= 0 && ThreadPriority::setCpuThread(
                                       self, {{static_cast<uint16_t>(workerCpu_), uint16_t{1}}});
            if (auto n = ok ? (LEVEL_INFO << "Worker Thread CPU change ")
                            : (LEVEL_ERROR << "Worker Thread CPU set error ")) {
                n->putSInt32(workerCpu_);
            }
            if (!ok) {
                setState(0);
                return;
            }
        }
    }
    (void)syncWorker();
    setState(0);
    note(LEVEL_INFO, "wth end");
}

// Only the context allocation can fail here; run() handles everything else.
bool SSync::syncWorker() {
    std::unique_ptr<WorkerContext> context;
    try {
        context = std::make_unique<WorkerContext>(*this);
    } catch (const std::bad_alloc&) {
        note(LEVEL_ERROR, "wth memory error");
        setState(0);
        return false;
    }
    return context->run();
}

// Returns false only on set-up errors and Fail; a timeout, a disconnect answer or a stop by
// close() return true.
bool SSync::WorkerContext::run() {
    bool result = true;
    if (!setUp(result)) {
        return result;
    }
    Clock now;
    now.now();
    while (running()) {
        // Checked before waiting, so the disconnect follows at once after receiveCheck sets
        // endState 4.
        if (endState == 4) {
            disconnectExchange();
            break;
        }
        bool proceed = false;
        Next next = waitPhase(now, proceed);
        // waitPhase returns Go without proceed when the worker was stopped or is ending; the loop
        // test then decides.
        if (next == Next::Go && proceed) {
            next = cycle(now);
        }
        if (next == Next::Fail) {
            result = false;
            break;
        }
        if (next == Next::Leave) {
            break;
        }
    }
    // Pairs not yet flushed would otherwise be lost at the end.
    if (timing && recordCount != 0) {
        flushRecord();
    }
    self.setState(0);
    return result;
}

// Returns false when the loop must not start, with result telling whether that was an error.
bool SSync::WorkerContext::setUp(bool& result) {
    const SSync& s = self;
    while (usableProfiles < s.profileCount_ && usableProfiles < PROFILE_SLOTS &&
           profileUsable(s.profiles_[usableProfiles])) {
        ++usableProfiles;
    }
    if (usableProfiles == 0) {
        note(LEVEL_ERROR, "wth profile none");
        self.setState(0);
        result = false;
        return false;
    }
    const Profile& first = s.profiles_[0];
    // Packets per second of the first profile, rounded up to a power of two: a 5000 µs cycle with
    // 2 packets gives 200 × 2 = 400, so the ring holds 512 entries. The division comes first, so a
    // 3000 µs cycle counts as 333 cycles.
    const uint64_t perSecond = 1'000'000 / first.cycle.micro() * first.packets;
    uint64_t n = 1;
    while (n < perSecond && n < MAX_RING) {
        n <<= 1;
    }
    ringSize = static_cast<uint32_t>(std::max<uint64_t>(n, MIN_RING));

    // Entries are reserved for the largest payload that a profile in use can ask for, never
    // above the negotiated maximum: a receiver with a 64 KB MTU must not cost 64 KB per entry.
    uint32_t largest = 0;
    for (int k = 0; k < usableProfiles; ++k) {
        const Profile& p = s.profiles_[k];
        // Frames per packet with the largest upward correction (491 / 16384), whole frames.
        const uint64_t frames =
            (uint64_t{p.frames} + uint64_t{p.frames} * 491 / 16384 + 16383) >> 14;
        const uint64_t bytes = frames * s.wire_.getWid() * s.wire_.getChannel();
        largest = std::max({largest, p.maxBytes, p.fixedBytes,
                            static_cast<uint32_t>(std::min<uint64_t>(bytes, PACKET_MAX_PAYLOAD))});
    }
    // Every entry reserves room + 8 bytes, so room stays at or below PACKET_MAX_PAYLOAD - 8.
    const uint32_t limit = std::min<uint32_t>(s.maxPayload_, PACKET_MAX_PAYLOAD - 8);
    // When no profile gives a size, the full limit is reserved.
    room = static_cast<uint16_t>(largest == 0 ? limit : std::min(largest, limit));
    try {
        // All ring memory is taken here; later builds only resize within room.
        ring.resize(ringSize);
        for (STresendList& e : ring) {
            e.reserve(static_cast<uint16_t>(room + 8));
        }
    } catch (const std::bad_alloc&) {
        note(LEVEL_ERROR, "wth memory error");
        self.setState(0);
        result = false;
        return false;
    }
    receiveTimeout = std::max(MIN_RECEIVE_TIMEOUT, Clock(s.info_.get() * 8));
    bytesPerFrame = std::max<uint32_t>(1, s.wire_.getWid() * s.wire_.getChannel());
    mute = s.wire_.getMuteByte();
    timing = SysLogSorvani::sorvani_log >= LEVEL_INFO;
    // Only the first profile decides reseeding; other random profiles reuse the same engine.
    if (s.profiles_[0].mode == Profile::MODE_RANDOM) {
        try {
            std::random_device device;
            random.seed(device());
        } catch (const std::exception&) {
            // Without a random device the fixed seed still gives varying cycles.
        }
    }
    // connectExchange sets result itself when it stops the start.
    if (!connectExchange(result)) {
        return false;
    }
    prefill();
    {
        // connectWait returns now.
        const std::lock_guard<std::mutex> lock(self.stateMutex_);
    }
    // The mutex is taken and released first, so a thread that checked state_ under stateMutex_ is
    // already waiting when notified and cannot miss the wakeup.
    self.stateCv_.notify_all();
    Clock now;
    now.now();
    // Half a cycle in the past: the first burst goes out at once, and the first deadline becomes
    // now plus half a cycle, so that cycle counts as on time.
    deadline = Clock(now.get() - cycleLength.get() / 2);
    lastReceive = now;
    lastInfo = now;
    if (auto n2 = (LEVEL_INFO << "redy to play loop start")) {
        n2->putSInt32(self.play_.load() ? 1 : 0);
    }
    return true;
}

// Asks for a node answer to learn whether the compact port can be used, then sends the connect
// request and waits up to CONNECT_TIMEOUT. A send failure is an error; a missing answer ends the
// start without one.
bool SSync::WorkerContext::connectExchange(bool& result) {
    Receive answer;
    const Send node(SYNCHRONODE_REQ, StatusID(0), uint64_t{0});
    bool ok = self.sendAck(self.target_, node, SYNCHRONODE_ANS, answer, CONNECT_NODE_TIMEOUT);
    bool compactAllowed = ok && answered(answer);
    if (compactAllowed && !self.compact_.is_open()) {
        // An earlier connection without a compact port closed the socket; a compact stream
        // through a closed socket would lose every packet, so open it again or go without.
        IPAddress local;
        // If opening, binding or making the socket non-blocking fails, the connection goes on
        // without the compact port.
        compactAllowed = self.compact_.open(Socket::UDPV6ONLY) && self.compact_.bindV6(local, 1000);
        if (compactAllowed && (self.mode_.load() & SOCKETNOBLOCK) != 0) {
            compactAllowed = self.compact_.setBlocking(false);
        }
        if (!compactAllowed) {
            self.compact_.close();
        }
    }
    if (ok) {
        // The request asks for the compact port only when the node answer allowed it and the
        // socket is open.
        const Send request(compactAllowed ? MSCONNECT_REQ : CONNECT_REQ, StatusID(0),
                           self.wire_.id);
        ok = self.sendAck(self.target_, request, compactAllowed ? MSCONNECT_ANS : CONNECT_ANS,
                          answer, CONNECT_TIMEOUT);
    }
    if (!ok) {
        note(LEVEL_ERROR, "wth CR send err");
        self.setState(0);
        result = false;
        return false;
    }
    if (!answered(answer)) {
        note(LEVEL_INFO, "wth CR ack none");
        self.setState(0);
        result = true;
        return false;
    }
    // The connect answer's status gives the receiver's phase, which decides the copy function
    // before any audio is copied.
    applyPhase(isPhaseInverted(answer.getStatus()));
    {
        // Only a worker still connecting goes on: close() or a new connect() may have ended it.
        const std::lock_guard<std::mutex> lock(self.stateMutex_);
        // Only state_ 1 may become 2; any other state means the connect was given up meanwhile.
        if (self.state_.load() != 1) {
            result = true;
            return false;
        }
        self.state_.store(2);
    }
    streamAddress = self.target_;
    // Option0 of the answer is the stream port and option1 the compact port; port 0 means no
    // compact stream.
    streamAddress.set_port(answer.getOption0());
    self.setTo(streamAddress);
    const uint16_t compactPort = answer.getOption1();
    compact = compactAllowed && compactPort != 0;
    if (compact) {
        IPAddress to = self.target_;
        to.set_port(compactPort);
        self.compact_.setToV6(to);
    } else {
        self.compact_.close();
    }
    if (auto n = (LEVEL_INFO << "MS mode :  ")) {
        n->putStr(compact ? "active" : "disable");
    }
    // Starts with the first profile and no correction.
    switchProfile(0);
    return true;
}

// Fills the first min(packets, ringSize) entries with mute bytes, one whole-frame packet of
// profile 0 each, numbered from 0. leadIn is count - 1 because the build after the last prefilled
// send already targets entry count. With count 3, entries 0, 1 and 2 go out as silence, and the
// first build then fills entry 3.
void SSync::WorkerContext::prefill() {
    const Profile& p = self.profiles_[0];
    const uint32_t length = clampPayload((p.frames >> 14) * bytesPerFrame);
    const uint32_t count = std::min<uint32_t>(p.packets, ringSize);
    for (uint32_t i = 0; i < count; ++i) {
        STresendList& e = ring[i];
        e.set(STREAM_INFO, StatusID(0), static_cast<uint16_t>(i), 0, 0, 0);
        if (compact) {
            e.ms_resize(static_cast<uint16_t>(length));
        } else {
            (void)e.resize(static_cast<uint16_t>(length), room);
        }
        e.update();
        e.final = false;
        std::memset(e.get_data(), mute, length);
    }
    leadIn = static_cast<int>(count) - 1;
}

// Only a length above the maximum is cut, down to whole frames: a 1400-byte maximum with 6 bytes
// per frame gives 1398.
uint32_t SSync::WorkerContext::clampPayload(uint32_t length) const {
    const uint32_t maximum = std::min<uint32_t>(self.maxPayload_, PACKET_MAX_PAYLOAD - 8);
    if (length > maximum) {
        length = maximum - maximum % bytesPerFrame;
    }
    return length;
}

// No wait is longer than WAIT_SLICE, so stop requests are seen within about 100 ms.
int SSync::WorkerContext::waitControl(Clock timeout) {
    return self.socket_.wait(std::min(timeout, WAIT_SLICE));
}

// Waits until the deadline and answers datagrams meanwhile. proceed is true only when the deadline
// has passed and the worker still runs.
SSync::WorkerContext::Next SSync::WorkerContext::waitPhase(Clock& now, bool& proceed) {
    bool firstPass = true;
    lastRemaining = Clock(0);
    for (;;) {
        if (!running() || endState == 4) {
            proceed = false;
            return Next::Go;
        }
        now.now();
        if (deadline.Comp(now) <= 0) {
            // Any readiness from the last wait is dropped; cycle probes the socket again before
            // its own receiveCheck.
            pending = false; // nothing known to be pending on the socket
            proceed = true;
            return Next::Go;
        }
        const unsigned mode = self.mode_.load();
        // IDLEALWAYS idles on every pass, IDLEONCE only on the first.
        if ((mode & IDLEALWAYS) != 0 || ((mode & IDLEONCE) != 0 && firstPass)) {
            ThreadPriority::idle();
        }
        firstPass = false;
        // These modes spin on the clock up to the deadline and never wait on the socket.
        if ((mode & (NOSLEEP4CORE | NOSLEEPFORCE)) != 0) {
            continue;
        }
        const Clock remaining(deadline.get() - now.get());
        lastRemaining = remaining;
        if ((mode & NOSHORTSLEEP) != 0 && remaining <= SHORT_SLEEP) {
            continue;
        }
        const int r = waitControl(remaining);
        if (r == Socket::WaitError) {
            note(LEVEL_ERROR, "wth udp wait error");
            return Next::Fail;
        }
        now.now();
        // A datagram is handled only while time is left; past the deadline the next pass starts
        // the cycle.
        if (deadline.Comp(now) > 0) {
            pending = r == Socket::WaitReady;
            const Next next = receiveCheck();
            if (next != Next::Go) {
                return next;
            }
        }
    }
}

// Sends one burst and prepares the next deadline. In random mode the step is drawn uniformly
// between minimumCycle and cycleLength: with 10000 µs and 6000 µs, drawing 8000 µs gives a ratio
// of 0.8, and the new packets shrink by the same ratio.
SSync::WorkerContext::Next SSync::WorkerContext::cycle(Clock now) {
    const unsigned mode = self.mode_.load();
    const Profile& p = self.profiles_[profile];
    float ratio = 1.0f;
    Clock step = cycleLength;
    if (p.mode == Profile::MODE_RANDOM && cycleLength.Comp(p.minimumCycle) > 0) {
        const uint64_t whole = cycleLength.micro();
        const uint64_t span = Clock(cycleLength.get() - p.minimumCycle.get()).micro();
        const uint64_t drawn = whole - random() % (span + 1);
        ratio = static_cast<float>(drawn) / static_cast<float>(whole);
        step = Clock::fromMicro(drawn);
    }
    // Adding to the old deadline, not to now, keeps the average rate even after a wait ends late.
    deadline += step.get();

    unsigned scheduled = p.packets; // new packets due: one cycle's, or two after a late one
    // A cycle is late when its new deadline has passed already.
    if (deadline.Comp(now) > 0) {
        if (overTime > 0) {
            --overTime;
        }
    } else {
        if (auto n = (LEVEL_WARNING << "over time ")) {
            n->putUInt64(Clock(now.get() - deadline.get()).micro());
            n->putStr(" ");
            n->putUInt64(lastRemaining.micro());
            n->putStr(" ");
            n->putSInt32(overTime);
        }
        if (overTime < OVER_TIME_CAP) {
            overTime += OVER_TIME_STEP;
        }
        if ((mode & NOFASTFEEDBACK) == 0) {
            // A late cycle is caught up: two cycles' packets, the next deadline skipped.
            scheduled *= 2;
            deadline += step.get();
        }
    }
    // While resends are pending the burst is doubled (receivers take double bursts: late
    // cycles send them too); afterwards the new packets whose slots the resends took follow
    // on top of the next bursts, never beyond a double burst. So a lost packet costs the
    // receiver extra packets, not audio time.
    unsigned burst = scheduled;
    // Extra packets are added only in a normal cycle. With 2 packets and 3 resends the burst is 4:
    // three resends and one new packet. The missing new packet becomes owed, so the next burst is
    // 2 + 1.
    if (scheduled == p.packets) {
        burst = resendCount != 0 ? 2 * scheduled : scheduled + std::min<uint32_t>(owed, scheduled);
    }

    // A burst of several packets goes out without blocking; the last one may block again.
    const bool switchBlocking = (mode & SOCKETNOBLOCK) == 0 && burst > 1;
    if (switchBlocking) {
        (void)self.socket_.setBlocking(false);
        if (compact) {
            (void)self.compact_.setBlocking(false);
        }
    }
    const uint32_t mask = ringSize - 1;
    unsigned sentNew = 0;
    for (unsigned slot = 1; slot <= burst; ++slot) {
        const bool last = slot == burst;
        if (switchBlocking && last) {
            (void)self.socket_.setBlocking(true);
            if (compact) {
                (void)self.compact_.setBlocking(true);
            }
        }
        // Resends go oldest first, from sequence - resendCount, and leave sequence as it is; a
        // resend carries LAST only in the last slot.
        if (resendCount != 0) {
            STresendList& e = ring[static_cast<uint16_t>(sequence - resendCount) & mask];
            e.statusUpdate(StatusID(STREAM_INFO_LAST), StatusID(last ? STREAM_INFO_LAST : 0));
            --resendCount;
            if (sendEntry(e, true) != Next::Go) {
                return Next::Fail;
            }
            continue;
        }
        STresendList& e = ring[sequence & mask];
        uint16_t bits = 0;
        // Only the last new packet of a burst carries LAST, and FEEDBACK at most once per info
        // interval. After four silent info intervals a status request also goes out on the control
        // socket.
        if (last) {
            bits = STREAM_INFO_LAST;
            Clock t;
            t.now();
            if (Clock(t.get() - lastInfo.get()).Comp(self.info_) >= 0) {
                bits |= STREAM_INFO_FEEDBACK;
                if (Clock(t.get() - lastReceive.get()).Comp(Clock(self.info_.get() * 4)) >= 0) {
                    static const Send status(SYNCHRO_STATUS_REQ, StatusID(0), uint64_t{0});
                    if (!self.socket_.sendToV6(static_cast<NUVEL::BufferCS_const>(status), true)) {
                        note(LEVEL_ERROR, "wth udp send error");
                        return Next::Fail;
                    }
                }
                if (auto n = (LEVEL_DEBUG << "Request Info ")) {
                    n->putUInt64(t.micro());
                }
                lastInfo = t;
                // The feedback request after the final packet lets the receiver's answer show that
                // nothing is left to resend.
                if (endState == 2) {
                    endState = 3;
                }
            }
        }
        e.statusUpdate(StatusID(STREAM_INFO_FEEDBACK | STREAM_INFO_LAST), StatusID(bits));
        if (sendEntry(e, false) != Next::Go) {
            return Next::Fail;
        }
        ++sentNew;
        sequence = nextSequence(sequence);
        // Prefilled entries are already built, so nothing is built while leadIn lasts.
        if (leadIn != 0) {
            --leadIn; // the entry already holds silence
            continue;
        }
        // Builds the entry for the new sequence right after the send, so it is ready for the next
        // slot or cycle.
        if (buildPacket(ratio) == Next::Fail) {
            return Next::Fail;
        }
    }

    // Counts new packets due but not sent, capped at ringSize. Scheduled 2 and sent 1 with nothing
    // owed leaves 1 owed; a burst of 3 new packets then clears it.
    owed = owed + scheduled > sentNew ? std::min(owed + scheduled - sentNew, ringSize) : 0;

    // getNewStreamCmp is called once per cycle when any stream unit was taken in it.
    if (unitTaken) {
        unitTaken = false;
        (void)self.getNewStreamCmp();
    }
    // Without a pending datagram the socket is probed once more, so receiveCheck below handles at
    // most one datagram per cycle.
    if (!pending) {
        const int r = self.socket_.wait();
        if (r == Socket::WaitError) {
            note(LEVEL_ERROR, "wth udp wait2 error");
            return Next::Fail;
        }
        pending = r == Socket::WaitReady;
    }
    return receiveCheck();
}

// Sends the entry on the compact or the stream socket and records its size. Only a failed send on
// the stream socket ends the worker.
SSync::WorkerContext::Next SSync::WorkerContext::sendEntry(STresendList& e, bool resent) {
    NUVEL::BufferCS_const data;
    if (compact) {
        data = e.ms_send(resent, false);
        // The compact path has no recovery of its own: a lost frame is asked for again.
        (void)self.compact_.sendToV6(data, true);
    } else {
        data = static_cast<const Send&>(e);
        if (!self.socket_.sendToV6(data, true)) {
            if (auto n = (LEVEL_ERROR << "wth udp send error ")) {
                n->putSInt32(self.socket_.lastError);
            }
            return Next::Fail;
        }
    }
    if (timing) {
        addRecord(data.size);
    }
    if (e.final && endState == 1) {
        endState = 2;
    }
    return Next::Go;
}

SSync::WorkerContext::Next SSync::WorkerContext::buildPacket(float ratio) {
    const Profile& p = self.profiles_[profile];
    uint32_t length = 0;
    if (p.fixedBytes != 0) {
        length = clampPayload(p.fixedBytes);
    } else {
        uint64_t add = framesPerPacket;
        if (p.mode == Profile::MODE_RANDOM) {
            // Random mode shrinks the frames by the same ratio as the cycle step, so the audio
            // rate stays as it is.
            add = static_cast<uint64_t>(std::lround(static_cast<float>(framesPerPacket) * ratio));
        }
        accumulator += add;
        length = clampPayload(static_cast<uint32_t>((accumulator >> 14) * bytesPerFrame));
        accumulator &= 0x3FFF;
    }
    STresendList& e = ring[sequence & (ringSize - 1)];
    e.set(STREAM_INFO, StatusID(0), sequence, 0, 0, 0);
    if (compact) {
        e.ms_resize(static_cast<uint16_t>(length));
    } else {
        (void)e.resize(static_cast<uint16_t>(length), room);
    }
    e.update();
    e.final = false;
    return fill(e, e.get_data(), length);
}

// Fills total bytes from stream units through the phase copy function; a unit's rest carries over
// to the next packet through unitOffset. After the final payload every packet is silence.
SSync::WorkerContext::Next SSync::WorkerContext::fill(STresendList& e, uint8_t* dst,
                                                      uint32_t total) {
    if (endState >= 1) {
        std::memset(dst, mute, total);
        return Next::Go;
    }
    uint32_t done = 0;
    unsigned emptyUnits = 0;
    while (done < total) {
        const uint64_t unread = unit.size > unitOffset ? unit.size - unitOffset : 0;
        if (unread != 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(unread, total - done));
            copy(dst + done, unit.data + unitOffset, n);
            unitOffset += n;
            done += n;
            continue;
        }
        // A stopped play is padded with silence; only in state_ 3 does it end the stream.
        if (!self.play_.load()) {
            std::memset(dst + done, mute, total - done);
            if (endState == 0 && self.state_.load() == 3) {
                note(LEVEL_INFO, "buffer disconnect ");
                endState = 1;
                e.final = true;
            }
            return Next::Go;
        }
        // No new unit outside state_ 3 is a buffer timeout and ends the worker; in state_ 3 it
        // ends the stream.
        if (!self.getNewStream(unit)) {
            if (self.state_.load() != 3) {
                note(LEVEL_WARNING, "buffer timeout ");
                return Next::Fail;
            }
            note(LEVEL_INFO, "buffer Final ");
            std::memset(dst + done, mute, total - done);
            endState = 1;
            e.final = true;
            return Next::Go;
        }
        unitOffset = 0;
        unitTaken = true;
        // Empty units count only within this call, so the limit applies per packet.
        if (unit.size == 0 && ++emptyUnits >= EMPTY_UNITS_PER_PACKET) {
            std::memset(dst + done, mute, total - done);
            return Next::Go;
        }
    }
    return Next::Go;
}

// Handles at most one datagram. Only a datagram from streamAddress counts as contact and refreshes
// lastReceive.
SSync::WorkerContext::Next SSync::WorkerContext::receiveCheck() {
    Clock t;
    t.now();
    const Clock silence(t.get() - lastReceive.get());
    if (silence.Comp(receiveTimeout) >= 0) {
        if (auto n = (LEVEL_INFO << "   timeout ")) {
            n->putUInt64(silence.get() / Clock::MILLISECOND);
        }
        return Next::Leave;
    }
    if (!pending) {
        return Next::Go;
    }
    pending = false;
    IPAddress from;
    if (!self.socket_.receiveFromV6(incoming.getBuffer(), from)) {
        note(LEVEL_INFO, "udp rcv error ");
        return Next::Leave;
    }
    // Datagrams that fail Receive's bool test or come from another address are dropped.
    if (!incoming || !(from == streamAddress)) {
        return Next::Go;
    }
    lastReceive = t;
    switch (incoming.getMessage()) {
    case STREAM_FEEDBACK:
        if (isResendRequest(incoming.getStatus())) {
            // The request names the oldest packet wanted; its distance to sequence is how many of
            // the latest packets to resend. A distance of ringSize or more reaches entries already
            // reused, so the connection ends.
            const uint16_t count = sequenceDistance(incoming.getOption1(), sequence);
            const bool tooFar = count >= ringSize;
            if (auto n = (LEVEL_INFO << (tooFar ? "   count error " : "   count resend "))) {
                n->putUInt32(incoming.getOption1());
                n->putStr(" ");
                n->putUInt32(incoming.getOption2());
                n->putStr(" ");
                n->putUInt32(count);
            }
            if (tooFar) {
                return Next::Leave;
            }
            resendCount = count;
        } else {
            // After the last data packet only a rate feedback with nothing left to resend ends
            // the stream: a resend request for the last packets is served first, so audio lost
            // just before the end still reaches the receiver.
            if (endState == 3 && resendCount == 0) {
                endState = 4;
            }
            feedback(incoming);
        }
        break;
    case SYNCHRO_STATUS_ANS:
        note(LEVEL_DEBUG, "SYNCHRO_STATUS_ANS ");
        break;
    case DSICONNECT_ANS:
        note(LEVEL_INFO, "DSICONNECT_ANS ");
        return Next::Leave;
    default:
        break;
    }
    return Next::Go;
}

// Keeps the last eight deviations and averages the newest feedbackCount of them. Both a
// proportional and a rate term lower the correction. With an average of 1000 after 0 and no
// correction, (1000 × 655) >> 14 = 39 and (1000 × 1638) >> 14 = 99, so the correction becomes
// -138.
void SSync::WorkerContext::feedback(const Receive& r) {
    const RateErrorInfo e = decodeRateError(r.getOption0(), r.getOption1(), r.getOption2());
    for (int i = 7; i > 0; --i) {
        history[i] = history[i - 1];
    }
    history[0] = e.deviation;
    const int count = static_cast<int>(feedbackCount(self.mode_.load()));
    int sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += history[i];
    }
    const int average = sum / count;
    // Arithmetic shifts: the fractions round towards minus infinity.
    const int c =
        correction - ((average * 655) >> 14) - (((average - previousAverage) * 1638) >> 14);
    int16_t next = static_cast<int16_t>(c);
    // next stays in the range CORRECTION_LOW to CORRECTION_HIGH.
    if (next >= CORRECTION_HIGH + 1) {
        next = CORRECTION_HIGH;
    } else if (next < CORRECTION_LOW) {
        next = CORRECTION_LOW;
    }
    correction = next;

    // Moving on sets overTime to OVER_TIME_STEP so the next feedback does not move on again at
    // once. Returning needs overTime to fall all the way to 0, one step per cycle on time.
    if (overTime > OVER_TIME_FALLBACK && profile + 1 < usableProfiles) {
        if (auto n = (LEVEL_WARNING << "over time change profile ")) {
            n->putSInt32(profile);
            n->putStr(" to ");
            n->putSInt32(profile + 1);
        }
        switchProfile(profile + 1);
        overTime = OVER_TIME_STEP;
    } else if (overTime == 0 && profile != 0) {
        if (auto n = (LEVEL_WARNING << "over time recover profile ")) {
            n->putSInt32(profile);
            n->putStr(" to ");
            n->putSInt32(profile - 1);
        }
        switchProfile(profile - 1);
    }

    const Profile& p = self.profiles_[profile];
    const bool fixedSize = p.fixedBytes != 0;
    // The correction survives a profile switch and is applied to the new profile's base.
    // Fixed-size packets get a shorter cycle for a positive correction (491 is about 3 %). Other
    // packets get more frames: -138 on 48 frames (786432) takes away 6624, leaving about 47.6
    // frames.
    if (fixedSize) {
        const int64_t base = static_cast<int64_t>(p.cycle.get());
        cycleLength = Clock(static_cast<uint64_t>(base - ((correction * base) >> 14)));
    } else {
        const int64_t base = p.frames;
        framesPerPacket = static_cast<uint32_t>(base + ((correction * base) >> 14));
    }

    const bool inverted = isPhaseInverted(r.getStatus());
    // The copy function is chosen again whenever the receiver's or the host's phase setting has
    // changed.
    if (inverted != receiverInverted || self.hostInvert_.load() != hostInverted) {
        applyPhase(inverted);
    }
    if (auto n = (LEVEL_INFO << "info rcv ")) {
        n->putSInt32(e.rule);
        n->putStr(" ");
        n->putStr(Fraction(e.deviation).text);
        n->putStr(" ");
        n->putStr(Fraction(average).text);
        n->putStr(" ");
        n->putStr(Fraction(correction).text);
        if (fixedSize) {
            n->putStr(" cy=");
            n->putUInt64(cycleLength.micro());
        } else {
            n->putStr(" fs=");
            n->putUInt32(framesPerPacket);
        }
    }
    // Kept for the rate term of the next feedback.
    previousAverage = static_cast<int16_t>(average);
}

// Resets cycle length and frames to the profile's base; feedback adds the correction again.
void SSync::WorkerContext::switchProfile(int k) {
    profile = k;
    const Profile& p = self.profiles_[k];
    cycleLength = p.cycle;
    framesPerPacket = p.frames;
}

// The audio is inverted when exactly one of host and receiver is inverted. The choice is kept for
// fill and published in copyFunction_.
void SSync::WorkerContext::applyPhase(bool receiverInv) {
    receiverInverted = receiverInv;
    hostInverted = self.hostInvert_.load();
    const bool invert = hostInverted != receiverInverted;
    if (auto n = (LEVEL_INFO << "Host Phase ")) {
        n->putStr(hostInverted ? "Invert" : "Normal");
    }
    if (auto n = (LEVEL_INFO << "Play Phase ")) {
        n->putStr(invert ? "Invert" : "Normal");
    }
    copy = invert ? self.copy_.inverted : self.copy_.plain;
    self.copyFunction_.store(copy);
}

// Sends a disconnect request and waits up to DISCONNECT_WAIT in slices. Any datagram ends the
// wait, but only DSICONNECT_ANS from streamAddress ends the exchange; any other leads to the next
// attempt. An abort returns at once.
void SSync::WorkerContext::disconnectExchange() {
    static const Send request(DSICONNECT_REQ, StatusID(0), uint64_t{0});
    IPAddress from;
    for (int attempt = 0; attempt < DISCONNECT_ATTEMPTS && endState != 5; ++attempt) {
        if (!self.socket_.sendToV6(static_cast<NUVEL::BufferCS_const>(request), true)) {
            break;
        }
        Clock until;
        until.now();
        until += DISCONNECT_WAIT.get();
        int r = Socket::WaitTimeout;
        for (;;) {
            if (self.exchangesAborted()) {
                return;
            }
            Clock now;
            now.now();
            if (until.Comp(now) <= 0) {
                break;
            }
            r = waitControl(Clock(until.get() - now.get()));
            if (r != Socket::WaitTimeout) {
                break;
            }
        }
        if (r == Socket::WaitError) {
            break;
        }
        if (r == Socket::WaitTimeout) {
            continue;
        }
        if (!self.socket_.receiveFromV6(incoming.getBuffer(), from)) {
            note(LEVEL_INFO, "udp rcv error ");
            break;
        }
        if (incoming && from == streamAddress && incoming.getMessage() == DSICONNECT_ANS) {
            endState = 5;
        }
    }
    if (endState != 5) {
        note(LEVEL_INFO, "DSICONNECT_REQ ERROR ");
    }
}

// The time is stored as the low 32 bits of the microsecond count; PACKET_OVERHEAD is added to
// every size.
void SSync::WorkerContext::addRecord(uint64_t length) {
    Clock t;
    t.now();
    if (recordCount == 0) {
        recordStart = t;
    }
    recordPairs[recordCount * 2] = static_cast<uint32_t>(t.micro());
    recordPairs[recordCount * 2 + 1] = static_cast<uint32_t>(length + PACKET_OVERHEAD);
    ++recordCount;
    if (recordCount == RECORD_PAIRS || Clock(t.get() - recordStart.get()).Comp(RECORD_SPAN) >= 0) {
        flushRecord();
    }
}

// Always writes the full RECORD_BYTES, with unused pairs zeroed. The head holds the pair count in
// its third byte and 1 in its fourth.
void SSync::WorkerContext::flushRecord() {
    // The head's first byte is always 0, so the printer never shows the binary entry.
    storeLE32(recordBytes, (recordCount << 16) + 0x1000000u);
    for (unsigned i = 0; i < RECORD_PAIRS * 2; ++i) {
        storeLE32(recordBytes + 4 + i * 4, i < recordCount * 2 ? recordPairs[i] : 0);
    }
    if (auto n = (LEVEL_INFO << "")) {
        n->putBuffer({recordBytes, RECORD_BYTES});
    }
    recordCount = 0;
}

} // namespace SORVANI
