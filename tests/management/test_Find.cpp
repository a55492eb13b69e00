/*
 * Tests the Find client against a FakeResponder peer on loopback or in throwaway network
 * namespaces, checking both return values and the lines LogCapture collects. The tests cover the
 * single request/answer step sendAck, target acceptance by muchID, multicast discovery with
 * findTarget, per-receiver port, status and output queries, interface choice by the open
 * overloads, and chain ordering by SortStatus. Each networked test follows the same order: open
 * the fake, start its thread with a handler that reads a shared case index, open Find, run the
 * cases in order, then stop the fake. The case index must be stored before each request goes out,
 * because the fake's thread picks its reply from it.
 */
#include "management/Find.h"

#include "helpers/FakeResponder.h"
#include "helpers/FindSupport.h"
#include "helpers/LogCapture.h"
#include "helpers/NetNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using NUVEL::IPAddress;
using SORVANI::Find;
using SORVANI::MessageID;
using SORVANI::Receive;
using testhelpers::address;
using testhelpers::FakeResponder;
using testhelpers::inNamespace;
using testhelpers::LogCapture;
using testhelpers::loopback;
using testhelpers::loopbackSetting;
using testhelpers::NetNamespace;

// All-ones identifier: muchID returns it for a skipped target, and getTarget leaves it in id when
// nobody answers discovery; as wantedID it accepts only identifier 0 among the cases below.
constexpr uint64_t NO_ID = 0xFFFFFFFFFFFFFFFF;

// ---- the request/answer primitive ----

struct AckCase {
    // Shown by SCOPED_TRACE so a failing case can be told apart inside the loop.
    const char* name;
    // How the fake answers a PORT_REQ.
    std::function<void(FakeResponder&, const IPAddress& from)> script;
    // Outcome sendAck must report; the answer in ans is checked only for ACK_POSITIVE and
    // ACK_NEGATIVE.
    Find::AckResult expected;
    uint16_t option0; // of the answer handed over, for positive and negative outcomes
};

// Each case scripts the fake's reply to one PORT_REQ. Replies passing true as the last answer
// argument are the ones the case names describe as coming from another port of the machine, and
// sendAck must not take them.
TEST(FindTest, SendAckTellsItsFiveOutcomesApart) {
    const std::vector<AckCase> cases = {
        {"positive answer",
         [](FakeResponder& f, const IPAddress& from) { f.answer(from, SORVANI::PORT_ANS, 1, 7); },
         Find::ACK_POSITIVE, 7},
        {"negative answer",
         [](FakeResponder& f, const IPAddress& from) { f.answer(from, SORVANI::PORT_ANS, 0, 8); },
         Find::ACK_NEGATIVE, 8},
        {"request echoed by a busy peer",
         [](FakeResponder& f, const IPAddress& from) { f.answer(from, SORVANI::PORT_REQ, 0); },
         Find::ACK_ECHO, 0},
        {"no answer", [](FakeResponder&, const IPAddress&) {}, Find::ACK_TIMEOUT, 0},
        {"positive answer from another port of the machine",
         [](FakeResponder& f, const IPAddress& from) {
             // A positive answer from the wrong port is passed over; with nothing else arriving,
             // the wait ends in ACK_TIMEOUT rather than ACK_POSITIVE.
             f.answer(from, SORVANI::PORT_ANS, 1, 7, 0, 0, 0, "", true);
         },
         Find::ACK_TIMEOUT, 0},
        {"echo from another port of the machine",
         [](FakeResponder& f, const IPAddress& from) {
             f.answer(from, SORVANI::PORT_REQ, 0, 0, 0, 0, 0, "", true);
         },
         Find::ACK_TIMEOUT, 0},
        {"negative answer from another port, then the positive one",
         [](FakeResponder& f, const IPAddress& from) {
             // The negative answer from the second socket does not end the wait, so the later
             // positive answer with option0 9 is the one handed back.
             f.answer(from, SORVANI::PORT_ANS, 0, 1, 0, 0, 0, "", true);
             f.answer(from, SORVANI::PORT_ANS, 1, 9);
         },
         Find::ACK_POSITIVE, 9},
        {"invalid datagram and another message, then the negative answer",
         [](FakeResponder& f, const IPAddress& from) {
             // Neither a datagram that does not parse nor a BREAK_ANS ends the wait; only the
             // PORT_ANS with status 0 decides, giving ACK_NEGATIVE with option0 4.
             f.send(NUVEL::BufferCS_const(std::string("not a packet at all")), from);
             f.answer(from, SORVANI::BREAK_ANS, 1, 3);
             f.answer(from, SORVANI::PORT_ANS, 0, 4);
         },
         Find::ACK_NEGATIVE, 4},
    };
    inNamespace([&] {
        // Written by the test loop and read by the fake's receive thread, hence atomic.
        std::atomic<size_t> current{0};
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        // The second socket is needed by the cases that answer from another port.
        ASSERT_TRUE(fake.openOther());
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            // Only requests reaching the main socket run a script, so each sendAck gets exactly
            // one scripted reply.
            if (req.getMessage() == SORVANI::PORT_REQ && !f.onOther()) {
                cases[current].script(f, from);
            }
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            // Stored before sendAck sends, so the fake's thread runs this case's script for the
            // request.
            current = i;
            Receive ans;
            // Asks PORT_REQ and waits for PORT_ANS; a taken answer is copied into ans.
            const Find::AckResult r = find.sendAck(
                loopback(), SORVANI::Send(SORVANI::PORT_REQ, SORVANI::StatusID(0), 1, 0, 0, 1),
                SORVANI::PORT_ANS, ans, true);
            EXPECT_EQ(r, cases[i].expected);
            // Only the two outcomes carrying a PORT_ANS fill ans; echo and timeout must leave it
            // empty, as its bool conversion shows.
            const bool handed = r == Find::ACK_POSITIVE || r == Find::ACK_NEGATIVE;
            EXPECT_EQ(static_cast<bool>(ans), handed);
            if (handed) {
                EXPECT_EQ(ans.getOption0(), cases[i].option0);
            }
        }
        fake.stop();
    });
}

