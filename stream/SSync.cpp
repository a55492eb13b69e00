/*
 * Sets up a sender towards one receiver and drives it from negotiation to streaming. open creates
 * the control connection plus two more UDP sockets on one interface. setSink asks the receiver for
 * its format masks, profile parameters, latency and packet limits. setSinkConfigure picks the wire
 * format, converting DSD bit and byte order when needed, and the configTransfer calls turn all of
 * this into stored profiles through ProfileMaker. connect starts the worker thread and, when
 * logging is verbose, a thread relaying the target's log lines. state_ (0 idle, 1 connecting, 3
 * disconnecting, with 2 the state disconnect expects) is shared with the worker and changed under
 * stateMutex_ so that connectWait is woken.
 */
#include "stream/SSync.h"

#include "foundation/SysLogSorvani.h"
#include "foundation/ThreadPriority.h"
#include "format/FormatPreConfigure.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "management/SendBuffer.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <system_error>

namespace SORVANI {

namespace {

using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::SysLog::LEVEL_DEBUG;
using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_NOTICE;
using NUVEL::SysLog::LEVEL_WARNING;

constexpr unsigned RELEASE_NO = 143;
// Both timeouts apply to one sendAck exchange; CONNECTPRE gets the long one, every other request
// the short one.
constexpr Clock NEGOTIATION_TIMEOUT = Clock::fromMilli(10);   // per attempt
constexpr Clock CONNECTPRE_TIMEOUT = Clock::fromMilli(10000); // per attempt
// Shortest cycle handed to the profile maker by the explicit configTransfer calls and by
// getProfileMaker; configTransferAuto takes its limits from the caller.
constexpr Clock PROFILE_LIMIT = Clock::fromMicro(400);
constexpr uint16_t RESPONDER_PORT = 19642;
// Used whenever DATASIZE_REQ gets no answer or reports an MTU below SMALLEST_MTU.
constexpr uint16_t DEFAULT_PAYLOAD = 1432;
constexpr uint16_t DEFAULT_PACKETS = 10;
constexpr uint16_t HEADER_ROOM = 64;  // bytes of an MTU that the headers take
constexpr uint16_t SMALLEST_MTU = 72; // leaves room for one 8-byte payload group
// Latency values travel in this unit: a request of 2.5 ms becomes 25, and a reported 25 is logged
// as 2500 us.
constexpr Clock LATENCY_UNIT = Clock::fromMicro(100);
// Upper bound on how long connectWait waits for the state to leave 1.
constexpr auto CONNECT_WAIT_LIMIT = std::chrono::seconds(50);

// A log line without further fields.
void note(NUVEL::SysLog::SysLogLevel level, const char* text) {
    // The shift yields the same log object that the other call sites fill with fields; here it is
    // dropped at once, so the line carries only the text.
    static_cast<void>(level << text);
}

// An exchange that gets no reply leaves the buffer empty, which the callers treat as silence
// rather than as failure.
bool answered(const Receive& r) {
    return !r.getBuffer().empty();
}

// Compared with the SysLog levels to decide whether setSink pauses and whether connect starts the
// debug thread.
int protocolLogLevel() {
    return SysLogSorvani::sorvani_log;
}

// A bit word as "0x" and hexadecimal digits, for log lines.
struct HexText {
    // 24 bytes hold "0x", up to 16 hex digits and the terminator.
    explicit HexText(uint64_t v) { std::snprintf(text, sizeof text, "0x%" PRIx64, v); }
    char text[24];
};

// One row of the DSD order conversion: source order, the receiver's mask that must take
// 32-bit words (and the preference it must state, if any), the target word and the copy pair.
struct ConversionRow {
    // True for an LSB-first source; the row is skipped for a source of the other bit order.
    bool sourceLsb;
    // True requires a little-endian source, false a big-endian one.
    bool sourceLittle;
    // Picks supportLSB_ (true) or supportMSB_ (false) as the mask that must offer DSD_WORD32 and
    // the preference.
    bool viaLsbMask;
    FormatID preference; // DSD_BIG or DSD_LITTLE that the mask must prefer; 0 for none
    FormatID target;
    int copy; // 0 byte swap, 1 bit and byte swap, 2 bit swap (full 32-bit reversal)
    const char* log;
};

// The first matching row wins. The two same-order rows only swap bytes and are tried first. For a
// change of bit order, the row that needs a stated preference comes before the one without. For
// example, an LSB little source whose LSB mask lacks 32-bit words goes to MSB big (copy 1) if the
// MSB mask prefers DSD_BIG, and otherwise to MSB little (copy 2).
constexpr ConversionRow CONVERSION_LSB[] = {
    {true, true, true, 0, DSD1_LSB_BIG_32, 0, "DSD COVERT LSB littele -> LSB Big"},
    {true, false, true, 0, DSD1_LSB_LITTLE_32, 0, "DSD COVERT LSB Big -> LSB littele"},
    {true, true, false, DSD_BIG, DSD1_MSB_BIG_32, 1, "DSD COVERT LSB littele -> MSB Big"},
    {true, true, false, 0, DSD1_MSB_LITTLE_32, 2, "DSD COVERT LSB littele -> MSB littele"},
    {true, false, false, DSD_LITTLE, DSD1_MSB_LITTLE_32, 1, "DSD COVERT LSB Big -> MSB littele"},
    {true, false, false, 0, DSD1_MSB_BIG_32, 2, "DSD COVERT LSB Big -> MSB Big"},
};

// Mirror of CONVERSION_LSB for MSB-first sources.
constexpr ConversionRow CONVERSION_MSB[] = {
    {false, true, false, 0, DSD1_MSB_BIG_32, 0, "DSD COVERT MSB littele -> MSB Big"},
    {false, false, false, 0, DSD1_MSB_LITTLE_32, 0, "DSD COVERT MSB Big -> MSB littele"},
    {false, true, true, DSD_BIG, DSD1_LSB_BIG_32, 1, "DSD COVERT MSB littele -> LSB Big"},
    {false, true, true, 0, DSD1_LSB_LITTLE_32, 2, "DSD COVERT MSB littele -> LSB littele"},
    {false, false, true, DSD_LITTLE, DSD1_LSB_LITTLE_32, 1, "DSD COVERT MSB Big -> LSB littele"},
    {false, false, true, 0, DSD1_LSB_BIG_32, 2, "DSD COVERT MSB Big -> LSB Big"},
};

} // namespace

SSync::SSync() = default;

// Closing here joins both threads before the sockets and members they use are destroyed.
SSync::~SSync() {
    close();
}

bool SSync::open(THRED_MODE mode, Clock info, unsigned short interface, const std::string& name,
                 unsigned long tag, int workerCpu, int debugCpu, int cpuCount) {
    // Reopening first tears down any earlier worker, debug thread and sockets.
    close();
    if (auto n = (LEVEL_INFO << "Sorvani Sync Library ReleaseNo : ")) {
        n->putUInt32(RELEASE_NO);
        n->putStr(" [");
        n->putUInt32(interface);
        n->putStr("]");
    }
    hostInvert_.store(false);
    mode_.store(mode);
    workerCpu_ = workerCpu;
    debugCpu_ = debugCpu;
    cpuCount_ = cpuCount;
    info_ = info;

    IPAddress local;
    local.ifn = interface;
    if (!Connection::open(local)) {
        close();
        return false;
    }
    IPAddress compactLocal;
    compactLocal.ifn = interface;
    compact_.receiveSize = RECEIVE_ROOM;
    // The extra sockets are UDP v6-only with RECEIVE_ROOM receive space on the same interface; any
    // failure undoes everything opened so far.
    if (!compact_.open(NUVEL::Socket::UDPV6ONLY) || !compact_.bindV6(compactLocal, 1000)) {
        close();
        return false;
    }
    // Only the control and compact sockets become non-blocking; the debug thread waits on its
    // socket with a timeout instead.
    if ((mode & SOCKETNOBLOCK) != 0 &&
        (!socket_.setBlocking(false) || !compact_.setBlocking(false))) {
        close();
        return false;
    }
    // Defaults stand until setSink learns the receiver's limits or setPackSize sets them.
    maxPayload_ = DEFAULT_PAYLOAD;
    maxPackets_ = DEFAULT_PACKETS;
    name_ = name;
    tag_ = tag;
    state_.store(0);
    play_.store(false);

    IPAddress debugLocal;
    debugLocal.ifn = interface;
    debug_.receiveSize = RECEIVE_ROOM;
    if (!debug_.open(NUVEL::Socket::UDPV6ONLY) || !debug_.bindV6(debugLocal, 1000)) {
        close();
        return false;
    }
    // Kept false until setSink has a target, so the debug thread announces nothing before that.
    debugChanged_.store(false);
    return true;
}

// Steps run in a fixed order and stop at the first failure, keeping whatever earlier steps stored:
// optional break, format masks, parameters, latency, then packet limits. A failed limits query is
// not fatal and only keeps the defaults. target_ and the debug target change only after every
// required step has succeeded.
bool SSync::setSink(const IPAddress& target, Clock latency, bool breakFirst) {
    Receive answer;
    if (breakFirst) {
        // Receivers either lift a bar on this sender (BREAK_ANS) or echo the request; neither
        // is the awaited identifier, so only a local failure matters here.
        const Send request(BREAK_REQ, StatusID(0), uint64_t{0});
        if (!sendAck(target, request, FORMAT_ANS, answer, NEGOTIATION_TIMEOUT)) {
            return false;
        }
    }
    if (!inquirySupportFormat(target)) {
        return false;
    }
    // Base multiplier and frame size come from the masks just filled, so the format inquiry must
    // come first.
    if (!inquiryParameter(target, getNoneBaseMin(), getFrameMax())) {
        return false;
    }

    // A request with option 0 only reads: option1 of the answer is the hardware latency and
    // option0 the current latency.
    const Send ask(LATENCY_REQ, StatusID(0), uint64_t{0});
    if (!sendAck(target, ask, LATENCY_ANS, answer, NEGOTIATION_TIMEOUT) || !answered(answer)) {
        return false;
    }
    hwLatency_ = answer.getOption1();
    // Below 100 us this yields 0, the second request is skipped, and latency_ keeps the current
    // value from the first answer.
    const auto wanted = static_cast<uint16_t>(latency.get() / LATENCY_UNIT.get());
    if (wanted != 0) {
        const Send request(LATENCY_REQ, StatusID(0), wanted, 0, 0, 0);
        if (!sendAck(target, request, LATENCY_ANS, answer, NEGOTIATION_TIMEOUT) ||
            !answered(answer)) {
            return false;
        }
    }
    latency_ = answer.getOption0();
    if (auto n = (LEVEL_INFO << "LATENCY_REQ hw=")) {
        n->putUInt32(hwLatency_ * 100u);
        if (wanted != 0) {
            n->putStr("us request=");
            n->putUInt32(wanted * 100u);
        }
        n->putStr("us latency=");
        n->putUInt32(latency_ * 100u);
        n->putStr("us");
    }

    // Reset before the query, so limits learned from an earlier receiver never survive a failed
    // query.
    maxPayload_ = DEFAULT_PAYLOAD;
    maxPackets_ = DEFAULT_PACKETS;
    const Send limits(DATASIZE_REQ, StatusID(0), uint64_t{0});
    if (sendAck(target, limits, DATASIZE_ANS, answer, NEGOTIATION_TIMEOUT) && answered(answer)) {
        const uint16_t mtu = answer.getOption0();
        const uint16_t perCycle = answer.getOption1();
        if (auto n = (LEVEL_INFO << "DATASIZE_REQ mtu=")) {
            n->putUInt32(mtu);
            n->putStr(" max=");
            n->putUInt32(perCycle);
        }
        // An MTU that leaves no payload (or 0, the divisor below) keeps the defaults.
        if (mtu >= SMALLEST_MTU) {
            // With an MTU of 1500: 1500 - 64 = 1436, rounded down to a multiple of 8 gives 1432
            // bytes. A limit of 15000 bytes per cycle then gives 15000 / 1500 = 10 packets; 0xFFFF
            // stays as "no limit".
            maxPayload_ = static_cast<uint16_t>((mtu - HEADER_ROOM) & ~7u);
            maxPackets_ = perCycle == 0xFFFF ? uint16_t{0xFFFF} : uint16_t(perCycle / mtu);
        }
    }

    target_ = target;
    {
        // The debug thread reads debugTarget_ under the same mutex; the receiver's address gets
        // RESPONDER_PORT, and debugChanged_ makes the thread announce itself on its next pass.
        const std::lock_guard<std::mutex> lock(debugMutex_);
        debugTarget_ = target;
        debugTarget_.set_port(RESPONDER_PORT);
    }
    debugChanged_.store(true);
    if (protocolLogLevel() >= LEVEL_INFO) {
        // The debug loop wakes at least every 100 ms, so 110 ms covers one full pass.
        Clock::sleep(Clock::fromMilli(110)); // lets the debug thread announce itself first
    }
    return true;
}

// Sends one FORMAT_REQ carrying `option` and stores the answer's 64-bit option as the mask; false
// on a failed exchange or no answer.
bool SSync::inquiry(const IPAddress& target, uint64_t option, FormatSupport& mask) {
    Receive answer;
    const Send request(FORMAT_REQ, StatusID(0), option);
    if (!sendAck(target, request, FORMAT_ANS, answer, NEGOTIATION_TIMEOUT) || !answered(answer)) {
        return false;
    }
    mask.id = answer.getOption();
    return true;
}

// Option 0 asks for a summary; each family present in it is then asked for with its own bits. The
// masks are cleared first, so a failed inquiry leaves none from an earlier receiver. True only
// when at least one family mask ends up nonzero.
bool SSync::inquirySupportFormat(const IPAddress& target) {
    supportPCM_ = FormatSupport{};
    supportLSB_ = FormatSupport{};
    supportMSB_ = FormatSupport{};
    FormatSupport summary;
    if (!inquiry(target, 0, summary) || summary.id == 0) {
        return false;
    }
    if ((summary.id & MASK_PCM) != 0 && !inquiry(target, summary.id & MASK_PCM, supportPCM_)) {
        return false;
    }
    if ((summary.id & MASK_DSD) == 0) {
        return supportPCM_.id != 0;
    }
    if ((summary.id & DSD_LSB) != 0 && !inquiry(target, DSD_LSB, supportLSB_)) {
        return false;
    }
    if ((summary.id & DSD_MSB) != 0 && !inquiry(target, DSD_MSB, supportMSB_)) {
        return false;
    }
    return supportPCM_.id != 0 || supportLSB_.id != 0 || supportMSB_.id != 0;
}

bool SSync::inquiryParameter(const IPAddress& target, unsigned baseMin, unsigned frameMax) {
    Receive answer;
    // The request carries the current wire format, so the answer depends on what setSinkConfigure
    // chose before.
    const Send request(PARAMETER_REQ, StatusID(0), wire_.id);
    if (!sendAck(target, request, PARAMETER_ANS, answer, NEGOTIATION_TIMEOUT)) {
        return false;
    }
    // An empty answer gives 0, 0, 0, which the profile maker reports as unusable.
    (void)maker_.setParameter(answer.getOption0(), answer.getOption1(),
                              static_cast<ProfileID>(answer.getOption2()), baseMin, frameMax);
    return true;
}

void SSync::logMask(const char* name, FormatSupport mask, unsigned value) const {
    if (auto n = (LEVEL_INFO << name)) {
        n->putStr(HexText(mask.id).text);
        n->putStr(" si=");
        n->putUInt32(value);
    }
}

// Smallest speed multiplier over eight across the known masks; multipliers below 8 are ignored.
// For example PCM 16 and DSD LSB 8 give 1. The result is 0xFFFFFFFF when no mask yields at least
// 8.
unsigned SSync::getNoneBaseMin() const {
    unsigned result = 0xFFFFFFFF;
    if (supportPCM_.id != 0) {
        const unsigned m = supportPCM_.getSpeedMultMin();
        logMask("sincSupportPCM=", supportPCM_, m / 8);
        if (m >= 8) {
            result = m / 8;
        }
    }
    const struct {
        const char* name;
        FormatSupport mask;
    } dsd[] = {{"sincSupportDSDlsb=", supportLSB_}, {"sincSupportDSDmsb=", supportMSB_}};
    for (const auto& d : dsd) {
        if (d.mask.id == 0) {
            continue;
        }
        const unsigned m = d.mask.getSpeedMultMin();
        logMask(d.name, d.mask, m / 8);
        if (m > 7 && m / 8 < result) {
            result = m / 8;
        }
    }
    return result;
}

// Frame bytes are bits times channels over eight (32 bits by 8 channels give 32); the largest over
// all known masks wins, and 0 when none is known.
unsigned SSync::getFrameMax() const {
    unsigned result = 0;
    const struct {
        const char* name;
        FormatSupport mask;
    } masks[] = {{"sincSupportPCM=", supportPCM_},
                 {"sincSupportDSDlsb=", supportLSB_},
                 {"sincSupportDSDmsb=", supportMSB_}};
    for (const auto& m : masks) {
        if (m.mask.id == 0) {
            continue;
        }
        const unsigned frame = m.mask.getBitsMax() * m.mask.getChMax() / 8;
        logMask(m.name, m.mask, frame);
        if (frame > result) {
            result = frame;
        }
    }
    return result;
}

// Sends a DATASIZE_REQ whose payload is size minus the header room, filled with a counting
// pattern, together with its 16-bit byte sum. `size` becomes the receiver's reported payload plus
// the header room only when the receiver's sum matches, otherwise 0. The return value reports only
// whether the exchange itself worked. For example, size 1500 sends 1436 bytes.
bool SSync::mtuTest(const IPAddress& target, unsigned short& size) {
    // A size below the header room tests an empty payload.
    const uint16_t payload = size > HEADER_ROOM ? uint16_t(size - HEADER_ROOM) : uint16_t{0};
    SendBuffer request(DATASIZE_REQ, StatusID(0));
    if (!request.resize(payload)) {
        return false;
    }
    uint16_t sum = 0;
    uint8_t* data = request.get_data();
    for (unsigned i = 0; i < payload; ++i) {
        data[i] = static_cast<uint8_t>(i + 122);
        sum = static_cast<uint16_t>(sum + data[i]);
    }
    request.update();
    size = 0;
    Receive answer;
    const bool ok = probe(target, request, DATASIZE_ANS, answer);
    if (ok && answered(answer) && answer.getOption3() == sum) {
        const unsigned confirmed = answer.getOption2() + unsigned{HEADER_ROOM};
        // Clamped so that a large reported payload cannot wrap the 16-bit size.
        size = static_cast<unsigned short>(confirmed > 0xFFFF ? 0xFFFF : confirmed);
    }
    return ok;
}

bool SSync::probe(const IPAddress& target, const Send& request, MessageID answerId,
                  Receive& answer) {
    if (state_.load() == 0) {
        return sendAck(target, request, answerId, answer, NEGOTIATION_TIMEOUT);
    }
    // The worker owns the control socket while it runs: a probe then uses a socket of its
    // own rather than racing the worker for answers and for the socket's destination.
    NUVEL::UDPV6 own;
    IPAddress local;
    own.receiveSize = RECEIVE_ROOM;
    if (!own.open(NUVEL::Socket::UDPV6ONLY) || !own.bindV6(local, 1000)) {
        return false;
    }
    return sendAck(own, target, request, answerId, answer, NEGOTIATION_TIMEOUT);
}

bool SSync::mtuTest(unsigned short& size) {
    return mtuTest(target_, size);
}

// PCM and ordered DSD formats must be admitted by their own family mask. A DSD format without an
// order bit must have every bit inside the union of both DSD masks, and any other format is
// refused.
bool SSync::checkSinkSupport(FormatConfigure f) const {
    if (f.isPCM()) {
        return supportPCM_.admits(f.id);
    }
    if (f.isDSD()) {
        if (f.isDSDlsb()) {
            return supportLSB_.admits(f.id);
        }
        if (f.isDSDmsb()) {
            return supportMSB_.admits(f.id);
        }
        return (f.id & ~(supportLSB_.id | supportMSB_.id)) == 0;
    }
    return false;
}

bool SSync::setSinkConfigure(FormatConfigure f) {
    if (checkSinkSupport(f)) {
        // Supported as is: plain copies, and the wire format equals the source.
        copy_ = {memcpySyncOrg, memcpySyncAntiPhase};
        copyFunction_.store(copy_.plain);
        source_ = f;
        wire_ = f;
        return true;
    }
    const FormatID dsdUnion = supportLSB_.id | supportMSB_.id;
    // Only single-rate DSD in 32-bit words can be converted, and only when some DSD mask offers
    // DSD_1.
    if (!f.isDSD1() || (dsdUnion & DSD_1) == 0 || f.getWid() != 4) {
        return false;
    }
    const bool lsb = f.isDSDlsb();
    // rows[0] is the table of the source's own bit order, rows[1] the other table.
    const ConversionRow* rows[2][6];
    for (int i = 0; i < 6; ++i) {
        rows[0][i] = lsb ? &CONVERSION_LSB[i] : &CONVERSION_MSB[i];
        rows[1][i] = lsb ? &CONVERSION_MSB[i] : &CONVERSION_LSB[i];
    }
    // Rows whose source order is the other one never match, so both tables can be walked in
    // the order "own order first".
    const ConversionRow* chosen = nullptr;
    for (const auto& table : rows) {
        for (const ConversionRow* row : table) {
            const FormatSupport mask = row->viaLsbMask ? supportLSB_ : supportMSB_;
            const bool little = f.isDSDlittle();
            const bool big = f.isDSDbig();
            if (row->sourceLsb != lsb || (row->sourceLittle ? !little : !big)) {
                continue;
            }
            // The target side must accept 32-bit words, since every conversion copies whole 32-bit
            // words.
            if ((mask.id & DSD_WORD32) == 0) {
                continue;
            }
            if (row->preference != 0 && (mask.id & row->preference) == 0) {
                continue;
            }
            chosen = row;
            break;
        }
        if (chosen != nullptr) {
            break;
        }
    }
    if (chosen == nullptr) {
        return false;
    }
    note(LEVEL_INFO, chosen->log);
    FormatConfigure converted = f;
    // The converted format must itself pass the sink check; otherwise nothing is changed.
    if (!converted.setFormat(chosen->target) || !checkSinkSupport(converted)) {
        return false;
    }
    static constexpr CopyPair PAIRS[] = {
        {memcpySyncByteSwap32, memcpySyncByteSwap32AntiPhase},
        {memcpySyncBitByteSwap32, memcpySyncBitByteSwap32AntiPhase},
        {memcpySyncBitSwap32, memcpySyncBitSwap32AntiPhase},
    };
    // The row's copy index selects byte swap, bit and byte swap, or bit swap; copyFunction_ starts
    // at the plain member of the pair.
    copy_ = PAIRS[chosen->copy];
    copyFunction_.store(copy_.plain);
    // source_ keeps the caller's format while wire_ holds the converted one that the receiver is
    // told about.
    source_ = f;
    wire_ = converted;
    return true;
}

// Called before every calculation so that the maker sees the latest wire format and the limits
// from setSink or setPackSize.
void SSync::configProfileMaker(Clock limit) {
    maker_.setConfig(wire_, limit, maxPayload_, maxPackets_);
}

// A failure leaves the previously stored profiles untouched; a success replaces them all with one.
bool SSync::storeProfile(bool ok) {
    if (ok) {
        profiles_[0] = maker_;
        profileCount_ = 1;
    }
    return ok;
}

// `cycle` is a copy, so the adjusted cycle is visible only in the stored profile.
bool SSync::configTransferFix(Clock cycle, int count) {
    configProfileMaker(PROFILE_LIMIT);
    return storeProfile(maker_.configTransferFix(cycle, count));
}

bool SSync::configTransferFixAuto(Clock cycle) {
    configProfileMaker(PROFILE_LIMIT);
    return storeProfile(maker_.configTransferFixAuto(cycle));
}

bool SSync::configTransferVar(Clock cycle, int count) {
    configProfileMaker(PROFILE_LIMIT);
    return storeProfile(maker_.configTransferVar(cycle, count));
}

bool SSync::configTransferVarAuto(Clock cycle) {
    configProfileMaker(PROFILE_LIMIT);
    return storeProfile(maker_.configTransferVarAuto(cycle));
}

bool SSync::configTransferRandom(Clock minimum, Clock cycle, int count) {
    configProfileMaker(PROFILE_LIMIT);
    return storeProfile(maker_.configTransferRandom(minimum, cycle, count));
}

// Stores two profiles: the first from `limit` and `cycle`, the second from `limit2` with the
// search flag set around the call. Both are stored even when their calculation failed, and the
// result is true only when both succeeded.
bool SSync::configTransferAuto(Clock limit, Clock cycle, Clock limit2) {
    if (auto n = (LEVEL_INFO << "configTransferAuto ")) {
        n->putStr(" limit");
        n->putUInt64(limit.micro());
        n->putStr(" maxPacketSize");
        n->putUInt32(maxPayload_);
        n->putStr(" maxPacketCount");
        n->putUInt32(maxPackets_);
    }
    configProfileMaker(limit);
    const bool first = maker_.configTransferAuto(cycle);
    profiles_[0] = maker_;
    configProfileMaker(limit2);
    maker_.setSearch();
    const bool second = maker_.configTransferAuto(Clock(0));
    maker_.clearSearch();
    profiles_[1] = maker_;
    profileCount_ = 2;
    note(LEVEL_INFO, "configTransferAuto done");
    return first && second;
}

// Replaces every stored profile with the one given and never fails.
bool SSync::setConfigTransfer(const Profile& p) {
    profiles_[0] = p;
    profileCount_ = 1;
    return true;
}

// A copy configured with the current limits and PROFILE_LIMIT; the receiver's parameters from the
// last setSink stay in it.
ProfileMaker SSync::getProfileMaker() {
    configProfileMaker(PROFILE_LIMIT);
    return maker_;
}

// Announces the wire format and latency with the long timeout. A failed send resets the state to
// 0, and a silent receiver counts as success without the name step. Otherwise the name and tag are
// sent, and that acknowledgement decides the result.
bool SSync::connectPrepare() {
    const FormatPreConfigure pre(wire_, latency_);
    const Send request(CONNECTPRE_REQ, StatusID(0), pre.id);
    Receive answer;
    if (!sendAck(target_, request, CONNECTPRE_ANS, answer, CONNECTPRE_TIMEOUT)) {
        note(LEVEL_ERROR, "wth CR send err");
        setState(0);
        return false;
    }
    if (!answered(answer)) {
        return true; // the receiver kept silent: go on without announcing the name
    }
    if (auto n = (LEVEL_INFO << "CONNECTPRE_REQ latency=")) {
        n->putUInt32(FormatPreConfigure(answer.getOption()).getLatency() * 100u);
        n->putStr("us");
    }
    SendBuffer name(CONNECTNAME_SET, StatusID(1), tag_);
    if (!name.set_str(name_)) {
        return false;
    }
    name.update();
    Receive ack;
    return sendAck(target_, name, CONNECTNAME_ANS, ack, NEGOTIATION_TIMEOUT);
}

bool SSync::connect(int workerCpu) {
    if (workerCpu >= 0) {
        workerCpu_ = workerCpu;
    }
    // A previous worker is told to end (also out of a pending exchange) and joined, so that
    // it can neither outlive nor overwrite the new connection's state.
    abortExchanges(true);
    setState(0);
    joinWorker();
    abortExchanges(false);
    // Checked after the old worker has gone, so a failed connect still leaves the state at 0.
    if (!wire_.isValid()) {
        note(LEVEL_ERROR, "sinkConfig invalid");
        return false;
    }
    play_.store(false);
    // The state is set to 1 before the worker exists, so the worker starts in state 1 and
    // connectWait waits for it to leave that state.
    setState(1);
    if (!startSyncWorker()) {
        note(LEVEL_ERROR, "Sync Worker Start Error");
        stopDebugThread();
        // After a failed start the control and debug sockets are closed, so open must run again
        // before another connect.
        Connection::close();
        debug_.close();
        joinWorker();
        setState(0);
        return false;
    }
    if (protocolLogLevel() > LEVEL_NOTICE && !debugThread_.joinable()) {
        // Cleared first, as the thread ends as soon as the flag is set.
        debugStop_.store(false);
        try {
            debugThread_ = std::thread([this] { thread_debug_func(); });
        } catch (const std::system_error&) {
            // The debug thread only relays the target's log lines; streaming goes on without.
        }
    }
    return true;
}

// Waits only when connecting or connected, and returns true whether or not the wait timed out, so
// callers must read the state themselves. The predicate runs under stateMutex_, where setState
// also stores, so a change between check and sleep is not lost.
bool SSync::connectWait() {
    const int s = state_.load();
    if (s != 1 && s != 2) {
        return false;
    }
    bool left = false;
    {
        std::unique_lock<std::mutex> lock(stateMutex_);
        left = stateCv_.wait_until(lock, std::chrono::steady_clock::now() + CONNECT_WAIT_LIMIT,
                                   [this] { return state_.load() != 1; });
    }
    note(LEVEL_INFO, (left ? "connectWait notimeout" : "connectWait timeout"));
    if (auto n = (LEVEL_INFO << "connectWait ")) {
        n->putSInt32(state_.load());
    }
    return true;
}

// Asks for the format summary through probe, so it also works while the worker owns the control
// socket.
bool SSync::is_active() {
    Receive answer;
    const Send request(FORMAT_REQ, StatusID(0), uint64_t{0});
    return probe(target_, request, FORMAT_ANS, answer) && answered(answer);
}

// Sets only the flag; nothing is sent to the receiver here.
void SSync::play() {
    play_.store(true);
    if (auto n = (LEVEL_INFO << "play ")) {
        n->putSInt32(state_.load());
    }
}

void SSync::stop() {
    play_.store(false);
    if (auto n = (LEVEL_INFO << "stop ")) {
        n->putSInt32(state_.load());
    }
}

void SSync::disconnect() {
    int expected = 2;
    // Only a connected sender moves on, and the compare-exchange lets just one caller do so.
    if (!state_.compare_exchange_strong(expected, 3)) {
        return;
    }
    // Stored again through setState so that waiters on stateCv_ are woken.
    setState(3);
    note(LEVEL_INFO, "discone flgset");
    joinWorker();
    note(LEVEL_INFO, "discone done");
}

// Same transition without waking waiters or joining, for callers that must not block.
void SSync::disconnect_flgset() {
    int expected = 2;
    if (!state_.compare_exchange_strong(expected, 3)) {
        return;
    }
    note(LEVEL_INFO, "discone flgset");
}

void SSync::close() {
    // The threads end before their sockets close: closing a descriptor under a thread that
    // waits on it neither wakes that thread nor keeps the number from being reused.
    abortExchanges(true);
    // Only a state other than 0 is stored again, so waiters are woken only on a real change.
    if (state_.load() != 0) {
        setState(0);
    }
    joinWorker();
    stopDebugThread();
    Connection::close();
    compact_.close();
    debug_.close();
    // Exchanges are allowed again so that a later open can negotiate.
    abortExchanges(false);
}

void SSync::stopDebugThread() {
    // The debug loop checks this flag at least every 100 ms, which bounds how long the join takes.
    debugStop_.store(true);
    if (debugThread_.joinable()) {
        debugThread_.join();
    }
    debugStop_.store(false);
}

void SSync::joinWorker() {
    // A thread cannot join itself (std::thread throws for that), so a call from within the worker
    // skips the join.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
    }
}

