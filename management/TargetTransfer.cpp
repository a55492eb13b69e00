// The responder's settings units and its data transfer channel.

#include "management/Target.h"

#include "foundation/SysLog.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"
#include "management/TargetDetail.h"

#include <algorithm>

namespace SORVANI {

using namespace target_detail;
using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;

namespace {

// Only the low 15 bits name the kind; the top bit asks the target to answer with the sequence it
// expects next.
constexpr uint16_t ACK_REQUEST = 0x8000; // bit 15 of a data packet's kind
constexpr uint16_t KIND_MASK = 0x7FFF;
constexpr uint16_t FINISH_FLAG = 0xFFFF; // what a client sends with its end request

enum UnitType : uint16_t {
    UNIT_UNSIGNED = 1,
    UNIT_SIGNED = 2,
    UNIT_SWITCH = 3,
    UNIT_TEXT = 4,
    UNIT_CHOICE = 5,
    UNIT_FIXED_CHOICE = 6,
    UNIT_NUMBER = 7,
};

using Unit = Target::Setting::_Config::_Unit;

// Any nonzero value reads as "enable".
const char* switchText(uint16_t value) {
    return value != 0 ? "enable" : "disable";
}

// A value past the end of the unit's choice list reads as "unknown" instead of indexing out of
// range.
std::string choiceText(const Unit& unit, uint16_t value) {
    return value < unit.choices.size() ? unit.choices[value] : std::string("unknown");
}

// Clamps to 65535 so that a larger list still fits the 16-bit count sent on the wire.
uint16_t unitCount(const std::vector<Unit>& units) {
    return static_cast<uint16_t>(std::min<std::size_t>(units.size(), 0xFFFF));
}

} // namespace

uint16_t Target::transferKindCount() const {
    // A count larger than the records behind it would name kinds that do not exist.
    return static_cast<uint16_t>(
        std::min<std::size_t>(setting_.transferKindCount, setting_.transferKinds.size()));
}

// Kind 0 asks for the number of kinds and the transfer parameter. Kinds 1 to count ask for that
// kind's chunk, packet and block values. Any larger kind leaves the answer at status 0 with no
// fields.
void Target::onTransferStart(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t kind = rx.getOption0();
    const uint16_t count = transferKindCount();
    Send answer(TRANSFERSTART_ANS, StatusID(0));
    if (kind == 0) {
        answer.set(TRANSFERSTART_ANS, StatusID(1), count, setting_.transferParameter, 0, 0);
    } else if (kind <= count) {
        // Wire kinds are one-based; the records are indexed from zero.
        const Setting::TranceferKind& k = setting_.transferKinds[kind - 1];
        answer.set(TRANSFERSTART_ANS, StatusID(1), kind, k.chunk, k.packets, k.blocks);
    }
    reply(answer, from, SITE_TRANSFERSTART);
}

// Option 0 carries the kind in its low 15 bits and the acknowledgement request in bit 15. Option 1
// is the packet sequence, and options 2 and 3 are the index and block passed to `SetTrancefer`.
void Target::onTransferData(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t o0 = rx.getOption0();
    const uint16_t sequence = rx.getOption1();
    const uint16_t index = rx.getOption2();
    const uint16_t block = rx.getOption3();
    const uint16_t wire = o0 & KIND_MASK;
    const uint16_t count = transferKindCount();
    // Kind 0 and kinds past the count are dropped without an answer, even when an acknowledgement
    // was asked for.
    if (wire == 0 || wire > count) {
        if (auto n = (LEVEL_ERROR << "TRANSFERDATA_SET error ")) {
            n->putUInt32(o0).putStr(" ").putUInt32(count);
        }
        return;
    }
    const int kind = wire - 1;
    // A packet with sequence, index and block all zero starts a fresh transfer of this kind. It
    // resets the expected sequence, so a client can restart at any time.
    if (sequence == 0 && index == 0 && block == 0) {
        expected_ = 0;
        currentKind_ = kind;
    }
    const bool ack = (o0 & ACK_REQUEST) != 0;
    if (ack) {
        // Sent before the packet is counted, so the answer carries the sequence the target wanted
        // when this packet arrived. A client can compare it with the sequence it sent to find a
        // loss.
        Send answer(TRANSFERDATA_ANS, StatusID(1), wire, expected_, 0, 0);
        reply(answer, from, SITE_TRANSFERDATA);
    }
    // Only the packet in order for the current kind is kept. A repeat, a gap or a packet of
    // another kind is logged and skipped, and `expected_` stays put until the missing sequence
    // arrives.
    if (sequence == expected_ && kind == currentKind_) {
        ++expected_;
        SetTrancefer(rx.get_data_CS(), kind, index, block);
        return;
    }
    if (auto n = (LEVEL_INFO << "TRANSFERDATA miss ")) {
        n->putUInt32(expected_).putStr(" ").putUInt32(sequence).putStr(" ");
        n->putSInt32(currentKind_).putStr(" ").putSInt32(kind).putStr(" ").putUInt32(ack ? 1 : 0);
    }
}

// The answer carries status 1 only when the kind is valid and `FinishTrancefer` accepts the CRC
// and flag. Every other case answers with status 0 and no fields.
void Target::onTransferEnd(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t wire = rx.getOption0();
    Send answer(TRANSFEREND_ANS, StatusID(0));
    if (wire != 0 && wire <= transferKindCount()) {
        uint16_t crc = rx.getOption1();
        uint16_t flag = rx.getOption2();
        if (FinishTrancefer(wire - 1, crc, flag)) {
            answer.set(TRANSFEREND_ANS, StatusID(1), wire, crc, flag, 0);
        }
    }
    reply(answer, from, SITE_TRANSFEREND);
}

void Target::SetTrancefer(NUVEL::BufferCS_const data, int kind, uint16_t index, uint16_t block) {
    // The first chunk of a transfer empties the buffer and restarts the CRC. This runs before the
    // kind check, so even a chunk that is then rejected clears earlier data.
    if (index == 0 && block == 0) {
        trancefer_.clear();
        crc_.clear();
    }
    if (kind < 0 || static_cast<std::size_t>(kind) >= setting_.transferKinds.size()) {
        return;
    }
    // A peer that sends more than the kind holds, or longer chunks than it allows, is not
    // allowed to grow the buffer: the chunk is dropped and the CRC check at the end fails.
    const Setting::TranceferKind& k = setting_.transferKinds[kind];
    // The stored values count one less than the real sizes. Example: chunk 511, packets 3 and
    // blocks 0 give chunks of up to 512 bytes and a capacity of 512 × 4 × 1 = 2048 bytes. The
    // 64-bit arithmetic keeps the product from overflowing.
    const uint64_t chunk = k.chunk + 1ULL;
    const uint64_t capacity = chunk * (k.packets + 1ULL) * (k.blocks + 1ULL);
    if (data.size > chunk || trancefer_.size() + data.size > capacity) {
        if (auto n = (LEVEL_ERROR << "TRANSFERDATA overflow ")) {
            n->putUInt64(trancefer_.size()).putStr(" ").putUInt64(data.size);
        }
        return;
    }
    // The CRC covers exactly the bytes appended, in the order they arrived.
    crc_.update(data);
    trancefer_.insert(trancefer_.end(), data.data, data.data + data.size);
}

// Succeeds only when the flag is 0xFFFF and the CRC matches the running CRC of the received bytes.
// On a mismatch `crc` is overwritten with the computed value, but the caller then answers with
// status 0 and leaves it out.
bool Target::FinishTrancefer(int /*kind*/, uint16_t& crc, uint16_t& flag) {
    if (flag != FINISH_FLAG) {
        return false;
    }
    if (crc == crc_.get()) {
        return true;
    }
    crc = crc_.get();
    return false;
}

// Reports that no stored value exists, so `onSettingSet` answers with the unit's defaults.
bool Target::ConfigGet(uint16_t /*unit*/, std::string& /*text*/, uint16_t& /*value*/) {
    return false;
}

// Refuses every change here, so `onSettingSet` answers with status 0 for any set or reset.
bool Target::ConfigSet(uint16_t /*unit*/, const std::string& /*text*/, const uint16_t& /*value*/,
                       bool /*reset*/) {
    return false;
}

// Returning false here means a finished batch never leads to a reboot.
bool Target::ConfigFinale(bool /*apply*/) {
    return false;
}

// Number 0 asks for the unit count, echoing option 1. A number past the count is answered with
// status 0. Numbers 1 to count get the unit's type, its value range and its name.
void Target::onSettingReq(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t number = rx.getOption0();
    const uint16_t x = rx.getOption1();
    const uint16_t count = unitCount(setting_.units);
    SendBuffer answer(TARGETSETTING_ANS, StatusID(1), count, x, 0, 0);
    if (number > count) {
        answer.set(TARGETSETTING_ANS, StatusID(0), number, x, 0, 0);
    } else if (number != 0) {
        const Unit& unit = setting_.units[number - 1];
        uint16_t low = unit.minimum;
        uint16_t high = static_cast<uint16_t>(unit.maximum);
        // A choice list sets the range to its indexes, for example three choices give 0 to 2. A
        // switch is always 0 to 1, and other units use their own minimum and a maximum narrowed to
        // 16 bits.
        if (!unit.choices.empty()) {
            low = 0;
            high = static_cast<uint16_t>(std::min<std::size_t>(unit.choices.size() - 1, 0xFFFF));
        } else if (unit.type == UNIT_SWITCH) {
            low = 0;
            high = 1;
        }
        answer.set(TARGETSETTING_ANS, StatusID(1), number, unit.type, low, high);
        setText(answer, unit.name);
    }
    reply(answer, from, SITE_SETTING);
}

// Number 0 ends a batch: operation 1 applies it, 2 discards it, and any other operation is
// answered as not applied. For a unit number, operation 3 asks for the text of a value, 2 resets
// the unit to its default, and 1 sets the value from option 2 (or from the packet text for a text
// unit).
Target::After Target::onSettingSet(const Receive& rx, const NUVEL::IPAddress& from) {
    const uint16_t number = rx.getOption0();
    const uint16_t operation = rx.getOption1();
    const uint16_t value = rx.getOption2();
    if (number == 0) {
        // The end of a batch of changes.
        bool applied = false;
        if (operation == 1 || operation == 2) {
            applied = ConfigFinale(operation == 1);
        }
        // The answer is sent before the reboot request is returned, so the client hears the result
        // first.
        Send answer(TARGETSETTING_SETANS, StatusID(applied ? 1 : 0));
        reply(answer, from, SITE_SETTING_SET);
        if (!applied) {
            return After::Continue;
        }
        // Only an applied batch sets the reboot code and asks the caller to reboot.
        rebootCode_.store(1);
        return After::Reboot;
    }
    if (number > unitCount(setting_.units)) {
        Send refusal(TARGETSETTING_SETANS, StatusID(0), number, 0, 0, 0);
        reply(refusal, from, SITE_SETTING_SET);
        return After::Continue;
    }
    const uint16_t unitNo = number - 1;
    const Unit& unit = setting_.units[unitNo];
    // Filled in at the end with the unit's current value and its default in the last field.
    SendBuffer answer(TARGETSETTING_SETANS, StatusID(1), number, 0, 0, 0);
    if (operation == 3) {
        // The text of one value.
        if (!unit.choices.empty()) {
            // Units of other types answer with no text.
            setText(answer, choiceText(unit, value));
        } else if (unit.type == UNIT_SWITCH) {
            setText(answer, switchText(value));
        }
        reply(answer, from, SITE_SETTING_SET);
        return After::Continue;
    }

    bool accepted = true;
    // The reply starts from the unit's default and its text. A switch or choice without default
    // text gets the default value's own wording.
    uint16_t current = unit.defaultValue;
    std::string text = unit.defaultText;
    if (text.empty() && unit.type == UNIT_SWITCH) {
        text = switchText(unit.defaultValue);
    } else if (text.empty() && (unit.type == UNIT_CHOICE || unit.type == UNIT_FIXED_CHOICE)) {
        text = choiceText(unit, unit.defaultValue);
    }
    if (operation == 2) {
        // A fixed choice cannot be reset, so the answer carries status 0.
        switch (unit.type) {
        case UNIT_TEXT:
            accepted = ConfigSet(unitNo, unit.defaultText, 0, true);
            break;
        case UNIT_UNSIGNED:
        case UNIT_SIGNED:
        case UNIT_SWITCH:
        case UNIT_CHOICE:
        case UNIT_NUMBER:
            accepted = ConfigSet(unitNo, std::string(), unit.defaultValue, true);
            break;
        default:
            accepted = false;
            break;
        }
    } else if (operation == 1) {
        // A fixed choice cannot be set. Any operation other than 1, 2 or 3 calls nothing and
        // answers with status 1 and the current value.
        switch (unit.type) {
        case UNIT_UNSIGNED:
        case UNIT_SIGNED:
        case UNIT_NUMBER:
            accepted = ConfigSet(unitNo, std::string(), value, false);
            break;
        case UNIT_SWITCH:
            accepted = ConfigSet(unitNo, switchText(value), value, false);
            break;
        case UNIT_TEXT:
            // The received text replaces the default text, so it is also echoed back unless
            // `ConfigGet` supplies a stored one.
            rx.get_str(text);
            accepted = ConfigSet(unitNo, text, 0, false);
            break;
        case UNIT_CHOICE:
            accepted = ConfigSet(unitNo, choiceText(unit, value), value, false);
            break;
        default:
            accepted = false;
            break;
        }
    }

    std::string stored;
    uint16_t storedValue = 0;
    // A value stored by `ConfigGet` overrides the default in the reply. The type decides whether
    // the text or the number is taken from it.
    if (ConfigGet(unitNo, stored, storedValue)) {
        switch (unit.type) {
        case UNIT_TEXT:
            text = stored;
            break;
        case UNIT_UNSIGNED:
        case UNIT_SIGNED:
        case UNIT_NUMBER:
            current = storedValue;
            break;
        case UNIT_SWITCH:
            current = storedValue;
            // A stored switch text wins over the stored number.
            if (stored == "disable") {
                current = 0;
            } else if (stored == "enable") {
                current = 1;
            }
            break;
        case UNIT_CHOICE:
        case UNIT_FIXED_CHOICE:
            // Without stored text the number is taken as is. With text, the matching choice gives
            // the index.
            if (stored.empty()) {
                current = storedValue;
                break;
            }
            text = stored;
            for (std::size_t i = 0; i < unit.choices.size() && i <= 0xFFFF; ++i) {
                if (unit.choices[i] == stored) {
                    current = static_cast<uint16_t>(i);
                    // A matched free choice is fully described by its index, so no text is sent. A
                    // fixed choice keeps the text, and so does an unmatched one.
                    if (unit.type == UNIT_CHOICE) {
                        text.clear();
                    }
                    break;
                }
            }
            break;
        default:
            break;
        }
    }
    answer.set(TARGETSETTING_SETANS, StatusID(accepted ? 1 : 0), number, current, 0,
               unit.defaultValue);
    if (!text.empty()) {
        setText(answer, text);
    }
    reply(answer, from, SITE_SETTING_SET);
    return After::Continue;
}

} // namespace SORVANI