// Without open(), sendAck returns ACK_FAILED, and getTarget and NotisName also return false.
TEST(FindTest, SendAckFailsLocallyWithoutAnOpenSocket) {
    Find find(loopbackSetting());
    Receive ans;
    EXPECT_EQ(find.sendAck(loopback(), SORVANI::Send(SORVANI::DISCOVER, SORVANI::StatusID(0)),
                           SORVANI::DISCOVER_ANS, ans, true),
              Find::ACK_FAILED);
    uint64_t id = 0;
    std::string name;
    EXPECT_FALSE(find.getTarget(loopback(), id, name));
    EXPECT_FALSE(find.NotisName(loopback()));
}

// ---- accepting targets ----

TEST(FindTest, MuchIdAcceptsTheWantedTargetsAndLogsTheDecision) {
    struct Case {
        const char* name;
        uint64_t wanted;
        std::vector<uint64_t> extra;
        uint64_t id;
        uint64_t expected;
        const char* line;
    };
    // Decision table: identifier 0 passes for every wanted value tried, wanted 0 passes anything,
    // otherwise the identifier must equal wantedID or appear in extraIDs. In all other cases NO_ID
    // is returned and a Skip line is logged.
    const Case cases[] = {
        {"default setting skips 5", NO_ID, {}, 5, NO_ID, "Find Skip : 5"},
        {"identifier 0 is always accepted", NO_ID, {}, 0, 0, "Find Target: 0"},
        {"wanted 0 accepts anything", 0, {}, 5, 5, "Find Target: 5"},
        {"the wanted identifier", 7, {}, 7, 7, "Terget Producst : 7"},
        {"an extra identifier", 7, {9, 11}, 11, 11, "Terget Producst : 11"},
        {"neither wanted nor extra", 7, {9}, 8, NO_ID, "Find Skip : 8"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so log.has sees only the line left by this muchID call.
        log.clear();
        Find::Setting s;
        s.wantedID = c.wanted;
        s.extraIDs = c.extra;
        const Find find(s);
        EXPECT_EQ(find.muchID(c.id), c.expected);
        EXPECT_TRUE(log.has(c.line));
    }
}

// A fake target: DISCOVER answered with an identifier and a name, SYNCNAME_SET accepted.
void serveDiscovery(FakeResponder& f, const Receive& req, const IPAddress& from, uint64_t id,
                    const std::string& name) {
    // The DISCOVER_ANS carries status 1, the target identifier in its option and the name as
    // string payload; update() runs after set_str and before the send.
    if (req.getMessage() == SORVANI::DISCOVER) {
        SORVANI::SendBuffer ans(SORVANI::DISCOVER_ANS, SORVANI::StatusID(1), id);
        ASSERT_TRUE(ans.set_str(name));
        ans.update();
        f.send(ans, from);
    } else if (req.getMessage() == SORVANI::SYNCNAME_SET) {
        // A positive SYNCNAME_ANS lets the finder's name announcement succeed.
        f.answer(from, SORVANI::SYNCNAME_ANS, 1);
    }
}

// The fake always reports identifier 7. With wantedID 7 findTarget keeps it in out; with 8 it
// drops it and logs a Skip line. findTarget returns true in both cases.
TEST(FindTest, DiscoveryOnLoopbackNamesItselfAndKeepsAcceptedTargets) {
    struct Case {
        const char* name;
        uint64_t wanted;
        bool listed;
    };
    const Case cases[] = {{"accepted target", 7, true}, {"skipped target", 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        inNamespace([&] {
            FakeResponder fake;
            ASSERT_TRUE(fake.open());
            fake.start([](FakeResponder& f, const Receive& req, const IPAddress& from) {
                serveDiscovery(f, req, from, 7, "alpha");
            });
            Find::Setting s = loopbackSetting();
            s.wantedID = c.wanted;
            s.name = "finder";
            // A distinctive own identifier, so the check below can tell it travelled in the
            // SYNCNAME_SET option.
            s.ownID = 0x1122334455667788;
            Find find(s);
            ASSERT_TRUE(find.open());
            std::map<IPAddress, Find::FindTargetSt> out;
            ASSERT_TRUE(find.findTarget(out));
            // Stopped before counting, so fake.count and fake.seen no longer change during the
            // checks.
            fake.stop();

            ASSERT_EQ(out.size(), c.listed ? 1u : 0u);
            if (c.listed) {
                const auto& [key, target] = *out.begin();
                EXPECT_TRUE(key == loopback());
                EXPECT_EQ(target.id, 7u);
                EXPECT_EQ(target.name, "alpha");
            } else {
                EXPECT_TRUE(log.has("Find Skip : 7"));
            }
            // One findTarget call sends three DISCOVER requests, matching the three passes counted
            // in the multicast tests.
            EXPECT_EQ(fake.count(SORVANI::DISCOVER), 3u);
            // The name is told before the identifier is judged, so also to skipped targets.
            ASSERT_EQ(fake.count(SORVANI::SYNCNAME_SET), 1u);
            for (const auto& seen : fake.seen()) {
                if (seen.packet.getMessage() == SORVANI::SYNCNAME_SET) {
                    std::string name;
                    seen.packet.get_str(name);
                    EXPECT_EQ(name, "finder");
                    // The announcement carries ownID in its option and status 1, next to the
                    // Setting name as string.
                    EXPECT_EQ(seen.packet.getOption(), 0x1122334455667788u);
                    EXPECT_EQ(seen.packet.getStatus(), 1);
                }
            }
            // The loopback pass logs its multicast send with interface number 0.
            EXPECT_TRUE(log.has("Find Multi Send : 0"));
            EXPECT_TRUE(log.has("FindMultiAck[", false));
        });
    }
}

// getTarget fills id and name from one DISCOVER_ANS; pingTarget returns true only when the address
// answers.
TEST(FindTest, GetTargetAndPingTargetAskOneAddress) {
    LogCapture log;
    inNamespace([&] {
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        fake.start([](FakeResponder& f, const Receive& req, const IPAddress& from) {
            serveDiscovery(f, req, from, 0, "zero");
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        // Starts at 1 so the check proves getTarget wrote 0 rather than leaving id alone.
        uint64_t id = 1;
        std::string name;
        EXPECT_TRUE(find.getTarget(loopback(), id, name));
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(name, "zero");
        EXPECT_TRUE(find.pingTarget(loopback()));

        // Nobody at this port: the discovery times out, which is no failure.
        EXPECT_TRUE(find.getTarget(loopback(19000), id, name));
        EXPECT_EQ(id, NO_ID);
        EXPECT_FALSE(find.pingTarget(loopback(19000)));
        fake.stop();
    });
}

// ---- ports of receivers ----

struct PortCase {
    const char* name;
    Find::MODE mode;
    uint16_t number;
    // How the fake answers PORT_REQ; `other` is the port of its second socket.
    std::function<void(FakeResponder&, const Receive&, const IPAddress&, uint16_t other)> script;
    // Only then does the second socket answer the node query that getPort sends for kind 1
    // receivers.
    bool nodeAnswers; // the second socket answers SYNCHRONODE_REQ
    // Expected return value of getPort.
    bool result;
    bool found; // receiver not zero
    // Expected version, taken from option3 of the PORT_ANS; it is also kept in some cases where no
    // receiver is found.
    uint16_t version;
    const char* receiverName;
    // Log line the case must leave, or nullptr to skip the log check.
    const char* line;
};

// getPort sends one PORT_REQ for receiver `number`. On success it builds receiver from the
// answering host with the port in option2, takes the version from option3 and the name from the
// string. For the kind 1 cases it then asks that receiver's node and fills info.
TEST(FindTest, GetPortAsksForOneReceiver) {
    // Builds a script that echoes the request's option0 and option1 and points the receiver at the
    // fake's second socket.
    const auto answerPort = [](uint16_t option3, const char* name) {
        return [option3, name](FakeResponder& f, const Receive& req, const IPAddress& from,
                               uint16_t other) {
            f.answer(from, SORVANI::PORT_ANS, 1, req.getOption0(), req.getOption1(), other, option3,
                     name);
        };
    };
    const std::vector<PortCase> cases = {
        {"kind 4 needs no node query", Find::MODE(12), 3, answerPort(1, "host"), false, true, true,
         1, "host", nullptr},
        {"kind 1 reads the node", Find::MODE(9), 2, answerPort(1, "sink"), true, true, true, 1,
         "sink", nullptr},
        {"kind 1 with a silent receiver fails", Find::MODE(9), 2, answerPort(1, "sink"), false,
         false, true, 1, "sink", nullptr},
        {"number in option1", Find::MODE(0x14), 4,
         [](FakeResponder& f, const Receive& req, const IPAddress& from, uint16_t other) {
             // The answer is positive only if the request had 0 in option0, number 4 in option1,
             // kind 4 in option2 and 1 in option3; any other request gets a refusal with port 0.
             const bool asked = req.getOption0() == 0 && req.getOption1() == 4 &&
                                req.getOption2() == 4 && req.getOption3() == 1;
             f.answer(from, SORVANI::PORT_ANS, asked ? 1 : 0, 0, 4, asked ? other : 0, 1, "o1");
         },
         false, true, true, 1, "o1", nullptr},
        {"version above much", Find::MODE(12), 3, answerPort(2, "new"), false, true, false, 2,
         "new", "Sorvani Find protocol version not much : 1<2"},
        {"no such receiver", Find::MODE(12), 3,
         [](FakeResponder& f, const Receive&, const IPAddress& from, uint16_t) {
             // Status 1 but port 0 in option2 means there is no such receiver: getPort returns
             // true with receiver cleared.
             f.answer(from, SORVANI::PORT_ANS, 1, 3, 0, 0, 1);
         },
         false, true, false, 0, "", nullptr},
        {"refusal", Find::MODE(12), 3,
         [](FakeResponder& f, const Receive&, const IPAddress& from, uint16_t) {
             f.answer(from, SORVANI::PORT_ANS, 0, 3, 0, 0, 1);
         },
         false, true, false, 0, "", nullptr},
        {"busy echo", Find::MODE(12), 3,
         [](FakeResponder& f, const Receive&, const IPAddress& from, uint16_t) {
             f.answer(from, SORVANI::PORT_REQ, 0);
         },
         false, true, false, 0, "", nullptr},
        {"silence", Find::MODE(12), 3,
         [](FakeResponder&, const Receive&, const IPAddress&, uint16_t) {}, false, true, false, 0,
         "", nullptr},
        {"mode without number space", Find::MODE(4), 3, answerPort(1, "x"), false, false, false, 0,
         "", nullptr},
        {"mode without kind", Find::MODE(8), 3, answerPort(1, "x"), false, false, false, 0, "",
         nullptr},
    };
    LogCapture log;
    inNamespace([&] {
        std::atomic<size_t> current{0};
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        ASSERT_TRUE(fake.openOther());
        // Read before start so the handler can point receivers at the second socket.
        const uint16_t other = fake.otherPort();
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            const PortCase& c = cases[current];
            if (req.getMessage() == SORVANI::PORT_REQ && !f.onOther()) {
                c.script(f, req, from, other);
            } else if (req.getMessage() == SORVANI::SYNCHRONODE_REQ && f.onOther() &&
                       c.nodeAnswers) {
                // The node answers from the second socket, where receiver points, with options 11
                // to 14; the checks look at option0 and option3.
                f.answer(from, SORVANI::SYNCHRONODE_ANS, 1, 11, 12, 13, 14, "", true);
            }
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        for (size_t i = 0; i < cases.size(); ++i) {
            const PortCase& c = cases[i];
            SCOPED_TRACE(c.name);
            current = i;
            log.clear();
            // receiver starts at loopback(1) and info.option0 at 99 so each case proves getPort
            // resets them when nothing is found.
            IPAddress receiver = loopback(1);
            uint16_t version = 0;
            std::string name;
            Find::SynchroNodeInfo info;
            info.option0 = 99;
            EXPECT_EQ(find.getPort(loopback(), c.mode, c.number, receiver, version, name, info),
                      c.result);
            if (c.found) {
                EXPECT_TRUE(receiver == loopback(other));
            } else {
                EXPECT_TRUE(receiver == IPAddress());
            }
            EXPECT_EQ(version, c.version);
            EXPECT_EQ(name, c.receiverName);
            // Whenever the node is not read, info is zeroed, overwriting the 99.
            EXPECT_EQ(info.option0, c.nodeAnswers ? 11 : 0);
            EXPECT_EQ(info.option3, c.nodeAnswers ? 14 : 0);
            if (c.line != nullptr) {
                EXPECT_TRUE(log.has(c.line));
            }
        }
        fake.stop();
    });
}

// The counting getPort asks for number 0 and reads counts from option0 and option1. It splits the
// 1024-byte string into two 512-byte maps, for example byte 513 landing in map1[1]. The requests
// column shows that an answer of kind 0 to a kind 1 query is taken at once, while other answers
// lead to a second request. If the kind still differs after that, counts and maps are zeroed.
TEST(FindTest, CountingGetPortReadsTheNumbersAndBitMapsOfTheKindAsked) {
    struct Case {
        const char* name;
        uint16_t defaultKind; // what the fake answers for a request of kind 0
        bool answersKind;     // a request naming a kind gets that kind back
        Find::MODE mode;
        uint16_t count0;
        uint16_t count1;
        size_t requests;
    };
    const Case cases[] = {
        {"default kind 0 serves kind 1", 0, true, Find::MODE(9), 5, 0, 1},
        {"second request for kind 4", 4, true, Find::MODE(12), 5, 0, 2},
        {"both number spaces", 1, true, Find::MODE(0x19), 5, 9, 2},
        {"peer answering another kind", 4, false, Find::MODE(9), 0, 0, 2},
    };
    inNamespace([&] {
        std::atomic<size_t> current{0};
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            const Case& c = cases[current];
            if (req.getMessage() != SORVANI::PORT_REQ) {
                return;
            }
            const uint16_t kind =
                req.getOption2() == 0 || !c.answersKind ? c.defaultKind : req.getOption2();
            std::string maps(1024, '\0');
            maps[0] = 0x24;   // numbers 2 and 5 of the option0 space
            maps[513] = 0x02; // number 9 of the option1 space
            f.answer(from, SORVANI::PORT_ANS, 1, 5, 9, kind, 1, maps);
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        size_t before = 0;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            current = i;
            uint16_t count0 = 77;
            uint16_t count1 = 77;
            // Filled with 0xFF so that copying or zeroing by getPort shows in every byte checked.
            uint8_t map0[512];
            uint8_t map1[512];
            std::memset(map0, 0xFF, sizeof(map0));
            std::memset(map1, 0xFF, sizeof(map1));
            EXPECT_TRUE(find.getPort(loopback(), c.mode, count0, count1, map0, map1));
            EXPECT_EQ(count0, c.count0);
            // count1 is nonzero only when the mode includes the second number space, as in the
            // 0x19 case.
            EXPECT_EQ(count1, c.count1);
            const bool matched = c.count0 != 0;
            EXPECT_EQ(map0[0], matched ? 0x24 : 0);
            EXPECT_EQ(map1[1], matched ? 0x02 : 0);
            // The fake sends 0 at byte 1, so this byte reads 0 whether the maps were copied or
            // zeroed.
            EXPECT_EQ(map0[1], 0);
            // fake.count is cumulative, so the difference to the previous case gives this case's
            // requests.
            const size_t now = fake.count(SORVANI::PORT_REQ);
            EXPECT_EQ(now - before, c.requests);
            before = now;
        }
        fake.stop();
    });
}

// With Setting.probe, each of the four query calls below first sends BREAK_REQ. Only a positive
// FORMAT_ANS makes a call return false without querying. A negative FORMAT_ANS, an echo, or a
// BREAK_ANS that is skipped until the probe times out all let the call proceed.
TEST(FindTest, ProbeStopsOnlyAtAPositiveFormatAnswer) {
    struct Case {
        const char* name;
        MessageID answer; // to BREAK_REQ
        uint16_t status;
        bool proceeds;
    };
    const Case cases[] = {
        {"positive FORMAT_ANS refuses", SORVANI::FORMAT_ANS, 1, false},
        {"negative FORMAT_ANS continues", SORVANI::FORMAT_ANS, 0, true},
        {"BREAK_ANS is skipped and the probe times out", SORVANI::BREAK_ANS, 1, true},
        {"echo continues", SORVANI::BREAK_REQ, 0, true},
    };
    inNamespace([&] {
        std::atomic<size_t> current{0};
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            const Case& c = cases[current];
            if (req.getMessage() == SORVANI::BREAK_REQ) {
                f.answer(from, c.answer, c.status);
            } else if (req.getMessage() == SORVANI::PORT_REQ) {
                // The receiver sits at port 5000, so a getPort that proceeds sets that port.
                f.answer(from, SORVANI::PORT_ANS, 1, req.getOption0(), 0, 5000, 1, "r");
            } else if (req.getMessage() == SORVANI::STATUS_REQ) {
                // option0 2 is the status count that getStatus must report.
                f.answer(from, SORVANI::STATUS_ANS, 1, 2, 0, 0, 1);
            }
        });
        Find::Setting s = loopbackSetting();
        s.probe = true;
        Find find(s);
        ASSERT_TRUE(find.open());
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            current = i;
            IPAddress receiver;
            uint16_t version = 0;
            std::string name;
            Find::SynchroNodeInfo info;
            EXPECT_EQ(find.getPort(loopback(), Find::MODE(12), 1, receiver, version, name, info),
                      c.proceeds);
            EXPECT_EQ(receiver.get_port(), c.proceeds ? 5000 : 0);
            uint16_t count0 = 0;
            uint16_t count1 = 0;
            // The counting form accepts null map pointers and still answers true when it proceeds.
            EXPECT_EQ(find.getPort(loopback(), Find::MODE(12), count0, count1, nullptr, nullptr),
                      c.proceeds);
            uint16_t count = 0;
            EXPECT_EQ(find.getStatus(loopback(), count), c.proceeds);
            EXPECT_EQ(count, c.proceeds ? 2 : 0);
            IPAddress entry;
            IPAddress peer;
            uint16_t kind = 0;
            EXPECT_EQ(find.getStatus(loopback(), 1, entry, version, name, peer, kind), c.proceeds);
        }
        fake.stop();
        // One BREAK_REQ per query call: four calls in each of four cases gives 16.
        EXPECT_EQ(fake.count(SORVANI::BREAK_REQ), 4 * std::size(cases));
    });
}

