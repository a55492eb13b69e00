/*
 * Tests Find::Transfer and Find::TransferFinish against a scripted responder on loopback.
 * TransferPeer plays the receiving side: it answers the start query with kinds and sizes, counts
 * every data packet's arrivals, acknowledges marked packets with the sequence number it expects
 * next, and checks a CRC-16 at the end. runTransfer hooks peer.handle into a FakeResponder, runs
 * one transfer and stops the fake before returning, so the peer's state is only read after the
 * fake's thread is done. The cases check which packets ask for acknowledgement, how often each
 * arrives, the progress callback, the log lines and the failure paths.
 */
#include "management/Find.h"

#include "foundation/Buffer.h"
#include "foundation/CRC16.h"
#include "helpers/FakeResponder.h"
#include "helpers/FindSupport.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using NUVEL::IPAddress;
using SORVANI::Find;
using SORVANI::Receive;
using testhelpers::FakeResponder;
using testhelpers::inNamespace;
using testhelpers::LogCapture;
using testhelpers::loopback;
using testhelpers::loopbackSetting;

using Blocks = std::vector<std::pair<uint16_t, uint16_t>>;

// The transfer channel of a responder: kinds on offer, the expected sequence number, an
// acknowledgement for every marked packet and the CRC-16 check at the end; with scripted
// faults on top. Runs on the fake's thread; read after stop().
struct TransferPeer {
    // Returned for a query of kind 0, and the upper bound every message's kind is checked against.
    uint16_t kinds = 1;
    // Returned with the kind count; the cases below show 0 marking every packet and 200 capping a
    // window of 5000.
    uint16_t limit = 0xFFFF;
    uint16_t chunkM1 = 99; // chunk length - 1
    // Packets per block and blocks, each minus one. With chunk 100 and both at 0 the capacity is
    // 100 bytes, so 101 bytes are refused.
    uint16_t packetsM1 = 15;
    uint16_t blocksM1 = 3;
    bool refuseKind = false; // refuses the query of a kind
    // Loses the packet with this sequence number on its n-th arrival (counted from 1).
    std::function<bool(uint16_t sequence, int arrival)> lose;
    bool silent = false;        // never acknowledges
    uint16_t ackStatus = 1;     // status of acknowledgements
    uint16_t ackKindOffset = 0; // added to the kind acknowledgements name
    uint16_t ackAhead = 0;      // added to the sequence number acknowledgements name
    bool crcDiffers = false;    // the data arrive changed
    uint16_t finishFlag = 0xFFFF;

    // Next in-order sequence number; a packet that skips ahead is counted but its data are
    // dropped, so a gap makes the sender go back.
    uint16_t expected = 0;
    NUVEL::Buffer data;
    NUVEL::CRC16 crc;
    // Counted before `lose` is asked, so lost packets count too.
    std::map<uint16_t, int> arrivals; // per sequence number
    std::vector<uint16_t> marked;     // sequence numbers that asked for an acknowledgement

