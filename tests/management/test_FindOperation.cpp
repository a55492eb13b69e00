/*
 * Runs the client's settings, information, firmware, reboot and icon requests against scripted
 * fake peers over loopback, and checks both what the client returns and what it sent. Each peer
 * struct (SettingsPeer, InfoPeer, IconSource) answers in its handle method through a
 * FakeResponder, replying with the request's message id plus one. withPeer wires such a handler to
 * a started responder and an opened Find client inside a namespace, then runs the test body. Peers
 * record the requests they saw (setting operations, pixel modes) and the responder keeps the
 * packets it received, so tests compare those during or after the body.
 */
#include "management/Find.h"

#include "helpers/FakeResponder.h"
#include "helpers/FindSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using NUVEL::IPAddress;
using SORVANI::Find;
using SORVANI::Icon;
using SORVANI::MessageID;
using SORVANI::Receive;
using testhelpers::FakeResponder;
using testhelpers::inNamespace;
using testhelpers::loopback;
using testhelpers::loopbackSetting;

// Runs body with a client and a fake peer at [::1]:19642 whose handler is `serve`.
void withPeer(const FakeResponder::Handler& serve,
              const std::function<void(Find&, FakeResponder&)>& body) {
    // Everything runs inside inNamespace; an ASSERT failure in this lambda returns from the lambda
    // only, so a responder that fails to open skips both the client and the body.
    inNamespace([&] {
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        // The responder is started before the client opens, so the client's first request already
        // has a handler to answer it.
        fake.start(serve);
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        body(find, fake);
        // The responder stops only after the body, so every request the body makes, including
        // those read back through fake.seen(), can still be answered.
        fake.stop();
    });
}

// ---- settings units ----

struct Unit {
    // Wire type code sent in a describe answer; the client turns it into the kind of its list,
    // e.g. type 1 into kind 2 and type 4 into kind 1 in the test below.
    uint16_t type;
    std::string name;
    // Minimum, maximum, default and current are raw 16-bit words; for a signed unit the client
    // reads them as two's complement, so 0xFFFB comes back as -5.
    uint16_t minimum;
    uint16_t maximum;
    uint16_t defaultValue;
    // Non-empty choices make the describe answer carry 0 and the last choice index in place of
    // minimum and maximum, and they feed the value-text queries.
    std::vector<std::string> choices;
    std::string text; // value of a text unit, or what a read answers as payload
    // Answered on every read, reset and set; only a reset changes it.
    uint16_t current;
};

// The settings service of a responder or receiver over a table of units: count, describe,
// read (operation 0), back to default (2), set (1), value texts (3) and finales.
struct SettingsPeer {
    // Describe requests use base, reads and sets use base + 2, and each answer uses the request's
    // id plus one.
    MessageID base = SORVANI::TARGETSETTING_REQ;
    std::vector<Unit> units;
    // Unit numbers start at 1 and unit 0 is the count query, so the default 0 refuses nothing.
    uint16_t refuseDescribe = 0;                           // this unit's description is refused
    // Value-text queries (operation 3) are not recorded here; reads, resets and sets are.
    std::vector<std::pair<uint16_t, uint16_t>> operations; // (unit, operation) of reads and sets

