// Play and stop notices from the responder's machine to the local play listener.

#include "management/Target.h"

#include "foundation/SysLog.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "management/TargetDetail.h"

namespace SORVANI {

using namespace target_detail;
using NUVEL::SysLog::LEVEL_ERROR;

namespace {

// Answered also stands for a plain successful send when no answer is awaited.
constexpr uint64_t ANSWER_WAIT = 300 * NUVEL::Clock::MILLISECOND;
constexpr uint64_t NOTICE_LIMIT = 10 * NUVEL::Clock::SECOND;
constexpr uint16_t PLAY_STATUS = 2;
constexpr uint16_t STOP_STATUS = 0;

enum class Outcome { Answered, Unanswered, Failed };

// Logs the socket's last error and returns false, so callers can return its result directly.
bool socketError(const NUVEL::Socket& s) {
    if (auto n = (LEVEL_ERROR << "udp  send error:")) {
        n->putSInt32(s.lastError);
    }
    return false;
}

// Sends `notice` (once without `wait`; otherwise every 300 ms until its answer arrives from
// the listener, while less than 10 s have passed since `start`).
Outcome exchange(NUVEL::Socket& s, Send& notice, MessageID answer, bool wait, NUVEL::Clock start) {
    const NUVEL::IPAddress listener = loopback(Target::PLAY_PORT);
    notice.update();
    Receive rx;
    NUVEL::Clock now;
    do {
        if (!s.sendToV6(static_cast<NUVEL::BufferCS_const>(notice), listener, true)) {
            socketError(s);
            return Outcome::Failed;
        }
        // Without wait, a successful send counts as answered, so notify sends both notices back to
        // back.
        if (!wait) {
            return Outcome::Answered;
        }
        // Each round waits up to 300 ms, measured from its own send.
        NUVEL::Clock deadline = now.now();
        deadline += ANSWER_WAIT;
        while (now.now().Comp(deadline) < 0) {
            const int woke = s.wait(NUVEL::Clock(deadline.get() - now.get()));
            if (woke == NUVEL::Socket::WaitError) {
                socketError(s);
                return Outcome::Failed;
            }
            // A timeout ends this round and the notice is sent again. A datagram that is not the
            // awaited answer from the listener's loopback address and port is dropped, and waiting
            // continues toward the same deadline.
            if (woke == NUVEL::Socket::WaitTimeout) {
                break;
            }
            NUVEL::IPAddress from;
            if (!s.receiveFromV6(rx.getBuffer(), from)) {
                socketError(s);
                return Outcome::Failed;
            }
            if (rx && rx.getMessage() == answer && from.is_loopback() &&
                from.get_port() == Target::PLAY_PORT) {
                return Outcome::Answered;
            }
        }
    } while (now.now().get() - start.get() < NOTICE_LIMIT);
    return Outcome::Unanswered;
}

// Sends PLAYID_NOTIFY with the 64-bit id first. Only once that counts as answered does it send
// PLAY_NOTIFY with the four values, both carrying the status. The two exchanges share one 10 s
// limit counted from here.
bool notify(uint64_t id, uint16_t status, uint16_t a, uint16_t b, uint16_t c, uint16_t d,
            bool wait) {
    NUVEL::Clock start;
    start.now();
    NUVEL::Socket s;
    NUVEL::IPAddress local = loopback(0);
    if (!s.open(NUVEL::Socket::UDPV6ONLY) || !s.setBlocking(false) || !s.bindV6(local, 0)) {
        return socketError(s);
    }
    Send playId(PLAYID_NOTIFY, StatusID(status), id);
    const Outcome first = exchange(s, playId, PLAYID_NOTIFY_ANS, wait, start);
    if (first != Outcome::Answered) {
        return false;
    }
    Send play(PLAY_NOTIFY, StatusID(status), a, b, c, d);
    return exchange(s, play, PLAY_NOTIFY_ANS, wait, start) == Outcome::Answered;
}

} // namespace

bool Target::PlayThreadNotify(uint64_t id, uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                              bool wait) {
    return notify(id, PLAY_STATUS, a, b, c, d, wait);
}

bool Target::StopThreadNotify(uint64_t id, bool wait) {
    // Stop sends status 0 and 0xFFFF in all four values.
    return notify(id, STOP_STATUS, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, wait);
}

} // namespace SORVANI
