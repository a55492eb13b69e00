// The client against the real responder, in network namespaces of their own: every family of
// requests the client makes, answered by the responder's worker.
#include "management/Find.h"
#include "management/Target.h"

#include "foundation/Buffer.h"
#include "foundation/CRC16.h"
#include "helpers/FakeResponder.h"
#include "helpers/FindSupport.h"
#include "helpers/LogCapture.h"
#include "helpers/NetNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using NUVEL::IPAddress;
using SORVANI::Find;
using SORVANI::Icon;
using SORVANI::Receive;
using SORVANI::Target;
using testhelpers::address;
using testhelpers::FakeResponder;
using testhelpers::inNamespace;
using testhelpers::LogCapture;
using testhelpers::loopback;
using testhelpers::loopbackSetting;
using testhelpers::NetNamespace;

using Unit = Target::Setting::_Config::_Unit;

using testhelpers::makeIcon;

// Fills n bytes from a linear congruential step started at 99, each byte the top eight bits of the
// 32-bit state, so the same n always gives the same bytes.
NUVEL::Buffer makeData(size_t n) {
    NUVEL::Buffer data(n);
    uint32_t x = 99;
    for (uint8_t& b : data) {
        x = x * 1664525 + 1013904223;
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// A host-like responder: loopback discovery, default kind 5, the host's "VL1" registration
// (kind 4, number 1 of the option0 space) and more.
Target::Setting hostSetting() {
    Target::Setting s;
    // Id 42 is what discovery reports and what a client with wantedID 42 looks for.
    s.targetID = 42;
    s.defaultKind = 5;
    s.name = "VantorelleHost";
    // "[myaddress]" comes back as the address the client reached the responder at, "[::1]" on
    // loopback and "[fe80::1]" over the link below.
    s.outputDescription = "pcm [myaddress] out";
    s.firmwareVersion = "1.4.3";
    s.firmwareAddress = "http://fw.example/latest";
    s.rebootAllowed = true;
    s.information0 = "info zero";
    s.information1 = {"first", "second", "third"};
    s.information4 = "info four";
    s.information5 = {"only"};
    s.loopbackDiscovery = true;
    // Without it the worker runs at the idle scheduling class, and a machine busy with other
    // work can hold its answers past the client's 100 ms window.
    s.synchro = true;
    // Ports 5000, 5002, 5005 and 5007 carry numbers 1, 2, 5 and 3; the getPort and findTarget
    // tests look them up by kind and number.
    s.staticRegistrations = {
        {5000, 1, "VL1", 1, 4},   // kind 4, option0 space
        {5002, 2, "SinkA", 1, 1}, // kind 1, option0 space
        {5005, 5, "SinkB", 1, 1},
        {5007, 3, "Other", 0, 4}, // kind 4, option1 space
    };
    return s;
}

// Waits (bounded) until `done` holds; the answer says whether it did.
bool eventually(const std::function<bool()>& done) {
    // Up to 300 checks 10 ms apart, about three seconds, and one last check after the final sleep.
    for (int i = 0; i < 300; ++i) {
        if (done()) {
            return true;
        }
        NUVEL::Clock::sleep(NUVEL::Clock::fromMilli(10));
    }
    return done();
}

// Runs body with an open responder of the setting and an open client, in a namespace.
template <typename T = Target>
void withTarget(const Target::Setting& setting,
                const std::type_identity_t<std::function<void(T&, Find&)>>& body) {
    // std::type_identity_t keeps T from being deduced from the lambda, so T is Target unless
    // named, as in withTarget<StoringTarget>.
    inNamespace([&] {
        T target(setting);
        // State 0 after open; later tests wait for state 3 after a reboot or an applied finale.
        ASSERT_TRUE(target.open(false));
        ASSERT_EQ(target.getState(), 0);
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        body(target, find);
        // The responder closes after the body, inside the same namespace.
        target.close();
    });
}

// ---- discovery ----

TEST(FindTargetTest, DiscoversTheResponderOnLoopbackOnlyWhenItAllowsIt) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "loopback discovery" : "no loopback discovery");
        Target::Setting s = hostSetting();
        s.loopbackDiscovery = allowed;
        withTarget(s, [&](Target&, Find& find) {
            std::map<IPAddress, Find::FindTargetSt> targets;
            ASSERT_TRUE(find.findTarget(targets));
            ASSERT_EQ(targets.size(), allowed ? 1u : 0u);
            if (allowed) {
                EXPECT_TRUE(targets.begin()->first == loopback());
                EXPECT_EQ(targets.begin()->second.id, 42u);
                EXPECT_EQ(targets.begin()->second.name, "VantorelleHost");
            }
            uint64_t id = 0;
            std::string name;
            EXPECT_TRUE(find.getTarget(loopback(), id, name));
            // The lookup still returns true when nothing answers; the id is then all ones.
            EXPECT_EQ(id, allowed ? 42u : 0xFFFFFFFFFFFFFFFFu);
            EXPECT_EQ(find.pingTarget(loopback()), allowed);
        });
    }
}

