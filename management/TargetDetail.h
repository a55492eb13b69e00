#pragma once

// Helpers shared by the responder's source files; not part of its interface.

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
