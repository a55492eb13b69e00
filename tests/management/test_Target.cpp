/*
 * Runs a Target responder inside throwaway network namespaces and talks to it over UDP through
 * helper peers, checking the answer each request draws. A Target is built from a Setting, opened
 * (which attaches a worker) and serves until close or destruction, so each test keeps it alive for
 * the whole exchange. The tests cover discovery, text and information items, reboot, port and
 * status registrations with their expiry and client restriction, and icons. They also cover
 * clock-offset samples, syslog relay, the play notices a Target sends out, and multicast across a
 * veth link. LogCatcher lines show effects that draw no answer.
 */
#include "management/Target.h"

#include "foundation/SysLog.h"
#include "management/PacketLayout.h"
#include "management/helpers/TargetPeer.h"

#include "helpers/ExpectAnswer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace targettest;
using NUVEL::Clock;
using NUVEL::IPAddress;
using SORVANI::Receive;
using SORVANI::Send;
using SORVANI::SendBuffer;
using SORVANI::StatusID;
using SORVANI::Target;

// Adds two non-loopback addresses on lo, so that peers can send from a source other than ::1.
const std::vector<std::string> TWO_LOCAL_ADDRESSES = {"ip -6 addr add fd00::a/128 dev lo nodad",
                                                      "ip -6 addr add fd00::b/128 dev lo nodad"};

// Gives the payload as a vector, to compare with expected byte tables.
std::vector<uint8_t> payloadBytes(const Receive& rx) {
    return std::vector<uint8_t>(rx.get_data(), rx.get_data() + rx.size_data());
}

using testhelpers::expectAnswer;
using testhelpers::Options;

TEST(TargetTest, DefaultSettingDescribesAnAnonymousResponder) {
    const Target::Setting s;
    EXPECT_EQ(s.targetID, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(s.defaultKind, 0);
    EXPECT_FALSE(s.rebootAllowed || s.relaySyslog || s.loopbackDiscovery || s.synchro);
    EXPECT_EQ(s.transferParameter, 0xFFFF);
    EXPECT_EQ(s.transferKindCount, 0);
    for (unsigned i = 0; i < Target::Setting::ICON_COUNT; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(s.icons[i].width, 0);
        EXPECT_TRUE(s.icons[i].pixels.empty());
        // Slots 3, 4, 7 and 8 (indexes 2, 3, 6, 7) default to one byte per pixel; the rest use
        // four.
        EXPECT_EQ(s.icons[i].bytePixels, i == 2 || i == 3 || i == 6 || i == 7);
    }
}

TEST(TargetTest, LifecycleStatesAndOpenForms) {
    inNamespace({}, [] {
        Target::Setting s;
        s.loopbackDiscovery = false;
        Target t(s);
        // State 1 before open and 0 while running; close returns 2 on every call.
        EXPECT_EQ(t.getState(), 1);
        EXPECT_EQ(t.getRebootCode(), 0);
        // open(-1, …) is refused here, and accepted below once loopbackDiscovery is set.
        EXPECT_FALSE(t.open(-1, false)) << "::1 only needs loopback discovery";
        EXPECT_FALSE(t.open(999, false)) << "no such interface";
        ASSERT_TRUE(t.open(false));
        EXPECT_EQ(t.getState(), 0);
        EXPECT_FALSE(t.open(false)) << "a worker is still attached";
        EXPECT_EQ(t.close(), 2);
        EXPECT_EQ(t.close(), 2) << "closing twice is harmless";
        // After reopening, a fresh worker sends the peer nothing unprompted.
        ASSERT_TRUE(t.open(true)) << "opening again after close";
        Peer p;
        ASSERT_TRUE(p.open());
        EXPECT_TRUE(p.drainToFence().empty());
        t.close();

        Target::Setting loop;
        loop.loopbackDiscovery = true;
        loop.name = "loop";
        // t is already closed; onlyLoopback then answers the same peer on the responder address.
        Target onlyLoopback(loop);
        ASSERT_TRUE(onlyLoopback.open(-1, false));
        Send discover(SORVANI::DISCOVER, StatusID(0));
        Receive rx;
        ASSERT_TRUE(p.ask(discover, SORVANI::DISCOVER_ANS, rx));
        EXPECT_EQ(payloadText(rx), "loop");
        // Destroyed while running: the destructor stops and joins the worker.
    });
}

TEST(TargetTest, AllZeroAddressOpensTheLogListenerAnyway) {
    inNamespace({}, [] {
        Target::Setting s;
        s.relaySyslog = true;
        Target t(s);
        // An all-zero address still starts the syslog listener. A line written to SYSLOG_PORT
        // reaches the daemon on ::1 port 514 unchanged.
        ASSERT_TRUE(t.open(IPAddress(), false));
        Peer daemon, writer;
        ASSERT_TRUE(daemon.open("::1", 514));
        ASSERT_TRUE(writer.open());
        ASSERT_TRUE(writer.sendRaw(NUVEL::BufferCS_const(std::string("<134>relayed")),
                                   address("::1", Target::SYSLOG_PORT)));
        Receive rx;
        IPAddress from;
        ASSERT_TRUE(daemon.next(rx, from));
        EXPECT_EQ(std::string(rx.getBuffer().begin(), rx.getBuffer().end()), "<134>relayed");
    });
}

TEST(TargetTest, SyncNameIsAcknowledged) {
    inNamespace({}, [] {
        LogCatcher log;
        ASSERT_TRUE(log.ok());
        Target t{Target::Setting()};
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        // The 64-bit option 77 and the name show up together in the log line. The answer has
        // status 1 and zero options.
        SendBuffer name(SORVANI::SYNCNAME_SET, StatusID(1), uint64_t{77});
        ASSERT_TRUE(name.set_str("controller"));
        Receive rx;
        ASSERT_TRUE(p.ask(name, SORVANI::SYNCNAME_ANS, rx));
        expectAnswer(rx, SORVANI::SYNCNAME_ANS, 1, {0, 0, 0, 0});
        EXPECT_TRUE(log.waitFor("SYNCNAME_SET : controller 77"));
        t.close();
    });
}

TEST(TargetTest, DiscoverFromLoopbackFollowsTheSetting) {
    const struct Case {
        const char* name;
        bool loopbackDiscovery;
    } cases[] = {{"loopback discovery on", true}, {"loopback discovery off", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace({}, [&c] {
            Target::Setting s;
            s.name = "Studio";
            s.targetID = 0x1122334455667788ULL;
            s.loopbackDiscovery = c.loopbackDiscovery;
            Target t(s);
            ASSERT_TRUE(t.open(false));
            Peer p;
            ASSERT_TRUE(p.open());
            Send discover(SORVANI::DISCOVER, StatusID(0));
            // send rather than ask, because with loopback discovery off no answer is expected at
            // all.
            ASSERT_TRUE(p.send(discover, responderAt()));
            const std::vector<Receive> got = p.drainToFence();
            if (!c.loopbackDiscovery) {
                EXPECT_TRUE(got.empty());
                return;
            }
            ASSERT_EQ(got.size(), 1U);
            EXPECT_EQ(got[0].getMessage(), SORVANI::DISCOVER_ANS);
            EXPECT_EQ(got[0].getStatus(), 1);
            // The answer carries the targetID as its 64-bit option, status 1, and the name as
            // payload.
            EXPECT_EQ(got[0].getOption(), 0x1122334455667788ULL);
            EXPECT_EQ(payloadText(got[0]), "Studio");
        });
    }
}

TEST(TargetTest, TextAnswersFollowTheSetting) {
    Target::Setting filled;
    // Text such as "[myaddress]" comes back unchanged in a loopback answer.
    filled.outputDescription = "pcm [myaddress] out";
    filled.firmwareVersion = "1.4.3";
    filled.firmwareAddress = "http://example.invalid/fw";
    const struct Case {
        const char* name;
        const Target::Setting setting;
        uint16_t request;
        uint16_t answer;
        uint16_t status;
        std::string payload;
    } cases[] = {
        {"output empty", Target::Setting(), SORVANI::OUTPUT_REQ, SORVANI::OUTPUT_ANS, 0, ""},
        {"output set", filled, SORVANI::OUTPUT_REQ, SORVANI::OUTPUT_ANS, 1, "pcm [myaddress] out"},
        {"version empty", Target::Setting(), SORVANI::FWVERSION_REQ, SORVANI::FWVERSION_ANS, 0, ""},
        {"version set", filled, SORVANI::FWVERSION_REQ, SORVANI::FWVERSION_ANS, 1, "1.4.3"},
        {"firmware address empty", Target::Setting(), SORVANI::FWURL_REQ, SORVANI::FWURL_ANS, 0,
         ""},
        {"firmware address set", filled, SORVANI::FWURL_REQ, SORVANI::FWURL_ANS, 1,
         "http://example.invalid/fw"},
    };
    // One namespace serves all cases. Each Target is destroyed at the end of its iteration, before
    // the next one opens.
    inNamespace({}, [&cases] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Target t(c.setting);
            ASSERT_TRUE(t.open(false));
            Peer p;
            ASSERT_TRUE(p.open());
            SendBuffer request = packet(c.request, 0, 0, 0, 0, 0);
            Receive rx;
            ASSERT_TRUE(p.ask(request, c.answer, rx));
            // Status 1 only when the setting holds text; an empty setting answers status 0 with no
            // payload.
            expectAnswer(rx, c.answer, c.status, {0, 0, 0, 0});
            EXPECT_EQ(payloadText(rx), c.payload);
        }
    });
}

