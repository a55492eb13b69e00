/*
 * Tests a Target responder's data-transfer and settings exchanges by driving it from a Peer socket
 * inside an isolated namespace set up by inNamespace. Each test opens the responder, then the
 * peer, then sends request packets and checks the answers, acknowledgements and log lines that
 * come back. RecordingTarget snapshots the transfer buffer whenever a transfer-end request reaches
 * its hook, so a test can compare the assembled bytes with what it sent. StoringTarget backs the
 * settings hooks with a map and records every hook call, so a test can check which values the base
 * class passed down. Its mutexes are there because the hooks and the test's readers may run on
 * different threads.
 */
#include "management/Target.h"

#include "foundation/CRC16.h"
#include "management/helpers/TargetPeer.h"

#include "helpers/ExpectAnswer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace targettest;
using NUVEL::IPAddress;
using SORVANI::Receive;
using SORVANI::Send;
using SORVANI::SendBuffer;
using SORVANI::StatusID;
using SORVANI::Target;

using testhelpers::expectAnswer;
using testhelpers::Options;

// A responder whose transfer hooks hand what they see to the test thread.
class RecordingTarget : public Target {
public:
    using Target::Target;
    // Closing here, while mutex_ and finished_ still exist, keeps the hooks from running against
    // members that are already destroyed.
    ~RecordingTarget() { close(); }

    // Returns a copy taken under the lock, because FinishTrancefer writes finished_ while the test
    // thread reads it.
    std::vector<uint8_t> finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

protected:
    // Every call overwrites the snapshot, failing end requests included, so finished() shows the
    // buffer as it stood at the latest end request; the base class still decides the answer.
    bool FinishTrancefer(int kind, uint16_t& crc, uint16_t& flag) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = getTranceferBuffer();
        }
        return Target::FinishTrancefer(kind, crc, flag);
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> finished_;
};

// A responder that stores its settings units in a map and records every hook call.
class StoringTarget : public Target {
public:
    // One record per ConfigSet call; the defaulted == lets a test compare whole call lists.
    struct Call {
        uint16_t unit;
        std::string text;
        uint16_t value;
        bool reset;
        bool operator==(const Call&) const = default;
    };

    // finaleResult fixes what every ConfigFinale call returns, so a test chooses whether the
    // finale succeeds.
    StoringTarget(const Setting& s, bool finaleResult) : Target(s), finaleResult_(finaleResult) {}
    ~StoringTarget() { close(); }

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<bool> finales() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finales_;
    }

protected:
    // Only units that ConfigSet has stored are found; any other unit returns false and leaves text
    // and value untouched.
    bool ConfigGet(uint16_t unit, std::string& text, uint16_t& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = stored_.find(unit);
        if (it == stored_.end()) {
            return false;
        }
        text = it->second.first;
        value = it->second.second;
        return true;
    }
    // Records the call before storing, and always reports success, so a later ConfigGet for the
    // same unit returns these values.
    bool ConfigSet(uint16_t unit, const std::string& text, const uint16_t& value,
                   bool reset) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({unit, text, value, reset});
        stored_[unit] = {text, value};
        return true;
    }
    bool ConfigFinale(bool apply) override {
        std::lock_guard<std::mutex> lock(mutex_);
        finales_.push_back(apply);
        return finaleResult_;
    }

private:
    const bool finaleResult_;
    std::mutex mutex_;
    std::map<uint16_t, std::pair<std::string, uint16_t>> stored_;
    std::vector<Call> calls_;
    std::vector<bool> finales_;
};

// Byte i is i * 7 + i / 256, cut to 8 bits; the i / 256 term shifts each 256-byte stretch by one,
// so no two positions in a buffer up to 65,536 bytes repeat in step, and a chunk stored at the
// wrong offset changes the data. Example: i = 300 gives 2100 + 1 = 2101, stored as 53.
std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    return data;
}

// The CRC over the whole buffer, as the end request's crc option expects it.
uint16_t crcOf(const std::vector<uint8_t>& data) {
    NUVEL::CRC16 crc;
    crc.update(NUVEL::BufferCS_const(data.data(), data.size()));
    return crc.get();
}