TEST(FindTargetTest, MulticastDiscoveryOverALink) {
    NetNamespace client("ftc");
    NetNamespace host("fth");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(host.ok());
    // The two namespaces share one link with link-local addresses fe80::a and fe80::1; the
    // client's interface index scopes every address it sees.
    ASSERT_TRUE(client.linkTo(host, "ca0", "hb0", "fe80::a", "fe80::1"));
    const uint32_t link = client.ifindex("ca0");

    Target::Setting s = hostSetting();
    s.loopbackDiscovery = false;
    Target target(s);
    // run executes in the host's namespace, where the responder binds to hb0 by index.
    ASSERT_TRUE(
        host.run([&] { ASSERT_TRUE(target.open(static_cast<int>(host.ifindex("hb0")), false)); }));
    ASSERT_TRUE(client.run([&] {
        Find::Setting cs;
        // Only a responder with id 42 is wanted.
        cs.wantedID = 42;
        cs.name = "VantorelleController";
        Find find(cs);
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Find::FindTargetSt> targets;
        ASSERT_TRUE(find.findTarget(targets));
        ASSERT_EQ(targets.size(), 1u);
        // The host's link-local address at TARGET_PORT, scoped to the client's interface.
        EXPECT_TRUE(targets.begin()->first == address("fe80::1", Find::TARGET_PORT, link));
        EXPECT_EQ(targets.begin()->second.name, "VantorelleHost");

        // The controller's search: the host's control port under "VL1".
        std::map<IPAddress, Find::TargetConnectInfo> hosts;
        // MODE(12) asks for kind 4 registrations in the option0 space, which holds only VL1 at
        // port 5000.
        ASSERT_TRUE(find.findTarget(targets, hosts, Find::MODE(12)));
        ASSERT_EQ(hosts.size(), 1u);
        EXPECT_TRUE(hosts.begin()->first == address("fe80::1", 5000, link));
        EXPECT_EQ(hosts.begin()->second.name, "VL1");
        EXPECT_EQ(hosts.begin()->second.output, "pcm [fe80::1] out");
    }));
    target.close();
}

// ---- ports and bit maps ----

