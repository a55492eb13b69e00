/*
 * Converts IPAddress values to and from their text forms, orders and compares them, and packs them
 * into an 18-byte wire image. IPv4 addresses live in the IPv4-mapped layout: ten zero bytes, two
 * 0xFF bytes, then the four octets. The V4 parser writes that layout and is_V4 recognises it. The
 * port is kept in network order in memory and is read and written only through get_port and
 * set_port, byte by byte, so results do not depend on host byte order.
 */
#include "foundation/IPAddress.h"

#include <cstdlib>
#include <cstring>

namespace NUVEL {

namespace {

// Group k (0..7) is bytes 2k and 2k+1, high byte first; for example, bytes 0x20 0x01 give 0x2001.
uint16_t group(const uint8_t* addr, int k) {
    return static_cast<uint16_t>(addr[2 * k] << 8 | addr[2 * k + 1]);
}

void setGroup(uint8_t* addr, int k, uint16_t value) {
    addr[2 * k] = static_cast<uint8_t>(value >> 8);
    addr[2 * k + 1] = static_cast<uint8_t>(value);
}

// Leading zero nibbles are skipped, but the last nibble is always written, so 0x0db8 gives "db8"
// and 0 gives "0".
void appendHex(std::string& s, uint16_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned d = (v >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
            s.push_back(digits[d]);
            started = true;
        }
    }
}

// Accepts either case and returns -1 for any other character, which the V6 parser treats as an
// error.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Digits only, accumulated modulo 65536; the empty text gives 0.
bool parseDecimal16(const std::string& text, size_t from, uint16_t& out) {
    uint16_t v = 0;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = static_cast<uint16_t>(v * 10 + (c - '0'));
    }
    out = v;
    return true;
}

// strtol semantics: leading blanks and a sign allowed, stops at the first non-digit.
long readLong(const std::string& part) {
    // Only the result is kept, so a text with no leading digits also reads as 0.
    return std::strtol(part.c_str(), nullptr, 10);
}

} // namespace

// True only for the mapped layout ::ffff:a.b.c.d. Port and interface play no part.
bool IPAddress::is_V4() const {
    for (int i = 0; i < 10; ++i) {
        if (addr[i] != 0) {
            return false;
        }
    }
    return addr[10] == 0xFF && addr[11] == 0xFF;
}