    // Option0 carries the unit number, option1 the operation (or a tag echoed back on describes),
    // option2 the index of a value text.
    void handle(FakeResponder& f, const Receive& req, const IPAddress& from) {
        const auto answer = static_cast<MessageID>(req.getMessage() + 1);
        const uint16_t n = req.getOption0();
        if (req.getMessage() == base) {
            // Unit 0 asks for the count: status 1 and the number of units.
            if (n == 0) {
                f.answer(from, answer, 1, static_cast<uint16_t>(units.size()), req.getOption1());
            } else if (n > units.size() || n == refuseDescribe) {
                // Status 0 refuses units past the end and the refused one; the client's list stops
                // there.
                f.answer(from, answer, 0, n, req.getOption1());
            } else {
                const Unit& u = units[n - 1];
                const bool choice = !u.choices.empty();
                // Choice units describe as the range 0 to choices - 1, e.g. "mode" with three
                // choices answers 0 and 2.
                f.answer(from, answer, 1, n, u.type, choice ? 0 : u.minimum,
                         choice ? static_cast<uint16_t>(u.choices.size() - 1) : u.maximum, u.name);
            }
            return;
        }
        // Any other message, unit 0 or a unit past the end gets no answer at all.
        if (req.getMessage() != base + 2 || n == 0 || n > units.size()) {
            return;
        }
        Unit& u = units[n - 1];
        const uint16_t op = req.getOption1();
        // Operation 3 asks for the text of choice j: the choice itself, "unknown" past the end,
        // and empty text for a unit without choices.
        if (op == 3) {
            const uint16_t j = req.getOption2();
            std::string text;
            if (!u.choices.empty()) {
                text = j < u.choices.size() ? u.choices[j] : "unknown";
            }
            f.answer(from, answer, 1, n, 0, 0, 0, text);
            return;
        }
        operations.emplace_back(n, op);
        // A reset puts current back to the default before answering, so the answer already shows
        // the default value.
        if (op == 2) {
            u.current = u.defaultValue;
        }
        // Reads, sets and resets all answer current, the default in option2 and the unit's text; a
        // set leaves current as it was.
        f.answer(from, answer, 1, n, u.current, 0, u.defaultValue, u.text);
    }
};

// One unit per type code 1 to 7, plus type 9, which the client maps to kind 0, and a second type 6
// unit whose current value 5 lies past its single choice.
std::vector<Unit> everyKind() {
    return {
        {1, "volume", 0, 100, 10, {}, "", 42},
        {2, "offset", 0xFFFB, 5, 0xFFFE, {}, "", 0xFFFD},
        {3, "loud", 0, 1, 1, {}, "", 0},
        {4, "label", 0, 0, 0, {}, "hello", 0},
        {5, "mode", 0, 0, 0, {"a", "b", "c"}, "", 1},
        {6, "fixed", 0, 0, 1, {"x", "y"}, "", 1},
        {7, "count", 1, 0xFFFF, 3, {}, "", 3},
        {9, "odd", 4, 5, 0, {}, "", 0},
        {6, "stale", 0, 0, 5, {"p"}, "", 5},
    };
}

// Each expected entry follows a peer unit through the client: 0xFFFD, 0xFFFB, 5 and 0xFFFE become
// -3, -5, 5 and -2; the switch gets "disable"/"enable" though the peer answers empty texts for it;
// "fixed" shows its current choice 1 as the value "y"; "stale" shows "unknown" because 5 is past
// its choices; type 9 comes back as kind 0 with every number 0.
TEST(FindOperationTest, SettingListsDescribeEveryKindOfUnit) {
    using V = std::vector<std::string>;
    // kind, name, value, choices, current, minimum, maximum, defaultValue
    const std::vector<Find::TargetSettingInfo> expected = {
        {2, "volume", "", {}, 42, 0, 100, 10},
        {2, "offset", "", {}, -3, -5, 5, -2},
        {3, "loud", "", V{"disable", "enable"}, 0, 0, 1, 1},
        {1, "label", "hello", {}, 0, 0, 0, 0},
        {4, "mode", "", V{"a", "b", "c"}, 1, 0, 2, 0},
        {5, "fixed", "y", V{"x", "y"}, 1, 0, 1, 1},
        {6, "count", "", {}, 3, 1, 65535, 3},
        {0, "odd", "", {}, 0, 0, 0, 0},
        {5, "stale", "unknown", V{"p"}, 5, 0, 0, 5},
    };
    // The same peer serves both bases, so target and receiver settings lists must agree entry for
    // entry.
    for (const MessageID base : {SORVANI::TARGETSETTING_REQ, SORVANI::SINKSETTING_REQ}) {
        SCOPED_TRACE(base);
        SettingsPeer peer;
        peer.base = base;
        peer.units = everyKind();
        withPeer([&](FakeResponder& f, const Receive& req,
                     const IPAddress& from) { peer.handle(f, req, from); },
                 [&](Find& find, FakeResponder&) {
                     std::list<Find::TargetSettingInfo> list;
                     // The last argument false asks for a plain read; true resets each unit, as
                     // the next test shows.
                     const bool ok = base == SORVANI::TARGETSETTING_REQ
                                         ? find.TargetSetting(loopback(), list, false)
                                         : find.SinkSetting(loopback(), list, false);
                     ASSERT_TRUE(ok);
                     // The list keeps the peer's unit order, which the walk with want relies on.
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
                 });
        // Reading only reads.
        for (const auto& [unit, op] : peer.operations) {
            EXPECT_EQ(op, 0) << "unit " << unit;
        }
    }
}