// One TRANSFERDATA_SET packet carrying data[offset, offset + size).
bool sendChunk(Peer& p, uint16_t kind, bool ack, uint16_t sequence, uint16_t index, uint16_t block,
               const std::vector<uint8_t>& data, std::size_t offset, std::size_t size) {
    // Option0 carries the kind, with bit 0x8000 set to ask for an acknowledgement; kind 1 with an
    // ack is 32769, the value the drop test finds in the log.
    SendBuffer b(SORVANI::TRANSFERDATA_SET, StatusID(0),
                 static_cast<uint16_t>(kind | (ack ? 0x8000 : 0)), sequence, index, block);
    // A size the buffer refuses ends the chunk with false, before any bytes are copied.
    if (!b.resize(static_cast<uint16_t>(size))) {
        return false;
    }
    std::copy(data.begin() + static_cast<long>(offset),
              data.begin() + static_cast<long>(offset + size), b.get_data());
    return p.send(b, responderAt());
}

// The acknowledgement's option1: the sequence number the responder expected.
int ackedSequence(Peer& p, uint16_t kind) {
    // Yields -1 when no acknowledgement arrives, which no expected sequence number equals, so the
    // check fails.
    Receive rx;
    if (!p.await(SORVANI::TRANSFERDATA_ANS, rx)) {
        return -1;
    }
    EXPECT_EQ(rx.getStatus(), 1);
    EXPECT_EQ(rx.getOption0(), kind);
    return rx.getOption1();
}

// The end request carries the kind, the CRC and the flag in its first three options.
Receive endTransfer(Peer& p, uint16_t kind, uint16_t crc, uint16_t flag) {
    SendBuffer end = packet(SORVANI::TRANSFEREND_REQ, 0, kind, crc, flag, 0);
    Receive rx;
    EXPECT_TRUE(p.ask(end, SORVANI::TRANSFEREND_ANS, rx));
    return rx;
}

// Each kind record holds chunk size, chunks per block and blocks, each one less than the count:
// kind 1 takes up to 100 x 4 x 3 = 1,200 bytes and kind 2 takes up to 10 x 8 x 1 = 80 bytes.
Target::Setting transferSetting() {
    Target::Setting s;
    s.transferParameter = 1500;
    s.transferKindCount = 2;
    s.transferKinds = {{99, 3, 2}, {9, 7, 0}}; // 100-byte chunks, 4 a block, 3 blocks; 10 x 8
    return s;
}

// Kind 0 asks for the capabilities: the number of kinds and transferParameter, or 0 and 0xFFFF
// when no kinds are set; kinds 1 and up return their record.
TEST(TargetTransferTest, TransferStartDescribesTheKinds) {
    Target::Setting overcounted = transferSetting();
    // With five claimed but only two records, the answers show that the count is limited to two
    // and that kind 3 is refused.
    overcounted.transferKindCount = 5; // more than the records behind it
    const struct Case {
        const char* name;
        const Target::Setting setting;
        uint16_t kind;
        uint16_t status;
        Options answer;
    } cases[] = {
        {"no kinds offered", Target::Setting(), 0, 1, {0, 0xFFFF, 0, 0}},
        {"no kind 1 without kinds", Target::Setting(), 1, 0, {0, 0, 0, 0}},
        {"capabilities", transferSetting(), 0, 1, {2, 1500, 0, 0}},
        {"kind 1", transferSetting(), 1, 1, {1, 99, 3, 2}},
        {"kind 2", transferSetting(), 2, 1, {2, 9, 7, 0}},
        {"kind above the count", transferSetting(), 3, 0, {0, 0, 0, 0}},
        {"count limited to the records", overcounted, 0, 1, {2, 1500, 0, 0}},
        {"no record behind kind 3", overcounted, 3, 0, {0, 0, 0, 0}},
    };
    // Each case gets a fresh responder and peer, so no transfer state carries over between cases.
    inNamespace({}, [&cases] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Target t(c.setting);
            ASSERT_TRUE(t.open(false));
            Peer p;
            ASSERT_TRUE(p.open());
            SendBuffer start = packet(SORVANI::TRANSFERSTART_REQ, 0, c.kind, 0, 0, 0);
            Receive rx;
            ASSERT_TRUE(p.ask(start, SORVANI::TRANSFERSTART_ANS, rx));
            expectAnswer(rx, SORVANI::TRANSFERSTART_ANS, c.status, c.answer);
        }
    });
}

