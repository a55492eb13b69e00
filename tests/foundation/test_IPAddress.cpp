/*
 * Checks IPAddress, which holds 16 address bytes in addr, a port stored in network byte order and
 * an interface number ifn. The cases cover IPv6 text output and parsing, and IPv4 parsing into the
 * IPv4-mapped form. They also cover the "address%interface,port" text, the wire form, ordering for
 * use as a map key, family and loopback checks, and prefix matching with much_address.
 */
#include "foundation/IPAddress.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

using NUVEL::IPAddress;

// A parse failure is reported, but the test goes on with the address as it stands.
IPAddress v6(const std::string& text, uint16_t port = 0, uint32_t ifn = 0) {
    IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.set_port(port);
    a.ifn = ifn;
    return a;
}

// Reads addr back as eight 16-bit groups, high byte first, so cases can be written in the text's
// own group order.
std::vector<uint16_t> groups(const IPAddress& a) {
    std::vector<uint16_t> g;
    for (int k = 0; k < 8; ++k) {
        g.push_back(static_cast<uint16_t>(a.addr[2 * k] << 8 | a.addr[2 * k + 1]));
    }
    return g;
}

// Only a run of at least two zero groups is shortened to "::". The first such run wins even when a
// later one is longer, as in "1::2:0:0:0:3". Groups print as lower-case hex with no leading zeros.
TEST(IPAddressTest, V6TextCompressesOnlyTheFirstRunOfZeroGroups) {
    struct Case {
        const char* name;
        std::vector<uint16_t> groups;
        const char* text;
    } cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {"loopback", {0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {"link local", {0xfe80, 0, 0, 0, 0xa, 0xb, 0xc, 0xd}, "fe80::a:b:c:d"},
        {"first run wins", {1, 0, 0, 2, 0, 0, 0, 3}, "1::2:0:0:0:3"},
        {"single zero group kept", {0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"},
        {"run at the end", {1, 2, 3, 4, 5, 6, 0, 0}, "1:2:3:4:5:6::"},
        {"ipv4 mapped", {0, 0, 0, 0, 0, 0xffff, 0xa00, 1}, "::ffff:a00:1"},
        {"no zero", {0xffff, 1, 2, 3, 4, 5, 6, 0xabcd}, "ffff:1:2:3:4:5:6:abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IPAddress a;
        for (int k = 0; k < 8; ++k) {
            a.addr[2 * k] = static_cast<uint8_t>(c.groups[k] >> 8);
            a.addr[2 * k + 1] = static_cast<uint8_t>(c.groups[k]);
        }
        std::string s = "stale";
        a.get_V6_str(s);
        EXPECT_EQ(s, c.text);
    }
}

// The parser accepts upper-case hex and a single leading ':'. It rejects an interface suffix, a
// port, a 5-digit group, a second "::", and seven groups written together with "::" at either end.
TEST(IPAddressTest, V6ParserAcceptsAndRejects) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint16_t> groups; // checked when ok
    } cases[] = {
        {"fe80::1", true, {0xfe80, 0, 0, 0, 0, 0, 0, 1}},
        {"1:2:3::4:5:6", true, {1, 2, 3, 0, 0, 4, 5, 6}},
        {"2001:db8:1:2::1", true, {0x2001, 0xdb8, 1, 2, 0, 0, 0, 1}},
        {"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"::", true, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"::1", true, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", true, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"FE80::ABCD", true, {0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd}},
        {":1:2:3:4:5:6:7", true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"1:2:3:4:5:6::", true, {1, 2, 3, 4, 5, 6, 0, 0}},
        {"1:2:3:4:5:6:7", false, {}},
        {"1::2::3", false, {}},
        {"12345::1", false, {}},
        {":::", false, {}},
        {"fe80::1%2", false, {}},
        {"::1:2:3:4:5:6:7", false, {}},
        {"1:2:3:4:5:6:7::", false, {}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"fe80::1,80", false, {}},
        {"", false, {}},
        {"g::1", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IPAddress a;
        EXPECT_EQ(a.set_V6_str(c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(groups(a), c.groups);
        }
    }
}

TEST(IPAddressTest, V6TextRoundTripsForRandomAddresses) {
    std::mt19937 rng(7);
    // 2000 random addresses must print and then parse back to the same groups, which ties the
    // formatter's choice of run to what the parser accepts.
    for (int n = 0; n < 2000; ++n) {
        IPAddress a;
        for (int k = 0; k < 8; ++k) {
            // Mostly zero groups, so that runs of every length and place occur.
            const uint16_t g = (rng() % 3 == 0) ? static_cast<uint16_t>(rng()) : 0;
            a.addr[2 * k] = static_cast<uint8_t>(g >> 8);
            a.addr[2 * k + 1] = static_cast<uint8_t>(g);
        }
        std::string s;
        a.get_V6_str(s);
        IPAddress b;
        ASSERT_TRUE(b.set_V6_str(s)) << s;
        ASSERT_EQ(groups(a), groups(b)) << s;
    }
}

TEST(IPAddressTest, TextFormsOfAddressPortAndInterface) {
    std::string s;
    IPAddress def;
    def.get_str(s);
    // The default address prints as "::" with port 0. The full form puts "%interface" between the
    // address and the port.
    EXPECT_EQ(s, "::,0");
    def.get_full_str(s);
    EXPECT_EQ(s, "::%0,0");

    const IPAddress ll = v6("fe80::1:2:3:4", 19640, 2);
    ll.get_full_str(s);
    EXPECT_EQ(s, "fe80::1:2:3:4%2,19640");
    ll.get_V6IFN_str(s);
    EXPECT_EQ(s, "fe80::1:2:3:4%2");
    ll.get_port_str(s);
    EXPECT_EQ(s, "19640");
    ll.get_if_str(s);
    EXPECT_EQ(s, "2");

    // Text forms print the low 16 bits of the interface number.
    const IPAddress wide = v6("::1", 1, 0x10005);
    wide.get_full_str(s);
    EXPECT_EQ(s, "::1%5,1");
}

TEST(IPAddressTest, PortIsStoredInNetworkOrder) {
    IPAddress a;
    a.set_port(0x1234);
    // Reads the stored port bytes directly, and the high byte must come first.
    const auto* raw = reinterpret_cast<const uint8_t*>(&a.port);
    EXPECT_EQ(raw[0], 0x12);
    EXPECT_EQ(raw[1], 0x34);
    EXPECT_EQ(a.get_port(), 0x1234);

    uint8_t wire[IPAddress::WIRE_SIZE];
    a = v6("fe80::9", 19642, 7);
    // Wire bytes 0 to 15 are the address and bytes 16 and 17 the port, high byte first. The
    // interface is not carried, so set_wire leaves ifn at 0.
    a.get_wire(wire);
    EXPECT_EQ(wire[0], 0xfe);
    EXPECT_EQ(wire[15], 0x09);
    EXPECT_EQ(wire[16], 19642 >> 8);
    EXPECT_EQ(wire[17], 19642 & 0xFF);
    IPAddress back;
    back.set_wire(wire);
    EXPECT_EQ(back.ifn, 0U);
    back.ifn = 7;
    EXPECT_EQ(back, a);
}

// Each octet is kept modulo 256 (300 becomes 44) and the port modulo 65536 (70000 - 65536 = 4464).
// Spaces and an empty octet, read as 0, are accepted. Fewer than four octets or a minus sign fail
// the parse.
TEST(IPAddressTest, V4ParserAndTextForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* str; // get_str when ok
    } cases[] = {
        {"10.0.0.1,5000", true, "10.0.0.1,5000"},
        {"10.0.0.1", true, "10.0.0.1,0"},
        {"300.1.2.3", true, "44.1.2.3,0"},
        {" 1. 2.3.4", true, "1.2.3.4,0"},
        {"1..3.4", true, "1.0.3.4,0"},
        {"1.2.3.4,70000", true, "1.2.3.4,4464"},
        {"1.2.3", false, nullptr},
        {"-1.2.3.4", false, nullptr},
        {"1.2.3.4,-5", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from an IPv6 address with interface 9 shows that a successful IPv4 parse
        // replaces the address and clears ifn.
        IPAddress a = v6("fe80::1", 1, 9);
        EXPECT_EQ(a.set_V4_str(c.text), c.ok);
        if (c.ok) {
            std::string s;
            a.get_str(s);
            EXPECT_EQ(s, c.str);
            EXPECT_TRUE(a.is_V4());
            EXPECT_EQ(a.ifn, 0U);
        }
    }
    IPAddress a;
    ASSERT_TRUE(a.set_V4_str("10.0.0.1,5000"));
    std::string s;
    a.get_V6_str(s);
    EXPECT_EQ(s, "::ffff:a00:1");
    a.get_add_str(s);
    EXPECT_EQ(s, "10.0.0.1");
    const IPAddress unchanged = a;
    EXPECT_FALSE(a.set_V4_str("1.2.3"));
    // A failed parse leaves every field as it was.
    EXPECT_EQ(a, unchanged);
}

TEST(IPAddressTest, V4PrefixLength) {
    struct Case {
        const char* text;
        bool ok;
        int bits;
    } cases[] = {
        {"192.168.1.0", true, 31}, {"192.168.1.0/24", true, 24}, {"10.0.0.0/0", true, 0},
        {"10.0.0.0/32", true, 32}, {"10.0.0.0/33", false, 31},   {"10.0.0.0/-1", false, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IPAddress a;
        // bits starts at -7 and every case expects another value, so set_V4_str writes it whether
        // or not the parse succeeds.
        int bits = -7;
        EXPECT_EQ(a.set_V4_str(c.text, bits), c.ok);
        EXPECT_EQ(bits, c.bits);
    }
}

// set_str needs the ',' separator. An empty port means 0, non-digits fail, 65537 wraps to 1, and
// ifn is left untouched.
TEST(IPAddressTest, SetStrAndSetPortStr) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"fe80::1", false, 0},    {"fe80::1,", true, 0},  {"fe80::1,80a", false, 0},
        {"fe80::1,80", true, 80}, {"::1,65537", true, 1}, {"zz,80", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IPAddress a;
        a.ifn = 4;
        EXPECT_EQ(a.set_str(c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(a.get_port(), c.port);
            EXPECT_EQ(a.ifn, 4U);
        }
    }
    IPAddress a;
    a.set_port(9);
    // A rejected port string leaves the port at 9, and an empty one sets 0.
    EXPECT_FALSE(a.set_port_str("12x"));
    EXPECT_EQ(a.get_port(), 9);
    EXPECT_TRUE(a.set_port_str(""));
    EXPECT_EQ(a.get_port(), 0);
    EXPECT_TRUE(a.set_port_str("19642"));
    EXPECT_EQ(a.get_port(), 19642);
}

// comp returns -1, 0 or 1. It compares the address bytes first, then the port as a number, then
// ifn, and operator< and std::map follow the same order.
TEST(IPAddressTest, OrderIsAddressThenPortThenInterface) {
    const IPAddress p80 = v6("::1", 80);
    const IPAddress p81 = v6("::1", 81);
    EXPECT_EQ(p80.comp(p81), -1);
    EXPECT_EQ(p81.comp(p80), 1);
    EXPECT_EQ(v6("::1", 80, 1).comp(v6("::1", 80, 2)), -1);
    EXPECT_EQ(p80.comp(p80), 0);
    // The port compares as a number, not by its stored (network order) bytes.
    EXPECT_TRUE(v6("::1", 0x00FF) < v6("::1", 0x0100));
    // Address bytes compare from byte 0 and decide before the port.
    EXPECT_TRUE(v6("::1", 9000) < v6("::2", 1));

    IPAddress v4;
    ASSERT_TRUE(v4.set_V4_str("0.0.0.0"));
    EXPECT_TRUE(v6("::fffe:ffff:ffff") < v4);

    std::map<IPAddress, int> m;
    m[p81] = 1;
    m[p80] = 2;
    m[v6("::1", 80, 3)] = 3;
    // Storing p80 again overwrites its value instead of adding a key, while the interface-3 entry
    // stays separate.
    m[p80] = 4;
    ASSERT_EQ(m.size(), 3U);
    EXPECT_EQ(m.begin()->first, p80);
    EXPECT_EQ(m.begin()->second, 4);
    EXPECT_EQ(m.rbegin()->first, p81);
}

TEST(IPAddressTest, LoopbackAndFamilies) {
    EXPECT_TRUE(v6("::1", 5, 9).is_loopback());
    EXPECT_FALSE(v6("::").is_loopback());
    IPAddress v4;
    ASSERT_TRUE(v4.set_V4_str("127.0.0.1"));
    EXPECT_FALSE(v4.is_loopback());
    EXPECT_TRUE(v4.is_V4());
    EXPECT_FALSE(IPAddress().is_V4());
}

// much_address compares the first bits bits of the two addresses and is false across families. For
// /25, the octets 10 (00001010) and 200 (11001000) differ in their first bit. For /9, fe80 and
// fe00 share the byte 0xfe but differ in the ninth bit.
TEST(IPAddressTest, PrefixMatch) {
    IPAddress a4;
    IPAddress b4;
    ASSERT_TRUE(a4.set_V4_str("192.168.1.10"));
    ASSERT_TRUE(b4.set_V4_str("192.168.1.200"));
    struct Case {
        const char* name;
        IPAddress a;
        IPAddress b;
        int bits;
        bool expected;
    } cases[] = {
        {"v4 /24", a4, b4, 24, true},
        {"v4 /25", a4, b4, 25, false},
        {"v4 /32 differs", a4, b4, 32, false},
        {"v4 /32 same", a4, a4, 32, true},
        {"v4 against v6", a4, v6("fe80::1"), 8, false},
        {"v6 /64", v6("fe80::1"), v6("fe80::2"), 64, true},
        {"v6 /127", v6("fe80::2"), v6("fe80::3"), 127, true},
        {"v6 /128", v6("fe80::2"), v6("fe80::3"), 128, false},
        {"v6 /9 across a byte", v6("fe80::"), v6("fe00::"), 9, false},
        {"v6 against zero", v6("fe80::1"), v6("::"), 1, false},
        {"zero against v6", v6("::"), v6("fe80::1"), 1, false},
        {"v6 against v4", v6("fe80::1"), a4, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.much_address(c.b, c.bits), c.expected);
    }
}

} // namespace