    void handle(FakeResponder& f, const Receive& req, const IPAddress& from) {
        switch (req.getMessage()) {
        case SORVANI::TRANSFERSTART_REQ: {
            // Kind 0 asks for the kind count and limit; any other valid kind gets its chunk,
            // packet and block sizes.
            const uint16_t k = req.getOption0();
            if (k == 0) {
                f.answer(from, SORVANI::TRANSFERSTART_ANS, 1, kinds, limit);
            } else if (k > kinds || refuseKind) {
                f.answer(from, SORVANI::TRANSFERSTART_ANS, 0);
            } else {
                f.answer(from, SORVANI::TRANSFERSTART_ANS, 1, k, chunkM1, packetsM1, blocksM1);
            }
            break;
        }
        case SORVANI::TRANSFERDATA_SET: {
            // Bit 0x8000 of option 0 asks for an acknowledgement, so it is masked off to get the
            // kind.
            const uint16_t k = req.getOption0() & 0x7FFF;
            const uint16_t sequence = req.getOption1();
            if (k == 0 || k > kinds) {
                return;
            }
            // Incremented before the loss hook so the hook sees arrivals numbered from 1.
            const int arrival = ++arrivals[sequence];
            if (lose && lose(sequence, arrival)) {
                return;
            }
            // A packet with sequence 0 and options 2 and 3 both zero starts the received data and
            // CRC over, so a burst resent from the very start is not appended twice.
            if (sequence == 0 && req.getOption2() == 0 && req.getOption3() == 0) {
                expected = 0;
                data.clear();
                crc.clear();
            }
            // The acknowledgement goes out before this packet is taken, so it names the number
            // expected before it: marked packet 9 arriving in order is answered with 9, but after
            // packet 3 was lost it is answered with 3.
            if ((req.getOption0() & 0x8000) != 0) {
                marked.push_back(sequence);
                if (!silent) {
                    f.answer(from, SORVANI::TRANSFERDATA_ANS, ackStatus,
                             static_cast<uint16_t>(k + ackKindOffset),
                             static_cast<uint16_t>(expected + ackAhead));
                }
            }
            // Only the in-order packet extends the data and the CRC.
            if (sequence == expected) {
                ++expected;
                data.append(req.get_data_CS());
                crc.update(req.get_data_CS());
            }
            break;
        }
        case SORVANI::TRANSFEREND_REQ: {
            const uint16_t k = req.getOption0();
            // Flipping the lowest bit makes the sender's CRC never match.
            const uint16_t mine = crcDiffers ? static_cast<uint16_t>(crc.get() ^ 1) : crc.get();
            // Option 2 must be 0xFFFF and option 1 must equal the peer's CRC.
            if (k == 0 || k > kinds || req.getOption2() != 0xFFFF || req.getOption1() != mine) {
                f.answer(from, SORVANI::TRANSFEREND_ANS, 0);
            } else {
                // The answer echoes kind and CRC with finishFlag; a flag other than 0xFFFF is what
                // fails the "another flag" case.
                f.answer(from, SORVANI::TRANSFEREND_ANS, 1, k, mine, finishFlag);
            }
            break;
        }
        default:
            break;
        }
    }
};