// With reset on, the client sends each unit exactly one recorded operation: 2 for every unit but
// the two type 6 ones, which are only read with 0.
TEST(FindOperationTest, ResetSetsEveryUnitButReadOnlyChoicesToItsDefault) {
    SettingsPeer peer;
    peer.units = everyKind();
    withPeer([&](FakeResponder& f, const Receive& req,
                 const IPAddress& from) { peer.handle(f, req, from); },
             [&](Find& find, FakeResponder&) {
                 std::list<Find::TargetSettingInfo> list;
                 ASSERT_TRUE(find.TargetSetting(loopback(), list, true));
                 ASSERT_EQ(list.size(), 9u);
                 // The peer sets current to the default before answering, so the volume reads 10
                 // instead of 42.
                 EXPECT_EQ(list.front().current, 10); // the volume is back at its default
             });
    // Nine operations for nine units: one per unit, none repeated.
    ASSERT_EQ(peer.operations.size(), 9u);
    for (const auto& [unit, op] : peer.operations) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(op, peer.units[unit - 1].type == 6 ? 0 : 2);
    }
}

TEST(FindOperationTest, SettingListEdgeCases) {
    struct Case {
        const char* name;
        size_t units;
        uint16_t refuseDescribe;
        bool result;
        size_t listed;
    };
    // No units means a count of 0 and success with an empty list; refusing unit 3 keeps units 1
    // and 2 and fails; refusing unit 1 fails with nothing listed.
    const Case cases[] = {
        {"no units", 0, 0, true, 0},
        {"a refused description keeps the units read before", 9, 3, false, 2},
        {"the first description refused", 9, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsPeer peer;
        peer.units = everyKind();
        // resize truncates everyKind() to the case's count; 9 keeps every unit.
        peer.units.resize(c.units);
        peer.refuseDescribe = c.refuseDescribe;
        withPeer([&](FakeResponder& f, const Receive& req,
                     const IPAddress& from) { peer.handle(f, req, from); },
                 [&](Find& find, FakeResponder&) {
                     // The list starts with one stale entry, so each case shows the client clears
                     // it before filling.
                     std::list<Find::TargetSettingInfo> list{Find::TargetSettingInfo{}};
                     EXPECT_EQ(find.TargetSetting(loopback(), list, false), c.result);
                     EXPECT_EQ(list.size(), c.listed);
                 });
    }
    // Nobody answering is a failure with an empty list.
    inNamespace([] {
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        // The stale entry must be gone after the unanswered read as well.
        std::list<Find::TargetSettingInfo> list{Find::TargetSettingInfo{}};
        EXPECT_FALSE(find.SinkSetting(loopback(), list, false));
        EXPECT_TRUE(list.empty());
    });
}

TEST(FindOperationTest, SetsAndFinalesCarryUnitOperationValueAndText) {
    struct Case {
        const char* name;
        std::function<bool(Find&)> call;
        MessageID message;
        uint16_t unit;
        uint16_t op;
        uint16_t value;
        std::string text;
    };
    const IPAddress a = loopback();
    // A set carries the unit in option0, operation 1 in option1, the value in option2 and the text
    // as payload, with 0 and empty text where the overload takes none; a finale carries unit 0 and
    // operation 1 to apply or 2 to discard.
    const std::vector<Case> cases = {
        {"target: text and value", [&](Find& f) { return f.setTargetSetting(a, 2, "txt", 5); },
         SORVANI::TARGETSETTING_SET, 2, 1, 5, "txt"},
        {"target: text", [&](Find& f) { return f.setTargetSetting(a, 3, std::string("t")); },
         SORVANI::TARGETSETTING_SET, 3, 1, 0, "t"},
        {"target: value", [&](Find& f) { return f.setTargetSetting(a, 4, uint16_t{7}); },
         SORVANI::TARGETSETTING_SET, 4, 1, 7, ""},
        {"sink: text and value", [&](Find& f) { return f.setSinkSetting(a, 2, "s", 9); },
         SORVANI::SINKSETTING_SET, 2, 1, 9, "s"},
        {"sink: text", [&](Find& f) { return f.setSinkSetting(a, 1, std::string("u")); },
         SORVANI::SINKSETTING_SET, 1, 1, 0, "u"},
        {"sink: value", [&](Find& f) { return f.setSinkSetting(a, 6, uint16_t{65535}); },
         SORVANI::SINKSETTING_SET, 6, 1, 65535, ""},
        {"target finale applies", [&](Find& f) { return f.TargetSettingFinale(a, true); },
         SORVANI::TARGETSETTING_SET, 0, 1, 0, ""},
        {"target finale discards", [&](Find& f) { return f.TargetSettingFinale(a, false); },
         SORVANI::TARGETSETTING_SET, 0, 2, 0, ""},
        {"sink finale applies", [&](Find& f) { return f.SinkSettingFinale(a, true); },
         SORVANI::SINKSETTING_SET, 0, 1, 0, ""},
    };
    // The peer's status alone decides each call's result, so the same requests are checked against
    // an accepting and a refusing peer.
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepting peer" : "refusing peer");
        withPeer(
            [&](FakeResponder& f, const Receive& req, const IPAddress& from) {
                // Status 1 or 0 with the unit echoed in option0 is the whole answer.
                f.answer(from, static_cast<MessageID>(req.getMessage() + 1), accept ? 1 : 0,
                         req.getOption0());
            },
            [&](Find& find, FakeResponder& fake) {
                for (const Case& c : cases) {
                    SCOPED_TRACE(c.name);
                    // Counting before the call lets each case check that exactly one request was
                    // sent, which it then reads back.
                    const size_t before = fake.seen().size();
                    EXPECT_EQ(c.call(find), accept);
                    const auto seen = fake.seen();
                    ASSERT_EQ(seen.size(), before + 1);
                    const Receive& req = seen.back().packet;
                    EXPECT_EQ(req.getMessage(), c.message);
                    // Requests go out with status 0 and option3 0.
                    EXPECT_EQ(req.getStatus(), 0);
                    EXPECT_EQ(req.getOption0(), c.unit);
                    EXPECT_EQ(req.getOption1(), c.op);
                    EXPECT_EQ(req.getOption2(), c.value);
                    EXPECT_EQ(req.getOption3(), 0);
                    std::string text;
                    req.get_str(text);
                    EXPECT_EQ(text, c.text);
                }
            });
    }
}