// ---- receivers and status entries of targets ----

// A target with receivers 2, 5 and 7 of kind 4 in the option0 space (7 speaks version 2)
// and, of kind 1, receiver 2 at the fake's second socket.
void serveReceivers(FakeResponder& f, const Receive& req, const IPAddress& from, uint16_t other,
                    const std::string& output) {
    switch (req.getMessage()) {
    case SORVANI::SYNCNAME_SET:
        f.answer(from, SORVANI::SYNCNAME_ANS, 1);
        break;
    case SORVANI::OUTPUT_REQ:
        f.answer(from, SORVANI::OUTPUT_ANS, output.empty() ? 0 : 1, 0, 0, 0, 0, output);
        break;
    case SORVANI::SYNCHRONODE_REQ:
        f.answer(from, SORVANI::SYNCHRONODE_ANS, 1, 1, 2, 3, 4, "", true);
        break;
    case SORVANI::PORT_REQ: {
        const uint16_t kind = req.getOption2();
        const uint16_t n = req.getOption0();
        // Number 0 asks for the summary: a count in option0, the echoed or default kind in option2
        // and the bit maps as string.
        if (n == 0) {
            // Like the host's responder, default kind 5: a client names the kind it wants.
            const uint16_t listed = kind == 0 ? 5 : kind;
            std::string maps(1024, '\0');
            maps[0] = static_cast<char>(listed == 4 ? 0xA4 : listed == 1 ? 0x04 : 0); // 2, 5, 7
            f.answer(from, SORVANI::PORT_ANS, 1, listed == 4 ? 7 : 2, 0, listed, 1, maps);
        } else if (kind == 4 && (n == 2 || n == 5 || n == 7)) {
            // Listed receivers sit at port 5000 plus their number, and receiver 7 reports version
            // 2.
            f.answer(from, SORVANI::PORT_ANS, 1, n, 0, static_cast<uint16_t>(5000 + n),
                     n == 7 ? 2 : 1, "sink" + std::to_string(n));
        } else if (kind == 1 && n == 2) {
            f.answer(from, SORVANI::PORT_ANS, 1, n, 0, other, 1, "main");
        } else {
            // Any other number or kind is refused with status 0 and port 0.
            f.answer(from, SORVANI::PORT_ANS, 0, n, 0, 0, 1);
        }
        break;
    }
    default:
        break;
    }
}

