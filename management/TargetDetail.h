#pragma once

// Helpers shared by the responder's source files; not part of its interface.

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/SysLog.h"
#include "management/SendBuffer.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace SORVANI::target_detail {

// Room for any datagram, so that nothing arrives cut short.
constexpr uint64_t RECEIVE_ROOM = 65536;
// Largest payload whose packet leaves as one unfragmented datagram on loopback, the link
// with the largest MTU (65,536 bytes less 48 for the IPv6 and UDP headers): the sockets
// refuse to fragment, and the packet layout alone would allow 65,512.
constexpr uint16_t MAX_ANSWER = 65472;
constexpr unsigned PORT_TABLE_SIZE = 512; // ports per PORT_ANS table
constexpr unsigned PORT_MAP_BYTES = 512;  // bytes per PORT_ANS bit map
constexpr unsigned NOP_CLIENT_PAYLOAD = 24;

// Sending sites named in "UDP send error " lines.
enum Site : unsigned {
    SITE_DISCOVER = 1,
    SITE_PORT = 2,
    SITE_OUTPUT = 3,
    SITE_SYNCNAME = 4,
    SITE_FWVERSION = 5,
    SITE_FWURL = 6,
    SITE_REBOOT = 7,
    SITE_HOSTDEBUG = 8,
    SITE_BREAK = 9,
    SITE_INFOMATION = 10,
    SITE_STATUS = 11,
    SITE_ICON = 12,
    SITE_SYNCHRO_NOTIFY = 13,
    SITE_REFUSAL = 14,
    SITE_SYSLOG_RELAY = 15,
    SITE_SYSLOG_DEBUG = 16,
    SITE_TRANSFERSTART = 20,
    SITE_TRANSFERDATA = 21,
    SITE_TRANSFEREND = 22,
    SITE_SETTING = 23,
    SITE_SETTING_SET = 24,
};

// How far `now` is past `then`; 0 when it is not.
inline uint64_t elapsed(NUVEL::Clock now, NUVEL::Clock then) {
    const int64_t d = static_cast<int64_t>(now.get() - then.get());
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// Index of a receiver kind (1, 2, 4) in the registration tables; -1 for any other kind.
inline int kindIndex(uint16_t kind) {
    switch (kind) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    default:
        return -1;
    }
}

// A log line made of its text alone.
inline void logLine(NUVEL::SysLog::SysLogLevel level, const char* text) {
    static_cast<void>(level << text);
}

inline NUVEL::IPAddress loopback(uint16_t port) {
    NUVEL::IPAddress a;
    a.addr[15] = 1;
    a.set_port(port);
    return a;
}

// ff02::1 on one interface.
inline NUVEL::IPAddress allNodes(uint32_t ifn) {
    NUVEL::IPAddress a;
    a.addr[0] = 0xFF;
    a.addr[1] = 0x02;
    a.addr[15] = 1;
    a.ifn = ifn;
    return a;
}

// The address alone: port and interface number 0, the key of per-peer tables.
inline NUVEL::IPAddress bare(const NUVEL::IPAddress& a) {
    NUVEL::IPAddress key;
    std::memcpy(key.addr, a.addr, sizeof key.addr);
    return key;
}

inline bool sameAddress(const NUVEL::IPAddress& a, const NUVEL::IPAddress& b) {
    return std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

inline std::string v6Text(const NUVEL::IPAddress& a) {
    std::string s;
    a.get_V6_str(s);
    return s;
}

// Payload = text; a text too long for one datagram turns the answer into a refusal.
inline void setText(SendBuffer& answer, const std::string& text) {
    if (text.size() > MAX_ANSWER || !answer.set_str(text)) {
        answer.statusUpdate(StatusID(0xFFFF), StatusID(0));
        static_cast<void>(answer.resize(0));
    }
}

inline void logSendError(unsigned site, int error) {
    if (auto n = (NUVEL::SysLog::LEVEL_ERROR << "UDP send error ")) {
        n->putUInt32(site).putStr(":").putSInt32(error);
    }
}

} // namespace SORVANI::target_detail