// ---- information, firmware, reboot ----

// Items 0 (text), 1 (list of three), 4 (bytes), 5 (list whose second entry is refused);
// firmware texts when set; reboot when allowed.
struct InfoPeer {
    // An empty version or url makes the peer refuse that query with status 0 and empty text.
    std::string version;
    std::string url;
    bool rebootAllowed = true;
    uint16_t rebootEcho = 0xFFFF; // 0xFFFF: echo the request's option0

    void handle(FakeResponder& f, const Receive& req, const IPAddress& from) const {
        const uint16_t item = req.getOption0();
        const uint16_t j = req.getOption1();
        switch (req.getMessage()) {
        case SORVANI::INFOMATION_REQ:
            if (item == 0) {
                f.answer(from, SORVANI::INFOMATION_ANS, 1, item, 0, 0, 0, "info0");
            } else if (item == 1 && j < 3) {
                // List entries carry their index in option1 and the list length 3 in option2;
                // index 3 and above fall to the refusal below.
                f.answer(from, SORVANI::INFOMATION_ANS, 1, item, j, 3, 0, "l" + std::to_string(j));
            } else if (item == 4) {
                // The byte item holds a zero byte in the middle, so a client that stopped at the
                // first zero would lose the last byte.
                f.answer(from, SORVANI::INFOMATION_ANS, 1, item, 0, 0, 0,
                         std::string("\x01\x00\x02", 3));
            } else if (item == 5 && j != 1) {
                // Entry 1 of item 5 is refused, so a client walking that list from 0 ends after
                // "m0".
                f.answer(from, SORVANI::INFOMATION_ANS, 1, item, j, 3, 0, "m" + std::to_string(j));
            } else {
                // Status 0 for unknown items and for list indexes past the end.
                f.answer(from, SORVANI::INFOMATION_ANS, 0, item, j, 3);
            }
            break;
        case SORVANI::FWVERSION_REQ:
            f.answer(from, SORVANI::FWVERSION_ANS, version.empty() ? 0 : 1, 0, 0, 0, 0, version);
            break;
        case SORVANI::FWURL_REQ:
            f.answer(from, SORVANI::FWURL_ANS, url.empty() ? 0 : 1, 0, 0, 0, 0, url);
            break;
        case SORVANI::REBOOT_REQ:
            // The answer echoes option0, which carries the reboot code, unless rebootEcho names
            // another code.
            f.answer(from, SORVANI::REBOOT_ANS, rebootAllowed ? 1 : 0,
                     rebootEcho == 0xFFFF ? item : rebootEcho);
            break;
        default:
            break;
        }
    }
};