TEST(TargetTransferTest, DataForKindsNotOfferedIsDropped) {
    inNamespace({}, [] {
        LogCatcher log;
        ASSERT_TRUE(log.ok());
        Target t{Target::Setting()};
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        const std::vector<uint8_t> data = pattern(10);
        // Kind 1 asks for an ack, but with no kinds configured the responder neither answers nor
        // keeps the chunk.
        ASSERT_TRUE(sendChunk(p, 1, true, 0, 0, 0, data, 0, 10));
        EXPECT_TRUE(p.drainToFence().empty()) << "not even acknowledged";
        EXPECT_TRUE(log.waitFor("TRANSFERDATA_SET error 32769 0"));
        // Even with a correct CRC the end request fails, because nothing was stored.
        const Receive end = endTransfer(p, 1, crcOf(data), 0xFFFF);
        expectAnswer(end, SORVANI::TRANSFEREND_ANS, 0, {0, 0, 0, 0});
        t.close();
    });
}

// 1,150 bytes make blocks 0 and 1 of four 100-byte chunks and block 2 of 100, 100, 100 and 50
// bytes. The sequence runs across blocks from 0 to 11 while the index restarts at 0 in each block,
// so acks are asked for at sequences 3, 7 and 11.
TEST(TargetTransferTest, CompleteTransferPassesTheCrcCheck) {
    inNamespace({}, [] {
        RecordingTarget t(transferSetting());
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        // 1,150 bytes of kind 1: blocks of four 100-byte chunks, one burst per block.
        const std::vector<uint8_t> data = pattern(1150);
        uint16_t sequence = 0;
        // The loop stops at block 3, because 3 x 400 = 1,200 is not below 1,150.
        for (uint16_t block = 0; block * 400U < data.size(); ++block) {
            SCOPED_TRACE(block);
            uint16_t index = 0;
            // The inner loop ends at four chunks or at the end of the data, whichever comes first.
            for (std::size_t at = block * 400U; at < data.size() && index < 4; at += 100) {
                const std::size_t size = std::min<std::size_t>(100, data.size() - at);
                const bool last = index == 3 || at + size == data.size();
                ASSERT_TRUE(sendChunk(p, 1, last, sequence, index, block, data, at, size));
                if (last) {
                    EXPECT_EQ(ackedSequence(p, 1), sequence) << "everything up to here taken";
                }
                ++sequence;
                ++index;
            }
        }
        const uint16_t crc = crcOf(data);
        const struct Case {
            const char* name;
            uint16_t kind;
            uint16_t crc;
            uint16_t flag;
            uint16_t status;
            Options answer;
        } cases[] = {
            {"matching CRC", 1, crc, 0xFFFF, 1, {1, crc, 0xFFFF, 0}},
            {"asked again, same answer", 1, crc, 0xFFFF, 1, {1, crc, 0xFFFF, 0}},
            {"other CRC", 1, static_cast<uint16_t>(crc ^ 1), 0xFFFF, 0, {0, 0, 0, 0}},
            {"flag other than 0xFFFF", 1, crc, 0x1234, 0, {0, 0, 0, 0}},
            {"kind 0", 0, crc, 0xFFFF, 0, {0, 0, 0, 0}},
            {"kind above the count", 3, crc, 0xFFFF, 0, {0, 0, 0, 0}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            expectAnswer(endTransfer(p, c.kind, c.crc, c.flag), SORVANI::TRANSFEREND_ANS, c.status,
                         c.answer);
        }
        // The failing end requests above leave the assembled buffer as it was.
        EXPECT_EQ(t.finished(), data);
    });
}

TEST(TargetTransferTest, LostPacketIsTakenAfterTheResend) {
    inNamespace({}, [] {
        LogCatcher log;
        ASSERT_TRUE(log.ok());
        RecordingTarget t(transferSetting());
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        // Kind 2: ten-byte chunks, eight to a block.
        const std::vector<uint8_t> data = pattern(50);
        for (uint16_t n : {0, 1, 3}) {
            ASSERT_TRUE(sendChunk(p, 2, false, n, n, 0, data, n * 10U, 10));
        }
        ASSERT_TRUE(sendChunk(p, 2, true, 4, 4, 0, data, 40, 10));
        // The ack reports the first sequence still missing, even though 3 and 4 arrived.
        EXPECT_EQ(ackedSequence(p, 2), 2) << "packet 2 was lost";
        EXPECT_TRUE(log.waitFor("TRANSFERDATA miss 2 3 1 1 0"));
        EXPECT_TRUE(log.waitFor("TRANSFERDATA miss 2 4 1 1 1"));
        // Once 2 is resent, 3 is sent again alongside it, and the next ack covers everything up to
        // 4.
        for (uint16_t n : {2, 3}) {
            ASSERT_TRUE(sendChunk(p, 2, false, n, n, 0, data, n * 10U, 10));
        }
        ASSERT_TRUE(sendChunk(p, 2, true, 4, 4, 0, data, 40, 10));
        EXPECT_EQ(ackedSequence(p, 2), 4);
        expectAnswer(endTransfer(p, 2, crcOf(data), 0xFFFF), SORVANI::TRANSFEREND_ANS, 1,
                     {2, crcOf(data), 0xFFFF, 0});
        EXPECT_EQ(t.finished(), data);
        t.close();
    });
}

TEST(TargetTransferTest, DataBeyondTheKindIsNotStored) {
    const struct Case {
        const char* name;
        std::vector<std::size_t> chunks; // sizes of the chunks sent, in order
        std::size_t stored;
    } cases[] = {
        {"more chunks than the kind holds", std::vector<std::size_t>(9, 10), 80},
        {"chunk longer than the kind's", {10, 11, 10}, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace({}, [&c] {
            RecordingTarget t(transferSetting());
            ASSERT_TRUE(t.open(false));
            Peer p;
            ASSERT_TRUE(p.open());
            std::size_t total = 0;
            for (std::size_t size : c.chunks) {
                total += size;
            }
            const std::vector<uint8_t> data = pattern(total);
            std::size_t at = 0;
            for (uint16_t n = 0; n < c.chunks.size(); ++n) {
                // Kind 2 has one block of eight chunks; the ninth claims a second block.
                ASSERT_TRUE(sendChunk(p, 2, false, n, n % 8, n / 8, data, at, c.chunks[n]));
                at += c.chunks[n];
            }
            // The CRC covers everything sent (90 or 31 bytes) but not what was stored, so the end
            // fails.
            expectAnswer(endTransfer(p, 2, crcOf(data), 0xFFFF), SORVANI::TRANSFEREND_ANS, 0,
                         {0, 0, 0, 0});
            EXPECT_EQ(t.finished().size(), c.stored);
        });
    }
}

TEST(TargetTransferTest, NewFirstPacketStartsAgain) {
    inNamespace({}, [] {
        RecordingTarget t(transferSetting());
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        const std::vector<uint8_t> old = pattern(20);
        ASSERT_TRUE(sendChunk(p, 2, false, 0, 0, 0, old, 0, 10));
        ASSERT_TRUE(sendChunk(p, 2, false, 1, 1, 0, old, 10, 10));
        // Abandoned: a transfer of kind 1 begins; a late packet of kind 2 is a miss.
        const std::vector<uint8_t> fresh = pattern(100);
        // A first packet of another kind starts a new transfer and discards the kind-2 data.
        ASSERT_TRUE(sendChunk(p, 1, false, 0, 0, 0, fresh, 0, 60));
        // The late kind-2 packet is acknowledged with sequence 1, but finished() later shows that
        // it was not stored.
        ASSERT_TRUE(sendChunk(p, 2, true, 1, 2, 0, old, 0, 10));
        EXPECT_EQ(ackedSequence(p, 2), 1);
        ASSERT_TRUE(sendChunk(p, 1, true, 1, 1, 0, fresh, 60, 40));
        EXPECT_EQ(ackedSequence(p, 1), 1);
        expectAnswer(endTransfer(p, 1, crcOf(fresh), 0xFFFF), SORVANI::TRANSFEREND_ANS, 1,
                     {1, crcOf(fresh), 0xFFFF, 0});
        EXPECT_EQ(t.finished(), fresh);
    });
}

// Seven units of types 1 to 7; Balance's minimum 0xFFF6 reads as -10 in 16-bit two's complement,
// as its signed type needs.
Target::Setting unitSetting() {
    using Unit = Target::Setting::_Config::_Unit;
    Target::Setting s;
    Unit u;
    u.type = 1, u.name = "Volume", u.minimum = 0, u.maximum = 100, u.defaultValue = 50;
    s.units.push_back(u);
    u = Unit();
    u.type = 2, u.name = "Balance", u.minimum = 0xFFF6, u.maximum = 10, u.defaultValue = 0;
    s.units.push_back(u);
    u = Unit();
    u.type = 3, u.name = "Loud", u.defaultValue = 1;
    s.units.push_back(u);
    u = Unit();
    u.type = 4, u.name = "Label", u.defaultText = "studio";
    s.units.push_back(u);
    u = Unit();
    u.type = 5, u.name = "Rate", u.defaultValue = 1, u.choices = {"44.1k", "48k", "96k"};
    s.units.push_back(u);
    u = Unit();
    u.type = 6, u.name = "Clock", u.defaultValue = 0, u.choices = {"int", "ext"};
    s.units.push_back(u);
    u = Unit();
    u.type = 7, u.name = "Delay", u.minimum = 1, u.maximum = 500, u.defaultValue = 20;
    s.units.push_back(u);
    return s;
}

// Unit 0 gives the unit count (7) and echoes the request's option1 (9). For a unit, the answer
// holds its index, its type and its range; a choice unit's maximum is its number of choices minus
// one, so three choices give 2, and a switch gives 0 to 1.
TEST(TargetSettingTest, UnitsAreDescribed) {
    const struct Case {
        const char* name;
        uint16_t unit;
        uint16_t status;
        Options answer;
        std::string payload;
    } cases[] = {
        {"count", 0, 1, {7, 9, 0, 0}, ""},
        {"unsigned", 1, 1, {1, 1, 0, 100}, "Volume"},
        {"signed", 2, 1, {2, 2, 0xFFF6, 10}, "Balance"},
        {"switch", 3, 1, {3, 3, 0, 1}, "Loud"},
        {"text", 4, 1, {4, 4, 0, 0}, "Label"},
        {"choice", 5, 1, {5, 5, 0, 2}, "Rate"},
        {"read-only choice", 6, 1, {6, 6, 0, 1}, "Clock"},
        {"number", 7, 1, {7, 7, 1, 500}, "Delay"},
        {"past the last unit", 8, 0, {8, 9, 0, 0}, ""},
    };
    inNamespace({}, [&cases] {
        Target t(unitSetting());
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SendBuffer request = packet(SORVANI::TARGETSETTING_REQ, 0, c.unit, 9, 0, 0);
            Receive rx;
            ASSERT_TRUE(p.ask(request, SORVANI::TARGETSETTING_ANS, rx));
            expectAnswer(rx, SORVANI::TARGETSETTING_ANS, c.status, c.answer);
            EXPECT_EQ(payloadText(rx), c.payload);
        }
    });
}

// Unit 0 selects the finale; for other units the case names use operation 0 to read, 1 to set, 2
// to reset and 3 to look up the text for value.
struct SetCase {
    const char* name;
    uint16_t unit;
    uint16_t operation;
    uint16_t value;
    std::string text;
    uint16_t status;
    Options answer;
    std::string payload;
};

void runSetCases(Peer& p, const std::vector<SetCase>& cases) {
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The value goes in option2 and the text goes out as the payload.
        SendBuffer request =
            packet(SORVANI::TARGETSETTING_SET, 0, c.unit, c.operation, c.value, 0, c.text);
        Receive rx;
        ASSERT_TRUE(p.ask(request, SORVANI::TARGETSETTING_SETANS, rx));
        expectAnswer(rx, SORVANI::TARGETSETTING_SETANS, c.status, c.answer);
        EXPECT_EQ(payloadText(rx), c.payload);
    }
}