// For each known target, findTarget(targets, out, mode) fetches the receiver summary and then each
// listed receiver, keyed by the receiver's address. Receiver 7 reports version 2 and is left out
// with the version log line, so only 2 and 5 remain, at ports 5002 and 5005.
TEST(FindTest, FindTargetListsReceiversWithOutputAndMultiportFlags) {
    LogCapture log;
    inNamespace([&] {
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        ASSERT_TRUE(fake.openOther());
        const uint16_t other = fake.otherPort();
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            serveReceivers(f, req, from, other, "pcm [myaddress] out");
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Find::FindTargetSt> targets;
        // The identifier and name recorded here are copied into each TargetConnectInfo as id and
        // targetName.
        targets[loopback()] = {42, "alpha"};

        std::map<IPAddress, Find::TargetConnectInfo> out;
        ASSERT_TRUE(find.findTarget(targets, out, Find::MODE(12)));
        ASSERT_EQ(out.size(), 2u);
        for (uint16_t n : {2, 5}) {
            SCOPED_TRACE(n);
            const auto it = out.find(loopback(static_cast<uint16_t>(5000 + n)));
            ASSERT_NE(it, out.end());
            const Find::TargetConnectInfo& info = it->second;
            EXPECT_EQ(info.id, 42u);
            EXPECT_EQ(info.reserved, 0);
            EXPECT_EQ(info.number, n);
            EXPECT_EQ(info.version, 1);
            EXPECT_EQ(info.targetName, "alpha");
            // In the OUTPUT_ANS text, [myaddress] is replaced by the target's address in brackets,
            // ::1 on loopback.
            EXPECT_EQ(info.output, "pcm [::1] out");
            EXPECT_TRUE(info.target == loopback());
            EXPECT_EQ(info.name, "sink" + std::to_string(n));
            // Both receivers come from one target, and both carry multiport; is_multiport on the
            // map agrees.
            EXPECT_TRUE(info.multiport);
            EXPECT_TRUE(Find::is_multiport(out, it->first));
        }
        EXPECT_TRUE(log.has("Sorvani Find Sink Out: alpha 2 1 [0]"));
        EXPECT_TRUE(log.has("Sorvani Find protocol version not much : 1<2"));

        // Kind 1: one receiver, whose node is asked at its own port.
        ASSERT_TRUE(find.findTarget(targets, out, Find::MODE(9)));
        ASSERT_EQ(out.size(), 1u);
        const Find::TargetConnectInfo& one = out.begin()->second;
        EXPECT_TRUE(out.begin()->first == loopback(other));
        EXPECT_FALSE(one.multiport);
        EXPECT_FALSE(Find::is_multiport(out, out.begin()->first));
        EXPECT_EQ(one.node.option0, 1);
        EXPECT_EQ(one.node.option3, 4);
        fake.stop();
    });
}