TEST(TargetTest, RebootFollowsPermissionAndCode) {
    const struct Case {
        const char* name;
        bool allowed;
        uint16_t code;
        uint16_t status;
        int state;
    } cases[] = {
        {"not allowed", false, 7, 0, 0},
        {"only asks whether allowed", true, 0, 1, 0},
        {"accepted", true, 7, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace({}, [&c] {
            Target::Setting s;
            s.rebootAllowed = c.allowed;
            Target t(s);
            ASSERT_TRUE(t.open(false));
            Peer p;
            ASSERT_TRUE(p.open());
            SendBuffer request = packet(SORVANI::REBOOT_REQ, 0, c.code, 0, 0, 0);
            Receive rx;
            ASSERT_TRUE(p.ask(request, SORVANI::REBOOT_ANS, rx));
            expectAnswer(rx, SORVANI::REBOOT_ANS, c.status,
                         {static_cast<uint16_t>(c.status == 1 ? c.code : 0), 0, 0, 0});
            if (c.state == 0) {
                EXPECT_TRUE(p.drainToFence().empty()) << "the worker keeps serving";
                EXPECT_EQ(t.getState(), 0);
                return;
            }
            // finalState gives the state the Target ends in after accepting the reboot.
            EXPECT_EQ(finalState(t), c.state);
            EXPECT_EQ(t.getRebootCode(), c.code);
        });
    }
}

TEST(TargetTest, InfomationItems) {
    Target::Setting s;
    s.information0 = "zero";
    s.information1 = {"first", "second"};
    s.information4 = "four";
    s.information5 = {"only"};
    const struct Case {
        const char* name;
        uint16_t item;
        uint16_t index;
        uint16_t status;
        uint16_t option2;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"text 0", 0, 0, 1, 0, {'z', 'e', 'r', 'o'}},
        {"list 1 first entry", 1, 0, 1, 2, {'f', 'i', 'r', 's', 't'}},
        {"list 1 second entry", 1, 1, 1, 2, {'s', 'e', 'c', 'o', 'n', 'd'}},
        {"list 1 past its end", 1, 2, 0, 2, {}},
        {"clock offset without samples", 2, 0, 1, 0, std::vector<uint8_t>(8, 0)},
        {"no link-local addresses here", 3, 0, 1, 0, {}},
        {"text 4", 4, 0, 1, 0, {'f', 'o', 'u', 'r'}},
        {"list 5", 5, 0, 1, 1, {'o', 'n', 'l', 'y'}},
        {"list 5 past its end", 5, 1, 0, 1, {}},
        {"unknown item", 6, 0, 0, 0, {}},
    };
    inNamespace({}, [&] {
        Target t(s);
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SendBuffer request = packet(SORVANI::INFOMATION_REQ, 0, c.item, c.index, 0, 0);
            Receive rx;
            ASSERT_TRUE(p.ask(request, SORVANI::INFOMATION_ANS, rx));
            expectAnswer(rx, SORVANI::INFOMATION_ANS, c.status, {c.item, 0, c.option2, 0});
            EXPECT_EQ(payloadBytes(rx), c.payload);
        }
    });
}