TEST(FindTargetTest, ReceiversPortsAndBitMaps) {
    withTarget(hostSetting(), [](Target&, Find& find) {
        const IPAddress a = loopback();
        // Receivers of kind 1 are asked for their node at their own port.
        FakeResponder sinks;
        // Fakes stand at the ports of SinkA (5002) and SinkB (5005); each answers the node query
        // with its own number in option0 and option3, so the test can tell which one answered.
        ASSERT_TRUE(sinks.open(5002));
        ASSERT_TRUE(sinks.openOther(5005));
        sinks.start([](FakeResponder& f, const Receive& req, const IPAddress& from) {
            if (req.getMessage() == SORVANI::SYNCHRONODE_REQ) {
                const uint16_t tag = f.onOther() ? 5 : 2;
                f.answer(from, SORVANI::SYNCHRONODE_ANS, 1, tag, 0, 0, tag, "", f.onOther());
            }
        });

        uint16_t count0 = 0;
        uint16_t count1 = 0;
        uint8_t map0[512];
        uint8_t map1[512];
        ASSERT_TRUE(find.getPort(a, Find::MODE(0x19), count0, count1, map0, map1));
        // count0 is 5 while only numbers 2 and 5 are registered, so it follows the highest number;
        // map0 has bit n set for number n.
        EXPECT_EQ(count0, 5);
        EXPECT_EQ(count1, 0);
        EXPECT_EQ(map0[0], 0x24); // numbers 2 and 5
        // MODE(0x1C) splits the two spaces: number 1 (0x02) in option0 and number 3 (0x08) in
        // option1.
        ASSERT_TRUE(find.getPort(a, Find::MODE(0x1C), count0, count1, map0, map1));
        EXPECT_EQ(count0, 1);
        EXPECT_EQ(count1, 3);
        EXPECT_EQ(map0[0], 0x02);
        EXPECT_EQ(map1[0], 0x08);

        struct Case {
            const char* name;
            Find::MODE mode;
            uint16_t number;
            uint16_t port; // 0: none
            const char* receiver;
            uint16_t node;
        };
        // A kind 1 receiver also reports the node its fake answered; port 0 means no receiver, and
        // then version, name and node go unchecked.
        const Case cases[] = {
            {"kind 4 in option0", Find::MODE(12), 1, 5000, "VL1", 0},
            {"kind 4 in option1", Find::MODE(0x14), 3, 5007, "Other", 0},
            {"kind 1 with its node", Find::MODE(9), 5, 5005, "SinkB", 5},
            {"unregistered number", Find::MODE(12), 2, 0, "", 0},
            {"kind 2 has none", Find::MODE(10), 2, 0, "", 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            IPAddress receiver;
            uint16_t version = 0;
            std::string name;
            Find::SynchroNodeInfo info;
            ASSERT_TRUE(find.getPort(a, c.mode, c.number, receiver, version, name, info));
            EXPECT_EQ(receiver.get_port(), c.port);
            if (c.port != 0) {
                EXPECT_EQ(version, 1);
                EXPECT_EQ(name, c.receiver);
                EXPECT_EQ(info.option0, c.node);
            }
        }

        std::map<IPAddress, Find::FindTargetSt> targets;
        targets[a] = {42, "VantorelleHost"};
        std::map<IPAddress, Find::TargetConnectInfo> out;
        // MODE(9) lists the kind 1 receivers: both fakes, each with its node tag and the output
        // text filled in with ::1.
        ASSERT_TRUE(find.findTarget(targets, out, Find::MODE(9)));
        ASSERT_EQ(out.size(), 2u);
        for (const auto& [key, info] : out) {
            EXPECT_TRUE(info.multiport);
            EXPECT_EQ(info.output, "pcm [::1] out");
            EXPECT_EQ(info.node.option0, key.get_port() == 5002 ? 2 : 5);
        }

        IPAddress receiver;
        Find::TargetConnectInfo info;
        // getOutput finds receiver 2 by number and returns its port, its name and the responder's
        // name.
        ASSERT_TRUE(find.getOutput(a, 2, receiver, info));
        EXPECT_TRUE(receiver == loopback(5002));
        EXPECT_EQ(info.name, "SinkA");
        EXPECT_EQ(info.targetName, "VantorelleHost");
        EXPECT_EQ(info.output, "pcm [::1] out");
        sinks.stop();
    });
}

// ---- status entries ----

TEST(FindTargetTest, StatusEntriesOfLocalRegistrations) {
    withTarget(hostSetting(), [](Target&, Find& find) {
        const IPAddress a = loopback();
        // Two local services register their status over ::1.
        NUVEL::Socket service;
        // A plain UDP socket on ::1 plays the local services; bindV6 with port 0 writes the port
        // it got into local, which the expected key uses.
        ASSERT_TRUE(service.open(NUVEL::Socket::UDPV6ONLY));
        IPAddress local = loopback(0);
        ASSERT_TRUE(service.bindV6(local, 0));
        const IPAddress peer = address("fe80::77", 7000);
        // Only entries 1 and 3 are registered, so entry 2 never exists.
        for (uint16_t n : {1, 3}) {
            SORVANI::SendBuffer regist(SORVANI::STATUS_REGIST, SORVANI::StatusID(0), n,
                                       n == 1 ? 0 : 2, 0, n == 1 ? 1 : 2);
            ASSERT_TRUE(regist.set_add_str(peer, "entry" + std::to_string(n)));
            regist.update();
            ASSERT_TRUE(service.sendToV6(regist, a, true));
        }
        uint16_t count = 0;
        // Registration arrives by datagram, so the test polls until the responder reports count 3,
        // again the highest entry number.
        ASSERT_TRUE(eventually([&] { return find.getStatus(a, count) && count == 3; }));

        std::map<IPAddress, Find::FindTargetSt> targets;
        targets[a] = {42, "VantorelleHost"};
        std::map<IPAddress, Find::TargetStatusInfo> out;
        ASSERT_TRUE(find.findTarget(targets, out));
        // Entry 3 speaks version 2 and is left out; entry 2 does not exist.
        ASSERT_EQ(out.size(), 1u);
        // The entry is keyed by the registering socket's own address and port.
        EXPECT_TRUE(out.begin()->first == loopback(local.get_port()));
        const Find::TargetStatusInfo& info = out.begin()->second;
        EXPECT_EQ(info.number, 1);
        EXPECT_EQ(info.kind, 0);
        EXPECT_EQ(info.version, 1);
        EXPECT_TRUE(info.peer == peer);
        EXPECT_EQ(info.name, "entry1");
        EXPECT_EQ(info.targetName, "VantorelleHost");
    });
}

// ---- information, firmware, reboot ----

TEST(FindTargetTest, InformationFirmwareAndReboot) {
    withTarget(hostSetting(), [](Target& target, Find& find) {
        const IPAddress a = loopback();
        std::string text;
        EXPECT_TRUE(find.Infomation(a, 0, text));
        EXPECT_EQ(text, "info zero");
        EXPECT_TRUE(find.Infomation(a, 4, text));
        EXPECT_EQ(text, "info four");
        EXPECT_FALSE(find.Infomation(a, 9, text));
        NUVEL::Buffer bytes;
        EXPECT_TRUE(find.Infomation(a, 2, bytes)); // no clock offset published for us
        // Eight zero bytes.
        EXPECT_EQ(bytes, NUVEL::Buffer(8, 0));
        EXPECT_TRUE(find.Infomation(a, 3, bytes)); // the responder's link-local addresses
        // A whole number of 16-byte IPv6 addresses.
        EXPECT_EQ(bytes.size() % 16, 0u);
        std::vector<std::string> lines;
        EXPECT_TRUE(find.Infomation(a, 1, lines));
        EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third"}));
        EXPECT_TRUE(find.Infomation(a, 5, lines));
        EXPECT_EQ(lines, std::vector<std::string>{"only"});

        EXPECT_TRUE(find.FwVersion(a, text));
        EXPECT_EQ(text, "1.4.3");
        EXPECT_TRUE(find.FwURL(a, text));
        EXPECT_EQ(text, "http://fw.example/latest");

        // Only asking keeps the responder running; a code ends its worker.
        EXPECT_TRUE(find.Reboot(a, false, 7));
        // Asking alone leaves the worker running.
        EXPECT_EQ(target.getState(), 0);
        EXPECT_TRUE(find.Reboot(a, true, 9));
        // The worker ends after the answer, so the test waits for state 3 and then reads back the
        // code 9 it sent.
        EXPECT_TRUE(eventually([&] { return target.getState() == 3; }));
        EXPECT_EQ(target.getRebootCode(), 9);
    });
    // A setting with only loopback discovery and synchro: no firmware texts, and reboot is
    // refused.
    Target::Setting closed;
    closed.loopbackDiscovery = true;
    closed.synchro = true;
    withTarget(closed, [](Target& target, Find& find) {
        std::string text = "old";
        EXPECT_FALSE(find.FwVersion(loopback(), text));
        EXPECT_EQ(text, "");
        EXPECT_FALSE(find.FwURL(loopback(), text));
        // Both the reboot and the bare question fail, and the state stays 0.
        EXPECT_FALSE(find.Reboot(loopback(), true, 9));
        EXPECT_FALSE(find.Reboot(loopback(), false, 0));
        EXPECT_EQ(target.getState(), 0);
    });
}

// ---- icons ----

TEST(FindTargetTest, IconsWithTheSizeFallback) {
    // s.icons[i] is icon number i + 1, the layout the lookup s.icons[c.expected - 1] relies on.
    Target::Setting s = hostSetting();
    s.icons[0] = makeIcon(32, 32, false, 1); // icon 1: 10 rows a request
    s.icons[1] = makeIcon(16, 16, false, 2); // icon 2
    s.icons[2] = makeIcon(1000, 3, true, 3); // icon 3: one row a request
    s.icons[5] = makeIcon(40, 7, false, 6);  // icon 6
    s.icons[6] = makeIcon(2, 2000, true, 7); // icon 7: more asked at once than one answer
    withTarget(s, [&](Target&, Find& find) {
        struct Case {
            const char* name;
            Find::ICON icon;
            int wanted; // -1: single download
            int expected;
        };
        // Single downloads give the icon or an empty one; with a wanted width, icon 2 (16 wide) is
        // kept for 16 and gives way to icon 1 for 32, a missing icon 4 gives icon 3, and icons 5
        // and 8 give icons 6 and 7.
        const Case cases[] = {
            {"4-byte pixels", 1, -1, 1},
            {"one request", 2, -1, 2},
            {"byte pixels", 3, -1, 3},
            {"many short rows", 7, -1, 7},
            {"no icon 4", 4, -1, 0},
            {"outside 1 to 8", 9, -1, 0},
            {"the size asked for", 2, 16, 2},
            {"too small: the row above", 2, 32, 1},
            {"missing: the next candidate", 4, 16, 3},
            {"candidates of 5", 5, 16, 6},
            {"icon 8 falls back to 7", 8, 40, 7},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Starts non-empty, so an empty result shows the download cleared it.
            Icon got = makeIcon(1, 1, true, 0);
            const bool ok = c.wanted < 0 ? find.downloadIcon(loopback(), c.icon, got)
                                         : find.downloadIcon(loopback(), c.icon, got,
                                                             static_cast<uint16_t>(c.wanted));
            ASSERT_TRUE(ok);
            if (c.expected == 0) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            const Icon& want = s.icons[c.expected - 1];
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.bytePixels, want.bytePixels);
            EXPECT_TRUE(got.pixels == want.pixels);
        }
        Icon got;
        // Family 3 is refused.
        EXPECT_FALSE(find.downloadIcon(loopback(), 0x30001, got));
        // A responder serves no receiver icons: the request is echoed as unknown.
        EXPECT_TRUE(find.downloadIcon(loopback(), Find::ICON_SINK + 1, got));
        EXPECT_TRUE(got.empty());
    });
}