// Looks at the 16 address bytes only; port and ifn are ignored.
bool IPAddress::is_zero() const {
    for (uint8_t b : addr) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

bool IPAddress::is_loopback() const {
    for (int i = 0; i < 15; ++i) {
        if (addr[i] != 0) {
            return false;
        }
    }
    return addr[15] == 1;
}

uint16_t IPAddress::get_port() const {
    // Byte 0 of the stored field is the high byte, whatever the host's byte order, so a stored
    // 0x1F 0x90 reads as 8080.
    const auto* p = reinterpret_cast<const uint8_t*>(&port);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void IPAddress::set_port(uint16_t hostOrder) {
    auto* p = reinterpret_cast<uint8_t*>(&port);
    p[0] = static_cast<uint8_t>(hostOrder >> 8);
    p[1] = static_cast<uint8_t>(hostOrder);
}

void IPAddress::get_V4_str(std::string& s) const {
    s.clear();
    for (int i = 12; i < 16; ++i) {
        if (i != 12) {
            s.push_back('.');
        }
        s += std::to_string(addr[i]);
    }
}

void IPAddress::get_V6_str(std::string& s) const {
    s.clear();
    // The first run of two or more zero groups is compressed, even if a longer one follows.
    int runStart = -1;
    int runEnd = -1;
    // Finds the first zero group that has a zero neighbour after it and takes the whole run from
    // there. A single zero group never starts a run.
    for (int k = 0; k < 8; ++k) {
        if (group(addr, k) != 0) {
            continue;
        }
        int e = k;
        while (e + 1 < 8 && group(addr, e + 1) == 0) {
            ++e;
        }
        if (e > k) {
            runStart = k;
            runEnd = e;
            break;
        }
    }
    // Tracing groups 2001:db8:0:0:1:0:0:1: the run is groups 2..3, so the output is "2001:db8"
    // then "::" then "1:0:0:1". No colon follows "::" because group runEnd+1 skips its separator.
    // An all-zero address gives just "::".
    for (int k = 0; k < 8; ++k) {
        if (k == runStart) {
            s += "::";
            k = runEnd;
            continue;
        }
        if (k != 0 && k != runEnd + 1) {
            s.push_back(':');
        }
        appendHex(s, group(addr, k));
    }
}

void IPAddress::get_V6IFN_str(std::string& s) const {
    get_V6_str(s);
    s.push_back('%');
    // Only the low 16 bits of ifn are printed, the same mask used when the interface number is
    // read from the system.
    s += std::to_string(ifn & 0xFFFF);
}

void IPAddress::get_port_str(std::string& s) const {
    s = std::to_string(get_port());
}

void IPAddress::get_if_str(std::string& s) const {
    s = std::to_string(ifn & 0xFFFF);
}

void IPAddress::get_add_str(std::string& s) const {
    if (is_V4()) {
        get_V4_str(s);
    } else {
        get_V6_str(s);
    }
}

void IPAddress::get_str(std::string& s) const {
    get_add_str(s);
    s.push_back(',');
    s += std::to_string(get_port());
}

void IPAddress::get_full_str(std::string& s) const {
    get_add_str(s);
    s.push_back('%');
    s += std::to_string(ifn & 0xFFFF);
    s.push_back(',');
    s += std::to_string(get_port());
}

bool IPAddress::set_V6_str(const std::string& text) {
    if (text.empty()) {
        setGroup(addr, 0, 0);
        return false;
    }
    uint16_t groups[8] = {};
    uint16_t value = 0;
    int digits = 0;
    int i = 0;
    int compressAt = -1;
    bool afterColon = false;
    // Each ':' that follows a non-colon closes the current group. A ':' right after another
    // records compressAt as the index of the group that comes next. A third ':' in a row fails,
    // because compressAt is already set.
    for (const char c : text) {
        const int d = hexDigit(c);
        if (d >= 0) {
            if (++digits > 4) {
                return false;
            }
            value = static_cast<uint16_t>(value << 4 | d);
            afterColon = false;
        } else if (c == ':' && !afterColon) {
            groups[i] = value;
            // Writing groups[7] and then counting an eighth colon is the overflow point; groups
            // has only eight slots.
            if (++i > 7) {
                return false;
            }
            value = 0;
            digits = 0;
            afterColon = true;
        } else if (c == ':') {
            if (compressAt >= 0) {
                return false;
            }
            compressAt = i;
            digits = 0;
        } else {
            return false;
        }
    }
    groups[i] = value;

    // Without "::" exactly seven colons, that is eight groups, are required. With "::" at most
    // seven groups may have been written, so at least one group is filled with zeros.
    if (compressAt < 0) {
        if (i != 7) {
            return false;
        }
    } else {
        const int missing = 7 - i;
        if (missing <= 0) {
            return false;
        }
        // Tracing "fe80::1": groups[0]=0xfe80, compressAt=1, groups[1]=1, i=1, missing=6. The loop
        // moves groups[1] to groups[7], and the next loop zeroes groups 1..6.
        for (int k = i; k >= compressAt; --k) {
            groups[k + missing] = groups[k];
        }
        for (int k = compressAt; k < compressAt + missing; ++k) {
            groups[k] = 0;
        }
    }
    for (int k = 0; k < 8; ++k) {
        setGroup(addr, k, groups[k]);
    }
    return true;
}

bool IPAddress::set_port_str(const std::string& text) {
    uint16_t v = 0;
    if (!parseDecimal16(text, 0, v)) {
        return false;
    }
    set_port(v);
    return true;
}

bool IPAddress::set_str(const std::string& text) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    if (!set_V6_str(text.substr(0, comma))) {
        return false;
    }
    uint16_t v = 0;
    if (!parseDecimal16(text, comma + 1, v)) {
        return false;
    }
    set_port(v);
    return true;
}

bool IPAddress::set_V4_str(const std::string& text) {
    size_t dots[3];
    size_t from = 0;
    for (size_t& d : dots) {
        d = text.find('.', from);
        if (d == std::string::npos) {
            return false;
        }
        from = d + 1;
    }
    const size_t comma = text.find(',', dots[2] + 1);
    const size_t starts[4] = {0, dots[0] + 1, dots[1] + 1, dots[2] + 1};
    const size_t ends[4] = {dots[0], dots[1], dots[2],
                            comma == std::string::npos ? text.size() : comma};
    uint8_t octets[4];
    for (int k = 0; k < 4; ++k) {
        const long v = readLong(text.substr(starts[k], ends[k] - starts[k]));
        // Only a negative result is rejected. Each value is then cast to uint8_t.
        if (v < 0) {
            return false;
        }
        octets[k] = static_cast<uint8_t>(v);
    }
    uint16_t portValue = 0;
    if (comma != std::string::npos) {
        const long v = readLong(text.substr(comma + 1));
        if (v < 0) {
            return false;
        }
        portValue = static_cast<uint16_t>(v);
    }
    std::memset(addr, 0, 10);
    addr[10] = 0xFF;
    addr[11] = 0xFF;
    std::memcpy(addr + 12, octets, 4);
    set_port(portValue);
    ifn = 0;
    return true;
}

bool IPAddress::set_V4_str(const std::string& text, int& bits) {
    bits = 31;
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        return set_V4_str(text);
    }
    const long v = readLong(text.substr(slash + 1));
    if (v < 0 || v > 32) {
        return false;
    }
    bits = static_cast<int>(v);
    return set_V4_str(text.substr(0, slash));
}

