#pragma once

#include <cstdint>

namespace SORVANI {

// The one table of message identifiers of every UDP protocol message. Requests are even and
// their answer is, as a rule, the next odd value. Identifiers from 0x8000 up are notifications
// between a receiver and the responder of the same machine, over loopback only.
enum MessageID : uint16_t {
    DISCOVER = 0x0000,
    DISCOVER_ANS = 0x0001,
    PORT_REQ = 0x0002,
    PORT_ANS = 0x0003,
    FORMAT_REQ = 0x0004,
    FORMAT_ANS = 0x0005,
    LATENCY_REQ = 0x0006,
    LATENCY_ANS = 0x0007,
    CONNECT_REQ = 0x0008,
    CONNECT_ANS = 0x0009,
    STREAM_INFO = 0x000A,     // no answer
    STREAM_FEEDBACK = 0x000B, // no answer
    DSICONNECT_REQ = 0x000C,
    DSICONNECT_ANS = 0x000D,
    DATASIZE_REQ = 0x000E,
    DATASIZE_ANS = 0x000F,
    OUTPUT_REQ = 0x0010,
    OUTPUT_ANS = 0x0011,
    CONNECTPRE_REQ = 0x0012,
    CONNECTPRE_ANS = 0x0013,
    PARAMETER_REQ = 0x0014,
    PARAMETER_ANS = 0x0015,
    SYNCNAME_SET = 0x0016,
    SYNCNAME_ANS = 0x0017,
    CONNECTNAME_SET = 0x0018,
    CONNECTNAME_ANS = 0x0019,
    TRANSFERSTART_REQ = 0x001A,
    TRANSFERSTART_ANS = 0x001B,
    TRANSFERDATA_SET = 0x001C,
    TRANSFERDATA_ANS = 0x001D,
    TRANSFEREND_REQ = 0x001E,
    TRANSFEREND_ANS = 0x001F,
    FWVERSION_REQ = 0x0020,
    FWVERSION_ANS = 0x0021,
    FWURL_REQ = 0x0022,
    FWURL_ANS = 0x0023,
    REBOOT_REQ = 0x0024,
    REBOOT_ANS = 0x0025,
    HOSTDEBUG_REQ = 0x0028,
    HOSTDEBUG_ANS = 0x0029,
    BREAK_REQ = 0x002A,
    BREAK_ANS = 0x002B,
    INFOMATION_REQ = 0x002C,
    INFOMATION_ANS = 0x002D,
    TARGETSETTING_REQ = 0x0030,
    TARGETSETTING_ANS = 0x0031,
    TARGETSETTING_SET = 0x0032,
    TARGETSETTING_SETANS = 0x0033,
    SINKSETTING_REQ = 0x0034,
    SINKSETTING_ANS = 0x0035,
    SINKSETTING_SET = 0x0036,
    SINKSETTING_SETANS = 0x0037,
    STATUS_REQ = 0x0038,
    STATUS_ANS = 0x0039,
    ICON_REQ = 0x0040,
    ICON_ANS = 0x0041,
    SINKQUERY_REQ = 0x0042,
    SINKQUERY_ANS = 0x0043,
    ICONEXT_REQ = 0x0044,
    ICONEXT_ANS = 0x0045,
    SYNCHRO_SET = 0x0046, // no answer
    MSCONNECT_REQ = 0x0048,
    MSCONNECT_ANS = 0x0049,
    SYNCHRONODE_REQ = 0x004A,
    SYNCHRONODE_ANS = 0x004B,
    SYNCHRO_STATUS_REQ = 0x004C,
    SYNCHRO_STATUS_ANS = 0x004D,
    PORT_REGIST = 0x8002,   // local receiver to local responder, no answer
    STATUS_REGIST = 0x8003, // local service to local responder, no answer
    NOP_NOTIFY = 0x8006,    // local receiver to local responder, no answer
    PLAY_NOTIFY = 0x8008,
    PLAY_NOTIFY_ANS = 0x8009,
    PLAYID_NOTIFY = 0x800A,
    PLAYID_NOTIFY_ANS = 0x800B,
    SYNCHRO_NOTIFY = 0x800C, // responder to registered local receivers, no answer
};

// The status word of a message: a set of bits, built with StatusID(value). Bit 0 set means
// accepted, present or positive; an answer with bit 0 clear is a refusal or an empty answer.
// Bits 5 and 6 (0x60) mark stream packets; the value 2 is the status of play notifications.
enum StatusID : uint16_t {};

} // namespace SORVANI
