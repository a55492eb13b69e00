// The receiver's stream thread: it waits for a connection that the control loop accepted,
// receives the stream (regular packets here, compact frames on the compact thread), asks for
// what is missing, returns the rate feedback and ends the stream in one of three ways.

#include "stream/Sink.h"

#include "foundation/SysLog.h"
#include "foundation/ThreadPriority.h"
#include "management/PacketLayout.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "stream/SinkDetail.h"
#include "stream/StreamPacket.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>

namespace SORVANI {

using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;
using namespace NUVEL::SysLog;
using namespace sinkdetail;

namespace {

constexpr Clock STREAM_WAIT = Clock::fromMilli(100);    // one wait while streaming
constexpr Clock STREAM_TIMEOUT = Clock::fromMilli(500); // no accepted packet: the end
constexpr Clock RESEND_GAP = Clock::fromMilli(10);      // one resend request per this
constexpr Clock COMPACT_WAIT = Clock::fromMilli(100);   // bounds each compact receive
constexpr unsigned LEADING_KEEP = 6;                    // bytes kept before a leading-form frame
constexpr uint8_t WRAP_REACH = 4; // a frame this close after a refused one continues its run

// The ways a stream ends.
enum EndWay { END_LOCAL, END_REMOTE, END_TIMEOUT };

StatusID status(uint16_t value) {
    return static_cast<StatusID>(value);
}

// t - earlier in picoseconds; 0 when `earlier` is in fact later (written by another thread
// after t was taken).
uint64_t since(Clock earlier, Clock t) {
    const auto d = static_cast<int64_t>(t.get() - earlier.get());
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// The time, in picoseconds, in which a sender of format f sends 64 frames of `payload` bytes:
// no wait between two frames of a stream is that long unless frames were lost (or the sender
// stalled). Unbounded (no check) for a format without a byte rate or an empty frame.
uint64_t aliasSilence(const FormatConfigure& f, unsigned long payload) {
    const uint64_t perSecond =
        static_cast<uint64_t>(f.getSpeed()) * f.getBits() * f.getChannel() / 8;
    if (perSecond == 0 || payload == 0) {
        return UINT64_MAX;
    }
    // 64 x 65,535 bytes x 10^12 stays below 2^63.
    return 64 * static_cast<uint64_t>(payload) * 1000000000000ULL / perSecond;
}

bool sameHost(const IPAddress& a, const IPAddress& b) {
    return std::memcmp(a.addr, b.addr, sizeof a.addr) == 0 && a.ifn == b.ifn;
}

} // namespace

// Receive state of one connection. In compact mode the compact thread owns expected, the
// resend time, the lowest level and the run state; the pass only reads lastPacket and
// measuring.
struct Sink::PassSt {
    uint16_t expected = 0;
    // Compact frames carry seven bits of the sequence. The run state tells frame e + 128 from
    // frame e: lastQ is the number of the sender's previous frame, lastRefused whether it was
    // refused, strayed whether a frame other than a copy of the last accepted one was refused
    // since that one.
    uint8_t lastQ = 0;
    bool lastRefused = false;
    bool strayed = false;
    // After a silence as long as the sender needs for 64 frames, a frame numbered as the
    // expected one may as well be the one 128 on. It is refused and the expected frame asked
    // for; once a request has gone out since the last accepted frame (resendAsked), the next
    // frame with that number is the sender's resend and is taken.
    Clock lastAccepted; // when the last frame was accepted; 0 before the first
    bool resendAsked = false;
    Clock nextResend;
    std::atomic<uint64_t> lastPacket{0};
    Clock longestGap;
    uint16_t lowestLevel = 0xFFFF;
    std::atomic<bool> measuring{false};
    std::atomic<bool> compactStop{false};
    std::atomic<bool> compactAlive{true};
    IPAddress sender; // the connected sender: the stream socket's destination
    bool leading = false;
    Receive scratch; // header view of a regular packet, swapped in without copying
};

void Sink::thread_stream_func() {
    if (!NUVEL::ThreadPriority::setPriority(NUVEL::ThreadPriority::getSelfThreadID(),
                                            NUVEL::ThreadPriority::HIGHEST)) {
        LEVEL_NOTICE << "ThreadPriority Err ";
        running_.store(false);
        return;
    }
    while (running_.load()) {
        const bool r = streamWorker();
        streaming_.store(false);
        if (!r) {
            LEVEL_NOTICE << "worker_str error";
            running_.store(false);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(compactMutex_);
    compact_.close();
}

bool Sink::streamWorker() {
    LEVEL_DEBUG << "wt start";
    stopRequest_.store(false);
    Socket::Waiter w;
    w.set(stream_);
    const int r = waitForConnection(w);
    if (r != WAIT_CONNECTED) {
        return r == WAIT_STOPPED;
    }
    return receiveStream(w);
}

bool Sink::isConnecting() const {
    const int state = connection_.load();
    return state == 1 || state == 2;
}

int Sink::waitForConnection(Socket::Waiter& w) {
    Receive rx;
    while (running_.load() && !isConnecting()) {
        if (stopRequest_.load()) {
            return WAIT_STOPPED;
        }
        {
            std::unique_lock<std::mutex> lock(eventMutex_);
            eventSignal_.wait_until(lock,
                                    std::chrono::steady_clock::now() + std::chrono::milliseconds(1),
                                    [this] { return isConnecting() || !running_.load(); });
        }
        if (isConnecting()) {
            break;
        }
        const int ready = w.wait(Clock(0));
        if (ready == Socket::WaitError) {
            if (auto n = (LEVEL_ERROR << "UDP stream wait error ")) {
                n->putUInt32(832).putStr(":").putSInt32(streamError());
            }
            return WAIT_FAILED;
        }
        if (ready != Socket::WaitReady) {
            continue;
        }
        IPAddress from;
        if (!stream_.receiveFromV6(rx.getBuffer(), from)) {
            if (auto n = (LEVEL_ERROR << "UDP stream receive error ")) {
                n->putUInt32(845).putStr(":").putSInt32(streamError());
            }
            return WAIT_FAILED;
        }
        if (rx.getBuffer().empty() || !rx || rx.getMessage() != DSICONNECT_REQ) {
            continue;
        }
        // A late disconnect request of the previous sender still gets its answer.
        std::lock_guard<std::mutex> lock(streamMutex_);
        IPAddress destination;
        stream_.getToV6(destination);
        if (!(from == destination)) {
            continue;
        }
        Send ans(DSICONNECT_ANS, status(status_.load()));
        if (!stream_.sendToV6(ans, true)) {
            if (auto n = (LEVEL_ERROR << "UDP stream send error ")) {
                n->putUInt32(855).putStr(":").putSInt32(stream_.lastError);
            }
            return WAIT_FAILED;
        }
    }
    return running_.load() ? WAIT_CONNECTED : WAIT_FAILED;
}

bool Sink::receiveStream(Socket::Waiter& w) {
    streaming_.store(true);
    rateCode_.store(NO_RATE_CODE);
    PassSt pass;
    const Clock begin = now();
    pass.nextResend = begin;
    pass.lastPacket.store(begin.get());
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        stream_.getToV6(pass.sender);
    }
    LEVEL_DEBUG << "do start";
    startStream(Clock(startTime_.load()));
    eventUpdate();

    bool compact = false;
    {
        std::lock_guard<std::mutex> lock(compactMutex_);
        compact = compact_.is_open();
    }
    std::thread compactThread;
    bool result = false;
    bool started = true;
    if (compact) {
        pass.leading = leading_.load();
        try {
            compactThread = std::thread(&Sink::compactWorker, this, std::ref(pass));
        } catch (const std::exception&) {
            started = false;
        }
    }

    Receive local; // compact mode: the stream socket carries only control messages
    while (started) {
        if (compact && !pass.compactAlive.load()) {
            result = false;
            break;
        }
        if (stopRequest_.load()) {
            result = endStream(END_LOCAL);
            break;
        }
        const int ready = w.wait(STREAM_WAIT);
        if (ready == Socket::WaitError) {
            if (auto n = (LEVEL_ERROR << "UDP stream wait error ")) {
                n->putUInt32(1061).putStr(":").putSInt32(streamError());
            }
            result = false;
            break;
        }
        const Clock t = now();
        const Clock last(pass.lastPacket.load());
        const uint64_t gap = since(last, t);
        if (pass.measuring.load() && gap > pass.longestGap.get()) {
            pass.longestGap = Clock(gap);
            if (auto n = (LEVEL_DEBUG << "max betweenTime ")) {
                n->putUInt64(pass.longestGap.micro());
            }
        }
        if (gap >= STREAM_TIMEOUT.get()) {
            if (auto n = (LEVEL_NOTICE << "DisConnect Timeout ")) {
                n->putUInt64(last.micro()).putStr(" ").putUInt64(t.micro()).putStr(" ");
                n->putUInt64(gap / Clock::MICROSECOND);
            }
            result = endStream(END_TIMEOUT);
            break;
        }
        if (ready == Socket::WaitReady) {
            int leave = receiveOne(pass, compact ? local : pass.scratch, compact, t, result);
            if (leave != 0) {
                break;
            }
        }
        if (!running_.load()) {
            result = false;
            break;
        }
    }

    if (compactThread.joinable()) {
        pass.compactStop.store(true);
        // One byte to the compact port ends a receive that is under way at once.
        IPAddress self;
        self.addr[15] = 1;
        self.set_port(compactPort_.load());
        const uint8_t wake = 0;
        {
            std::lock_guard<std::mutex> lock(streamMutex_);
            static_cast<void>(stream_.sendToV6(NUVEL::BufferCS_const(&wake, 1), self, false));
        }
        compactThread.join();
        std::lock_guard<std::mutex> lock(compactMutex_);
        compact_.close();
    }
    return result;
}

int Sink::receiveOne(PassSt& pass, Receive& holder, bool compact, Clock t, bool& result) {
    // Regular packets land in getStream(), whose bytes the subclass reads in doneStream;
    // their header is read through `holder` by swapping the byte vectors, not copying.
    StreamBuffer& b = getStream();
    NUVEL::Buffer& bytes = compact ? holder.getBuffer() : b.bytes;
    IPAddress from;
    if (!stream_.receiveFromV6(bytes, from)) {
        if (auto n = (LEVEL_ERROR << "UDP stream receive error ")) {
            n->putUInt32(1100).putStr(":").putSInt32(streamError());
        }
        result = false;
        return 1;
    }
    // Only the connected sender speaks on this stream.
    if (bytes.empty() || !(from == pass.sender)) {
        return 0;
    }
    if (!compact) {
        std::swap(holder.getBuffer(), b.bytes);
    }
    const bool valid = static_cast<bool>(holder);
    const MessageID message = holder.getMessage();
    const uint16_t st = holder.getStatus();
    const uint16_t sequence = holder.getOption0();
    const uint16_t length = holder.size_data();
    if (!compact) {
        std::swap(holder.getBuffer(), b.bytes);
    }
    if (!valid) {
        return 0;
    }
    switch (message) {
    case DSICONNECT_REQ:
        result = endStream(END_REMOTE);
        return 1;
    case SYNCHRO_STATUS_REQ: {
        Send ans(SYNCHRO_STATUS_ANS, status(status_.load()));
        int error = 0;
        if (!sendStreamPacket(ans, error)) {
            if (auto n = (LEVEL_ERROR << "UDP stream send error ")) {
                n->putUInt32(1137).putStr(":").putSInt32(error);
            }
            result = false;
            return 1;
        }
        return 0;
    }
    case STREAM_INFO:
        if (!compact) {
            return acceptPacket(pass, b, st, sequence, length, t, result);
        }
        break;
    default:
        break;
    }
    if (auto n = (LEVEL_NOTICE << "Socket Receive udp_str:")) {
        n->putUInt32(message);
    }
    return 0;
}

int Sink::acceptPacket(PassSt& pass, StreamBuffer& b, uint16_t st, uint16_t sequence,
                       uint16_t length, Clock t, bool& result) {
    if (sequence == pass.expected) {
        b.offset = PACKET_HEADER_SIZE;
        b.length = length;
        pass.expected = nextSequence(pass.expected);
        pass.nextResend = t;
        if (!doneStream((st & STREAM_INFO_FEEDBACK) != 0)) {
            status_.fetch_and(static_cast<uint16_t>(~SENDER_CONNECTED_BIT));
            connection_.store(0);
            LEVEL_NOTICE << "er3 dissconect";
            result = false;
            return 1;
        }
        if ((st & STREAM_INFO_LAST) != 0) {
            eventUpdate();
        }
        if (connection_.load() == 2) {
            if (!sendFeedback(pass, 1190)) {
                result = false;
                return 1;
            }
            pass.measuring.store(true);
        }
        pass.lastPacket.store(now().get());
        if (!running_.load()) {
            LEVEL_NOTICE << "streamWorker err exit";
            dropConnection();
            result = false;
            return 1;
        }
        return 0;
    }
    if (sequenceDistance(pass.expected, sequence) < 0x8000 && t.get() >= pass.nextResend.get()) {
        pass.nextResend = Clock(t.get() + RESEND_GAP.get());
        if (!sendResendRequest(pass.expected, sequence, 1157)) {
            result = false;
            return 1;
        }
        if (auto n = (LEVEL_NOTICE << "STREAM count error ")) {
            n->putUInt32(pass.expected).putStr("!=").putUInt32(sequence);
        }
    }
    // Anything else is dropped: packets are never held back for reordering.
    return 0;
}

bool Sink::sendResendRequest(uint16_t expected, uint16_t received, unsigned place) {
    Send request(STREAM_FEEDBACK, status(status_.load() | STREAM_FEEDBACK_RESEND), 0, expected,
                 received, 0);
    int error = 0;
    if (sendStreamPacket(request, error)) {
        resendRequests_.fetch_add(1);
        return true;
    }
    if (auto n = (LEVEL_ERROR << "UDP stream send error ")) {
        n->putUInt32(place).putStr(":").putSInt32(error);
    }
    return false;
}

bool Sink::sendFeedback(PassSt& pass, unsigned place) {
    uint16_t code = rateCode_.load();
    if (code == NO_RATE_CODE) {
        return true;
    }
    const uint16_t level = rateLevel_.load();
    const uint16_t target = rateTarget_.load();
    if (level < pass.lowestLevel) {
        pass.lowestLevel = level;
        if (auto n = (LEVEL_DEBUG << "min bufferTime ")) {
            n->putUInt32(level).putStr("  ").putSInt32(static_cast<int>(target) - level);
        }
    }
    Send feedback(STREAM_FEEDBACK, status(status_.load() | STREAM_FEEDBACK_RATE), code, level,
                  target, 0);
    int error = 0;
    if (!sendStreamPacket(feedback, error)) {
        if (auto n = (LEVEL_ERROR << "UDP stream send error ")) {
            n->putUInt32(place).putStr(":").putSInt32(error);
        }
        return false;
    }
    // A code stored meanwhile by updateStreamRate stays pending for the next packet.
    rateCode_.compare_exchange_strong(code, NO_RATE_CODE);
    return true;
}

bool Sink::sendStreamPacket(const Send& packet, int& error) {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (stream_.sendToV6(packet, true)) {
        return true;
    }
    error = stream_.lastError;
    return false;
}

int Sink::streamError() {
    std::lock_guard<std::mutex> lock(streamMutex_);
    return stream_.lastError;
}

void Sink::dropConnection() {
    status_.fetch_and(static_cast<uint16_t>(~SENDER_CONNECTED_BIT));
    connection_.store(0);
    eventUpdate();
    lastRegist_.store(now().get() - REGIST_INTERVAL.get());
}

bool Sink::endStream(int way) {
    if (way == END_LOCAL) {
        LEVEL_NOTICE << "DisConnect Pre local";
    } else if (way == END_REMOTE) {
        LEVEL_NOTICE << "DisConnect Pre";
    }
    connection_.store(3);
    eventUpdate();
    const bool released = preDisconnectSecond() || disconnectStream();
    Send ans(DSICONNECT_ANS, status(status_.load()));
    if (!released) {
        LEVEL_ERROR << "disconnect error";
        int error = 0;
        if (way != END_TIMEOUT && !sendStreamPacket(ans, error)) {
            if (auto n = (LEVEL_ERROR << "UDP stream send error ")) {
                n->putUInt32(way == END_LOCAL ? 1039 : 1118).putStr(":").putSInt32(error);
            }
        }
        return false;
    }
    status_.fetch_and(static_cast<uint16_t>(~SENDER_CONNECTED_BIT));
    connection_.store(0);
    eventUpdate();
    if (way == END_TIMEOUT) {
        lastRegist_.store(now().get() - REGIST_INTERVAL.get());
        return true;
    }
    LEVEL_NOTICE << (way == END_LOCAL ? "DisConnect Request local" : "DisConnect Request");
    lastRegist_.store(now().get() - REGIST_INTERVAL.get());
    ans.set(DSICONNECT_ANS, status(status_.load()));
    int error = 0;
    if (!sendStreamPacket(ans, error)) {
        if (auto n = (LEVEL_ERROR << "UDP stream send error ")) {
            n->putUInt32(way == END_LOCAL ? 1051 : 1130).putStr(":").putSInt32(error);
        }
        return false;
    }
    return true;
}

void Sink::compactWorker(PassSt& pass) {
    if (auto n = (LEVEL_NOTICE << "MS mode start ")) {
        n->putStr(pass.leading ? "mode2" : "mode1");
    }
    compactLoop(pass);
}

void Sink::compactLoop(PassSt& pass) {
    const unsigned keep = pass.leading ? LEADING_KEEP : 0;
    const unsigned place = pass.leading ? 901 : 919;
    // Ending on its own clears compact alive, which ends the pass; ending because the pass
    // asked for it (or the receiver stops) returns quietly.
    const auto endOwn = [&pass] { pass.compactAlive.store(false); };
    for (;;) {
        if (!running_.load() || pass.compactStop.load()) {
            return;
        }
        StreamBuffer& b = getStream();
        // Bounded, so that the thread sees compact stop even if the wake-up byte is lost.
        const int ready = compact_.wait(COMPACT_WAIT);
        if (ready == Socket::WaitTimeout) {
            continue;
        }
        unsigned long n = 0;
        IPAddress from;
        bool ok = ready == Socket::WaitReady;
        if (ok) {
            b.bytes.resize(keep + compact_.receiveSize);
            ok = compact_.receiveFromV6(
                NUVEL::BufferCS(b.bytes.data() + keep, b.bytes.size() - keep), n, from);
            b.bytes.resize(keep + n);
        }
        if (!ok) {
            if (pass.compactStop.load()) {
                return;
            }
            if (auto line = (LEVEL_ERROR << "UDP MS receive error ")) {
                line->putUInt32(place).putStr(":").putSInt32(compact_.lastError);
            }
            return endOwn();
        }
        if (pass.compactStop.load() && n <= (pass.leading ? 2u : 1u)) {
            return; // the wake-up byte
        }
        // An empty datagram carries no marker; it is ignored like anything not sent by the
        // connected sender.
        if (n == 0 || !sameHost(from, pass.sender)) {
            continue;
        }
        const uint8_t marker = pass.leading ? b.bytes[keep] : b.bytes[n - 1];
        const auto q = static_cast<uint8_t>(marker & 0x7F);
        const bool feedbackRequested = (marker & 0x80) != 0;
        const Clock t = now();
        const auto want = static_cast<uint8_t>(pass.expected & 0x7F);
        // A frame numbered as the expected one that directly continues a run of frames refused
        // since the last accepted one is that run's next frame, 128 on: the missing frame comes
        // only as a resend, and a resend starts right after the sender's newest frame. Such a
        // run is behind a receiver that fell 128 frames behind its queue after a loss, a loss
        // of 64 frames or more, or a resend repeated over more than 128 frames. It is refused
        // and asked for again.
        const bool wrapped = q == want && pass.lastRefused && pass.strayed &&
                             static_cast<uint8_t>((q - pass.lastQ - 1) & 0x7F) < WRAP_REACH;
        const bool afterSilence =
            q == want && !wrapped && !pass.resendAsked && pass.lastAccepted.get() != 0 &&
            since(pass.lastAccepted, t) >
                aliasSilence(getWireFormat(), pass.leading ? (n >= 2 ? n - 2 : 0) : n - 1);
        pass.lastQ = q;
        if (q != want || wrapped || afterSilence) {
            pass.lastRefused = true;
            if (q != ((want - 1) & 0x7F)) {
                pass.strayed = true;
            }
            if (((q - pass.expected) & 0x7F) < 64 && t.get() >= pass.nextResend.get()) {
                pass.nextResend = Clock(t.get() + RESEND_GAP.get());
                if (!sendResendRequest(pass.expected, q, 941)) {
                    return endOwn();
                }
                pass.resendAsked = true;
                if (auto line = (LEVEL_NOTICE << "MS count error ")) {
                    line->putUInt32(pass.expected).putStr("!=").putUInt32(q);
                }
            }
            continue;
        }
        pass.nextResend = t;
        pass.expected = nextSequence(pass.expected);
        pass.lastRefused = false;
        pass.strayed = false;
        pass.lastAccepted = t;
        pass.resendAsked = false;
        if (pass.leading) {
            b.offset = keep + 2;
            b.length = n >= 2 ? n - 2 : 0;
        } else {
            b.offset = 0;
            b.length = n - 1;
        }
        if (!doneStream(feedbackRequested)) {
            status_.fetch_and(static_cast<uint16_t>(~SENDER_CONNECTED_BIT));
            connection_.store(0);
            LEVEL_NOTICE << "MS er3 dissconect";
            return endOwn();
        }
        if (connection_.load() == 2) {
            if (!sendFeedback(pass, 976)) {
                return endOwn();
            }
            pass.measuring.store(true);
        }
        pass.lastPacket.store(now().get());
        if (!running_.load()) {
            LEVEL_NOTICE << "MS  streamWorker err exit";
            dropConnection();
            return endOwn();
        }
    }
}

bool Sink::updateStreamRate(unsigned long pendingBytes) {
    unsigned short level = 0;
    unsigned short target = 0;
    if (!getStreamRate(level, target)) {
        LEVEL_NOTICE << "er4 dissconect";
        return false;
    }
    // 64-bit arithmetic: the fastest formats overflow 32 bits.
    const FormatConfigure f = getWireFormat();
    const uint64_t per10ms =
        static_cast<uint64_t>(f.getSpeed()) * f.getBits() * f.getChannel() / 8 / 100;
    // Below 800 bytes per second the pending bytes cannot be put in 100-µs steps; such
    // formats never pass the connect checks, and the level alone is reported.
    const uint64_t pending = per10ms == 0 ? 0 : pendingBytes * 100 / per10ms;
    const auto g = static_cast<uint16_t>(level + pending);
    uint16_t code = 0x8000;
    if (static_cast<int32_t>(g) < 2 * static_cast<int32_t>(target)) {
        const int32_t deviation =
            (static_cast<int32_t>(g) - static_cast<int32_t>(target)) * 16384 / target;
        code = static_cast<uint16_t>(0x8000 | static_cast<uint16_t>(deviation));
    }
    rateTarget_.store(target);
    rateLevel_.store(g);
    rateCode_.store(code);
    if (auto n = (LEVEL_DEBUG << "RATE ")) {
        n->putUInt32(code).putStr(" = ").putUInt32(g).putStr(" / ").putUInt32(target);
    }
    return true;
}

} // namespace SORVANI