// The store happens under the mutex and the notify after it, pairing with the wait in connectWait.
void SSync::setState(int s) {
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        state_.store(s);
    }
    stateCv_.notify_all();
}

Clock SSync::getLatency() const {
    // Both latencies are in 100 us units: 5 + 20 gives 2.5 ms.
    return Clock((uint64_t{latency_} + hwLatency_) * LATENCY_UNIT.get());
}

void SSync::changeWorkMode(THRED_MODE mode) {
    mode_.store(mode);
}

void SSync::setHostInvertPhase(bool invert) {
    hostInvert_.store(invert);
}

Clock SSync::getCycleTime() const {
    return profiles_[0].cycle;
}

Clock SSync::getMinCycleTime() const {
    return profiles_[0].minimumCycle;
}

// Packets times fixed bytes of the first profile, e.g. 4 x 1432 = 5728.
unsigned long SSync::getCycleSize() const {
    return static_cast<unsigned long>(profiles_[0].packets) * profiles_[0].fixedBytes;
}

int SSync::getMode() const {
    return static_cast<int>(profiles_[0].mode);
}

void SSync::memcpySync(uint8_t* dst, const uint8_t* src, unsigned long n) const {
    // The pointer is loaded atomically, so a concurrent setSinkConfigure swaps in a whole
    // function, never a torn one.
    copyFunction_.load()(dst, src, n);
}