// findTarget(targets, out) asks STATUS_REQ number 0 for the count, 3 here, then each entry. Entry
// 2 is refused and entry 3 reports version 2 and is dropped with a log line. Only entry 1 remains,
// keyed by the target host with the port from option2, 6001.
TEST(FindTest, FindTargetCollectsStatusEntries) {
    LogCapture log;
    inNamespace([&] {
        const IPAddress peer = address("fe80::9", 7000);
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            if (req.getMessage() == SORVANI::SYNCNAME_SET) {
                f.answer(from, SORVANI::SYNCNAME_ANS, 1);
                return;
            }
            if (req.getMessage() != SORVANI::STATUS_REQ) {
                return;
            }
            // Declared outside the switch so both entry cases share the payload and send after it.
            SORVANI::SendBuffer ans;
            switch (req.getOption0()) {
            case 0:
                f.answer(from, SORVANI::STATUS_ANS, 1, 3, 0, 0, 1);
                return;
            case 1:
                ans = SORVANI::SendBuffer(SORVANI::STATUS_ANS, SORVANI::StatusID(1), 1, 0, 6001, 1);
                break;
            case 3:
                ans = SORVANI::SendBuffer(SORVANI::STATUS_ANS, SORVANI::StatusID(1), 3, 2, 6003, 2);
                break;
            default:
                f.answer(from, SORVANI::STATUS_ANS, 0, req.getOption0(), 0, 0, 1);
                return;
            }
            // Entries carry a peer address and a name; they come back in info.peer and info.name.
            ASSERT_TRUE(ans.set_add_str(peer, "ctl"));
            ans.update();
            f.send(ans, from);
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Find::FindTargetSt> targets;
        targets[loopback()] = {42, "alpha"};
        std::map<IPAddress, Find::TargetStatusInfo> out;
        ASSERT_TRUE(find.findTarget(targets, out));
        fake.stop();

        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out.begin()->first == loopback(6001));
        const Find::TargetStatusInfo& info = out.begin()->second;
        EXPECT_EQ(info.id, 42u);
        EXPECT_EQ(info.number, 1);
        EXPECT_EQ(info.version, 1);
        EXPECT_EQ(info.targetName, "alpha");
        EXPECT_EQ(info.kind, 0);
        EXPECT_TRUE(info.peer == peer);
        EXPECT_EQ(info.name, "ctl");
        EXPECT_TRUE(log.has("Sorvani Find Status: alpha 1 1 [0]0"));
        EXPECT_TRUE(log.has("Sorvani Find protocol version not much : 1<2"));
    });
}