// ---- settings ----

// A responder that stores its settings, as an owner that overrides the hooks does.
class StoringTarget : public Target {
public:
    using Target::Target;
    // close is called here, before stored_, sets_ and the mutex are destroyed.
    ~StoringTarget() { close(); }

    // A copy taken under the lock.
    std::vector<std::pair<uint16_t, bool>> sets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sets_;
    }
    // 0 until a finale, then 1 for apply or 2 for discard.
    int finale() const { return finale_.load(); }

protected:
    bool ConfigGet(uint16_t unit, std::string& text, uint16_t& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = stored_.find(unit);
        if (it == stored_.end()) {
            return false; // never set: the defaults answer
        }
        text = it->second.first;
        value = it->second.second;
        return true;
    }
    // Stores the pair for later reads and records the unit with its reset flag.
    bool ConfigSet(uint16_t unit, const std::string& text, const uint16_t& value,
                   bool reset) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stored_[unit] = {text, value};
        sets_.emplace_back(unit, reset);
        return true;
    }
    bool ConfigFinale(bool apply) override {
        finale_ = apply ? 1 : 2;
        return true;
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::map<uint16_t, std::pair<std::string, uint16_t>> stored_;
    std::vector<std::pair<uint16_t, bool>> sets_;
    std::atomic<int> finale_{0};
};