TEST(TargetTest, StatusRegistrationsAnswerStatusRequests) {
    inNamespace(TWO_LOCAL_ADDRESSES, [] {
        Target t{Target::Setting()};
        ASSERT_TRUE(t.open(false));
        Peer service;
        ASSERT_TRUE(service.open());
        Peer client;
        ASSERT_TRUE(client.open());
        Peer remote;
        ASSERT_TRUE(remote.open("fd00::a"));

        // Registration from loopback with status 2 for number 3 (the bit that isPlay reads below).
        // It carries the peer address fd00::5 port 700 and the name "mixer".
        SendBuffer regist = packet(SORVANI::STATUS_REGIST, 2, 3, 1, 0, 2);
        ASSERT_TRUE(regist.set_add_str(address("fd00::5", 700), "mixer"));
        ASSERT_TRUE(service.send(regist, responderAt()));
        // A registration for number 0, and one sent from fd00::a, are both dropped.
        SendBuffer zero = packet(SORVANI::STATUS_REGIST, 2, 0, 1, 0, 2, "ignored");
        ASSERT_TRUE(service.send(zero, responderAt()));
        SendBuffer foreign = packet(SORVANI::STATUS_REGIST, 0, 9, 1, 0, 2, "foreign");
        ASSERT_TRUE(remote.send(foreign, responderAt()));
        EXPECT_TRUE(client.drainToFence().empty());
        // Nothing arrives for the client, and nothing for the service either: registrations draw
        // no answer of any kind.
        EXPECT_TRUE(service.quiet()) << "registrations are not answered";
        EXPECT_TRUE(t.isPlay()) << "status bit 1 marks a playing service";

        const uint16_t port = service.local().get_port();
        const struct Case {
            const char* name;
            uint16_t number;
            uint16_t status;
            Options options;
            bool payload;
        } cases[] = {
            {"highest number", 0, 1, {3, 0, 0, 1}, false},
            {"registered", 3, 1, {3, 1, port, 2}, true},
            {"not registered", 4, 0, {4, 0, 0, 1}, false},
            {"remote registration ignored", 9, 0, {9, 0, 0, 1}, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SendBuffer request = packet(SORVANI::STATUS_REQ, 0, c.number, 0, 0, 1);
            Receive rx;
            ASSERT_TRUE(client.ask(request, SORVANI::STATUS_ANS, rx));
            expectAnswer(rx, SORVANI::STATUS_ANS, c.status, c.options);
            if (c.payload) {
                IPAddress peer;
                std::string name;
                ASSERT_TRUE(rx.get_add_str(peer, name));
                EXPECT_EQ(peer, address("fd00::5", 700));
                EXPECT_EQ(name, "mixer");
            } else {
                EXPECT_EQ(rx.size_data(), 0);
            }
        }

        // Re-registering number 3 with status 0 clears the playing state.
        SendBuffer stopped = packet(SORVANI::STATUS_REGIST, 0, 3, 1, 0, 2);
        ASSERT_TRUE(stopped.set_add_str(address("fd00::5", 700), "mixer"));
        ASSERT_TRUE(service.send(stopped, responderAt()));
        EXPECT_TRUE(client.drainToFence().empty());
        EXPECT_FALSE(t.isPlay());
    });
}

// Expected PORT_ANS payloads are built from these little-endian helpers.
void putPort(std::vector<uint8_t>& table, unsigned index, uint16_t port) {
    // The port of number `index` occupies bytes 2*index and 2*index+1, low byte first.
    SORVANI::storeLE16(table.data() + 2 * index, port);
}

TEST(TargetTest, PortRequestsAnswerFromRegistrations) {
    inNamespace({}, [] {
        Target::Setting s;
        s.defaultKind = 5;
        s.staticRegistrations.push_back({4000, 1, "VL1", 1, 4});
        s.staticRegistrations.push_back({4100, 3, "side", 0, 2});
        s.staticRegistrations.push_back({4200, 6, "odd kind", 1, 3});
        Target t(s);
        ASSERT_TRUE(t.open(false));

        // Fake local receivers: numbers 2 and 5 in the option0 space, 9 in the option1 space.
        Peer r2, r5, r9, client;
        for (Peer* p : {&r2, &r5, &r9, &client}) {
            ASSERT_TRUE(p->open());
        }
        SendBuffer regist2 = packet(SORVANI::PORT_REGIST, 0, 2, 0, 0, 1, "two");
        SendBuffer regist5 = packet(SORVANI::PORT_REGIST, 0, 5, 0, 0, 1, "five");
        SendBuffer regist9 = packet(SORVANI::PORT_REGIST, 0, 0, 9, 0, 1, "nine");
        // Numbers go in option0 or option1, which are separate spaces. A registration naming both
        // numbers (11 and 12) is ignored.
        SendBuffer both = packet(SORVANI::PORT_REGIST, 0, 11, 12, 0, 1, "both set");
        ASSERT_TRUE(r2.send(regist2, responderAt()) && r5.send(regist5, responderAt()) &&
                    r9.send(regist9, responderAt()) && r9.send(both, responderAt()));
        EXPECT_TRUE(client.drainToFence().empty());
        const uint16_t p2 = r2.local().get_port();
        const uint16_t p5 = r5.local().get_port();
        const uint16_t p9 = r9.local().get_port();

        // Bit maps are 1024 bytes: the first 512 cover option0 numbers and the rest option1
        // numbers. Number n is bit n%8 of byte n/8, so 2 and 5 give 0x24, and 9 gives 0x02 in byte
        // 1 of the second half.
        std::vector<uint8_t> bits(1024, 0);
        bits[0] = 0x24;       // 2 and 5 in the option0 space
        bits[512 + 1] = 0x02; // 9 in the option1 space
        // Kind 4 holds only the static number 1, which is bit 1 of byte 0.
        std::vector<uint8_t> kind4bits(1024, 0);
        kind4bits[0] = 0x02;
        std::vector<uint8_t> table0(1024, 0);
        putPort(table0, 2, p2);
        putPort(table0, 5, p5);
        // Tables start at the requested number: starting from 4, number 5 lands at index 1.
        std::vector<uint8_t> table0from4(1024, 0);
        putPort(table0from4, 1, p5);
        std::vector<uint8_t> table1from8(1024, 0);
        putPort(table1from8, 1, p9);
        auto text = [](const std::string& str) {
            return std::vector<uint8_t>(str.begin(), str.end());
        };

        const struct Case {
            const char* name;
            Options request;
            uint16_t status;
            Options answer;
            std::vector<uint8_t> payload;
        } cases[] = {
            {"number in option0", {2, 0, 1, 1}, 1, {2, 0, p2, 1}, text("two")},
            {"kind 0 reads kind 1", {5, 0, 0, 1}, 1, {5, 0, p5, 1}, text("five")},
            {"unknown number", {3, 0, 1, 1}, 0, {3, 0, 0, 1}, {}},
            {"number in option1", {0, 9, 1, 1}, 1, {0, 9, p9, 1}, text("nine")},
            {"spaces are apart", {9, 0, 1, 1}, 0, {9, 0, 0, 1}, {}},
            {"a registration with both numbers is ignored", {11, 0, 1, 1}, 0, {11, 0, 0, 1}, {}},
            {"both numbers refused", {3, 5, 1, 1}, 0, {0, 0, 0, 1}, {}},
            {"unknown kind 3 refused", {2, 0, 3, 1}, 0, {2, 0, 0, 1}, {}},
            {"unknown kind 5 refused", {0, 0, 5, 1}, 0, {0, 0, 0, 1}, {}},
            {"static kind 4", {1, 0, 4, 1}, 1, {1, 0, 4000, 1}, text("VL1")},
            {"static kind 2 in option1", {0, 3, 2, 1}, 1, {0, 3, 4100, 1}, text("side")},
            {"bit maps name the default kind", {0, 0, 0, 1}, 1, {5, 9, 5, 1}, bits},
            {"bit maps of kind 4", {0, 0, 4, 1}, 1, {1, 0, 4, 1}, kind4bits},
            {"port table of option0 from 0", {0, 0xFFFF, 1, 1}, 1, {5, 9, 1, 1}, table0},
            {"port table of option0 from 4", {4, 0xFFFF, 1, 1}, 1, {5, 9, 1, 1}, table0from4},
            {"port table of option1 from 8", {0xFFFF, 8, 1, 1}, 1, {5, 9, 1, 1}, table1from8},
            {"no table", {0xFFFF, 0xFFFF, 1, 1}, 1, {5, 9, 1, 1}, {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SendBuffer request = packet(SORVANI::PORT_REQ, 0, c.request.o0, c.request.o1,
                                        c.request.o2, c.request.o3);
            Receive rx;
            ASSERT_TRUE(client.ask(request, SORVANI::PORT_ANS, rx));
            expectAnswer(rx, SORVANI::PORT_ANS, c.status, c.answer);
            EXPECT_EQ(payloadBytes(rx), c.payload);
        }
    });
}

TEST(TargetTest, ClientRestrictedRegistration) {
    inNamespace(TWO_LOCAL_ADDRESSES, [] {
        Target t{Target::Setting()};
        ASSERT_TRUE(t.open(false));
        Peer receiver, a, b;
        ASSERT_TRUE(receiver.open());
        ASSERT_TRUE(a.open("fd00::a"));
        ASSERT_TRUE(b.open("fd00::b"));
        SendBuffer regist = packet(SORVANI::PORT_REGIST, 0, 4, 0, 0, 1, "sink");
        ASSERT_TRUE(receiver.send(regist, responderAt()));
        const uint16_t port = receiver.local().get_port();

        // Only fd00::a may see the receiver: 16 address bytes, then port and interface 0.
        auto restrict = [&] {
            // Option2 is how long the restriction lasts, by the convention of the expiry test
            // below (1 there means one second).
            SendBuffer nop = packet(SORVANI::NOP_NOTIFY, 0, 4, 0, 60, 1);
            // Payload: 16 address bytes for fd00::a, followed by port and interface bytes left at
            // zero by fill.
            EXPECT_TRUE(nop.resize(24));
            nop.fill(0);
            std::memcpy(nop.get_data(), address("fd00::a").addr, 16);
            EXPECT_TRUE(receiver.send(nop, responderAt()));
        };
        auto portSeenBy = [](Peer& p) {
            SendBuffer request = packet(SORVANI::PORT_REQ, 0, 4, 0, 1, 1);
            Receive rx;
            EXPECT_TRUE(p.ask(request, SORVANI::PORT_ANS, rx));
            // Reports the port only when the lookup succeeded, so a refused lookup reads 0.
            return rx.getStatus() == 1 ? rx.getOption2() : 0;
        };

        restrict();
        EXPECT_EQ(portSeenBy(a), port);
        EXPECT_EQ(portSeenBy(b), 0) << "another sender is refused while a client is named";

        SendBuffer breakReq = packet(SORVANI::BREAK_REQ, 0, 0, 0, 0, 0);
        Receive rx;
        // BREAK_REQ from fd00::a answers status 1 and drops that sender from the list of clients.
        ASSERT_TRUE(a.ask(breakReq, SORVANI::BREAK_ANS, rx));
        EXPECT_EQ(rx.getStatus(), 1);
        EXPECT_EQ(portSeenBy(b), port) << "BREAK_REQ removed the only client";

        restrict();
        EXPECT_EQ(portSeenBy(b), 0);
        // The same notice without a payload empties the client list.
        SendBuffer clear = packet(SORVANI::NOP_NOTIFY, 0, 4, 0, 60, 1);
        ASSERT_TRUE(receiver.send(clear, responderAt()));
        EXPECT_EQ(portSeenBy(b), port) << "a notice without a client address clears them";
    });
}

TEST(TargetTest, SilentRegistrationsExpire) {
    inNamespace(TWO_LOCAL_ADDRESSES, [] {
        LogCatcher log;
        ASSERT_TRUE(log.ok());
        Target t{Target::Setting()};
        ASSERT_TRUE(t.open(false));
        Peer r7, r8, service, client;
        for (Peer* p : {&r7, &r8, &service, &client}) {
            ASSERT_TRUE(p->open());
        }
        SendBuffer regist7 = packet(SORVANI::PORT_REGIST, 0, 7, 0, 0, 1, "silent");
        SendBuffer regist8 = packet(SORVANI::PORT_REGIST, 0, 8, 0, 0, 1, "alive");
        SendBuffer status = packet(SORVANI::STATUS_REGIST, 0, 6, 0, 0, 1);
        ASSERT_TRUE(status.set_add_str(address("::1"), "control"));
        // Registration 8 names a client for one second only.
        SendBuffer nop = packet(SORVANI::NOP_NOTIFY, 0, 8, 0, 1, 1);
        ASSERT_TRUE(nop.resize(24));
        nop.fill(0);
        std::memcpy(nop.get_data(), address("fd00::a").addr, 16);
        ASSERT_TRUE(r7.send(regist7, responderAt()) && r8.send(regist8, responderAt()) &&
                    service.send(status, responderAt()) && r8.send(nop, responderAt()));
        // Waiting for the log line of registration 7 shows that the earlier sends have been
        // handled.
        EXPECT_TRUE(log.waitFor("Regist Port : 7 : "));

        // Registration 8 is refreshed as a live receiver does; 7 and the status stay silent.
        bool removed = false;
        // Expiry takes seconds: up to 10 waits of 3 s each, resending registration 8 every time so
        // that only 7 and status 6 go silent.
        for (int i = 0; i < 10 && !removed; ++i) {
            removed = log.waitFor("Unregist out Port : 7", Clock::fromMilli(3000));
            ASSERT_TRUE(r8.send(regist8, responderAt()));
        }
        ASSERT_TRUE(removed);
        // The wanted line may have been logged while the loop waited for 7's removal, so lines
        // already seen are searched before waiting again.
        auto seen = [&log](const std::string& text) {
            for (const std::string& line : log.seen()) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            return log.waitFor(text);
        };
        EXPECT_TRUE(seen("Nop remove to fd00::a"));
        EXPECT_TRUE(seen("Unregist status Port : 6"));
        for (const std::string& line : log.seen()) {
            EXPECT_EQ(line.find("Unregist out Port : 8"), std::string::npos) << line;
        }

        SendBuffer maps = packet(SORVANI::PORT_REQ, 0, 0, 0, 1, 1);
        Receive rx;
        ASSERT_TRUE(client.ask(maps, SORVANI::PORT_ANS, rx));
        ASSERT_EQ(rx.size_data(), 1024);
        // Number 7 would be bit 7 of byte 0; number 8 is bit 0 of byte 1.
        EXPECT_EQ(rx.get_data()[0], 0) << "7 is gone";
        EXPECT_EQ(rx.get_data()[1], 0x01) << "8 is left";
        SendBuffer lookup = packet(SORVANI::PORT_REQ, 0, 8, 0, 1, 1);
        ASSERT_TRUE(client.ask(lookup, SORVANI::PORT_ANS, rx));
        // The expired restriction no longer hides 8 from the loopback client.
        EXPECT_EQ(rx.getOption2(), r8.local().get_port())
            << "its expired client no longer hides it";
        SendBuffer statuses = packet(SORVANI::STATUS_REQ, 0, 0, 0, 0, 1);
        ASSERT_TRUE(client.ask(statuses, SORVANI::STATUS_ANS, rx));
        // With status registration 6 expired, the highest status number is 0.
        EXPECT_EQ(rx.getOption0(), 0);
        t.close();
    });
}

TEST(TargetTest, RefusalEchoAndIgnoredPackets) {
    inNamespace(TWO_LOCAL_ADDRESSES, [] {
        Target t{Target::Setting()};
        ASSERT_TRUE(t.open(false));
        Peer local, remote, responderPort;
        ASSERT_TRUE(local.open());
        ASSERT_TRUE(remote.open("fd00::a"));
        ASSERT_TRUE(responderPort.open("fd00::b", Target::PORT));

        const struct Case {
            const char* name;
            Peer* from;
            uint16_t id;
            bool echoed;
        } cases[] = {
            {"unassigned request", &remote, 0x0044, true},
            {"receiver message", &remote, SORVANI::FORMAT_REQ, true},
            {"local range from loopback", &local, 0x8004, true},
            {"local range from elsewhere", &remote, 0x8004, false},
            {"registration from elsewhere", &remote, SORVANI::PORT_REGIST, false},
            {"notice from elsewhere", &remote, SORVANI::NOP_NOTIFY, false},
            {"answer", &remote, SORVANI::PORT_ANS, false},
            {"status registration from elsewhere", &remote, SORVANI::STATUS_REGIST, false},
            {"from another responder's port", &responderPort, 0x0044, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Status 1, options 1 to 4 and payload "x" in the request; the zeroed echo shows none
            // of them were copied.
            SendBuffer request = packet(c.id, 1, 1, 2, 3, 4, "x");
            ASSERT_TRUE(c.from->send(request, responderAt()));
            const std::vector<Receive> got = c.from->drainToFence();
            if (!c.echoed) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(got.size(), 1U);
            expectAnswer(got[0], c.id, 0, {0, 0, 0, 0});
        }

        const struct Raw {
            const char* name;
            std::vector<uint8_t> bytes;
        } raws[] = {
            {"short", {100, 0, 16, 0, 0x44, 0}},
            {"bad magic", {101, 0, 16, 0, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
            {"length past the end", {100, 0, 32, 0, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        };
        for (const Raw& r : raws) {
            SCOPED_TRACE(r.name);
            ASSERT_TRUE(remote.sendRaw(NUVEL::BufferCS_const(r.bytes.data(), r.bytes.size()),
                                       responderAt()));
            EXPECT_TRUE(remote.drainToFence().empty());
        }
        EXPECT_TRUE(responderPort.quiet());
        SendBuffer maps = packet(SORVANI::PORT_REQ, 0, 0, 0, 1, 1);
        Receive rx;
        ASSERT_TRUE(local.ask(maps, SORVANI::PORT_ANS, rx));
        // None of the registrations sent from fd00::a were recorded.
        EXPECT_EQ(rx.getOption0() | rx.getOption1(), 0) << "no registration from elsewhere";
        EXPECT_EQ(t.getState(), 0);
    });
}

TEST(TargetTest, IconAnswers) {
    Target::Setting s;
    // Icon 1: 16 x 16 of 4-byte pixels, pixel i = (i, i >> 8, 0xA0, 0xB0).
    s.icons[0].width = 16;
    for (unsigned i = 0; i < 256; ++i) {
        s.icons[0].pixels.push_back(
            {{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0xA0, 0xB0}});
    }
    // Icon 3: 1000 x 2 of byte pixels, byte 3 = i mod 251.
    s.icons[2].width = 1000;
    for (unsigned i = 0; i < 2000; ++i) {
        s.icons[2].pixels.push_back({{0, 0, 0, static_cast<uint8_t>(i % 251)}});
    }
    // Icon 5: 400 x 1 of 4-byte pixels (wider than one answer carries).
    s.icons[4].width = 400;
    s.icons[4].pixels.resize(400);
    // Icon 6: 7 pixels on rows of 2 cannot form an image.
    s.icons[5].width = 2;
    s.icons[5].pixels.resize(7);
    // Icon 4: 700 x 100 of byte pixels, more than one datagram holds.
    s.icons[3].width = 700;
    s.icons[3].pixels.resize(70000);

    auto pixels4 = [](unsigned first, unsigned n) {
        std::vector<uint8_t> out;
        for (unsigned i = first; i < first + n; ++i) {
            const uint8_t p[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0xA0,
                                  0xB0};
            out.insert(out.end(), p, p + 4);
        }
        return out;
    };
    auto pixels1 = [](unsigned first, unsigned n) {
        std::vector<uint8_t> out;
        for (unsigned i = first; i < first + n; ++i) {
            out.push_back(static_cast<uint8_t>(i % 251));
        }
        return out;
    };
    const struct Case {
        const char* name;
        Options request;
        uint16_t status;
        Options answer;
        std::vector<uint8_t> payload;
        std::size_t payloadSize; // checked instead of the bytes when the bytes are empty
    } cases[] = {
        {"size of 4-byte icon", {1, 0, 0, 0}, 1, {1, 16, 16, 1}, {}, 0},
        {"size of byte icon", {3, 0, 0, 0}, 1, {3, 1000, 2, 2}, {}, 0},
        {"size without the format", {1, 0, 0, 9}, 1, {1, 16, 16, 0}, {}, 0},
        {"height only", {1, 5, 0, 0}, 1, {1, 5, 16, 1}, {}, 0},
        {"number 0", {0, 0, 0, 0}, 0, {0, 0, 0, 0}, {}, 0},
        {"number 9", {9, 1, 1, 0}, 0, {9, 1, 1, 0}, {}, 0},
        {"empty icon", {2, 0, 0, 0}, 0, {2, 0, 0, 0}, {}, 0},
        {"pixels do not fill the rows", {6, 0, 0, 0}, 0, {6, 0, 0, 0}, {}, 0},
        {"first row", {1, 1, 1, 0}, 1, {1, 1, 1, 17}, pixels4(0, 16), 0},
        {"rest of row 2 from column 5", {1, 5, 2, 1}, 1, {1, 5, 2, 13}, pixels4(20, 12), 0},
        {"three rows at once", {1, 1, 1, 49}, 1, {1, 1, 1, 49}, pixels4(0, 48), 0},
        {"more than is left", {1, 1, 16, 100}, 1, {1, 1, 16, 17}, pixels4(240, 16), 0},
        {"row out of range", {1, 1, 17, 0}, 1, {1, 1, 17, 0}, {}, 0},
        {"column out of range", {1, 17, 1, 0}, 1, {1, 17, 1, 0}, {}, 0},
        {"byte row", {3, 1, 2, 0}, 1, {3, 1, 2, 1001}, pixels1(1000, 1000), 0},
        {"wide row capped at 300", {5, 1, 1, 0}, 1, {5, 1, 1, 301}, {}, 1200},
        {"one datagram at most", {4, 1, 1, 65535}, 1, {4, 1, 1, 65473}, {}, 65472},
    };
    inNamespace({}, [&] {
        Target t(s);
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SendBuffer request = packet(SORVANI::ICON_REQ, 0, c.request.o0, c.request.o1,
                                        c.request.o2, c.request.o3);
            Receive rx;
            ASSERT_TRUE(p.ask(request, SORVANI::ICON_ANS, rx));
            expectAnswer(rx, SORVANI::ICON_ANS, c.status, c.answer);
            if (c.payloadSize != 0) {
                EXPECT_EQ(rx.size_data(), c.payloadSize);
            } else {
                EXPECT_EQ(payloadBytes(rx), c.payload);
            }
        }
    });
}

// A clock reading `ahead` in the future, as the 8-byte SYNCHRO_SET payload.
SendBuffer synchro(uint16_t sequence, int64_t ahead, unsigned size = 8) {
    Clock now;
    now.now();
    SendBuffer b = packet(SORVANI::SYNCHRO_SET, 0, sequence, 0, 0, 0);
    EXPECT_TRUE(b.resize(static_cast<uint16_t>(size)));
    b.fill(0);
    uint8_t clock[8];
    // The sample is the sender's clock plus `ahead`, stored low byte first. A size under 8 copies
    // only that many bytes of it.
    SORVANI::storeLE64(clock, now.get() + static_cast<uint64_t>(ahead));
    std::memcpy(b.get_data(), clock, std::min(size, 8u));
    return b;
}

struct Record {
    int64_t offset;
    IPAddress sender;
    uint16_t ifn;
};

std::vector<Record> records(const Receive& rx) {
    std::vector<Record> out;
    // Each record is 26 bytes: an 8-byte offset, a 16-byte sender address and a 2-byte interface
    // number.
    EXPECT_EQ(rx.size_data() % 26, 0);
    for (unsigned i = 0; i + 26 <= rx.size_data(); i += 26) {
        Record r{};
        r.offset = static_cast<int64_t>(SORVANI::loadLE64(rx.get_data() + i));
        std::memcpy(r.sender.addr, rx.get_data() + i + 8, 16);
        r.ifn = SORVANI::loadLE16(rx.get_data() + i + 24);
        out.push_back(r);
    }
    return out;
}

TEST(TargetTest, SynchroOffsetsArePublishedToRegisteredReceivers) {
    constexpr int64_t S = static_cast<int64_t>(Clock::SECOND);
    inNamespace(TWO_LOCAL_ADDRESSES, [] {
        Target::Setting setting;
        setting.synchro = true;
        Target t(setting);
        ASSERT_TRUE(t.open(false));
        Peer receiver, sender, secondPort;
        ASSERT_TRUE(receiver.open());
        ASSERT_TRUE(sender.open("fd00::a"));
        ASSERT_TRUE(secondPort.open("fd00::a"));
        SendBuffer regist = packet(SORVANI::PORT_REGIST, 0, 1, 0, 0, 1, "sink");
        ASSERT_TRUE(receiver.send(regist, responderAt()));
        EXPECT_TRUE(sender.drainToFence().empty());
        // No sender is known yet, so the registration draws no SYNCHRO_NOTIFY.
        EXPECT_TRUE(receiver.quiet()) << "no remote sender known yet";

        const struct Step {
            const char* name;
            Peer* from;
            uint16_t sequence;
            int64_t ahead;
            bool published;
        } steps[] = {
            {"first sample", &sender, 0, 100 * S, true},
            {"larger offset is held back", &sender, 1, 200 * S, false},
            {"smaller offset is published", &sender, 2, 20 * S, true},
            {"sequence jump resets", &sender, 20, 300 * S, true},
            {"steady sequence holds", &sender, 21, 400 * S, false},
            {"restart while another port is heard", &secondPort, 0, 500 * S, false},
        };
        int64_t published = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            SendBuffer sample = synchro(step.sequence, step.ahead);
            ASSERT_TRUE(step.from->send(sample, responderAt()));
            EXPECT_TRUE(step.from->drainToFence().empty()) << "SYNCHRO_SET has no answer";
            if (!step.published) {
                EXPECT_TRUE(receiver.quiet());
            } else {
                Receive rx;
                ASSERT_TRUE(receiver.await(SORVANI::SYNCHRO_NOTIFY, rx));
                const std::vector<Record> got = records(rx);
                ASSERT_EQ(got.size(), 1U);
                EXPECT_EQ(got[0].sender, address("fd00::a"));
                EXPECT_EQ(got[0].ifn, 0);
                // The offset is the clock difference less the travel time.
                EXPECT_LE(got[0].offset, step.ahead);
                // Allows up to 5 seconds of travel and handling time.
                EXPECT_GT(got[0].offset, step.ahead - 5 * S);
                published = got[0].offset;
            }
            // After every step, item 2 reports the last published offset, which held-back samples
            // do not change.
            SendBuffer item2 = packet(SORVANI::INFOMATION_REQ, 0, 2, 0, 0, 0);
            Receive info;
            ASSERT_TRUE(sender.ask(item2, SORVANI::INFOMATION_ANS, info));
            ASSERT_EQ(info.size_data(), 8);
            EXPECT_EQ(static_cast<int64_t>(SORVANI::loadLE64(info.get_data())), published);
        }

        // A registration is told every known sender at once.
        ASSERT_TRUE(receiver.send(regist, responderAt()));
        Receive list;
        ASSERT_TRUE(receiver.await(SORVANI::SYNCHRO_NOTIFY, list));
        const std::vector<Record> got = records(list);
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0].offset, published);
    });
}

TEST(TargetTest, SynchroSamplesThatAreIgnored) {
    const struct Case {
        const char* name;
        bool synchro;
        const char* from;
        unsigned size;
    } cases[] = {
        {"synchro off", false, "fd00::a", 8},
        {"from loopback", true, "::1", 8},
        {"payload under 8 bytes", true, "fd00::a", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace(TWO_LOCAL_ADDRESSES, [&c] {
            Target::Setting setting;
            setting.synchro = c.synchro;
            Target t(setting);
            ASSERT_TRUE(t.open(false));
            Peer receiver, sender;
            ASSERT_TRUE(receiver.open());
            ASSERT_TRUE(sender.open(c.from));
            SendBuffer regist = packet(SORVANI::PORT_REGIST, 0, 1, 0, 0, 1, "sink");
            ASSERT_TRUE(receiver.send(regist, responderAt()));
            SendBuffer sample = synchro(0, 1000, c.size);
            ASSERT_TRUE(sender.send(sample, responderAt()));
            EXPECT_TRUE(sender.drainToFence().empty());
            EXPECT_TRUE(receiver.quiet());
        });
    }
}

TEST(TargetTest, SynchroListsComeInPacketsOfAboutAThousandBytes) {
    inNamespace(
        {"sh -c 'for i in $(seq 1 41); do ip -6 addr add fd00::1:$i/128 dev lo nodad; done'"}, [] {
            Target::Setting setting;
            setting.synchro = true;
            Target t(setting);
            ASSERT_TRUE(t.open(false));
            for (int i = 1; i <= 41; ++i) {
                Peer sender;
                ASSERT_TRUE(sender.open("fd00::1:" + std::to_string(i)));
                SendBuffer sample = synchro(0, 1000);
                ASSERT_TRUE(sender.send(sample, responderAt()));
                EXPECT_TRUE(sender.drainToFence().empty());
            }
            Peer receiver;
            ASSERT_TRUE(receiver.open());
            SendBuffer regist = packet(SORVANI::PORT_REGIST, 0, 1, 0, 0, 1, "sink");
            ASSERT_TRUE(receiver.send(regist, responderAt()));
            Receive first, second;
            ASSERT_TRUE(receiver.await(SORVANI::SYNCHRO_NOTIFY, first));
            ASSERT_TRUE(receiver.await(SORVANI::SYNCHRO_NOTIFY, second));
            // Records are 26 bytes each: 38 make 988 bytes, and the 39th makes 1014, past 999, so
            // the packet goes out. The remaining 2 records follow in a second packet.
            EXPECT_EQ(records(first).size(), 39U) << "sent once past 999 bytes";
            EXPECT_EQ(records(second).size(), 2U);
        });
}

TEST(TargetTest, SyslogListenerRelaysAndForwards) {
    // The first 31 bytes, "<134>" plus the timestamp and host name, are the prefix the forwarded
    // text drops.
    const std::string line = "<134>Mar 05 09:07:02 localhost hello there";
    const std::string shortLine = "<134>short";
    const struct Case {
        const char* name;
        bool relay;
    } cases[] = {{"relay on", true}, {"relay off", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace({}, [&] {
            Target::Setting setting;
            setting.relaySyslog = c.relay;
            Target t(setting);
            ASSERT_TRUE(t.open(true));
            Peer daemon, debugHost, writer;
            ASSERT_TRUE(daemon.open("::1", 514));
            ASSERT_TRUE(debugHost.open());
            ASSERT_TRUE(writer.open());
            const IPAddress listener = address("::1", Target::SYSLOG_PORT);
            auto write = [&writer, &listener](const std::string& text) {
                EXPECT_TRUE(writer.sendRaw(NUVEL::BufferCS_const(text), listener));
            };
            // With relay off the daemon must stay quiet; with relay on it must receive the line
            // verbatim.
            auto relayed = [&](const std::string& text) {
                Receive rx;
                IPAddress from;
                if (!c.relay) {
                    EXPECT_TRUE(daemon.quiet());
                    return;
                }
                ASSERT_TRUE(daemon.next(rx, from));
                EXPECT_EQ(std::string(rx.getBuffer().begin(), rx.getBuffer().end()), text);
            };

            // Option0 1 turns forwarding on for the asking host, and the answer echoes it.
            SendBuffer on = packet(SORVANI::HOSTDEBUG_REQ, 0, 1, 0, 0, 0);
            Receive rx;
            ASSERT_TRUE(debugHost.ask(on, SORVANI::HOSTDEBUG_ANS, rx));
            expectAnswer(rx, SORVANI::HOSTDEBUG_ANS, 1, {1, 0, 0, 0});

            write(line);
            // Forwarded lines arrive unasked as HOSTDEBUG_ANS with option0 2.
            ASSERT_TRUE(debugHost.await(SORVANI::HOSTDEBUG_ANS, rx));
            expectAnswer(rx, SORVANI::HOSTDEBUG_ANS, 1, {2, 0, 0, 0});
            EXPECT_EQ(payloadText(rx), "hello there") << "the 31-byte prefix is stripped";
            relayed(line);

            // A line no longer than the prefix is not forwarded, but it is still relayed.
            write(shortLine);
            EXPECT_TRUE(debugHost.drainToFence().empty()) << "nothing to forward";
            relayed(shortLine);
            EXPECT_EQ(t.getState(), 0);

            // Option0 0 turns forwarding off; later lines reach only the relay.
            SendBuffer off = packet(SORVANI::HOSTDEBUG_REQ, 0, 0, 0, 0, 0);
            ASSERT_TRUE(debugHost.ask(off, SORVANI::HOSTDEBUG_ANS, rx));
            expectAnswer(rx, SORVANI::HOSTDEBUG_ANS, 1, {0, 0, 0, 0});
            write(line);
            EXPECT_TRUE(debugHost.drainToFence().empty());
            relayed(line);
        });
    }
}

// A stand-in for the local play listener on [::1]:19639: answers both notices and keeps
// what it received.
class PlayListener {
public:
    bool start() {
        IPAddress local = address("::1", Target::PLAY_PORT);
        // Binds ::1 on PLAY_PORT, so the notices a Target sends there come to this socket.
        if (!socket_.open(NUVEL::Socket::UDPV6ONLY) || !socket_.bindV6(local, 0)) {
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~PlayListener() { stop(); }
    // Also called by the destructor; joining waits for the current 50 ms wait to end.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Returns a copy taken under the lock, so the caller can iterate while the thread keeps
    // appending.
    std::vector<Receive> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void run() {
        while (!stop_) {
            // The 50 ms bound lets the loop notice stop_ soon after it is set.
            if (socket_.wait(Clock::fromMilli(50)) != NUVEL::Socket::WaitReady) {
                continue;
            }
            Receive rx;
            IPAddress from;
            if (!socket_.receiveFromV6(rx.getBuffer(), from) || !rx) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(rx);
            }
            // Replies with the message id one above the notice's and status 1, which a waiting
            // notifier in these tests accepts as its answer.
            Send answer(static_cast<SORVANI::MessageID>(rx.getMessage() + 1), StatusID(1));
            EXPECT_TRUE(socket_.sendToV6(static_cast<NUVEL::BufferCS_const>(answer), from, false));
        }
    }

    NUVEL::Socket socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Receive> received_;
};

TEST(TargetTest, PlayAndStopNoticesReachTheListener) {
    const struct Case {
        const char* name;
        bool play;
        bool wait;
        uint16_t status;
        Options options;
    } cases[] = {
        {"play, waiting", true, true, 2, {1, 2, 3, 4}},
        {"play, once", true, false, 2, {1, 2, 3, 4}},
        {"stop, waiting", false, true, 0, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace({}, [&c] {
            PlayListener listener;
            ASSERT_TRUE(listener.start());
            const uint64_t id = 0x0102030405060708ULL;
            const bool ok = c.play ? Target::PlayThreadNotify(id, 1, 2, 3, 4, c.wait)
                                   : Target::StopThreadNotify(id, c.wait);
            EXPECT_TRUE(ok);
            if (!c.wait) {
                // Sent once each and not waited for: let the listener catch up.
                for (int i = 0; i < 500 && listener.received().size() < 2; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            // Stopping first makes the received count final before it is checked.
            listener.stop();
            const std::vector<Receive> got = listener.received();
            ASSERT_EQ(got.size(), 2U);
            EXPECT_EQ(got[0].getMessage(), SORVANI::PLAYID_NOTIFY);
            EXPECT_EQ(got[0].getStatus(), c.status);
            EXPECT_EQ(got[0].getOption(), id);
            expectAnswer(got[1], SORVANI::PLAY_NOTIFY, c.status, c.options);
        });
    }
}

TEST(TargetTest, UnansweredNoticeIsAFailureOnlyWhenWaiting) {
    inNamespace({}, [] {
        EXPECT_TRUE(Target::PlayThreadNotify(1, 1, 2, 3, 4, false)) << "sent once, not waited";
        // No listener runs here, so a waiting stop notice times out and reports failure.
        EXPECT_FALSE(Target::StopThreadNotify(1, true)) << "nobody answered within 10 s";
    });
}

// Runs the responder in one namespace while `body` runs in another, both joined by a veth
// link: responder side "va" fe80::a, client side "vb" fe80::b.
void acrossLink(bool listed, const std::function<void(unsigned ifB, unsigned ifA)>& body) {
    // Two namespaces joined by a veth pair: va (fe80::a) on the responder's side, vb (fe80::b) on
    // the client's.
    testhelpers::NetNamespace a("tga");
    testhelpers::NetNamespace b("tgb");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.linkTo(b, "va", "vb", "fe80::a", "fe80::b"));
    const unsigned ifA = a.ifindex("va");
    const unsigned ifB = b.ifindex("vb");
    ASSERT_NE(ifA, 0U);
    ASSERT_NE(ifB, 0U);

    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
    bool openResult = false;
    bool done = false;
    // The responder thread enters namespace a, opens the Target, reports the result, and then
    // waits for `done`, so the Target stays open while the body runs in b.
    std::thread responder([&] {
        const bool entered = a.run([&] {
            Target::Setting s;
            s.name = "across";
            s.targetID = 42;
            Target t(s);
            // `listed` opens on va's interface index; otherwise the Target makes its joins itself.
            const bool ok = listed ? t.open(static_cast<int>(ifA), false) : t.open(false);
            {
                std::lock_guard<std::mutex> lock(mutex);
                opened = true;
                openResult = ok;
            }
            cv.notify_all();
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return done; });
        });
        // If entering namespace a failed, `opened` is still set so the main thread does not wait
        // forever; openResult stays false.
        if (!entered) {
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return opened; });
    }
    if (openResult) {
        EXPECT_TRUE(b.run([&] { body(ifB, ifA); }));
    } else {
        ADD_FAILURE() << "the responder did not open";
    }
    {
        // Setting `done` releases the responder, which destroys its Target before the join
        // returns.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    responder.join();
}

TEST(TargetTest, MulticastDiscoverCrossesTheLink) {
    const struct Case {
        const char* name;
        bool listed;
    } cases[] = {{"automatic joins", false}, {"listed interface", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        acrossLink(c.listed, [](unsigned ifB, unsigned) {
            Peer client;
            ASSERT_TRUE(client.open("fe80::b", 0, ifB));
            // ff02::1 on Target::PORT, scoped to vb's interface.
            const IPAddress group = address("ff02::1", Target::PORT, ifB);
            // The automatic join happens on the worker's first pass: ask until answered.
            Receive rx;
            IPAddress from;
            bool answered = false;
            // Up to 30 sends, each followed by reads with a 500 ms limit, until a DISCOVER_ANS
            // arrives.
            for (int i = 0; i < 30 && !answered; ++i) {
                Send discover(SORVANI::DISCOVER, StatusID(0));
                ASSERT_TRUE(client.send(discover, group));
                while (!answered && client.next(rx, from, Clock::fromMilli(500))) {
                    answered = rx && rx.getMessage() == SORVANI::DISCOVER_ANS;
                }
            }
            ASSERT_TRUE(answered);
            // The answer comes from fe80::a and carries targetID 42 and the name.
            EXPECT_EQ(from, address("fe80::a", Target::PORT, ifB));
            EXPECT_EQ(rx.getOption(), 42U);
            EXPECT_EQ(payloadText(rx), "across");

            // Item 3 now lists one link-local address: the 16 bytes of fe80::a.
            SendBuffer item3 = packet(SORVANI::INFOMATION_REQ, 0, 3, 0, 0, 0);
            ASSERT_TRUE(client.ask(item3, SORVANI::INFOMATION_ANS, rx, from));
            ASSERT_EQ(rx.size_data(), 16);
            EXPECT_EQ(std::memcmp(rx.get_data(), address("fe80::a").addr, 16), 0);
        });
    }
}

TEST(TargetTest, OwnJoinedAddressIsNotAnswered) {
    testhelpers::NetNamespace ns("tgself");
    ASSERT_TRUE(ns.ok());
    // One namespace holding both ends of a veth pair, so the responder's own address can also be a
    // sender.
    ASSERT_TRUE(ns.addVethPair("va", "vb", "fe80::a", "fe80::b"));
    const unsigned ifA = ns.ifindex("va");
    ASSERT_TRUE(ns.run([ifA] {
        LogCatcher log;
        ASSERT_TRUE(log.ok());
        Target t{Target::Setting()};
        ASSERT_TRUE(t.open(static_cast<int>(ifA), false));
        Peer self;
        ASSERT_TRUE(self.open("fe80::a", 0, ifA));
        const IPAddress responder = address("fe80::a", Target::PORT, ifA);
        Send discover(SORVANI::DISCOVER, StatusID(0));
        // Both the multicast and the unicast DISCOVER come from the responder's own address.
        // Neither is answered, and the sender shows up in a "Block" log line.
        ASSERT_TRUE(self.send(discover, address("ff02::1", Target::PORT, ifA)));
        ASSERT_TRUE(self.send(discover, responder));
        EXPECT_TRUE(self.drainToFence(responder).empty());
        EXPECT_TRUE(log.waitFor("Block : fe80::a%" + std::to_string(ifA)));
        t.close();
    }));
}

} // namespace
