// The responder's registrations: local receivers and services, their clients, the port and
// status answers built from them, and the clock offsets of remote senders.

#include "management/Target.h"

#include "foundation/SysLog.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"
#include "management/TargetDetail.h"

#include <cstring>
#include <set>

namespace SORVANI {

using namespace target_detail;
using NUVEL::SysLog::LEVEL_DEBUG;
using NUVEL::SysLog::LEVEL_INFO;

namespace {

// Port and status registrations not refreshed for longer than this are removed by housekeeping;
// static port registrations are exempt.
constexpr uint64_t REGIST_LIFETIME = 10 * NUVEL::Clock::SECOND;
// A restart seen at one source port keeps the sender's estimate if another of its ports sent a
// sample within this window.
constexpr uint64_t OTHER_PORT_WINDOW = 30 * NUVEL::Clock::SECOND;
constexpr int32_t SYNCHRO_SAMPLES = 36;
constexpr unsigned SYNCHRO_RECORD = 26; // offset (8, LE), address (16), interface (2, LE)
constexpr unsigned SYNCHRO_FLUSH = 999; // a packet goes out once it holds more than this
// Any peer on the network can send clock samples; the tables are bounded so that a flood of
// forged senders or source ports cannot exhaust memory.
constexpr std::size_t MAX_SENDERS = 1024;
constexpr std::size_t MAX_SENDER_PORTS = 64;

// |v| without overflow for the most negative value.
uint64_t magnitude(int64_t v) {
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The offset goes as its two's-complement bits; only the low 16 bits of the interface number are
// kept.
void appendRecord(std::vector<uint8_t>& out, const NUVEL::IPAddress& sender, int64_t offset) {
    uint8_t record[SYNCHRO_RECORD];
    storeLE64(record, static_cast<uint64_t>(offset));
    std::memcpy(record + 8, sender.addr, 16);
    storeLE16(record + 24, static_cast<uint16_t>(sender.ifn & 0xFFFF));
    out.insert(out.end(), record, record + SYNCHRO_RECORD);
}

} // namespace

// ports_[0..2] holds kinds 1, 2 and 4, and within each [1] is the option0 space and [0] the
// option1 space. Any other kind gives nullptr.
Target::PortMap* Target::portMap(uint16_t kind, bool option0Space) {
    const int k = kindIndex(kind);
    return k < 0 ? nullptr : &ports_[k][option0Space ? 1 : 0];
}

// Drops expired entries, then sets the shared playing_ flag true when any surviving port or status
// registration last reported playing.
void Target::housekeeping(NUVEL::Clock now) {
    bool playing = false;
    for (auto& kind : ports_) {
        for (PortMap& map : kind) {
            for (auto it = map.begin(); it != map.end();) {
                RegistPortInfo& entry = it->second;
                // elapsed() saturates, so a refresh stamped later than now counts as 0 and the
                // entry is kept.
                if (!entry.isStatic && elapsed(now, entry.refresh) > REGIST_LIFETIME) {
                    if (auto n = (LEVEL_INFO << "Unregist out Port : ")) {
                        n->putUInt32(it->first);
                    }
                    it = map.erase(it);
                    continue;
                }
                for (auto c = entry.clients.begin(); c != entry.clients.end();) {
                    // Each client has its own timeout, taken from the NOP notice that added it;
                    // the registration itself stays.
                    if (elapsed(now, c->second.last) > c->second.timeout.get()) {
                        if (auto n = (LEVEL_INFO << "Nop remove to ")) {
                            n->putString(v6Text(c->first));
                        }
                        c = entry.clients.erase(c);
                    } else {
                        ++c;
                    }
                }
                playing = playing || entry.playing;
                ++it;
            }
        }
    }
    for (auto it = statuses_.begin(); it != statuses_.end();) {
        if (elapsed(now, it->second.refresh) > REGIST_LIFETIME) {
            if (auto n = (LEVEL_INFO << "Unregist status Port : ")) {
                n->putUInt32(it->first);
            }
            it = statuses_.erase(it);
            continue;
        }
        playing = playing || it->second.playing;
        ++it;
    }
    playing_.store(playing);
}

// Option0 and option1 each hold a number, 0 or 0xFFFF, and option2 holds the kind, with 0 meaning
// kind 1. One number with 0 in the other option is a lookup; other mixes list a space.
void Target::onPortReq(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t o0 = rx.getOption0();
    const uint16_t o1 = rx.getOption1();
    const uint16_t o2 = rx.getOption2();
    // A kind this responder does not know is refused rather than guessed at.
    const uint16_t kind = o2 == 0 ? 1 : o2;
    if (kindIndex(kind) < 0) {
        Send refusal(PORT_ANS, StatusID(0), o0, o1, 0, 1);
        reply(refusal, from, SITE_PORT);
        return;
    }
    const bool number0 = o0 != 0 && o0 != 0xFFFF;
    const bool number1 = o1 != 0 && o1 != 0xFFFF;
    if (number0 && number1) {
        Send refusal(PORT_ANS, StatusID(0), 0, 0, 0, 1);
        reply(refusal, from, SITE_PORT);
        return;
    }
    // o0 = 5 with o1 = 0 looks up number 5 of the option0 space. o0 = 5 with o1 = 0xFFFF is not a
    // lookup and falls through to a table starting at 5.
    if ((number0 && o1 == 0) || (number1 && o0 == 0)) {
        const PortMap& map = *portMap(kind, number0);
        const auto it = map.find(number0 ? o0 : o1);
        // A registration without clients is visible to every asker. With clients, it is visible
        // only to listed bare addresses, and others get status 0 and port 0 as if it were absent.
        const bool visible = it != map.end() && (it->second.clients.empty() ||
                                                 it->second.clients.count(bare(from)) != 0);
        SendBuffer answer(PORT_ANS, StatusID(visible ? 1 : 0), o0, o1,
                          visible ? it->second.port : 0, 1);
        if (visible) {
            setText(answer, it->second.name);
        }
        if (auto n = (LEVEL_DEBUG << "PORT_ANS : ")) {
            n->putUInt32(o0)
                .putStr(" ")
                .putUInt32(o1)
                .putStr(" ")
                .putUInt32(answer.getOption2())
                .putStr(" 1");
        }
        reply(answer, from, SITE_PORT);
        return;
    }
    const PortMap& map0 = *portMap(kind, true);
    const PortMap& map1 = *portMap(kind, false);
    const uint16_t high0 = map0.empty() ? 0 : map0.rbegin()->first;
    const uint16_t high1 = map1.empty() ? 0 : map1.rbegin()->first;
    // Reports the highest number per space, 0 when a space is empty. Option2 reports the
    // configured default kind for a request naming 0, although kind 1 was searched.
    SendBuffer answer(PORT_ANS, StatusID(1), high0, high1, o2 == 0 ? setting_.defaultKind : o2, 1);
    // Writes 512 little-endian ports for numbers start to start+511, 0 where unregistered. Numbers
    // past 0xFFFF read as 0, so start 0xFF00 leaves slots 256 to 511 zero.
    auto table = [&answer](const PortMap& map, uint16_t start) {
        if (!answer.resize(2 * PORT_TABLE_SIZE)) {
            return;
        }
        for (unsigned i = 0; i < PORT_TABLE_SIZE; ++i) {
            const uint32_t number = start + i;
            const auto it = number <= 0xFFFF ? map.find(static_cast<uint16_t>(number)) : map.end();
            storeLE16(answer.get_data() + 2 * i, it == map.end() ? 0 : it->second.port);
        }
    };
    // Builds a 1,024-byte bit map, the option0 space first and option1 in the second 512 bytes.
    // Number n sets bit n%8 of byte n/8, so 10 sets bit 2 of byte 1; numbers from 4,096 up are
    // left out.
    if (o0 == 0 && o1 == 0) {
        if (answer.resize(2 * PORT_MAP_BYTES)) {
            answer.fill(0);
            uint8_t* bits = answer.get_data();
            for (const PortMap* map : {&map0, &map1}) {
                for (const auto& entry : *map) {
                    if (entry.first < 8 * PORT_MAP_BYTES) {
                        bits[entry.first / 8] |= static_cast<uint8_t>(1u << (entry.first % 8));
                    }
                }
                bits += PORT_MAP_BYTES;
            }
        }
    } else if (o0 != 0xFFFF && o1 == 0xFFFF) {
        table(map0, o0);
    } else if (o0 == 0xFFFF && o1 != 0xFFFF) {
        table(map1, o1);
    }
    // With both options 0xFFFF, no branch above runs and the answer carries no payload.
    if (auto n = (LEVEL_DEBUG << "PORT_ANS : ")) {
        n->putUInt32(o0).putStr(" ").putUInt32(o1).putStr(" ").putUInt32(answer.getOption2());
        n->putStr(" 1 ").putUInt32(answer.size_data());
    }
    reply(answer, from, SITE_PORT);
}

// Number 0 asks for the highest registered number. Any other number asks for that entry's kind,
// port and version, with peer and name as payload.
void Target::onStatusReq(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t number = rx.getOption0();
    if (number == 0) {
        const uint16_t high = statuses_.empty() ? 0 : statuses_.rbegin()->first;
        if (auto n = (LEVEL_DEBUG << "STATUS_ANS : ")) {
            n->putUInt32(high).putStr(" 1");
        }
        Send answer(STATUS_ANS, StatusID(1), high, 0, 0, 1);
        reply(answer, from, SITE_STATUS);
        return;
    }
    const auto it = statuses_.find(number);
    if (it == statuses_.end()) {
        Send refusal(STATUS_ANS, StatusID(0), number, 0, 0, 1);
        reply(refusal, from, SITE_STATUS);
        return;
    }
    const RegistStatusInfo& entry = it->second;
    SendBuffer answer(STATUS_ANS, StatusID(1), number, entry.kind, entry.port, entry.version);
    // If peer and name do not fit, the answer becomes a status-0 refusal.
    if (!answer.set_add_str(entry.peer, entry.name)) {
        answer.set(STATUS_ANS, StatusID(0), number, 0, 0, 1);
    }
    if (auto n = (LEVEL_DEBUG << "STATUS_ANS : ")) {
        n->putUInt32(number).putStr(" ").putUInt32(entry.port).putStr(" ");
        n->putStr(entry.kind != 0 ? "sink" : "controll").putStr(" ").putUInt32(entry.version);
    }
    reply(answer, from, SITE_STATUS);
}

// Removes the asker's bare address from every client list and answers status 1 regardless. A list
// emptied this way makes its registration visible to every asker again.
void Target::onBreak(const NUVEL::IPAddress& from) {
    const NUVEL::IPAddress key = bare(from);
    for (auto& kind : ports_) {
        for (PortMap& map : kind) {
            for (auto& entry : map) {
                if (entry.second.clients.erase(key) != 0) {
                    logLine(LEVEL_INFO, "Nop BREAK Target Out");
                }
            }
        }
    }
    Send answer(BREAK_ANS, StatusID(1));
    reply(answer, from, SITE_BREAK);
}

// Tracks samples per bare sender address and per source port. The offset is the sender's clock
// minus this one, taken as a wrapped signed difference. The candidate is the smallest-magnitude
// offset seen since the last publish.
void Target::onSynchroSet(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint64_t senderClock = loadLE64(rx.get_data());
    NUVEL::Clock now;
    now.now();
    const int64_t offset = static_cast<int64_t>(senderClock - now.get());
    const NUVEL::IPAddress key = bare(from);
    auto found = senders_.find(key);
    if (found == senders_.end()) {
        // A new sender past the 1,024th is ignored. A new port past the 64th evicts the port whose
        // last sample is oldest.
        if (senders_.size() >= MAX_SENDERS) {
            return;
        }
        found = senders_.emplace(key, YouInfo{}).first;
    }
    YouInfo& you = found->second;
    const uint16_t port = from.get_port();
    auto slot = you.ports.find(port);
    if (slot == you.ports.end()) {
        if (you.ports.size() >= MAX_SENDER_PORTS) {
            auto oldest = you.ports.begin();
            for (auto it = you.ports.begin(); it != you.ports.end(); ++it) {
                if (it->second.time.get() < oldest->second.time.get()) {
                    oldest = it;
                }
            }
            you.ports.erase(oldest);
        }
        slot = you.ports.emplace(port, Cient{}).first;
    }
    const uint16_t sequence = rx.getOption0();
    // Sequence 0, or a forward jump above 6 since this port's last sample, means a restart. For
    // example, 10 then 17 resets, 16 does not, and a backward step never does. A restart forces a
    // publish unless another port of the sender was heard within 30 s.
    if (sequence == 0 || static_cast<int>(sequence) - static_cast<int>(slot->second.sequence) > 6) {
        bool otherPort = false;
        for (const auto& entry : you.ports) {
            otherPort = otherPort || (entry.first != port && entry.second.time.get() != 0 &&
                                      elapsed(now, entry.second.time) < OTHER_PORT_WINDOW);
        }
        if (!otherPort) {
            you.reset = true;
        }
    }
    slot->second.sequence = sequence;
    slot->second.time = now;
    if (you.count == 0 || magnitude(offset) < magnitude(you.candidate)) {
        you.candidate = offset;
    }
    ++you.count;
    // Publishes on a restart, after 36 samples, or when the candidate is strictly smaller in
    // magnitude than the published offset. With 500 published, samples 800 then 300 hold back 800
    // and publish 300.
    if (!you.reset && you.count < SYNCHRO_SAMPLES &&
        magnitude(you.published) <= magnitude(you.candidate)) {
        return;
    }
    if (auto n = (LEVEL_DEBUG << "Receive SYNCHRO:")) {
        n->putIPaddress(from).putStr(" ").putClock(NUVEL::Clock(senderClock)).putStr(" ");
        n->putSInt32(you.count).putStr(" ").putSInt64(you.published).putStr(" ");
        n->putSInt64(you.candidate);
    }
    you.published = you.candidate;
    you.count = 0;
    you.reset = false;
    std::vector<uint8_t> record;
    appendRecord(record, key, you.published);
    // A set is used so that a port shared by several registrations receives the record once.
    std::set<uint16_t> ports;
    for (auto& kind : ports_) {
        for (PortMap& map : kind) {
            for (const auto& entry : map) {
                ports.insert(entry.second.port);
            }
        }
    }
    for (const uint16_t p : ports) {
        sendSynchro(record, p);
    }
}

// Sends one SYNCHRO_NOTIFY to [::1]:port with the records as payload; callers pass at most 39
// records (1,014 bytes).
void Target::sendSynchro(const std::vector<uint8_t>& records, uint16_t port) {
    if (port == 0 || records.empty()) {
        return; // a registration created by a notice before its port was known
    }
    SendBuffer packet(SYNCHRO_NOTIFY, StatusID(1));
    if (!packet.resize(static_cast<uint16_t>(records.size()))) {
        return;
    }
    std::memcpy(packet.get_data(), records.data(), records.size());
    reply(packet, loopback(port), SITE_SYNCHRO_NOTIFY);
}

// Registers a kind-1 receiver at the sender's source port. The number comes from option0 in the
// option0 space, or else option1 in the option1 space. Both nonzero is ignored, and both zero
// gives number 0.
void Target::onPortRegist(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t o0 = rx.getOption0();
    const uint16_t o1 = rx.getOption1();
    if (o0 != 0 && o1 != 0) {
        return;
    }
    const uint16_t number = o0 != 0 ? o0 : o1;
    PortMap& map = *portMap(1, o0 != 0);
    const auto [it, created] = map.try_emplace(number);
    RegistPortInfo& entry = it->second;
    std::string name;
    rx.get_str(name);
    const uint16_t port = from.get_port();
    if (created || entry.port != port || entry.name != name) {
        if (auto n = (LEVEL_INFO << "Regist Port : ")) {
            n->putUInt32(number).putStr(" : ").putUInt32(port).putStr(" ").putString(name);
        }
    }
    entry.port = port;
    entry.name = name;
    entry.refresh.now();
    // Status bit value 2 marks the receiver as playing, which housekeeping folds into playing_.
    entry.playing = (rx.getStatus() & 2) != 0;
    std::vector<uint8_t> records;
    // Sends this port every published offset. Each record is 26 bytes, so the 39th (1,014 bytes)
    // passes the flush limit and a full packet carries 39. The partial remainder goes after the
    // loop, and with no senders nothing is sent.
    for (const auto& sender : senders_) {
        appendRecord(records, sender.first, sender.second.published);
        if (records.size() > SYNCHRO_FLUSH) {
            sendSynchro(records, port);
            records.clear();
        }
    }
    sendSynchro(records, port);
}

// Registers status number option0 at the sender's source port, with kind from option1, version
// from option3, and peer and name from the payload. These entries are never static.
void Target::onStatusRegist(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t number = rx.getOption0();
    const auto [it, created] = statuses_.try_emplace(number);
    RegistStatusInfo& entry = it->second;
    NUVEL::IPAddress peer = entry.peer;
    std::string name;
    static_cast<void>(rx.get_add_str(peer, name)); // a short payload keeps the peer
    const uint16_t port = from.get_port();
    if (created || entry.version != rx.getOption3() || entry.port != port ||
        entry.kind != rx.getOption1() || !(entry.peer == peer) || entry.name != name) {
        if (auto n = (LEVEL_INFO << "Regist Status : ")) {
            n->putUInt32(number).putStr(" : ").putUInt32(port).putStr(" ").putString(name);
            n->putStr(" ").putUInt32(rx.getOption1());
        }
    }
    entry.version = rx.getOption3();
    entry.port = port;
    entry.kind = rx.getOption1();
    entry.peer = peer;
    entry.name = name;
    entry.refresh.now();
    entry.playing = (rx.getStatus() & 2) != 0;
}

// The kind comes from option3, and the number from option0 in the option0 space or else option1. A
// notice for an unknown number creates the entry.
void Target::onNopNotify(const Receive& rx) {
    const uint16_t o0 = rx.getOption0();
    PortMap& map = *portMap(rx.getOption3(), o0 != 0);
    const auto [it, created] = map.try_emplace(o0 != 0 ? o0 : rx.getOption1());
    RegistPortInfo& entry = it->second;
    // Only a newly created entry is stamped, so repeated notices do not keep a registration alive.
    if (created) {
        // Lives until its own registration arrives, or expires like one that stopped.
        entry.refresh.now();
    }
    // A 24-byte payload adds or renews one client, with its address in the first 16 bytes and its
    // timeout in option2 seconds. The key is built like bare(), so lookups by asker address match
    // it.
    if (rx.size_data() == NOP_CLIENT_PAYLOAD) {
        NUVEL::IPAddress client;
        std::memcpy(client.addr, rx.get_data(), 16);
        if (auto n = (LEVEL_INFO << "Nop TA add:")) {
            n->putUInt32(entry.port).putStr(" ").putString(v6Text(client));
        }
        ClientTime& time = entry.clients[client];
        time.last.now();
        time.timeout = NUVEL::Clock(rx.getOption2() * NUVEL::Clock::SECOND);
        return;
    }
    // Any other payload size clears the list, which makes the registration visible to every asker.
    entry.clients.clear();
    if (auto n = (LEVEL_INFO << "Nop TA clear:")) {
        n->putUInt32(entry.port);
    }
}

} // namespace SORVANI