Target::Setting unitsSetting() {
    Target::Setting s = hostSetting();
    // Seven units, type codes 1 to 7; offset holds -5, 5 and -2 as 16-bit two's complement, mode
    // has three choices and default 2, and fixed is the choice that refuses sets.
    s.units = {
        Unit{1, "volume", "", 0, 100, 10, {}, 0},
        Unit{2, "offset", "", 0xFFFB, 5, 0xFFFE, {}, 0},
        Unit{3, "loud", "", 0, 1, 1, {}, 0},
        Unit{4, "label", "hello", 0, 0, 0, {}, 0},
        Unit{5, "mode", "", 0, 0, 2, {"a", "b", "c"}, 0},
        Unit{6, "fixed", "", 0, 0, 1, {"x", "y"}, 0},
        Unit{7, "count", "", 1, 32767, 3, {}, 0},
    };
    return s;
}

// Compares entry by entry in order, after asserting equal lengths.
void expectUnits(const std::list<Find::TargetSettingInfo>& list,
                 const std::vector<Find::TargetSettingInfo>& expected) {
    ASSERT_EQ(list.size(), expected.size());
    auto want = expected.begin();
    for (const Find::TargetSettingInfo& got : list) {
        SCOPED_TRACE(want->name);
        EXPECT_EQ(got.kind, want->kind);
        EXPECT_EQ(got.name, want->name);
        EXPECT_EQ(got.value, want->value);
        EXPECT_EQ(got.choices, want->choices);
        EXPECT_EQ(got.current, want->current);
        EXPECT_EQ(got.minimum, want->minimum);
        EXPECT_EQ(got.maximum, want->maximum);
        EXPECT_EQ(got.defaultValue, want->defaultValue);
        ++want;
    }
}

