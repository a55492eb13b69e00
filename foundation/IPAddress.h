#pragma once

#include <cstdint>
#include <string>

namespace NUVEL {

// An IPv6 address (IPv4 held as ::ffff:a.b.c.d) with port and interface number. A plain value.
// Its wire image is 18 bytes: the 16 address bytes, then the port high byte first.
class IPAddress {
public:
    static constexpr unsigned WIRE_SIZE = 18;

    uint8_t addr[16] = {}; // network byte order, byte 0 most significant
    uint16_t port = 0;     // network byte order (high byte first in memory)
    uint32_t ifn = 0;      // interface number (IPv6 scope id); 0 = none

    bool is_V4() const;
    bool is_zero() const;
    // True exactly for ::1, whatever the port and interface.
    bool is_loopback() const;

    uint16_t get_port() const;
    void set_port(uint16_t hostOrder);

    // Text forms; each clears `s` first.
    void get_V4_str(std::string& s) const;    // bytes 12..15 dotted decimal
    void get_V6_str(std::string& s) const;    // hex groups, first run of >= 2 zero groups as "::"
    void get_V6IFN_str(std::string& s) const; // V6 "%" interface
    void get_port_str(std::string& s) const;
    void get_if_str(std::string& s) const;
    void get_add_str(std::string& s) const;  // V4 form for IPv4, else V6 form
    void get_str(std::string& s) const;      // address "," port
    void get_full_str(std::string& s) const; // address "%" interface "," port (log form)

    // Parsers. On false the object may be partly overwritten; keep a copy if needed.
    [[nodiscard]] bool set_V6_str(const std::string& text);            // address only
    [[nodiscard]] bool set_port_str(const std::string& text);          // digits only, modulo 65536
    [[nodiscard]] bool set_str(const std::string& text);               // IPv6 "," port
    [[nodiscard]] bool set_V4_str(const std::string& text);            // a.b.c.d[,port]; ifn = 0
    [[nodiscard]] bool set_V4_str(const std::string& text, int& bits); // ...[/prefix]

    // Order: address bytes, then port (high byte first), then interface number.
    int comp(const IPAddress& other) const;
    bool operator<(const IPAddress& other) const { return comp(other) < 0; }
    bool operator==(const IPAddress& other) const { return comp(other) == 0; }

    // Same family, neither all zero, and the first `bits` bits agree.
    bool much_address(const IPAddress& other, int bits) const;

    // 18-byte wire image: address then port in network order. `ifn` never travels.
    void get_wire(uint8_t* out18) const;
    void set_wire(const uint8_t* in18);
};

} // namespace NUVEL