TEST(FindTest, GetOutputOnLoopbackAsksWithoutAnInterfaceNumber) {
    // open(ifno) with the loopback flag lists ::1 with the loopback link's number; answers
    // from ::1 carry none, and must still be taken.
    inNamespace([&] {
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        ASSERT_TRUE(fake.openOther());
        const uint16_t other = fake.otherPort();
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            if (req.getMessage() == SORVANI::DISCOVER) {
                serveDiscovery(f, req, from, 42, "alpha");
            } else {
                serveReceivers(f, req, from, other, "x [myaddress]");
            }
        });
        Find find(loopbackSetting());
        // Opening interface number 1 with the loopback flag lists ::1 alone, with a nonzero
        // interface number.
        ASSERT_TRUE(find.open(uint16_t{1}));
        const std::list<IPAddress> list = find.getIfList();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(list.front().is_loopback());
        EXPECT_NE(list.front().ifn, 0u);

        IPAddress receiver;
        Find::TargetConnectInfo info;
        // The address is given with port 1234, yet info.target comes back as loopback() with the
        // DISCOVER identifier and name. Receiver 2 resolves to the kind 1 receiver "main" at the
        // second socket, whose node answer sets node.option1 to 2.
        ASSERT_TRUE(find.getOutput(loopback(1234), 2, receiver, info));
        fake.stop();
        EXPECT_TRUE(receiver == loopback(other));
        EXPECT_EQ(info.number, 2);
        EXPECT_EQ(info.version, 1);
        EXPECT_TRUE(info.target == loopback());
        EXPECT_EQ(info.name, "main");
        EXPECT_EQ(info.targetName, "alpha");
        EXPECT_EQ(info.id, 42u);
        EXPECT_EQ(info.output, "x [::1]");
        EXPECT_EQ(info.node.option1, 2);
    });
}