TEST(FindTargetTest, SettingsReadSetResetAndFinale) {
    using V = std::vector<std::string>;
    // kind, name, value, choices, current, minimum, maximum, defaultValue
    const std::vector<Find::TargetSettingInfo> defaults = {
        {2, "volume", "", {}, 10, 0, 100, 10},
        {2, "offset", "", {}, -2, -5, 5, -2},
        {3, "loud", "", V{"disable", "enable"}, 1, 0, 1, 1},
        {1, "label", "hello", {}, 0, 0, 0, 0},
        {4, "mode", "", V{"a", "b", "c"}, 2, 0, 2, 2},
        {5, "fixed", "y", V{"x", "y"}, 1, 0, 1, 1},
        {6, "count", "", {}, 3, 1, 32767, 3},
    };
    withTarget<StoringTarget>(unitsSetting(), [&](StoringTarget& target, Find& find) {
        const IPAddress a = loopback();
        std::list<Find::TargetSettingInfo> list;
        // Nothing stored yet, so ConfigGet answers false and every unit reads its default.
        ASSERT_TRUE(find.TargetSetting(a, list, false));
        expectUnits(list, defaults);

        struct Case {
            const char* name;
            std::function<bool()> set;
            bool result;
        };
        // Units 1 to 5 accept, 0xFFFC being the two's complement of -4; the read-only choice (unit
        // 6) and unit 8, past the seven units, are refused.
        const Case cases[] = {
            {"number", [&] { return find.setTargetSetting(a, 1, uint16_t{42}); }, true},
            {"signed number", [&] { return find.setTargetSetting(a, 2, uint16_t{0xFFFC}); }, true},
            {"switch", [&] { return find.setTargetSetting(a, 3, uint16_t{0}); }, true},
            {"text", [&] { return find.setTargetSetting(a, 4, std::string("world")); }, true},
            {"choice", [&] { return find.setTargetSetting(a, 5, uint16_t{1}); }, true},
            {"read-only choice", [&] { return find.setTargetSetting(a, 6, uint16_t{0}); }, false},
            {"no such unit", [&] { return find.setTargetSetting(a, 8, uint16_t{1}); }, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.set(), c.result);
        }
        // Only the five accepted sets change the expected list.
        std::vector<Find::TargetSettingInfo> changed = defaults;
        changed[0].current = 42;
        changed[1].current = -4;
        changed[2].current = 0;
        changed[3].value = "world";
        changed[4].current = 1;
        ASSERT_TRUE(find.TargetSetting(a, list, false));
        expectUnits(list, changed);

        // Reset: every unit but the read-only choice goes back to its default.
        ASSERT_TRUE(find.TargetSetting(a, list, true));
        expectUnits(list, defaults);
        size_t resets = 0;
        for (const auto& [unit, reset] : target.sets()) {
            resets += reset ? 1 : 0;
            EXPECT_NE(unit, 5) << "the read-only choice was set";
        }
        // Six reset sets for seven units: one for each but the read-only choice.
        EXPECT_EQ(resets, 6u);

        // Applying the finale also ends the worker with reboot code 1.
        EXPECT_TRUE(find.TargetSettingFinale(a, true));
        EXPECT_TRUE(eventually([&] { return target.getState() == 3; }));
        EXPECT_EQ(target.getRebootCode(), 1);
        EXPECT_EQ(target.finale(), 1);
    });
}