TEST(FindOperationTest, InformationAsTextBytesAndLists) {
    InfoPeer peer;
    withPeer([&](FakeResponder& f, const Receive& req,
                 const IPAddress& from) { peer.handle(f, req, from); },
             [&](Find& find, FakeResponder&) {
                 const IPAddress a = loopback();
                 std::string text = "old";
                 EXPECT_TRUE(find.Infomation(a, 0, text));
                 EXPECT_EQ(text, "info0");
                 text = "old";
                 // A failed query leaves the text empty rather than keeping "old".
                 EXPECT_FALSE(find.Infomation(a, 9, text));
                 EXPECT_EQ(text, "");

                 NUVEL::Buffer bytes{9};
                 EXPECT_TRUE(find.Infomation(a, 4, bytes));
                 // The payload is taken by its length, zero byte included.
                 EXPECT_EQ(bytes, (NUVEL::Buffer{1, 0, 2}));
                 // A failed byte query empties the buffer.
                 EXPECT_FALSE(find.Infomation(a, 9, bytes));
                 EXPECT_TRUE(bytes.empty());

                 struct Case {
                     const char* name;
                     uint16_t item;
                     bool result;
                     std::vector<std::string> lines;
                 };
                 // The list query asks entry after entry; a refusal after at least one entry ends
                 // the list and still succeeds, while a refusal of entry 0 fails with an empty
                 // list.
                 const Case cases[] = {
                     {"whole list", 1, true, {"l0", "l1", "l2"}},
                     {"a refused entry ends the list", 5, true, {"m0"}},
                     {"no such item", 9, false, {}},
                 };
                 for (const Case& c : cases) {
                     SCOPED_TRACE(c.name);
                     // Starting with "old" shows the list is replaced, not appended to.
                     std::vector<std::string> lines{"old"};
                     EXPECT_EQ(find.Infomation(a, c.item, lines), c.result);
                     EXPECT_EQ(lines, c.lines);
                 }
             });
}