// ---- interfaces ----

TEST(FindTest, OpenFormsChooseTheInterfaces) {
    LogCapture log;
    NetNamespace ns("findif");
    ASSERT_TRUE(ns.ok());
    // Two link-local addresses on a veth pair give open() two interfaces to choose from.
    ASSERT_TRUE(ns.addVethPair("fv0", "fv1", "fe80::10", "fe80::11"));
    const uint32_t if0 = ns.ifindex("fv0");
    const uint32_t if1 = ns.ifindex("fv1");
    ASSERT_NE(if0, 0u);
    ASSERT_NE(if1, 0u);
    const IPAddress a0 = address("fe80::10", 0, if0);
    const IPAddress a1 = address("fe80::11", 0, if1);
    const IPAddress lo = loopback(0);

    struct Case {
        const char* name;
        bool loopback;
        std::function<bool(Find&)> open;
        bool result;
        std::vector<IPAddress> list; // getIfList afterwards
        std::string line;
    };
    std::string a1Text;
    a1.get_full_str(a1Text);
    // Each case opens a fresh Find one way and compares getIfList in order; an empty line skips
    // the log check.
    const std::vector<Case> cases = {
        {"open() lists every link-local address",
         false,
         [](Find& f) { return f.open(); },
         true,
         {a0, a1},
         "Find::open 0"},
        {"open() with ::1",
         true,
         [](Find& f) { return f.open(); },
         true,
         {lo, a0, a1},
         "Sorvani Find Library ReleaseNo : 143"},
        {"open(ifno)",
         false,
         [&](Find& f) { return f.open(static_cast<uint16_t>(if1)); },
         true,
         {a1},
         "Find::open 1"},
        {"open(unknown ifno)",
         false,
         [](Find& f) { return f.open(uint16_t{999}); },
         false,
         {},
         "not much interface 999"},
        {"open(names)",
         false,
         [](Find& f) {
             // The empty name is ignored, so only fv1 is opened.
             return f.open(std::list<std::string>{"", "fv1"});
         },
         true,
         {a1},
         "much interface fv1 " + a1Text + " ifno:" + std::to_string(if1)},
        {"open(names) with an unknown name",
         false,
         [](Find& f) {
             // One unknown name fails the whole open, even though fv1 exists.
             return f.open(std::list<std::string>{"fv1", "nope"});
         },
         false,
         {},
         "not much interface nope"},
        {"open(all-zero address)",
         false,
         [](Find& f) { return f.open(IPAddress()); },
         true,
         {a0, a1},
         ""},
        {"open(address)", false, [&](Find& f) { return f.open(a0); }, true, {a0}, ""},
        {"interface number 0 is dropped",
         false,
         [](Find& f) { return f.open(std::list<IPAddress>{address("fe80::10")}); },
         true,
         {a0, a1},
         "Find::open 0"},
    };
    ASSERT_TRUE(ns.run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            log.clear();
            Find::Setting s;
            s.loopback = c.loopback;
            Find find(s);
            EXPECT_EQ(c.open(find), c.result);
            if (!c.line.empty()) {
                EXPECT_TRUE(log.has(c.line));
            }
            // A failed open leaves Find unable to send, so sendAck reports ACK_FAILED.
            if (!c.result) {
                // Left closed: nothing can be sent.
                Receive ans;
                EXPECT_EQ(find.sendAck(loopback(),
                                       SORVANI::Send(SORVANI::DISCOVER, SORVANI::StatusID(0)),
                                       SORVANI::DISCOVER_ANS, ans, true),
                          Find::ACK_FAILED);
                continue;
            }
            const std::list<IPAddress> list = find.getIfList();
            ASSERT_EQ(list.size(), c.list.size());
            auto it = list.begin();
            for (const IPAddress& want : c.list) {
                EXPECT_TRUE(*it == want);
                ++it;
            }
        }
    }));
}

// Interface 999 does not exist, so each of the three passes logs a send on it that fails.
// findTarget still returns true with the target found by the loopback pass.
TEST(FindTest, MulticastPassSkipsALinkItCannotSendOn) {
    LogCapture log;
    inNamespace([&] {
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        fake.start([](FakeResponder& f, const Receive& req, const IPAddress& from) {
            serveDiscovery(f, req, from, 42, "alpha");
        });
        Find find(loopbackSetting());
        // No interface 999 here: sending on it fails, the loopback pass still runs.
        ASSERT_TRUE(
            find.open(std::list<IPAddress>{address("fe80::1234", 0, 999), address("::1", 0, 1)}));
        std::map<IPAddress, Find::FindTargetSt> targets;
        EXPECT_TRUE(find.findTarget(targets));
        fake.stop();
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_TRUE(targets.begin()->first == loopback());
        EXPECT_EQ(log.count("Find Multi Send : 999"), 3u);
        EXPECT_TRUE(log.has("UDP send error 1:", false));
    });
}

// ---- multicast discovery over a real link ----