TEST(FindTargetTest, BaseResponderRefusesSettingChanges) {
    withTarget(unitsSetting(), [](Target& target, Find& find) {
        const IPAddress a = loopback();
        std::list<Find::TargetSettingInfo> list;
        EXPECT_TRUE(find.TargetSetting(a, list, false));
        EXPECT_EQ(list.size(), 7u);
        // The base Target stores nothing, so every set is refused.
        EXPECT_FALSE(find.setTargetSetting(a, 1, uint16_t{5}));
        // Resetting needs the owner's storage: the first unit already fails.
        EXPECT_FALSE(find.TargetSetting(a, list, true));
        EXPECT_TRUE(list.empty());
        // Both finales fail and the responder keeps running.
        EXPECT_FALSE(find.TargetSettingFinale(a, true));
        EXPECT_FALSE(find.TargetSettingFinale(a, false));
        EXPECT_EQ(target.getState(), 0);
    });
    withTarget(hostSetting(), [](Target&, Find& find) {
        std::list<Find::TargetSettingInfo> list{Find::TargetSettingInfo{}};
        EXPECT_TRUE(find.TargetSetting(loopback(), list, false)); // the host has no units
        EXPECT_TRUE(list.empty());
    });
}

// ---- transfer ----

// A responder that also keeps a copy of what it stores, for the test to compare.
class RecordingTarget : public Target {
public:
    using Target::Target;
    ~RecordingTarget() { close(); }

    NUVEL::Buffer received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

protected:
    void SetTrancefer(NUVEL::BufferCS_const data, int kind, uint16_t index,
                      uint16_t block) override {
        // The base handling runs first, then the copy is kept.
        Target::SetTrancefer(data, kind, index, block);
        std::lock_guard<std::mutex> lock(mutex_);
        // Index 0 with block 0 begins a new transfer, so an earlier copy is dropped.
        if (index == 0 && block == 0) {
            received_.clear();
        }
        received_.append(data);
    }

private:
    mutable std::mutex mutex_;
    NUVEL::Buffer received_;
};

Target::Setting transferSetting(uint16_t limit) {
    Target::Setting s = hostSetting();
    s.transferParameter = limit;
    // Two kinds are offered, so kind 2 is refused.
    s.transferKindCount = 2;
    s.transferKinds = {{99, 15, 3}, {1399, 7, 1}};
    return s;
}

// Between client and responder: forwards every datagram both ways, and lets the test drop
// or change what passes. The client talks to the relay's port as if it were the responder.
struct Relay {
    std::function<bool(const Receive&, int seen)> drop; // towards the responder
    std::function<bool(const Receive&)> dropAnswer;     // towards the client
    std::function<void(NUVEL::Buffer&)> change;         // towards the responder
    // The client's address, learned from its first datagram; answers can be forwarded only after
    // that.
    IPAddress client;
    // Counted before any drop, so a dropped packet still counts.
    std::map<uint16_t, int> seen; // data packets per sequence number

    void handle(FakeResponder& f, const Receive& rx, const IPAddress& from) {
        // The second socket faces the responder; what arrives there goes back to the client unless
        // dropAnswer says otherwise.
        if (f.onOther()) {
            if (!(dropAnswer && dropAnswer(rx))) {
                f.send(rx.getBuffer(), client);
            }
            return;
        }
        client = from;
        NUVEL::Buffer bytes = rx.getBuffer();
        if (rx.getMessage() == SORVANI::TRANSFERDATA_SET) {
            // n is 1 for a sequence number's first packet, 2 for its first resend, and so on.
            const int n = ++seen[rx.getOption1()];
            if (drop && drop(rx, n)) {
                return;
            }
            if (change) {
                change(bytes);
            }
        }
        // Sent through the second socket, so the responder's answers arrive where the branch above
        // forwards them.
        f.send(bytes, loopback(), true);
    }
};

constexpr uint16_t RELAY_PORT = 19650;