TEST(FindOperationTest, FirmwareTexts) {
    struct Case {
        const char* name;
        std::string version;
        std::string url;
    };
    const Case cases[] = {{"both set", "1.4.3", "http://fw.example/latest"}, {"none set", "", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InfoPeer peer;
        peer.version = c.version;
        peer.url = c.url;
        withPeer([&](FakeResponder& f, const Receive& req,
                     const IPAddress& from) { peer.handle(f, req, from); },
                 [&](Find& find, FakeResponder&) {
                     std::string text = "old";
                     // Success follows whether the peer has a text; on failure the text is
                     // emptied.
                     EXPECT_EQ(find.FwVersion(loopback(), text), !c.version.empty());
                     EXPECT_EQ(text, c.version);
                     text = "old";
                     EXPECT_EQ(find.FwURL(loopback(), text), !c.url.empty());
                     EXPECT_EQ(text, c.url);
                 });
    }
}

TEST(FindOperationTest, RebootSendsTheCodeOnlyWhenAskedTo) {
    struct Case {
        const char* name;
        bool allowed;
        uint16_t echo;
        bool reboot;
        uint16_t code;
        uint16_t sent;
        bool result;
    };
    // Asking only (reboot false) sends 0 in place of the code and succeeds while rebooting is
    // allowed; a refusal, or an answer echoing code 4 for the code 3 sent, fails.
    const Case cases[] = {
        {"reboot with code 3", true, 0xFFFF, true, 3, 3, true},
        {"only ask whether allowed", true, 0xFFFF, false, 7, 0, true},
        {"not allowed", false, 0xFFFF, true, 3, 3, false},
        {"answer naming another code", true, 4, true, 3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InfoPeer peer;
        peer.rebootAllowed = c.allowed;
        peer.rebootEcho = c.echo;
        withPeer([&](FakeResponder& f, const Receive& req,
                     const IPAddress& from) { peer.handle(f, req, from); },
                 [&](Find& find, FakeResponder& fake) {
                     EXPECT_EQ(find.Reboot(loopback(), c.reboot, c.code), c.result);
                     // Exactly one request per call, with no retry after a refusal or a mismatched
                     // code.
                     ASSERT_EQ(fake.seen().size(), 1u);
                     EXPECT_EQ(fake.seen()[0].packet.getOption0(), c.sent);
                 });
    }
}

// ---- icons ----

using testhelpers::makeIcon;

// Icons served as a responder serves them (families 0 and 1), optionally sending fewer
// pixels per answer than asked for or a payload of the wrong size.
struct IconSource {
    std::map<uint32_t, Icon> icons; // family << 16 | number; an empty icon has width 0
    uint32_t cap = 0;               // pixels per answer at most (0: as asked)
    bool brokenPixel = false;       // 4-byte pixels answered with one byte too many
    uint32_t vanishing = 0;         // this icon is gone after its first size query
    std::mutex mutex;
    std::vector<uint16_t> modes; // option3 of every pixel request

    void handle(FakeResponder& f, const Receive& req, const IPAddress& from) {
        const MessageID m = req.getMessage();
        if (m != SORVANI::ICON_REQ && m != SORVANI::SINKQUERY_REQ && m != SORVANI::ICONEXT_REQ) {
            return;
        }
        const auto answer = static_cast<MessageID>(m + 1);
        // family counts the request/answer id pairs between this request and ICON_REQ, and fills
        // the upper 16 bits of the key.
        const uint32_t family = (m - SORVANI::ICON_REQ) / 2u;
        const uint16_t o0 = req.getOption0();
        // Option1 and option2 are the 1-based column and row to start at; 0 in either makes a size
        // query; option3 is the pixel mode.
        const uint16_t col = req.getOption1();
        const uint16_t row = req.getOption2();
        const uint16_t mode = req.getOption3();
        const uint32_t name = family << 16 | o0;
        const auto it = icons.find(name);
        // gone_ counts size queries of the vanishing key only, so its first one is served and
        // every later one is refused like a missing icon.
        if (it == icons.end() || (name == vanishing && col == 0 && gone_++ > 0)) {
            f.answer(from, answer, 0, o0, col, row, 0);
            return;
        }
        const Icon& icon = it->second;
        if (icon.empty()) {
            // An empty icon answers width 0 with option3 1.
            f.answer(from, answer, 1, o0, 0, 0, 1); // a size query answered with width 0
            return;
        }
        const auto w = icon.width;
        const auto h = static_cast<uint16_t>(icon.height());
        // A size query fills the icon's width and height into the zero fields and keeps a non-zero
        // one as sent; with mode 0, option3 gives the pixel format, 2 for byte pixels and 1 for
        // 4-byte ones.
        if (col == 0 || row == 0) {
            f.answer(from, answer, 1, o0, col == 0 ? w : col, row == 0 ? h : row,
                     mode == 0 ? (icon.bytePixels ? 2 : 1) : 0);
            return;
        }
        {
            // modes is appended under the lock; the tests read it after withPeer returns.
            std::lock_guard<std::mutex> lock(mutex);
            modes.push_back(mode);
        }
        // Start index in the row-major pixel array, from the 1-based column and row.
        const size_t at = static_cast<size_t>(row - 1) * w + (col - 1);
        // Mode 0 or 1 asks for the rest of the current row; a mode m of 2 or more asks for m - 1
        // pixels, which may run over several rows, e.g. mode 321 on a 32-wide icon asks for 320
        // pixels, ten rows.
        size_t n = mode <= 1 ? static_cast<size_t>(w - (col - 1)) : mode - 1u;
        if (mode <= 1) {
            // A row request is capped at 1000 byte pixels or 300 four-byte pixels, so a 400-wide
            // 4-byte row takes two answers of 300 and 100.
            n = std::min<size_t>(n, icon.bytePixels ? 1000 : 300);
        }
        // Never past the last pixel, then never more than cap when cap is set.
        n = std::min(n, icon.pixels.size() - at);
        if (cap != 0) {
            n = std::min<size_t>(n, cap);
        }
        std::string payload;
        for (size_t i = 0; i < n; ++i) {
            const Icon::Pixel& p = icon.pixels[at + i];
            // Byte pixels send only bytes[3]; four-byte pixels send all four bytes.
            if (icon.bytePixels) {
                payload += static_cast<char>(p.bytes[3]);
            } else {
                payload.append(reinterpret_cast<const char*>(p.bytes), 4);
            }
        }
        if (brokenPixel) {
            // One extra byte leaves a 4-byte payload that is not a whole number of pixels.
            payload += '!';
        }
        // Option3 answers n + 1, the same encoding as a request's mode, so the client learns how
        // many pixels came.
        f.answer(from, answer, 1, o0, col, row, static_cast<uint16_t>(n + 1), payload);
    }

private:
    int gone_ = 0;
};

void expectSameIcon(const Icon& got, const Icon& want) {
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.bytePixels, want.bytePixels);
    // ASSERT stops before comparing pixel arrays of different sizes.
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    EXPECT_TRUE(got.pixels == want.pixels);
}

TEST(FindOperationTest, IconRequestsAreSizedForTheirPayload) {
    struct Case {
        const char* name;
        uint16_t width;
        uint16_t height;
        bool bytePixels;
        uint32_t cap;
        std::vector<uint16_t> modes; // option3 of the pixel requests, in order
    };
    // In the capped case each answer brings 48 pixels, 1.5 rows of 32, and the client asks the 16
    // left in that row with mode 0; its ten-row-at-most requests then cover the 12, 10, 8, 6, 4
    // and 2 rows left: 321, 321, 257, 193, 129, 65.
    const Case cases[] = {
        // 128 bytes a row: ten rows (1280 bytes) a request.
        {"32 x 32, 4-byte pixels", 32, 32, false, 0, {321, 321, 321, 65}},
        {"16 x 16 in one request", 16, 16, false, 0, {257}},
        {"45 wide: seven rows of 180 bytes", 45, 8, false, 0, {316, 46}},
        {"650-pixel byte rows: two at a time", 650, 3, true, 0, {1301, 651}},
        // Two rows would be 1500 bytes and one is too few: one row per request.
        {"750-pixel byte rows", 750, 2, true, 0, {0, 0}},
        {"1000-pixel byte rows", 1000, 2, true, 0, {0, 0}},
        {"rows longer than one answer", 400, 2, false, 0, {0, 0, 0, 0}},
        // A source that answers 1.5 rows of the 10 asked: the rest is asked for again,
        // from where each answer ended.
        {"source answering fewer rows than asked",
         32,
         12,
         false,
         48,
         {321, 0, 321, 0, 257, 0, 193, 0, 129, 0, 65, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IconSource source;
        source.cap = c.cap;
        const Icon want = makeIcon(c.width, c.height, c.bytePixels, 5);
        source.icons[2] = want;
        withPeer([&](FakeResponder& f, const Receive& req,
                     const IPAddress& from) { source.handle(f, req, from); },
                 [&](Find& find, FakeResponder&) {
                     Icon got;
                     ASSERT_TRUE(find.downloadIcon(loopback(), 2, got));
                     expectSameIcon(got, want);
                 });
        // modes is compared after withPeer returns, once the responder has stopped.
        EXPECT_EQ(source.modes, c.modes);
    }
}

TEST(FindOperationTest, IconDownloadEdgeCases) {
    struct Case {
        const char* name;
        Find::ICON icon;
        std::function<void(IconSource&)> source;
        bool result;
        bool requests; // anything was sent
    };
    // Family 3 fails before anything is sent; a missing or width-0 icon succeeds with an empty
    // result; a payload of partial pixels and a 2048 x 1024 icon fail; ICON_SINK + 2 is fetched
    // from family 1, source key 0x10002.
    const Case cases[] = {
        {"family 3 is refused unsent", 0x30001, [](IconSource&) {}, false, false},
        {"no such icon", 3, [](IconSource&) {}, true, true},
        {"icon of width 0", 4, [](IconSource& s) { s.icons[4] = Icon(); }, true, true},
        {"payload not whole pixels", 1,
         [](IconSource& s) {
             s.icons[1] = makeIcon(8, 2, false, 1);
             s.brokenPixel = true;
         },
         false, true},
        {"larger than any icon", 1,
         [](IconSource& s) { s.icons[1] = makeIcon(2048, 1024, true, 1); }, false, true},
        {"receiver icon", Find::ICON_SINK + 2,
         [](IconSource& s) { s.icons[0x10002] = makeIcon(4, 4, false, 9); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IconSource source;
        c.source(source);
        withPeer([&](FakeResponder& f, const Receive& req,
                     const IPAddress& from) { source.handle(f, req, from); },
                 [&](Find& find, FakeResponder& fake) {
                     // got starts as a 1x1 byte-pixel icon, so each case shows whether the
                     // download cleared it or left it.
                     Icon got = makeIcon(1, 1, true, 0);
                     EXPECT_EQ(find.downloadIcon(loopback(), c.icon, got), c.result);
                     // Looking c.icon up among the source keys works because icon numbers use the
                     // same family << 16 | number layout.
                     const auto it = source.icons.find(c.icon);
                     if (c.result && it != source.icons.end() && !it->second.empty()) {
                         expectSameIcon(got, it->second);
                     } else if (c.requests) {
                         // After any request that does not yield the icon, got is emptied and set
                         // back to 4-byte pixels.
                         EXPECT_TRUE(got.empty());
                         EXPECT_FALSE(got.bytePixels);
                     } else {
                         EXPECT_EQ(got.width, 1); // left alone
                     }
                     EXPECT_EQ(!fake.seen().empty(), c.requests);
                 });
    }
    // A silent source: no icon, and no failure.
    inNamespace([] {
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        Icon got = makeIcon(1, 1, false, 0);
        EXPECT_TRUE(find.downloadIcon(loopback(), 1, got));
        EXPECT_TRUE(got.empty());
    });
}

TEST(FindOperationTest, SizedIconDownloadFallsBackBetweenSizes) {
    struct Case {
        const char* name;
        std::map<uint16_t, uint16_t> widths; // icon number -> width (square icons)
        Find::ICON icon;
        uint16_t wanted;
        int expected; // icon number delivered, 0 for none
        uint32_t vanishing = 0;
    };
    // With a wanted width, icon 2 narrower than it gives way to icon 1; a missing icon 2 gives
    // icon 3, kept though narrower; a missing 4 gives 3 and a missing 6 gives 7, not 8; icon 0 has
    // no fallback, and 9 is fetched only as itself.
    const Case cases[] = {
        {"the icon asked for", {{1, 64}, {2, 32}}, 2, 32, 2},
        {"too small: the larger row", {{1, 64}, {2, 16}}, 2, 32, 1},
        {"small but large enough", {{1, 64}, {2, 16}}, 2, 8, 2},
        {"odd fallback is kept", {{3, 16}}, 2, 32, 3},
        {"icon 4 falls back to 3", {{4, 16}, {3, 64}}, 4, 64, 3},
        {"even fallback asks the row above", {{7, 8}, {8, 8}}, 6, 64, 7},
        {"nothing at all", {}, 5, 32, 0},
        {"icon 0 has only itself", {{1, 8}}, 0, 8, 0},
        {"numbers above 8 are fetched as they are", {{9, 8}, {1, 8}}, 9, 64, 9},
        // Gone when the row above is tried: the icon already found is kept.
        {"found icon kept when the row above has none", {{2, 16}}, 2, 32, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IconSource source;
        // Vanishing icon 2 refuses every size query of icon 2 after its first.
        source.vanishing = c.vanishing;
        for (const auto& [number, width] : c.widths) {
            source.icons[number] = makeIcon(width, width, false, static_cast<uint8_t>(number));
        }
        withPeer([&](FakeResponder& f, const Receive& req,
                     const IPAddress& from) { source.handle(f, req, from); },
                 [&](Find& find, FakeResponder&) {
                     Icon got;
                     // The fourth argument is the wanted width; without it only the icon asked for
                     // is fetched.
                     ASSERT_TRUE(find.downloadIcon(loopback(), c.icon, got, c.wanted));
                     if (c.expected == 0) {
                         EXPECT_TRUE(got.empty());
                     } else {
                         expectSameIcon(got, source.icons.at(static_cast<uint32_t>(c.expected)));
                     }
                 });
    }
}

} // namespace
