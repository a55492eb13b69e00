// The receiver's remote settings (SINKSETTING_REQ, SINKSETTING_SET) and its icons
// (SINKQUERY_REQ), answered by the control loop.

#include "stream/Sink.h"

#include "foundation/CRC16.h"
#include "foundation/SysLog.h"
#include "management/PacketLayout.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"

#include <algorithm>
#include <string>

namespace SORVANI {

using NUVEL::IPAddress;
using namespace NUVEL::SysLog;

namespace {

// Each PLACE_ number is logged before the socket error when an answer fails to send: 360 for a
// setting request, 380 for a setting change and 400 for an icon query, so the log shows which
// handler failed.
constexpr unsigned PLACE_SETTING = 360;
constexpr unsigned PLACE_SETTING_SET = 380;
constexpr unsigned PLACE_QUERY = 400;

// Unit types.
constexpr int16_t TYPE_UNSIGNED = 1;
constexpr int16_t TYPE_SIGNED = 2;
constexpr int16_t TYPE_SWITCH = 3;
constexpr int16_t TYPE_TEXT = 4;
constexpr int16_t TYPE_CHOICE = 5;
// A read-only choice can be listed and read back, but handleSettingSet refuses both OP_SET and
// OP_DEFAULT on it.
constexpr int16_t TYPE_READONLY_CHOICE = 6;
constexpr int16_t TYPE_NUMBER = 7;

// SINKSETTING_SET operations.
constexpr uint16_t OP_SET = 1;
constexpr uint16_t OP_DEFAULT = 2;
// OP_TEXT changes nothing: it only returns the text of the value given in option2.
constexpr uint16_t OP_TEXT = 3;

// The synchronisation units, in their order after the subclass's units.
constexpr unsigned SYNCHRO_TOTAL = 0;
// These are offsets from baseUnits_, used by setUnit and getUnit only when setting_.synchro is
// set.
constexpr unsigned SYNCHRO_SELF = 1;
constexpr unsigned SYNCHRO_NAME = 2;

// Pixels of one icon answer without a count: the rest of the row, at most this many.
constexpr unsigned ROW_PIXELS_WORD = 300;
// Used when mode is 0 or 1. Byte pixels take 1 byte each and other pixels 4, and both limits are
// cut further to PACKET_MAX_PAYLOAD / bytesPerPixel.
constexpr unsigned ROW_PIXELS_BYTE = 1000;

using Unit = SinkSetting::_Config::_Unit;

// The handlers here use 1 for success and 0 for failure.
StatusID status(uint16_t value) {
    return static_cast<StatusID>(value);
}

std::string choiceText(const Unit& u, unsigned index) {
    // An index past the list gives "unknown" instead of reading the vector, e.g. index 3 of a
    // three-choice unit.
    return index < u.choices.size() ? u.choices[index] : std::string("unknown");
}

std::string switchText(unsigned value) {
    // Any nonzero value reads as on, e.g. 5 gives "enable".
    return value != 0 ? "enable" : "disable";
}

bool isNumeric(int16_t type) {
    return type == TYPE_UNSIGNED || type == TYPE_SIGNED || type == TYPE_NUMBER;
}

// The text form of a unit's default: its default text, else for a switch "enable" or
// "disable", for a choice the default's name.
std::string defaultTextOf(const Unit& u) {
    // Example: a switch with empty default text and defaultValue 1 gives "enable". A numeric unit
    // without default text falls through to the empty string.
    if (!u.defaultText.empty()) {
        return u.defaultText;
    }
    if (u.type == TYPE_SWITCH) {
        return switchText(u.defaultValue);
    }
    if (u.type == TYPE_CHOICE || u.type == TYPE_READONLY_CHOICE) {
        return choiceText(u, u.defaultValue);
    }
    return std::string();
}

bool sendWithPayload(NUVEL::Socket& s, SendBuffer& packet, const std::string& payload,
                     const IPAddress& to) {
    // If the payload cannot be set, the body is shrunk to nothing and the header-only answer still
    // goes out.
    if (!packet.set_str(payload)) {
        static_cast<void>(packet.resize(0));
    }
    packet.update();
    return s.sendToV6(packet, to, true);
}

} // namespace

// Option0 picks a unit numbered from 1, and 0 asks for the unit count. Option1 is echoed in every
// answer. A send failure is only logged and the result is always true, so the control loop keeps
// running.
bool Sink::handleSettingReq(const Receive& rx, const IPAddress& from) {
    const uint16_t n = rx.getOption0();
    const uint16_t x = rx.getOption1();
    const auto count = static_cast<uint16_t>(setting_.units.size());
    SendBuffer ans;
    std::string payload;
    if (n == 0) {
        ans.set(SINKSETTING_ANS, status(1), count, x, 0, 0);
    } else if (n > count) {
        // A unit number past the list is echoed with status 0 and no payload.
        ans.set(SINKSETTING_ANS, status(0), n, x, 0, 0);
    } else {
        const Unit& u = setting_.units[n - 1];
        uint16_t low = u.minimum;
        uint16_t high = u.maximum;
        // A choice reports 0 to size-1 whatever its minimum and maximum are, e.g. three choices
        // give 0..2. A switch reports 0..1.
        if (!u.choices.empty()) {
            low = 0;
            high = static_cast<uint16_t>(u.choices.size() - 1);
        } else if (u.type == TYPE_SWITCH) {
            low = 0;
            high = 1;
        }
        ans.set(SINKSETTING_ANS, status(1), n, static_cast<uint16_t>(u.type), low, high);
        payload = u.name;
    }
    if (!sendWithPayload(control_, ans, payload, from)) {
        // The client asks again; the control loop goes on.
        if (auto line = (LEVEL_ERROR << "UDP send error ")) {
            line->putUInt32(PLACE_SETTING).putStr(":").putSInt32(control_.lastError);
        }
    }
    return true;
}

bool Sink::handleSettingSet(const Receive& rx, const IPAddress& from) {
    const uint16_t n = rx.getOption0();
    const uint16_t op = rx.getOption1();
    const uint16_t value = rx.getOption2();
    SendBuffer ans;
    std::string payload;
    bool restartAfter = false;

    // Unit 0 addresses the whole configuration: OP_SET finishes it with ConfigFinale(true), and
    // OP_DEFAULT with ConfigFinale(false). Any other op leaves ok false and the answer carries
    // status 0.
    if (n == 0) {
        bool restart = false;
        bool ok = false;
        if (op == OP_SET) {
            ok = ConfigFinale(true, restart);
        } else if (op == OP_DEFAULT) {
            ok = ConfigFinale(false, restart);
        }
        restartAfter = restart;
        ans.set(SINKSETTING_SETANS, status(ok ? 1 : 0), 0, 0, 0, 0);
    } else if (n > setting_.units.size()) {
        ans.set(SINKSETTING_SETANS, status(0), n, 0, 0, 0);
    } else if (op == OP_TEXT) {
        const Unit& u = setting_.units[n - 1];
        if (!u.choices.empty()) {
            payload = choiceText(u, value);
        } else if (u.type == TYPE_SWITCH) {
            payload = switchText(value);
        }
        ans.set(SINKSETTING_SETANS, status(1), n, 0, 0, 0);
    } else {
        const Unit& u = setting_.units[n - 1];
        const auto index = static_cast<unsigned short>(n - 1);
        bool ok = true;
        // Starts at the default, so the answer reports the default if getUnit fails.
        uint16_t current = u.defaultValue;
        // With word 0 the payload starts as the default's text. The read-back below may replace it
        // for text and choice units.
        if (u.word == 0) {
            payload = defaultTextOf(u);
        }
        // Text units reset to their default text. Numeric, switch and choice units reset to
        // defaultValue, all with reset true.
        if (op == OP_DEFAULT) {
            if (u.type == TYPE_TEXT) {
                ok = setUnit(index, u.defaultText, 0, true);
            } else if (isNumeric(u.type) || u.type == TYPE_SWITCH || u.type == TYPE_CHOICE) {
                ok = setUnit(index, std::string(), u.defaultValue, true);
            } else {
                ok = false;
            }
        } else if (op == OP_SET) {
            std::string text;
            // The packet text is read for every OP_SET, but only a text unit uses it.
            rx.get_str(text);
            if (isNumeric(u.type)) {
                ok = setUnit(index, std::string(), value, false);
            } else if (u.type == TYPE_SWITCH) {
                ok = setUnit(index, switchText(value), value, false);
            } else if (u.type == TYPE_TEXT) {
                payload = text;
                ok = setUnit(index, text, 0, false);
            } else if (u.type == TYPE_CHOICE) {
                // The choice gets both its index and its name. An index past the list passes
                // "unknown" as the text.
                ok = setUnit(index, choiceText(u, value), value, false);
            } else {
                ok = false;
            }
        }
        // Every op on a unit ends with a read-back. An op other than OP_SET, OP_DEFAULT and
        // OP_TEXT changes nothing, so it acts as a plain query with status 1.
        std::string text;
        unsigned short got = 0;
        if (getUnit(index, text, got)) {
            if (u.type == TYPE_TEXT) {
                payload = text;
            } else if (isNumeric(u.type) || u.type == TYPE_SWITCH) {
                current = got;
                // A switch's text overrides its number, e.g. text "enable" with got 0 reports 1.
                if (u.type == TYPE_SWITCH && (text == "enable" || text == "disable")) {
                    current = text == "enable" ? 1 : 0;
                }
            } else if (u.type == TYPE_CHOICE || u.type == TYPE_READONLY_CHOICE) {
                // An empty text means the value is the index. Otherwise the text is looked up
                // among the choices, and a text not found keeps the default index while still
                // going out as payload.
                if (text.empty()) {
                    current = got;
                } else {
                    payload = text;
                    const auto it = std::find(u.choices.begin(), u.choices.end(), text);
                    if (it != u.choices.end()) {
                        current = static_cast<uint16_t>(it - u.choices.begin());
                    }
                }
            }
        }
        // Option1 carries the current value and option3 the default.
        ans.set(SINKSETTING_SETANS, status(ok ? 1 : 0), n, current, 0, u.defaultValue);
    }
    if (!sendWithPayload(control_, ans, payload, from)) {
        if (auto line = (LEVEL_ERROR << "UDP control send error ")) {
            line->putUInt32(PLACE_SETTING_SET).putStr(":").putSInt32(control_.lastError);
        }
    }
    // The subclass asked for a restart: the owner sees false and starts the receiver again.
    return !restartAfter;
}

bool Sink::setUnit(unsigned short index, const std::string& text, unsigned short value,
                   bool reset) {
    // Indices below baseUnits_, or any index when synchronisation is off, go to the subclass.
    // Higher indices map to the three synchronisation units, and any index past those fails.
    if (!setting_.synchro || index < baseUnits_) {
        return ConfigSet(index, text, value, reset);
    }
    switch (index - baseUnits_) {
    case SYNCHRO_TOTAL:
        synchroTotal_ = value;
        return true;
    case SYNCHRO_SELF:
        synchroSelf_ = value;
        return true;
    case SYNCHRO_NAME: {
        synchroName_ = text;
        NUVEL::CRC16 crc;
        crc.update(NUVEL::BufferCS_const(synchroName_));
        // A CRC of 0 is stored as 1, so a group name always yields a nonzero check value.
        synchroCheck_ = crc.get() != 0 ? crc.get() : 1;
        return true;
    }
    default:
        return false;
    }
}

bool Sink::getUnit(unsigned short index, std::string& text, unsigned short& value) {
    if (!setting_.synchro || index < baseUnits_) {
        return ConfigGet(index, text, value);
    }
    switch (index - baseUnits_) {
    case SYNCHRO_TOTAL:
        // The text is cleared so that handleSettingSet reads these as numbers, while the name unit
        // reports value 0.
        text.clear();
        value = synchroTotal_;
        return true;
    case SYNCHRO_SELF:
        text.clear();
        value = synchroSelf_;
        return true;
    case SYNCHRO_NAME:
        text = synchroName_;
        value = 0;
        return true;
    default:
        return false;
    }
}

// Options are icon number (1 to ICON_COUNT), column, row and mode. An icon counts only if it is
// non-empty and its pixel count is a multiple of its width.
bool Sink::handleIconQuery(const Receive& rx, const IPAddress& from) {
    const uint16_t number = rx.getOption0();
    const uint16_t column = rx.getOption1();
    const uint16_t row = rx.getOption2();
    const uint16_t mode = rx.getOption3();
    SendBuffer ans;
    NUVEL::Buffer data;

    const Icon* icon = nullptr;
    if (number >= 1 && number <= Setting::ICON_COUNT) {
        const Icon& candidate = setting_.icons[number - 1];
        if (!candidate.empty() && candidate.pixels.size() % candidate.width == 0) {
            icon = &candidate;
        }
    }
    if (icon == nullptr) {
        ans.set(SINKQUERY_ANS, status(0), number, column, row, 0);
    } else if (column == 0 || row == 0) {
        const uint16_t width = column == 0 ? icon->width : column;
        const uint16_t height = row == 0 ? static_cast<uint16_t>(icon->height()) : row;
        const uint16_t format = mode == 0 ? static_cast<uint16_t>(icon->bytePixels ? 2 : 1) : 0;
        ans.set(SINKQUERY_ANS, status(1), number, width, height, format);
    } else if (column > icon->width || row > icon->height()) {
        // A position outside the icon answers status 1 with option3 0 and no data.
        ans.set(SINKQUERY_ANS, status(1), number, column, row, 0);
    } else {
        // Row-major index: width 32, column 3, row 2 gives 32 + 2 = 34.
        const size_t first = static_cast<size_t>(row - 1) * icon->width + (column - 1);
        const size_t left = icon->pixels.size() - first;
        const unsigned bytesPerPixel = icon->bytePixels ? 1 : 4;
        size_t n = 0;
        if (mode >= 2) {
            // With mode m ≥ 2, m-1 pixels are sent, capped at those left to the icon's end, so the
            // run may cross rows. For example, mode 11 gives 10 pixels.
            n = std::min<size_t>(mode - 1, left);
        } else {
            // With mode 0 or 1, the rest of the row is sent, e.g. width 32 at column 3 gives 30
            // pixels, capped at 1000 or 300.
            n = std::min<size_t>(icon->width - (column - 1),
                                 icon->bytePixels ? ROW_PIXELS_BYTE : ROW_PIXELS_WORD);
        }
        // Whatever was asked for, one answer carries at most one packet's payload.
        n = std::min<size_t>(n, PACKET_MAX_PAYLOAD / bytesPerPixel);
        data.reserve(n * bytesPerPixel);
        for (size_t i = 0; i < n; ++i) {
            const Icon::Pixel& p = icon->pixels[first + i];
            if (icon->bytePixels) {
                // A byte pixel sends only bytes[3].
                data.push_back(p.bytes[3]);
            } else {
                data.insert(data.end(), p.bytes, p.bytes + 4);
            }
        }
        // Option3 is n+1, the same form as a mode of 2 or more, so 10 pixels answer 11.
        ans.set(SINKQUERY_ANS, status(1), number, column, row, static_cast<uint16_t>(n + 1));
        if (auto line = (LEVEL_DEBUG << "Icon Load ")) {
            line->putUInt32(number).putStr(" ").putUInt32(column - 1u).putStr(" ");
            line->putUInt32(row - 1u).putStr(" ").putUInt64(n);
        }
    }
    // Every branch passes here. Answers without pixels get an empty body.
    static_cast<void>(ans.resize(static_cast<uint16_t>(data.size())));
    std::copy(data.begin(), data.end(), ans.get_data());
    ans.update();
    if (!control_.sendToV6(ans, from, true)) {
        if (auto line = (LEVEL_ERROR << "UDP control send error ")) {
            line->putUInt32(PLACE_QUERY).putStr(":").putSInt32(control_.lastError);
        }
    }
    return true;
}

} // namespace SORVANI
