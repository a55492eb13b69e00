// Data transfer of Find: acknowledged bursts, go-back resends, window shrinking and the
// closing CRC-16 exchange.
#include "management/Find.h"

#include "foundation/CRC16.h"
#include "foundation/Clock.h"
#include "foundation/SysLog.h"
#include "management/PacketLayout.h"
#include "management/SendBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

namespace SORVANI {

namespace {

using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;
using NUVEL::SysLog::LEVEL_DEBUG;
using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;

constexpr StatusID status(uint16_t v) {
    return static_cast<StatusID>(v);
}

constexpr uint64_t ACK_WINDOW = 100 * Clock::MILLISECOND;
constexpr uint64_t CLEAR_WAIT = 10 * Clock::MILLISECOND;
constexpr uint16_t ACK_REQUEST = 0x8000; // option0 bit asking for an acknowledgement
constexpr uint16_t NO_LIMIT = 0xFFFF;    // burst limit of a peer without one
constexpr int MAX_RESENDS = 10;
constexpr uint16_t FLAG_ACCEPTED = 0xFFFF;
// Resent packets may carry a tail of up to 3 bytes beyond their payload.
constexpr unsigned RESEND_TAIL = 4;
// Largest chunk whose resent datagram (payload, tail and padding behind the header) still
// fits one UDP datagram over IPv6 (65,527 bytes).
constexpr uint64_t MAX_CHUNK = 65527 - PACKET_HEADER_SIZE - 7 - (RESEND_TAIL - 1);
// Sending places named by "UDP stream send error " lines.
constexpr unsigned SITE_BURST = 1;
constexpr unsigned SITE_ACK_RECEIVE = 2;
constexpr unsigned SITE_CLEAR_RECEIVE = 3;
constexpr unsigned SITE_RESEND = 4;

void logStreamError(unsigned site, int error) {
    if (auto n = (LEVEL_ERROR << "UDP stream send error ")) {
        n->putUInt32(site).putStr(":").putSInt32(error);
    }
}

} // namespace

// Waits for a valid TRANSFERDATA_ANS from a, within a 100 ms deadline fixed on entry. Any other
// datagram is consumed and the wait resumes with only the time left. After TIMEOUT or FAILED, ans
// may hold an unrelated datagram; only READY means ans is the acknowledgement.
Find::Wait Find::waitTransferAck(const IPAddress& a, Receive& ans) {
    Clock deadline;
    deadline.now();
    deadline += ACK_WINDOW;
    for (;;) {
        Clock now;
        now.now();
        if (now.Comp(deadline) >= 0) {
            return Wait::TIMEOUT;
        }
        // Waiting only for the remainder keeps the total at one window, however much other traffic
        // arrives.
        const int waited = socket_.wait(Clock(deadline.get() - now.get()));
        if (waited == Socket::WaitError) {
            LEVEL_INFO << "Retry Detect Error ";
            return Wait::FAILED;
        }
        if (waited == Socket::WaitTimeout) {
            return Wait::TIMEOUT;
        }
        IPAddress from;
        if (!socket_.receiveFromV6(ans.getBuffer(), from)) {
            logStreamError(SITE_ACK_RECEIVE, errno);
            return Wait::FAILED;
        }
        // An acknowledgement of another peer says nothing about this transfer.
        if (ans && ans.getMessage() == TRANSFERDATA_ANS && from == a) {
            return Wait::READY;
        }
    }
}

// Reads and discards datagrams until the socket stays silent for 10 ms, so acknowledgements left
// over from a timed-out round can't be read as answers to the resend. Returns true only on that
// silence; a wait or receive error gives false.
bool Find::drainSocket() {
    Receive discard;
    for (;;) {
        const int waited = socket_.wait(Clock(CLEAR_WAIT));
        if (waited == Socket::WaitError) {
            LEVEL_INFO << "Retry Clear Error ";
            return false;
        }
        if (waited == Socket::WaitTimeout) {
            return true;
        }
        IPAddress from;
        if (!socket_.receiveFromV6(discard.getBuffer(), from)) {
            logStreamError(SITE_CLEAR_RECEIVE, errno);
            return false;
        }
    }
}

// Sends every packet of the burst, then waits for an acknowledgement of its last sequence,
// resending from the acknowledged sequence after each timeout or short acknowledgement. Fails on a
// refusal, a different kind, an I/O error or more than ten resend rounds. lastAck and any shrunken
// window carry over to the caller's next burst.
bool Find::transferBurst(const IPAddress& a, std::vector<SendBuffer>& burst, uint16_t wireKind,
                         unsigned long& window, uint16_t& lastAck) {
    for (const SendBuffer& packet : burst) {
        if (!socket_.sendToV6(static_cast<const Send&>(packet), a, false)) {
            logStreamError(SITE_BURST, socket_.lastError);
            return false;
        }
    }
    const uint16_t first = burst.front().getOption1();
    const uint16_t last = burst.back().getOption1();
    // Seeded from the clock, so the resend tail lengths differ from run to run.
    std::minstd_rand tails(static_cast<uint32_t>(Clock().now().get()));
    Receive ans;
    for (int resends = 0;;) {
        const Wait w = waitTransferAck(a, ans);
        if (w == Wait::FAILED) {
            return false;
        }
        if (w == Wait::READY) {
            // Bit 0 clear in the status is the peer refusing the data.
            if ((ans.getStatus() & 1) == 0) {
                LEVEL_ERROR << "Transfer NAK error ";
                return false;
            }
            if (ans.getOption0() != wireKind) {
                LEVEL_ERROR << "Transfer NO error ";
                return false;
            }
            const uint16_t ack = ans.getOption1();
            lastAck = ack;
            if (ack == last) {
                return true;
            }
            // The sum is cast to 16 bits, so with last 65535 an acknowledgement of 0 also counts
            // as complete.
            if (ack == static_cast<uint16_t>(last + 1)) {
                if (auto n = (LEVEL_INFO << "Retry Redy Pass ")) {
                    n->putUInt32(last).putStr(" ").putUInt32(ack);
                }
                return true;
            }
            if (auto n = (LEVEL_INFO << "Retry Detect err ")) {
                n->putUInt32(last).putStr(" ").putUInt32(ack);
            }
        }

        // Draining comes before the resend, so the next wait only sees datagrams that arrive after
        // it.
        if (!drainSocket()) {
            return false;
        }
        ++resends;
        if (auto n = (LEVEL_INFO << "resend ")) {
            n->putSInt32(resends);
        }
        // Ten resend rounds are allowed; the eleventh failed wait makes resends 11 and ends the
        // transfer.
        if (resends > MAX_RESENDS) {
            if (auto n = (LEVEL_ERROR << "Transfer error ")) {
                n->putSInt32(resends);
            }
            return false;
        }
        // Example: a window of 5000 becomes 4000, one of 1000 becomes 999, one of 2 becomes 1, and
        // 1 stays 1. Transfer builds its later bursts against the smaller window.
        if (window > 1000) {
            window -= 1000;
        } else if (window >= 2) {
            window -= 1;
        }
        // "Not below the last acknowledgement" in 16-bit sequence numbers that wrap: count
        // from the burst's first packet. An acknowledgement ahead of the burst leaves only
        // its last packet to send, one behind it the whole burst.
        const auto ackAt = static_cast<uint16_t>(lastAck - first);
        // Example, burst 65534, 65535, 0, 1 with first 65534: lastAck 0 gives ackAt 2, so
        // sequences 0 and 1 are resent. lastAck 10 gives ackAt 12, so only the last packet goes.
        // lastAck 65533 gives 65535, at least 0x8000, so the whole burst goes.
        size_t from = 0;
        if (ackAt < burst.size()) {
            from = ackAt;
        } else if (ackAt < 0x8000) {
            from = burst.size() - 1;
        }
        for (size_t i = from; i < burst.size(); ++i) {
            SendBuffer& packet = burst[i];
            const uint16_t n = packet.size_data();
            // Each resend keeps its n payload bytes but gets a random tail of 0 to 3 bytes. A
            // failed resize ends the transfer.
            if (!packet.resize(n, static_cast<uint16_t>(n + tails() % RESEND_TAIL))) {
                return false;
            }
            // update() runs after the resize and before the bytes are taken, as the hook's rule of
            // running before sending requires.
            packet.update();
            const NUVEL::BufferCS_const datagram = packet;
            if (auto line = (LEVEL_INFO << "resend ")) {
                line->putUInt32(packet.getOption3()).putStr(" ").putUInt32(packet.getOption2());
                line->putStr(" ").putUInt32(packet.getOption1()).putStr(" data=").putUInt32(n);
                line->putStr(" packet=").putUInt64(datagram.size);
            }
            if (!socket_.sendToV6(datagram, a, false)) {
                logStreamError(SITE_RESEND, socket_.lastError);
                return false;
            }
        }
    }
}

// Sends data to a as the given kind. Two TRANSFERSTART exchanges fix the burst window and the
// chunk, packet and block sizes. The data then goes out block by block in acknowledged bursts, and
// a closing CRC exchange must come back accepted. progress, when set, is called before each block.
// Any refusal, size mismatch or I/O failure returns false, possibly after part of the data was
// sent.
bool Find::Transfer(const IPAddress& a, int kind, NUVEL::BufferCS_const data, unsigned long window,
                    const Progress& progress) {
    // Bit 15 of the wire kind is the acknowledgement request.
    if (kind < 0 || kind >= ACK_REQUEST - 1) {
        return false;
    }
    // kind 0 to 0x7FFE maps to wireKind 1 to 0x7FFF, so bit 15 stays free for the acknowledgement
    // request.
    const auto wireKind = static_cast<uint16_t>(kind + 1);
    Receive ans;
    // The first request carries kind 0. Its answer must have option0 above kind and gives the
    // burst limit in option1.
    if (sendAck(a, Send(TRANSFERSTART_REQ, status(0), 0, 0, 0, 0), TRANSFERSTART_ANS, ans, true) !=
            ACK_POSITIVE ||
        kind >= ans.getOption0()) {
        return false;
    }
    // Example: window 0 with limit 2048 becomes 2048, while window 5000 with limit 0xFFFF stays
    // 5000.
    const uint64_t limit =
        ans.getOption1() == NO_LIMIT ? std::numeric_limits<uint64_t>::max() : ans.getOption1();
    if (window == 0 || window > limit) {
        window = limit;
    }
    // The second request names the kind, and its answer must echo it before giving the sizes.
    if (sendAck(a, Send(TRANSFERSTART_REQ, status(0), wireKind, 0, 0, 0), TRANSFERSTART_ANS, ans,
                true) != ACK_POSITIVE ||
        ans.getOption0() != wireKind) {
        return false;
    }
    // Example: options 1023, 63 and 15 give chunk 1024, 64 packets per block and 16 blocks, which
    // is room for 1,048,576 bytes. Adding in 64 bits keeps 0xFFFF + 1 from wrapping to 0.
    const uint64_t chunk = ans.getOption1() + 1ULL;
    const uint64_t packets = ans.getOption2() + 1ULL;
    const uint64_t blocks = ans.getOption3() + 1ULL;
    if (data.size > chunk * packets * blocks) {
        return false;
    }
    // Only the chunk actually used must fit the 65,501-byte limit, so a 65,536-byte chunk still
    // passes for a 1,000-byte transfer.
    if (std::min(chunk, data.size) > MAX_CHUNK) {
        if (auto n = (LEVEL_ERROR << "Transfer chunk error ")) {
            n->putUInt64(chunk);
        }
        return false;
    }
    if (auto n = (LEVEL_INFO << "start Transfer ")) {
        n->putUInt64(data.size).putStr(" ").putUInt64(window);
    }

    uint64_t offset = 0;
    // sequence runs on across bursts and blocks and wraps at 65536, while index restarts with each
    // block.
    uint16_t sequence = 0;
    uint16_t lastAck = 0;
    std::vector<SendBuffer> burst;
    for (uint64_t block = 0; offset < data.size; ++block) {
        if (progress) {
            progress(static_cast<uint16_t>(block), static_cast<uint16_t>(blocks));
        }
        // Example: with 2,500 bytes left and chunk 1,024, the block holds 3 packets, or fewer if
        // packets is smaller.
        const uint64_t blockPackets = std::min(packets, (data.size - offset + chunk - 1) / chunk);
        uint64_t index = 0;
        while (index < blockPackets) {
            burst.clear();
            uint64_t burstBytes = 0;
            for (bool end = false; !end;) {
                const uint64_t n = std::min(chunk, data.size - offset);
                burstBytes += n;
                // Example: with window 3,000 and chunk 1,024, the totals are 1,024, 2,048 and then
                // 3,072, so the burst holds three packets. Only the last packet carries
                // ACK_REQUEST.
                end = burstBytes >= window || offset + n >= data.size || index + 1 >= blockPackets;
                const uint16_t option0 = end ? wireKind | ACK_REQUEST : wireKind;
                SendBuffer packet(TRANSFERDATA_SET, status(0), option0, sequence,
                                  static_cast<uint16_t>(index), static_cast<uint16_t>(block));
                if (!packet.resize(static_cast<uint16_t>(n))) {
                    return false;
                }
                packet.update();
                // The payload is copied only after the resize succeeded and update() ran.
                std::memcpy(packet.get_data(), data.data + offset, n);
                burst.push_back(std::move(packet));
                offset += n;
                ++index;
                ++sequence;
            }
            // The window is passed by reference and may shrink here, shortening every later burst.
            if (!transferBurst(a, burst, wireKind, window, lastAck)) {
                return false;
            }
        }
    }

    // The CRC covers all of data, and the peer must echo it in TransferFinish.
    NUVEL::CRC16 crc16;
    crc16.update(data);
    uint16_t crc = crc16.get();
    uint16_t flag = FLAG_ACCEPTED;
    if (!TransferFinish(a, kind, crc, flag)) {
        LEVEL_ERROR << "TransferFinish error ";
        return false;
    }
    if (flag != FLAG_ACCEPTED) {
        LEVEL_ERROR << "TransferStrp error ";
        return false;
    }
    LEVEL_INFO << "compleat Transfer ";
    return true;
}

bool Find::Transfer(const IPAddress& a, int kind, NUVEL::BufferCS_const data,
                    unsigned long window) {
    // The default progress only logs block/blocks at debug level.
    return Transfer(a, kind, data, window, [](uint16_t block, uint16_t blocks) {
        if (auto n = (LEVEL_DEBUG << "Transfer ")) {
            n->putUInt32(block).putStr("/").putUInt32(blocks);
        }
    });
}

// Sends wireKind, crc and flag in TRANSFEREND_REQ. The answer must echo both wireKind and crc.
// flag then takes the answer's option2, and the result is true whether or not that value means
// accepted, so the caller has to check flag.
bool Find::TransferFinish(const IPAddress& a, int kind, uint16_t& crc, uint16_t& flag) {
    if (kind < 0 || kind >= ACK_REQUEST - 1) {
        return false;
    }
    const auto wireKind = static_cast<uint16_t>(kind + 1);
    Receive ans;
    if (sendAck(a, Send(TRANSFEREND_REQ, status(0), wireKind, crc, flag, 0), TRANSFEREND_ANS, ans,
                true) != ACK_POSITIVE ||
        ans.getOption0() != wireKind || ans.getOption1() != crc) {
        return false;
    }
    flag = ans.getOption2();
    return true;
}

} // namespace SORVANI