TEST(TargetSettingTest, BaseResponderReadsDefaultsAndRefusesChanges) {
    // The base responder answers reads with each unit's default (option1 the value, option3 the
    // default), refuses set and reset with status 0 while still reporting the default, and refuses
    // every finale.
    const std::vector<SetCase> cases = {
        {"read unsigned", 1, 0, 0, "", 1, {1, 50, 0, 50}, ""},
        {"read switch", 3, 0, 0, "", 1, {3, 1, 0, 1}, "enable"},
        {"read text", 4, 0, 0, "", 1, {4, 0, 0, 0}, "studio"},
        {"read choice", 5, 0, 0, "", 1, {5, 1, 0, 1}, "48k"},
        {"read read-only choice", 6, 0, 0, "", 1, {6, 0, 0, 0}, "int"},
        {"set is refused", 1, 1, 70, "", 0, {1, 50, 0, 50}, ""},
        {"reset is refused", 5, 2, 0, "", 0, {5, 1, 0, 1}, "48k"},
        {"text of a choice", 5, 3, 2, "", 1, {5, 0, 0, 0}, "96k"},
        {"text of a missing choice", 5, 3, 5, "", 1, {5, 0, 0, 0}, "unknown"},
        {"text of switch off", 3, 3, 0, "", 1, {3, 0, 0, 0}, "disable"},
        {"text of switch on", 3, 3, 9, "", 1, {3, 0, 0, 0}, "enable"},
        {"no text for a number", 1, 3, 9, "", 1, {1, 0, 0, 0}, ""},
        {"past the last unit", 8, 0, 0, "", 0, {8, 0, 0, 0}, ""},
        {"finale applied", 0, 1, 0, "", 0, {0, 0, 0, 0}, ""},
        {"finale discarded", 0, 2, 0, "", 0, {0, 0, 0, 0}, ""},
        {"finale of an unknown operation", 0, 7, 0, "", 0, {0, 0, 0, 0}, ""},
    };
    inNamespace({}, [&cases] {
        Target t(unitSetting());
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        runSetCases(p, cases);
        EXPECT_TRUE(p.drainToFence().empty());
        EXPECT_EQ(t.getState(), 0) << "a refused finale keeps the worker running";
    });
}

