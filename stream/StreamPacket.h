#pragma once

#include <cstdint>

namespace SORVANI {

// Status bits of STREAM_INFO.
constexpr uint16_t STREAM_INFO_FEEDBACK = 0x20; // the sender asks for a STREAM_FEEDBACK
constexpr uint16_t STREAM_INFO_LAST = 0x40;     // last packet of this cycle's burst

// Status bits that a receiver ORs into its status word on STREAM_FEEDBACK: a rate feedback
// (options: rate error code, buffer level, buffer target) or a resend request (options: 0,
// sequence number expected, sequence number received).
constexpr uint16_t STREAM_FEEDBACK_RATE = 0x21;
constexpr uint16_t STREAM_FEEDBACK_RESEND = 0x08;

// Receiver status word bits, read from STREAM_FEEDBACK and from the connect answer.
constexpr uint16_t RECEIVER_PHASE_REPORTED = 0x100;
constexpr uint16_t RECEIVER_PHASE_NORMAL = 0x80;

// Rate deviation read from a feedback, in units of 1/0x4000 (0x4000 = 1.0).
struct RateErrorInfo {
    int rule = 3;          // which rule gave it: 0 = bit-15 form, 1 = 2 * code - 0x4000,
                           // 2 = from level and target, 3 = none (deviation 0)
    int16_t deviation = 0; // positive: the receiver's buffer is above its target
};

// Decodes the options of a rate feedback. Results beyond the signed 16-bit range saturate
// instead of wrapping to the opposite sign.
RateErrorInfo decodeRateError(uint16_t option0, uint16_t option1, uint16_t option2);

// True for a resend request, false for a rate feedback.
constexpr bool isResendRequest(uint16_t status) {
    return (status & STREAM_FEEDBACK_RESEND) != 0;
}

// The receiver reports phase and its phase is not normal.
constexpr bool isPhaseInverted(uint16_t receiverStatus) {
    return (receiverStatus & RECEIVER_PHASE_REPORTED) != 0 &&
           (receiverStatus & RECEIVER_PHASE_NORMAL) == 0;
}

// Marker byte of a compact data frame: sequence number modulo 128, bit 7 set when the packet
// goes out for the first time and asks for feedback. Resent packets never set bit 7.
constexpr uint8_t compactTrailer(uint16_t sequence, bool feedback, bool resent) {
    return static_cast<uint8_t>((sequence & 0x7F) | (feedback && !resent ? 0x80 : 0));
}

// Sequence number after s, wrapping from 65535 to 0.
constexpr uint16_t nextSequence(uint16_t s) {
    return static_cast<uint16_t>(s + 1);
}

// How far `to` lies ahead of `from`, modulo 65536.
constexpr uint16_t sequenceDistance(uint16_t from, uint16_t to) {
    return static_cast<uint16_t>(to - from);
}

} // namespace SORVANI
