/*
 * Wraps one TCP client socket and a FrameSplitter that collects received bytes into frames.
 * connect opens and connects the socket, send writes frames, and wait, receive and nextFrame form
 * the reading path: receive appends bytes to frames_ and nextFrame takes complete frames out.
 * receiveMessages and waitAck both drain frames_ through nextFrame, so frames one of them leaves
 * behind are seen first by the next caller.
 */
#include "controller/HostConnection.h"

#include "control/Frame.h"
#include "control/ReceiveMessageFrames.h"
#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

#include <cstdlib>
#include <string>

namespace VantorelleController {

using namespace NUVEL::SysLog;

namespace {

// True for a "DataStack" or "DataTag" value that reads as the decimal number `block`.
bool isAck(const std::string& value, uint64_t block) {
    // Without this check an empty value would pass, since strtoull then converts nothing, leaves
    // end at the terminator and gives 0, which matches block 0.
    if (value.empty()) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    // The whole text must be a number: "12" matches block 12, "12a" stops end at 'a' and fails,
    // and "-12", which strtoull would wrap to a huge value, is refused by its sign.
    return *end == '\0' && value[0] != '-' && n == block;
}

} // namespace

bool HostConnection::connect(const NUVEL::IPAddress& host) {
    if (SysLogNode log = LEVEL_INFO << "Host Connect to ") {
        std::string text;
        host.get_str(text);
        log->putString(text);
        log->putStr("%");
        log->putUInt32(host.ifn);
    }
    socket_.receiveSize = RECEIVE_SIZE;
    if (!socket_.open(NUVEL::Socket::TCPV46)) {
        logLine(LEVEL_ERROR, "Socket Open Error");
        return false;
    }
    if (!socket_.connectV6(host)) {
        if (SysLogNode log = LEVEL_ERROR << "Host Connect Error ") {
            log->putSInt32(socket_.lastError);
        }
        return false;
    }
    logLine(LEVEL_NOTICE, "Host Connect");
    return true;
}

bool HostConnection::send(NUVEL::BufferCS_const frame) {
    if (!socket_.send(frame)) {
        logLine(LEVEL_ERROR, "Socket Error");
        return false;
    }
    return true;
}

int HostConnection::wait(NUVEL::Clock timeout, bool report) {
    const int ready = socket_.wait(timeout);
    if (report && ready == NUVEL::Socket::WaitError) {
        logLine(LEVEL_ERROR, "Socket Error");
    }
    return ready;
}

bool HostConnection::receive() {
    if (!socket_.receive(received_)) {
        return false;
    }
    frames_.append(received_);
    return true;
}

bool HostConnection::nextFrame(NUVEL::BufferCS_const& frame) {
    if (frames_.next(frame)) {
        return true;
    }
    // Clearing also drops any bytes queued behind the stalled frame, partial frames included.
    if (frames_.stalled()) {
        frames_.clear();
    }
    return false;
}

HostConnection::Received HostConnection::receiveMessages(
    const std::function<bool(const VantorelleControll::ReceiveMessageFrames&)>& handle) {
    // One receive per call; every complete frame then queued is handled by the loop below.
    if (!receive()) {
        logLine(LEVEL_ERROR, "Socket Error");
        return Received::FAILED;
    }
    NUVEL::BufferCS_const frame;
    while (nextFrame(frame)) {
        const uint8_t type = VantorelleControll::frameType(frame.data);
        if (SysLogNode log = LEVEL_INFO << "FrameType : ") {
            log->putUInt32(type);
        }
        // Frames of other types are consumed here without being handled.
        if (type != VantorelleControll::FRAME_HEADER) {
            continue;
        }
        const VantorelleControll::ReceiveMessageFrames lines(frame);
        for (const auto& [name, value] : lines) {
            if (SysLogNode log = LEVEL_INFO << "GetMessage ") {
                log->putString(name);
                log->putStr("=");
                log->putString(value);
            }
        }
        // Returning at once leaves later frames in frames_, where the next receiveMessages or
        // waitAck finds them before receiving again.
        if (handle(lines)) {
            return Received::DONE;
        }
    }
    return Received::MORE;
}

bool HostConnection::waitAck(uint64_t block) {
    for (;;) {
        // Frames already received (behind an earlier acknowledgement) count first.
        NUVEL::BufferCS_const frame;
        while (nextFrame(frame)) {
            if (VantorelleControll::frameType(frame.data) != VantorelleControll::FRAME_HEADER) {
                continue;
            }
            for (const auto& [name, value] : VantorelleControll::ReceiveMessageFrames(frame)) {
                // Header frames that lack the acknowledgement are consumed here and are lost to
                // later callers.
                if ((name == "DataTag" || name == "DataStack") && isAck(value, block)) {
                    return true;
                }
            }
        }
        // Each round waits ACK_TIMEOUT anew, so bytes that arrive without the acknowledgement
        // start another full wait.
        const int ready = wait(NUVEL::Clock(ACK_TIMEOUT));
        if (ready == NUVEL::Socket::WaitError) {
            return false;
        }
        if (ready == NUVEL::Socket::WaitTimeout) {
            logLine(LEVEL_ERROR, "Timeout Data ");
            return false;
        }
        if (!receive()) {
            return false;
        }
    }
}

} // namespace VantorelleController