int IPAddress::comp(const IPAddress& other) const {
    const int c = std::memcmp(addr, other.addr, sizeof(addr));
    if (c != 0) {
        // memcmp's result is reduced to -1 or 1. The port is compared in host order, so the order
        // follows the port's numeric value.
        return c > 0 ? 1 : -1;
    }
    if (get_port() != other.get_port()) {
        return get_port() > other.get_port() ? 1 : -1;
    }
    if (ifn != other.ifn) {
        return ifn > other.ifn ? 1 : -1;
    }
    return 0;
}

bool IPAddress::much_address(const IPAddress& other, int bits) const {
    if (is_V4()) {
        if (!other.is_V4() || bits < 1 || bits > 32) {
            return false;
        }
        const auto v4 = [](const uint8_t* a) {
            return static_cast<uint32_t>(a[12]) << 24 | static_cast<uint32_t>(a[13]) << 16 |
                   static_cast<uint32_t>(a[14]) << 8 | a[15];
        };
        if (bits == 32) {
            return v4(addr) == v4(other.addr);
        }
        return (v4(addr) >> (32 - bits)) == (v4(other.addr) >> (32 - bits));
    }
    if (is_zero() || other.is_V4() || other.is_zero() || bits < 1 || bits > 128) {
        return false;
    }
    // Whole bytes are compared first, then the top bits of the next byte. For example, bits 10
    // compares byte 0 and then byte 1 under mask 0xC0.
    const int whole = bits / 8;
    if (std::memcmp(addr, other.addr, static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (addr[whole] & mask) == (other.addr[whole] & mask);
}

// out18 must hold WIRE_SIZE bytes. The port is written high byte first.
void IPAddress::get_wire(uint8_t* out18) const {
    std::memcpy(out18, addr, 16);
    const uint16_t p = get_port();
    out18[16] = static_cast<uint8_t>(p >> 8);
    out18[17] = static_cast<uint8_t>(p);
}

// ifn is left untouched, since the wire image does not carry it.
void IPAddress::set_wire(const uint8_t* in18) {
    std::memcpy(addr, in18, 16);
    set_port(static_cast<uint16_t>(in18[16] << 8 | in18[17]));
}

} // namespace NUVEL