bool relayedTransfer(Relay& relay, const Target::Setting& setting, const NUVEL::Buffer& data,
                     int kind, unsigned long window, NUVEL::Buffer* received) {
    // Stays false if an ASSERT in the lambda returns early.
    bool ok = false;
    inNamespace([&] {
        RecordingTarget target(setting);
        ASSERT_TRUE(target.open(false));
        FakeResponder fake;
        // The relay listens at RELAY_PORT, which the client treats as the responder.
        ASSERT_TRUE(fake.open(RELAY_PORT));
        ASSERT_TRUE(fake.openOther());
        fake.start([&](FakeResponder& f, const Receive& rx, const IPAddress& from) {
            relay.handle(f, rx, from);
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        ok = find.Transfer(loopback(RELAY_PORT), kind, data, window);
        fake.stop();
        // Read before close, while the responder still holds the copy.
        if (received != nullptr) {
            *received = target.received();
        }
        target.close();
    });
    return ok;
}

TEST(FindTargetTest, TransfersWithTheCrcCheckedByTheResponder) {
    struct Case {
        const char* name;
        uint16_t limit;
        int kind;
        unsigned long window;
        size_t size;
        std::function<void(Relay&)> relay;
        bool result;
        std::vector<std::string> lines;
    };
    // Successful cases must arrive byte for byte; a dropped first copy of data packet 4 is
    // recovered; losing every acknowledgement, or flipping bit 0x40 of byte 20 in each data
    // packet, fails, the latter at the finish; kind 2 and 6401 bytes of kind 0 are refused before
    // any data.
    const Case cases[] = {
        {"kind 0 in one burst per block",
         0xFFFF,
         0,
         0,
         6000,
         [](Relay&) {},
         true,
         {"compleat Transfer "}},
        {"kind 1 with a window of 3000",
         0xFFFF,
         1,
         3000,
         20000,
         [](Relay&) {},
         true,
         {"compleat Transfer "}},
        {"the responder's limit", 250, 0, 0, 1000, [](Relay&) {}, true, {"compleat Transfer "}},
        {"lost packet recovered by going back",
         0xFFFF,
         0,
         0,
         1000,
         [](Relay& r) {
             // Only the first copy of packet 4 is dropped, so its resend gets through.
             r.drop = [](const Receive& rx, int seen) { return rx.getOption1() == 4 && seen == 1; };
         },
         true,
         {"Retry Detect err 9 4", "resend 1", "compleat Transfer "}},
        {"every acknowledgement lost",
         0xFFFF,
         0,
         0,
         300,
         [](Relay& r) {
             r.dropAnswer = [](const Receive& rx) {
                 return rx.getMessage() == SORVANI::TRANSFERDATA_ANS;
             };
         },
         false,
         {"resend 10", "Transfer error 11"}},
        {"data changed on the way",
         0xFFFF,
         0,
         0,
         1000,
         [](Relay& r) { r.change = [](NUVEL::Buffer& bytes) { bytes[20] ^= 0x40; }; },
         false,
         {"TransferFinish error "}},
        {"kind not offered", 0xFFFF, 2, 0, 10, [](Relay&) {}, false, {}},
        {"more than the kind holds", 0xFFFF, 0, 0, 6401, [](Relay&) {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // LogCapture collects the log lines the cases look for.
        LogCapture log;
        Relay relay;
        c.relay(relay);
        const NUVEL::Buffer data = makeData(c.size);
        NUVEL::Buffer received;
        EXPECT_EQ(
            relayedTransfer(relay, transferSetting(c.limit), data, c.kind, c.window, &received),
            c.result);
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log.has(line)) << line;
        }
        if (c.result) {
            EXPECT_EQ(received, data);
        }
        // Cases without expected lines are the refusals, which must come before the relay sees any
        // data packet.
        if (c.lines.empty()) {
            EXPECT_TRUE(relay.seen.empty()); // refused before any data
        }
    }
    // A responder without transfer kinds refuses every transfer before any data.
    Relay relay;
    // hostSetting offers no transfer kinds.
    EXPECT_FALSE(relayedTransfer(relay, hostSetting(), makeData(10), 0, 0, nullptr));
    EXPECT_TRUE(relay.seen.empty());
}

} // namespace