TEST(TargetSettingTest, OwnerStoresChangesThroughTheHooks) {
    using Call = StoringTarget::Call;
    // Sets reach the hook with a zero-based unit, so request unit 1 becomes call unit 0. A switch
    // or choice is stored with its text, an out-of-range choice with "unknown", and a reset with
    // the unit's default and reset set. The read-only choice is refused without a hook call.
    const std::vector<SetCase> cases = {
        {"unsigned", 1, 1, 42, "", 1, {1, 42, 0, 50}, ""},
        {"switch off", 3, 1, 0, "", 1, {3, 0, 0, 1}, "enable"},
        {"text", 4, 1, 0, "booth", 1, {4, 0, 0, 0}, "booth"},
        {"choice", 5, 1, 2, "", 1, {5, 2, 0, 1}, ""},
        {"choice out of range", 5, 1, 7, "", 1, {5, 1, 0, 1}, "unknown"},
        {"read-only choice", 6, 1, 1, "", 0, {6, 0, 0, 0}, "int"},
        {"number reset", 7, 2, 0, "", 1, {7, 20, 0, 20}, ""},
        {"text reset", 4, 2, 0, "", 1, {4, 0, 0, 0}, "studio"},
        {"read back", 1, 0, 0, "", 1, {1, 42, 0, 50}, ""},
    };
    inNamespace({}, [&cases] {
        StoringTarget t(unitSetting(), true);
        ASSERT_TRUE(t.open(false));
        Peer p;
        ASSERT_TRUE(p.open());
        runSetCases(p, cases);
        const std::vector<Call> expected = {
            {0, "", 42, false},     {2, "disable", 0, false}, {3, "booth", 0, false},
            {4, "96k", 2, false},   {4, "unknown", 7, false}, {6, "", 20, true},
            {3, "studio", 0, true},
        };
        EXPECT_EQ(t.calls(), expected);

        // With a StoringTarget built to accept, finale operation 2 succeeds, moves the responder
        // to state 3 with reboot code 1, and passes false to ConfigFinale.
        runSetCases(p, {{"finale accepted", 0, 2, 0, "", 1, {0, 0, 0, 0}, ""}});
        EXPECT_EQ(finalState(t), 3);
        EXPECT_EQ(t.getRebootCode(), 1);
        EXPECT_EQ(t.finales(), std::vector<bool>{false});
    });
}

} // namespace