TEST(FindTest, MulticastDiscoveryFindsTheTargetOnEachLinkWithItsInterfaceNumber) {
    NetNamespace client("findc");
    NetNamespace target("findt");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(target.ok());
    // Both links use the same addresses on each side, so only the interface number tells the two
    // targets apart.
    ASSERT_TRUE(client.linkTo(target, "fa0", "fb0", "fe80::a", "fe80::1"));
    ASSERT_TRUE(client.linkTo(target, "fa1", "fb1", "fe80::a", "fe80::1"));
    const uint32_t link0 = client.ifindex("fa0");
    const uint32_t link1 = client.ifindex("fa1");

    FakeResponder fake;
    uint16_t other = 0;
    ASSERT_TRUE(target.run([&] {
        ASSERT_TRUE(fake.open());
        ASSERT_TRUE(fake.openOther());
        // The fake joins on both target-side links so multicast DISCOVER reaches it on each.
        ASSERT_TRUE(fake.join(target.ifindex("fb0")));
        ASSERT_TRUE(fake.join(target.ifindex("fb1")));
        other = fake.otherPort();
        // The thread starts here and so lives in the target's namespace.
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            if (req.getMessage() == SORVANI::DISCOVER) {
                serveDiscovery(f, req, from, 42, "alpha");
            } else {
                serveReceivers(f, req, from, other, "pcm [myaddress] out");
            }
        });
    }));
    ASSERT_TRUE(client.run([&] {
        Find::Setting s;
        s.wantedID = 42;
        s.name = "finder";
        Find find(s);
        ASSERT_TRUE(find.open());
        std::map<IPAddress, Find::FindTargetSt> targets;
        ASSERT_TRUE(find.findTarget(targets));
        ASSERT_EQ(targets.size(), 2u);
        for (uint32_t link : {link0, link1}) {
            SCOPED_TRACE(link);
            // Targets are keyed by address, TARGET_PORT and link, giving one entry per link.
            const auto it = targets.find(address("fe80::1", Find::TARGET_PORT, link));
            ASSERT_NE(it, targets.end());
            EXPECT_EQ(it->second.id, 42u);
            EXPECT_EQ(it->second.name, "alpha");
        }

        std::map<IPAddress, Find::TargetConnectInfo> out;
        ASSERT_TRUE(find.findTarget(targets, out, Find::MODE(12)));
        const auto it = out.find(address("fe80::1", 5002, link0));
        ASSERT_NE(it, out.end());
        EXPECT_EQ(it->second.output, "pcm [fe80::1] out");
        // Two accepted receivers on each of two links make four entries, and the output text names
        // the target's link-local address.
        EXPECT_EQ(out.size(), 4u);                    // receivers 2 and 5 on both links
        EXPECT_EQ(fake.count(SORVANI::DISCOVER), 6u); // three passes on two links

        IPAddress receiver;
        Find::TargetConnectInfo info;
        ASSERT_TRUE(find.getOutput(address("fe80::1"), 2, receiver, info));
        // Given no interface number, getOutput returns the receiver on the lower interface number
        // of the two links.
        EXPECT_TRUE(receiver == address("fe80::1", other, std::min(link0, link1)));
        EXPECT_EQ(info.output, "pcm [fe80::1] out");
    }));
    fake.stop();
}

// ---- ordering status entries into chains ----

TEST(FindTest, SortStatusBuildsChainsFromALocalReceiver) {
    const IPAddress a = address("fe80::1", 0, 2);
    const auto entry = [](uint16_t number, uint16_t kind, const IPAddress& peer) {
        Find::TargetStatusInfo info;
        info.number = number;
        info.kind = kind;
        info.peer = peer;
        return info;
    };
    std::map<IPAddress, Find::TargetStatusInfo> m;
    // The local receiver: kind 2, peer ::1 at port 5000.
    m[address("fe80::1", 6000, 2)] = entry(1, 2, loopback(5000));
    // Controllers linked to it (peer = its address and status number) and to each other.
    // The second one orders before its link, so it is only found by a further sweep.
    m[address("fe80::1", 6001, 2)] = entry(2, 0, address("fe80::1", 1));
    m[address("fe80::1", 5990, 2)] = entry(3, 0, address("fe80::1", 2));
    // Not linked: on another interface, a receiver at another port, a controller at ::1.
    m[address("fe80::5", 6003, 3)] = entry(4, 0, address("fe80::1", 1));
    // A kind 2 entry whose peer port is 5001 rather than 5000, so it starts no chain.
    m[address("fe80::1", 6004, 2)] = entry(5, 2, loopback(5001));
    m[address("fe80::1", 6005, 2)] = entry(6, 0, loopback(1));

    Find::StatusSort out;
    // a names the local host and interface; 5000 is the receiver port the chain must start from.
    Find::SortStatus(a, 5000, false, m, out);
    // Chain order follows the links 6000, then 6001 (peer number 1), then 5990 (peer number 2),
    // not the map order.
    const std::vector<uint16_t> order = {6000, 6001, 5990};
    ASSERT_EQ(out.size(), order.size());
    auto it = out.begin();
    for (size_t i = 0; i < order.size(); ++i, ++it) {
        SCOPED_TRACE(i);
        EXPECT_EQ(it->key.get_port(), order[i]);
        EXPECT_TRUE(it->key == address("fe80::1", order[i], 2));
        EXPECT_EQ(it->info.number, m[it->key].number);
        EXPECT_EQ(it->start, i == 0);
        EXPECT_EQ(it->end, i + 1 == order.size());
    }
    EXPECT_NE(out.find(address("fe80::1", 6001, 2)), out.end());
    // find compares the whole key, so the same host and port on interface 3 is not found.
    EXPECT_EQ(out.find(address("fe80::1", 6001, 3)), out.end());

    // With the flag, chains start at kind 1 entries: there are none here.
    Find::StatusSort none;
    // With the flag set, only kind 1 entries start chains; m has none, so the result is empty.
    Find::SortStatus(a, 5000, true, m, none);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none == out);
    // A second run on the same input gives an equal result, so SortStatus depends only on its
    // arguments here.
    Find::StatusSort again;
    Find::SortStatus(a, 5000, false, m, again);
    EXPECT_TRUE(again == out);
}

} // namespace