void SSync::setPackSize(unsigned short mtu, unsigned short maxPerCycle) {
    // Rounding to 8 before taking off the header room gives the same as setSink: 1500 becomes
    // 1496, minus 64 is 1432. An MTU of 64 or less gives a payload of 0, and an MTU of 0 gives 0
    // packets instead of dividing by it.
    const unsigned usable = mtu & 0xFFF8u;
    maxPayload_ = static_cast<uint16_t>(usable > HEADER_ROOM ? usable - HEADER_ROOM : 0);
    if (maxPerCycle == 0xFFFF) {
        maxPackets_ = 0xFFFF;
    } else {
        maxPackets_ = static_cast<uint16_t>(mtu == 0 ? 0 : maxPerCycle / mtu);
    }
}

bool SSync::getNewStream(Stream&) {
    note(LEVEL_ERROR, "getNewStream not set err");
    return false;
}

bool SSync::getNewStreamCmp() {
    return true;
}

// Thread creation failure surfaces as false instead of an exception.
bool SSync::startSyncWorker() {
    try {
        worker_ = std::thread([this] { thread_sync_func(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Pinned to the debug CPUs only in OCCUPIED mode with a CPU set, then runs at idle priority. Each
// pass announces itself to the debug target when that target changed and waits up to 100 ms for a
// datagram. HOSTDEBUG_ANS messages with option0 2 are logged as the target's text. A wait or
// receive error, or the stop flag, ends the loop.
void SSync::thread_debug_func() {
    const unsigned mode = mode_.load();
    if ((mode & OCCUPIED) != 0 && debugCpu_ != -1 && cpuCount_ > 0) {
        const std::list<NUVEL::ThreadPriority::Cpus> cpus{
            {static_cast<uint16_t>(debugCpu_), static_cast<uint16_t>(cpuCount_)}};
        const bool pinned =
            NUVEL::ThreadPriority::setCpuThread(NUVEL::ThreadPriority::getSelfThreadID(), cpus);
        if (auto n = pinned ? (LEVEL_INFO << "Debug Thread CPU set ")
                            : (LEVEL_WARNING << "Debug Thread CPU set error ")) {
            n->putSInt32(debugCpu_);
            n->putStr(",");
            n->putSInt32(cpuCount_);
        }
    }
    (void)NUVEL::ThreadPriority::setPriority(NUVEL::ThreadPriority::getSelfThreadID(),
                                             NUVEL::ThreadPriority::IDLE);
    Receive incoming;
    std::string text;
    while (!debugStop_.load()) {
        if (debugChanged_.exchange(false)) {
            IPAddress to;
            {
                const std::lock_guard<std::mutex> lock(debugMutex_);
                to = debugTarget_;
            }
            const Send request(HOSTDEBUG_REQ, StatusID(0),
                               uint16_t(protocolLogLevel() > LEVEL_NOTICE ? 1 : 0), 0, 0, 0);
            Receive answer;
            (void)sendAck(debug_, to, request, HOSTDEBUG_ANS, answer, NEGOTIATION_TIMEOUT);
        }
        const int r = debug_.wait(Clock::fromMilli(100));
        if (r == NUVEL::Socket::WaitError) {
            break;
        }
        if (r == NUVEL::Socket::WaitTimeout) {
            continue;
        }
        IPAddress from;
        if (!debug_.receiveFromV6(incoming.getBuffer(), from)) {
            break;
        }
        if (incoming && incoming.getMessage() == HOSTDEBUG_ANS && incoming.getOption0() == 2) {
            incoming.get_str(text);
            if (auto n = (LEVEL_INFO << "Target: ")) {
                n->putString(text);
            }
        }
    }
}

} // namespace SORVANI