// Deterministic pseudo-random bytes from a 32-bit linear congruential step, taking bits 16 to 23
// of the state; the same n always gives the same bytes, so peer.data can be compared with them.
NUVEL::Buffer makeData(size_t n) {
    NUVEL::Buffer data(n);
    uint32_t x = 12345;
    for (uint8_t& b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

// Runs one transfer of `data` against the peer in a namespace of its own.
bool runTransfer(TransferPeer& peer, const NUVEL::Buffer& data, unsigned long window, int kind,
                 Blocks* blocks = nullptr, FakeResponder* seen = nullptr) {
    // Set inside the lambda; a failed ASSERT_TRUE only leaves the lambda, so the result stays
    // false.
    bool result = false;
    inNamespace([&] {
        FakeResponder local;
        // A caller-supplied fake lets the test count the messages it saw after the run.
        FakeResponder& fake = seen != nullptr ? *seen : local;
        ASSERT_TRUE(fake.open());
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            peer.handle(f, req, from);
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        // The callback records each (block, block count) pair it is given.
        result = find.Transfer(loopback(), kind, data, window, [&](uint16_t b, uint16_t n) {
            if (blocks != nullptr) {
                blocks->emplace_back(b, n);
            }
        });
        // Stopping the fake ends its thread before the peer's fields are read.
        fake.stop();
    });
    return result;
}

TEST(FindTransferTest, SendsEachPacketOnceWhenEveryBurstIsAcknowledged) {
    struct Case {
        const char* name;
        uint16_t chunkM1;
        uint16_t packetsM1;
        uint16_t blocksM1;
        uint16_t limit;
        unsigned long window;
        size_t size;
        std::vector<uint16_t> marked;
        Blocks blocks;
    };
    // With chunk 100 and 1000 bytes there are 10 packets. The last is always marked, each block
    // end is marked too (3 and 7 with four packets per block), and a window marks a packet once a
    // burst reaches it: 250 marks 2, 5, 8, while limit 200 marks every second packet.
    const Case cases[] = {
        {"one block, no limit", 99, 15, 3, 0xFFFF, 0, 1000, {9}, {{0, 4}}},
        {"blocks end bursts", 99, 3, 3, 0xFFFF, 0, 1000, {3, 7, 9}, {{0, 4}, {1, 4}, {2, 4}}},
        {"window of 250 bytes", 99, 15, 3, 0xFFFF, 250, 1000, {2, 5, 8, 9}, {{0, 4}}},
        {"window 1 marks every packet", 3, 15, 0, 0xFFFF, 1, 10, {0, 1, 2}, {{0, 1}}},
        {"limit 0 marks every packet", 3, 15, 0, 0, 5000, 10, {0, 1, 2}, {{0, 1}}},
        {"limit caps a larger window", 99, 15, 0, 200, 5000, 1000, {1, 3, 5, 7, 9}, {{0, 1}}},
        {"exactly the capacity", 99, 1, 1, 0xFFFF, 0, 400, {1, 3}, {{0, 2}, {1, 2}}},
        {"empty data", 99, 15, 3, 0xFFFF, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TransferPeer peer;
        peer.chunkM1 = c.chunkM1;
        peer.packetsM1 = c.packetsM1;
        peer.blocksM1 = c.blocksM1;
        peer.limit = c.limit;
        const NUVEL::Buffer data = makeData(c.size);
        Blocks blocks;
        EXPECT_TRUE(runTransfer(peer, data, c.window, 0, &blocks));
        EXPECT_EQ(peer.data, data);
        for (const auto& [sequence, n] : peer.arrivals) {
            EXPECT_EQ(n, 1) << "sequence " << sequence;
        }
        // Packet count is the size rounded up to whole chunks: (1000 + 99) / 100 = 10, and 0 for
        // empty data.
        EXPECT_EQ(peer.arrivals.size(), (c.size + c.chunkM1) / (c.chunkM1 + 1u));
        EXPECT_EQ(peer.marked, c.marked);
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_TRUE(log.has("compleat Transfer "));
        EXPECT_FALSE(log.has("resend ", false));
    }
}

TEST(FindTransferTest, LogsProgressWithoutAProgressFunction) {
    LogCapture log;
    TransferPeer peer;
    // Two packets of 100 per block, so 300 bytes fill blocks 0 and 1 of 4 and no "2/4" line
    // appears.
    peer.packetsM1 = 1;
    const NUVEL::Buffer data = makeData(300);
    inNamespace([&] {
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            peer.handle(f, req, from);
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        EXPECT_TRUE(find.Transfer(loopback(), 0, data, 0));
        fake.stop();
    });
    // Window 0 is logged as the largest unsigned 64-bit value.
    EXPECT_TRUE(log.has("start Transfer 300 18446744073709551615"));
    EXPECT_TRUE(log.has("Transfer 0/4"));
    EXPECT_TRUE(log.has("Transfer 1/4"));
    EXPECT_FALSE(log.has("Transfer 2/4"));
}

TEST(FindTransferTest, RecoversALostPacketByGoingBack) {
    struct Case {
        const char* name;
        unsigned long window;
        uint16_t lost; // lost on its first arrival
        std::map<uint16_t, int> arrivals;
        const char* line;
    };
    // Builds arrival counts for sequence numbers 0, 1, 2 and onward.
    const auto counts = [](std::initializer_list<int> n) {
        std::map<uint16_t, int> m;
        uint16_t s = 0;
        for (int v : n) {
            m[s++] = v;
        }
        return m;
    };
    // Window 0 puts all 10 packets in one burst marked at 9; losing 3 makes the acknowledgement
    // name 3, so 3 to 9 go twice. Losing 9 loses the only acknowledgement, so the whole burst goes
    // again. Window 300 with 4 lost names 4 at marked packet 5, so only 4 and 5 repeat.
    const Case cases[] = {
        {"lost in the middle of the burst", 0, 3, counts({1, 1, 1, 2, 2, 2, 2, 2, 2, 2}),
         "Retry Detect err 9 3"},
        // No acknowledgement at all: the burst goes again from the start.
        {"lost acknowledgement request", 0, 9, counts({2, 2, 2, 2, 2, 2, 2, 2, 2, 2}), "resend 1"},
        {"lost in a later burst", 300, 4, counts({1, 1, 1, 1, 2, 2, 1, 1, 1, 1}),
         "Retry Detect err 5 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TransferPeer peer;
        peer.lose = [&c](uint16_t sequence, int arrival) {
            return sequence == c.lost && arrival == 1;
        };
        const NUVEL::Buffer data = makeData(1000);
        EXPECT_TRUE(runTransfer(peer, data, c.window, 0));
        EXPECT_EQ(peer.data, data);
        EXPECT_EQ(peer.arrivals, c.arrivals);
        EXPECT_TRUE(log.has(c.line));
        EXPECT_TRUE(log.has("resend 1"));
        EXPECT_FALSE(log.has("resend 2"));
        // Each resent packet is logged with block, index, sequence number and sizes.
        const std::string resent = "resend 0 " + std::to_string(c.lost) + " " +
                                   std::to_string(c.lost) + " data=100 packet=";
        EXPECT_TRUE(log.has(resent, false));
        EXPECT_TRUE(log.has("compleat Transfer "));
    }
}

TEST(FindTransferTest, AcknowledgementOneAheadCompletesTheBurst) {
    // As when the marked packet had already been taken: the burst is done all the same.
    LogCapture log;
    TransferPeer peer;
    // Acknowledgements name one past the marked packet, as if it had been taken already.
    peer.ackAhead = 1;
    const NUVEL::Buffer data = makeData(1000);
    EXPECT_TRUE(runTransfer(peer, data, 500, 0));
    EXPECT_EQ(peer.data, data);
    EXPECT_TRUE(log.has("Retry Redy Pass 4 5"));
    EXPECT_TRUE(log.has("Retry Redy Pass 9 10"));
    EXPECT_FALSE(log.has("resend ", false));
}

TEST(FindTransferTest, FailsAtTheEleventhResendOfABurst) {
    struct Case {
        const char* name;
        bool silent;
        bool alwaysLost; // packet 1 never arrives
    };
    const Case cases[] = {{"peer never acknowledges", true, false},
                          {"acknowledgement keeps naming a lost packet", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TransferPeer peer;
        peer.silent = c.silent;
        if (c.alwaysLost) {
            peer.lose = [](uint16_t sequence, int) { return sequence == 1; };
        }
        FakeResponder fake;
        // 300 bytes with window 0 make one burst of packets 0 to 2, marked at 2.
        EXPECT_FALSE(runTransfer(peer, makeData(300), 0, 0, nullptr, &fake));
        // The first send and ten resends of the whole burst.
        EXPECT_EQ(peer.arrivals.at(2), 11);
        EXPECT_TRUE(log.has("resend 10"));
        EXPECT_TRUE(log.has("Transfer error 11"));
        // A failed burst never reaches the end request.
        EXPECT_EQ(fake.count(SORVANI::TRANSFEREND_REQ), 0u);
    }
}

TEST(FindTransferTest, RefusesBeforeSendingAnyData) {
    struct Case {
        const char* name;
        std::function<void(TransferPeer&)> peer;
        int kind;
        size_t size;
        const char* line;
    };
    // Kinds travel as kind + 1, so kind 2 reaches the peer as 3, above a count of 2. Chunk 65536
    // fails on its own, as 70000 bytes fit in two such packets.
    const Case cases[] = {
        {"no kinds offered", [](TransferPeer& p) { p.kinds = 0; }, 0, 10, nullptr},
        {"kind not below the count", [](TransferPeer& p) { p.kinds = 2; }, 2, 10, nullptr},
        {"negative kind", [](TransferPeer&) {}, -1, 10, nullptr},
        {"kind query refused", [](TransferPeer& p) { p.refuseKind = true; }, 0, 10, nullptr},
        {"data longer than chunk x packets x blocks",
         [](TransferPeer& p) {
             p.packetsM1 = 0;
             p.blocksM1 = 0;
         },
         0, 101, nullptr},
        {"chunk larger than one datagram",
         [](TransferPeer& p) {
             p.chunkM1 = 0xFFFF;
             p.packetsM1 = 1;
         },
         0, 70000, "Transfer chunk error 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TransferPeer peer;
        c.peer(peer);
        FakeResponder fake;
        EXPECT_FALSE(runTransfer(peer, makeData(c.size), 0, c.kind, nullptr, &fake));
        EXPECT_EQ(fake.count(SORVANI::TRANSFERDATA_SET), 0u);
        EXPECT_EQ(fake.count(SORVANI::TRANSFEREND_REQ), 0u);
        // Every refusal happens before the start of the transfer is logged.
        EXPECT_FALSE(log.has("start Transfer ", false));
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line));
        }
    }
}

TEST(FindTransferTest, PeerRefusalsFailTheTransfer) {
    struct Case {
        const char* name;
        std::function<void(TransferPeer&)> peer;
        const char* line;
    };
    const Case cases[] = {
        {"negative acknowledgement", [](TransferPeer& p) { p.ackStatus = 0; },
         "Transfer NAK error "},
        {"acknowledgement of another kind", [](TransferPeer& p) { p.ackKindOffset = 1; },
         "Transfer NO error "},
        {"CRC mismatch at the end", [](TransferPeer& p) { p.crcDiffers = true; },
         "TransferFinish error "},
        {"end answer with another flag", [](TransferPeer& p) { p.finishFlag = 1; },
         "TransferStrp error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TransferPeer peer;
        c.peer(peer);
        EXPECT_FALSE(runTransfer(peer, makeData(500), 0, 0));
        EXPECT_TRUE(log.has(c.line));
        EXPECT_FALSE(log.has("compleat Transfer "));
    }
}

TEST(FindTransferTest, TransferFinishConfirmsKindAndCrc) {
    TransferPeer peer;
    // Two kinds, so wire kind 3 is above the count.
    peer.kinds = 2;
    inNamespace([&] {
        FakeResponder fake;
        ASSERT_TRUE(fake.open());
        fake.start([&](FakeResponder& f, const Receive& req, const IPAddress& from) {
            peer.handle(f, req, from);
        });
        Find find(loopbackSetting());
        ASSERT_TRUE(find.open());
        // No data were sent, so the peer's CRC is still that of an empty CRC16 and matches.
        const uint16_t empty = NUVEL::CRC16().get();
        uint16_t crc = empty;
        uint16_t flag = 0xFFFF;
        EXPECT_TRUE(find.TransferFinish(loopback(), 1, crc, flag));
        EXPECT_EQ(flag, 0xFFFF);

        crc = static_cast<uint16_t>(empty + 1);
        flag = 0xFFFF;
        EXPECT_FALSE(find.TransferFinish(loopback(), 1, crc, flag));
        // A refused finish leaves crc and flag as they were passed.
        EXPECT_EQ(crc, static_cast<uint16_t>(empty + 1));
        EXPECT_EQ(flag, 0xFFFF);

        crc = empty;
        EXPECT_FALSE(find.TransferFinish(loopback(), 2, crc, flag)); // wire kind 3 of 2
        fake.stop();
        // Every message seen was an end request; no data travelled.
        for (const auto& seen : fake.seen()) {
            EXPECT_EQ(seen.packet.getMessage(), SORVANI::TRANSFEREND_REQ);
        }
        EXPECT_EQ(fake.seen().at(0).packet.getOption0(), 2); // kind 1 travels as 2
    });
}

} // namespace
