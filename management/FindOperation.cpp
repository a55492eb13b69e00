// The management operations of Find on one machine that has been found: settings units,
// information, firmware texts, reboot and icons. Data transfer is in FindTransfer.cpp.
#include "management/Find.h"

#include "management/SendBuffer.h"

#include <algorithm>
#include <utility>

namespace SORVANI {

namespace {

using NUVEL::IPAddress;

constexpr StatusID status(uint16_t v) {
    return static_cast<StatusID>(v);
}

// Message IDs of one operation are consecutive. For example, _TargetSetting uses base as the read
// request, base+1 as its answer, base+2 as the set request and base+3 as the set answer.
constexpr MessageID next(MessageID base, uint16_t step) {
    return static_cast<MessageID>(base + step);
}

// Operations of a settings set request (option1).
constexpr uint16_t SET_READ = 0;
constexpr uint16_t SET_VALUE = 1;
constexpr uint16_t SET_DEFAULT = 2;
constexpr uint16_t SET_CHOICE_TEXT = 3;
// Operations of a finale (option1 with unit 0).
constexpr uint16_t FINALE_APPLY = 1;
constexpr uint16_t FINALE_DISCARD = 2;

// Client kinds made from the unit types on the wire.
constexpr int32_t KIND_TEXT = 1;
constexpr int32_t KIND_NUMBER = 2;
constexpr int32_t KIND_SWITCH = 3;
constexpr int32_t KIND_CHOICE = 4;
constexpr int32_t KIND_FIXED_CHOICE = 5;
constexpr int32_t KIND_PLAIN_NUMBER = 6;
// Wire type 2 differs from wire type 1 only in that its range and values are read as int16_t.
constexpr uint16_t WIRE_SIGNED = 2;

// Kind, minimum and maximum of a unit from its describe answer.
void describeUnit(const Receive& ans, Find::TargetSettingInfo& unit) {
    // Options 2 and 3 carry the range, except for switches (fixed 0..1) and text units (range left
    // at 0). Unknown wire types give kind 0, for which _TargetSetting reads no choice texts.
    const uint16_t low = ans.getOption2();
    const uint16_t high = ans.getOption3();
    switch (ans.getOption1()) {
    case 1:
        unit.kind = KIND_NUMBER;
        unit.minimum = low;
        unit.maximum = high;
        break;
    case WIRE_SIGNED:
        unit.kind = KIND_NUMBER;
        // For example, a high of 0xFFFF becomes 65535 under wire type 1 but -1 under wire type 2.
        unit.minimum = static_cast<int16_t>(low);
        unit.maximum = static_cast<int16_t>(high);
        break;
    case 3:
        unit.kind = KIND_SWITCH;
        unit.minimum = 0;
        unit.maximum = 1;
        break;
    case 4:
        unit.kind = KIND_TEXT;
        break;
    case 5:
        unit.kind = KIND_CHOICE;
        unit.minimum = low;
        unit.maximum = high;
        break;
    case 6:
        unit.kind = KIND_FIXED_CHOICE;
        unit.minimum = low;
        unit.maximum = high;
        break;
    case 7:
        unit.kind = KIND_PLAIN_NUMBER;
        unit.minimum = low;
        unit.maximum = high;
        break;
    default:
        unit.kind = 0;
        break;
    }
}

// Candidates of the sized icon download, in the order tried, per icon number 0 to 8.
constexpr uint16_t ICON_FALLBACK[9][4] = {
    {0, 0, 0, 0}, {1, 2, 3, 4}, {2, 1, 4, 3}, {3, 1, 4, 2}, {4, 3, 2, 1},
    {5, 6, 7, 8}, {6, 5, 8, 7}, {7, 5, 8, 6}, {8, 7, 6, 5},
};

// Payloads of multi-row icon requests aim at this range.
constexpr uint32_t ICON_PAYLOAD_LOW = 1200;
constexpr uint32_t ICON_PAYLOAD_HIGH = 1400;

// Rows per icon request (0: one request per row, or per part of a row).
uint32_t rowsPerRequest(uint32_t rowBytes) {
    // Rows that alone fill the low mark get one request each. For 100-byte rows, r = max(2, 12) =
    // 12, and 1200 <= 1400 gives 12 rows. For 500-byte rows, r = 3, but 1500 > 1400, so 2 rows.
    // For 800-byte rows, r = 2 gives 1600; r-1 is 1, so the result is 0.
    if (rowBytes >= ICON_PAYLOAD_LOW) {
        return 0;
    }
    const uint32_t r = std::max<uint32_t>(2, (ICON_PAYLOAD_LOW + rowBytes - 1) / rowBytes);
    if (r * rowBytes <= ICON_PAYLOAD_HIGH) {
        return r;
    }
    return r - 1 >= 2 ? r - 1 : 0;
}

} // namespace

// TargetSetting and SinkSetting share one sequence and differ only in the base MessageID.
bool Find::TargetSetting(const IPAddress& a, std::list<TargetSettingInfo>& list, bool reset) {
    return _TargetSetting(TARGETSETTING_REQ, a, list, reset);
}

bool Find::SinkSetting(const IPAddress& a, std::list<TargetSettingInfo>& list, bool reset) {
    return _TargetSetting(SINKSETTING_REQ, a, list, reset);
}

// Three exchanges build each unit: describe, read or reset, then choice texts. A failure anywhere
// returns false and keeps the units already pushed.
bool Find::_TargetSetting(MessageID base, const IPAddress& a, std::list<TargetSettingInfo>& list,
                          bool reset) {
    list.clear();
    const MessageID answer = next(base, 1);
    const MessageID set = next(base, 2);
    const MessageID setAnswer = next(base, 3);
    Receive ans;
    if (sendAck(a, Send(base, status(0), 0, 0, 0, 0), answer, ans, true) != ACK_POSITIVE) {
        return false;
    }
    // The answer to the unit-0 request carries the unit count; a count of 0 yields an empty list
    // and true.
    const uint16_t count = ans.getOption0();
    // n is 32 bits wide. A 16-bit counter would never exceed a count of 65535 and the loop would
    // not end.
    for (uint32_t n = 1; n <= count; ++n) {
        const auto i = static_cast<uint16_t>(n);
        // The answer must echo the unit number, so an answer meant for another unit fails the
        // whole read.
        if (sendAck(a, Send(base, status(0), i, 0, 0, 0), answer, ans, true) != ACK_POSITIVE ||
            ans.getOption0() != i) {
            return false;
        }
        TargetSettingInfo unit;
        ans.get_str(unit.name);
        describeUnit(ans, unit);
        // The sign must be captured now, because the next sendAck overwrites ans.
        const bool isSigned = ans.getOption1() == WIRE_SIGNED;

        // Reset and read both answer with the current value in option1 and the default in option3.
        // Read-only choices are only read, never reset.
        const uint16_t op = reset && unit.kind != KIND_FIXED_CHOICE ? SET_DEFAULT : SET_READ;
        if (sendAck(a, Send(set, status(0), i, op, 0, 0), setAnswer, ans, true) != ACK_POSITIVE ||
            ans.getOption0() != i) {
            return false;
        }
        unit.current = isSigned ? static_cast<int16_t>(ans.getOption1()) : ans.getOption1();
        unit.defaultValue = isSigned ? static_cast<int16_t>(ans.getOption3()) : ans.getOption3();
        if (unit.kind == KIND_TEXT || unit.kind == KIND_FIXED_CHOICE) {
            ans.get_str(unit.value);
        }

        // Each value from minimum to maximum gets its own request, with the value in option2. A
        // switch thus costs two requests.
        if (unit.kind == KIND_SWITCH || unit.kind == KIND_CHOICE ||
            unit.kind == KIND_FIXED_CHOICE) {
            // One text per value; the list grows with the answers, never by the range alone.
            for (int32_t j = unit.minimum; j <= unit.maximum; ++j) {
                if (sendAck(a,
                            Send(set, status(0), i, SET_CHOICE_TEXT, static_cast<uint16_t>(j), 0),
                            setAnswer, ans, true) != ACK_POSITIVE ||
                    ans.getOption0() != i) {
                    return false;
                }
                std::string text;
                ans.get_str(text);
                // A switch whose peer gives no texts for 0 and 1 still gets readable choices.
                if (unit.kind == KIND_SWITCH && text.empty() && (j == 0 || j == 1)) {
                    text = j == 0 ? "disable" : "enable";
                }
                unit.choices.push_back(std::move(text));
            }
        }
        // The index counts from the first choice, which belongs to the minimum. For example,
        // choices {"a","b"} with default 1 give "b"; a negative or out-of-range default gives
        // "unknown".
        if (unit.kind == KIND_FIXED_CHOICE && unit.value.empty()) {
            const auto index = static_cast<size_t>(unit.defaultValue);
            unit.value = unit.defaultValue >= 0 && index < unit.choices.size() ? unit.choices[index]
                                                                               : "unknown";
        }
        list.push_back(std::move(unit));
    }
    return true;
}

bool Find::setTargetSetting(const IPAddress& a, uint16_t unit, const std::string& text,
                            uint16_t value) {
    return _setTargetSetting(TARGETSETTING_REQ, a, unit, text, value);
}

bool Find::setTargetSetting(const IPAddress& a, uint16_t unit, const std::string& text) {
    return _setTargetSetting(TARGETSETTING_REQ, a, unit, text);
}

bool Find::setTargetSetting(const IPAddress& a, uint16_t unit, uint16_t value) {
    return _setTargetSetting(TARGETSETTING_REQ, a, unit, value);
}

bool Find::setSinkSetting(const IPAddress& a, uint16_t unit, const std::string& text,
                          uint16_t value) {
    return _setTargetSetting(SINKSETTING_REQ, a, unit, text, value);
}

bool Find::setSinkSetting(const IPAddress& a, uint16_t unit, const std::string& text) {
    return _setTargetSetting(SINKSETTING_REQ, a, unit, text);
}

bool Find::setSinkSetting(const IPAddress& a, uint16_t unit, uint16_t value) {
    return _setTargetSetting(SINKSETTING_REQ, a, unit, value);
}

bool Find::_setTargetSetting(MessageID base, const IPAddress& a, uint16_t unit,
                             const std::string& text, uint16_t value) {
    // The value travels in option2 and the text as the payload. When set_str refuses the text,
    // nothing is sent.
    SendBuffer req(next(base, 2), status(0), unit, SET_VALUE, value, 0);
    if (!req.set_str(text)) {
        return false;
    }
    req.update();
    Receive ans;
    // A refusal, a timeout or an echo from a busy peer all give false, the same as a local
    // failure.
    return sendAck(a, req, next(base, 3), ans, true) == ACK_POSITIVE;
}

bool Find::_setTargetSetting(MessageID base, const IPAddress& a, uint16_t unit,
                             const std::string& text) {
    // A text-only set sends value 0.
    return _setTargetSetting(base, a, unit, text, 0);
}

bool Find::_setTargetSetting(MessageID base, const IPAddress& a, uint16_t unit, uint16_t value) {
    // A value-only set sends an empty text.
    return _setTargetSetting(base, a, unit, std::string(), value);
}

bool Find::TargetSettingFinale(const IPAddress& a, bool apply) {
    return _TargetSettingFinale(TARGETSETTING_REQ, a, apply);
}

bool Find::SinkSettingFinale(const IPAddress& a, bool apply) {
    return _TargetSettingFinale(SINKSETTING_REQ, a, apply);
}

bool Find::_TargetSettingFinale(MessageID base, const IPAddress& a, bool apply) {
    // A finale is a set request for unit 0 whose option1 says whether to apply or discard.
    const uint16_t op = apply ? FINALE_APPLY : FINALE_DISCARD;
    Receive ans;
    return sendAck(a, Send(next(base, 2), status(0), 0, op, 0, 0), next(base, 3), ans, true) ==
           ACK_POSITIVE;
}

// The item number goes in option0; the answer's payload is read as text.
bool Find::Infomation(const IPAddress& a, uint16_t item, std::string& text) {
    text.clear();
    Receive ans;
    if (sendAck(a, Send(INFOMATION_REQ, status(0), item, 0, 0, 0), INFOMATION_ANS, ans, true) !=
        ACK_POSITIVE) {
        return false;
    }
    ans.get_str(text);
    return true;
}

bool Find::Infomation(const IPAddress& a, uint16_t item, NUVEL::Buffer& bytes) {
    bytes.clear();
    Receive ans;
    if (sendAck(a, Send(INFOMATION_REQ, status(0), item, 0, 0, 0), INFOMATION_ANS, ans, true) !=
        ACK_POSITIVE) {
        return false;
    }
    // Here the payload is taken as raw bytes instead of text.
    bytes = ans.get_data_CS();
    return true;
}

bool Find::Infomation(const IPAddress& a, uint16_t item, std::vector<std::string>& lines) {
    lines.clear();
    Receive ans;
    if (sendAck(a, Send(INFOMATION_REQ, status(0), item, 0, 0, 0), INFOMATION_ANS, ans, true) !=
        ACK_POSITIVE) {
        return false;
    }
    std::string line;
    ans.get_str(line);
    lines.push_back(std::move(line));
    const uint16_t n = ans.getOption2();
    for (uint32_t j = 1; j < n; ++j) {
        const AckResult r =
            sendAck(a, Send(INFOMATION_REQ, status(0), item, static_cast<uint16_t>(j), 0, 0),
                    INFOMATION_ANS, ans, true);
        // Only a local failure returns false. A timeout, refusal or echo ends the list early but
        // keeps the lines read so far and returns true.
        if (r == ACK_FAILED) {
            return false;
        }
        if (r != ACK_POSITIVE) {
            break;
        }
        ans.get_str(line);
        lines.push_back(std::move(line));
    }
    return true;
}

bool Find::FwVersion(const IPAddress& a, std::string& text) {
    text.clear();
    Receive ans;
    if (sendAck(a, Send(FWVERSION_REQ, status(0), 0, 0, 0, 0), FWVERSION_ANS, ans, true) !=
        ACK_POSITIVE) {
        return false;
    }
    ans.get_str(text);
    return true;
}

bool Find::FwURL(const IPAddress& a, std::string& text) {
    text.clear();
    Receive ans;
    if (sendAck(a, Send(FWURL_REQ, status(0), 0, 0, 0, 0), FWURL_ANS, ans, true) != ACK_POSITIVE) {
        return false;
    }
    ans.get_str(text);
    return true;
}

bool Find::Reboot(const IPAddress& a, bool reboot, uint16_t code) {
    // With reboot false, option0 is 0, so the peer is only asked whether rebooting is allowed. The
    // answer must echo option0, so a positive answer carrying another code yields false.
    const uint16_t option0 = reboot ? code : 0;
    Receive ans;
    return sendAck(a, Send(REBOOT_REQ, status(0), option0, 0, 0, 0), REBOOT_ANS, ans, true) ==
               ACK_POSITIVE &&
           ans.getOption0() == option0;
}

bool Find::downloadIcon(const IPAddress& a, ICON icon, Icon& out) {
    if (icon > ICON_MAX) {
        return false;
    }
    out.clear();
    // The family selects the request ID: ICON_REQ + 2 per family step. For example, ICON_SINK
    // (family 1) uses ICON_REQ+2, with its answer at ICON_REQ+3.
    const auto request = static_cast<MessageID>(ICON_REQ + 2 * (icon >> 16));
    const MessageID answer = next(request, 1);
    const auto number = static_cast<uint16_t>(icon & 0xFFFF);
    Receive ans;
    const AckResult r = sendAck(a, Send(request, status(0), number, 0, 0, 0), answer, ans, true);
    if (r != ACK_POSITIVE) {
        // Only ACK_FAILED is an error. A timeout, refusal or echo means the source has no such
        // icon, so the result is true with an empty icon.
        return r != ACK_FAILED;
    }
    const uint32_t w = ans.getOption1();
    const uint32_t h = ans.getOption2();
    const uint16_t format = ans.getOption3();
    // Formats 3 and above, and a zero width or height, count as no icon.
    if (format >= 3 || w == 0 || h == 0) {
        return true;
    }
    // Both factors are at most 65535, so the product (at most 4294836225) fits in 32 bits.
    const uint32_t total = w * h;
    if (total > ICON_MAX_PIXELS) {
        return false;
    }
    out.width = static_cast<uint16_t>(w);
    out.bytePixels = format == 2;
    out.pixels.assign(total, Icon::Pixel{});
    // p is bytes per pixel: 1 for format 2, otherwise 4.
    const uint32_t p = out.bytePixels ? 1 : 4;
    const uint32_t r0 = rowsPerRequest(w * p);

    uint32_t row = 0;
    uint32_t col = 0;
    while (row < h) {
        uint32_t n = 1;
        uint16_t mode = 0;
        // A multi-row request is made only at the start of a row. Its mode is the pixel count plus
        // one; mode 0 asks for a single row. For example, with w = 25 and 4-byte pixels, r0 = 12,
        // so the first request uses mode 301. The last 6 of 30 rows use mode 151.
        if (col == 0 && r0 != 0) {
            n = std::min(r0, h - row);
            mode = static_cast<uint16_t>(n * w + 1);
        }
        // Column and row travel 1-based in option1 and option2.
        if (sendAck(a,
                    Send(request, status(0), number, static_cast<uint16_t>(col + 1),
                         static_cast<uint16_t>(row + 1), mode),
                    answer, ans, true) != ACK_POSITIVE) {
            out.clear();
            return false;
        }
        const uint32_t size = ans.size_data();
        const uint32_t k = size / p;
        const uint32_t at = row * w + col;
        // An empty answer would make no progress and loop forever. A partial pixel or data past
        // the end is rejected as well.
        if (size == 0 || size % p != 0 || at + k > total) {
            out.clear();
            return false;
        }
        const uint8_t* data = ans.get_data();
        for (uint32_t i = 0; i < k; ++i) {
            Icon::Pixel& pixel = out.pixels[at + i];
            if (out.bytePixels) {
                // A byte pixel fills only bytes[3]; the other bytes keep their default.
                pixel.bytes[3] = data[i];
            } else {
                std::copy_n(data + 4 * i, 4, pixel.bytes);
            }
        }
        // Go on where the answer ended: a source that sends fewer rows than asked for gets
        // asked again for the rest instead of leaving rows unfilled.
        row = (at + k) / w;
        col = (at + k) % w;
    }
    return true;
}

bool Find::downloadIcon(const IPAddress& a, ICON icon, Icon& out, uint16_t wantedWidth) {
    // Only numbers 0 to 8 have a fallback row; other numbers, and names above ICON_MAX, take the
    // plain download.
    const uint16_t m = icon & 0xFFFF;
    if (icon > ICON_MAX || m > 8) {
        return downloadIcon(a, icon, out);
    }
    const ICON family = icon & 0xFFFF0000u;
    int found = -1;
    // Candidates are tried in table order until one is non-empty. A local failure stops the whole
    // search with false.
    for (uint16_t candidate : ICON_FALLBACK[m]) {
        if (!downloadIcon(a, family + candidate, out)) {
            return false;
        }
        if (!out.empty()) {
            found = candidate;
            break;
        }
    }
    if (found < 0) {
        return true;
    }
    // A retry happens only for an even number found through an even candidate, whose width is
    // neither the wanted width nor at least 1.5 times it. For example, for m = 2 with width 32 and
    // wanted 48, 64 < 144, so the list of icon 1 is tried. A width of 80 is kept, since 160 >=
    // 144.
    const bool evenPair = m % 2 == 0 && m >= 2 && found % 2 == 0 && found >= 2;
    if (!evenPair || out.width == wantedWidth || 2u * out.width >= 3u * wantedWidth) {
        return true;
    }
    // The icon found first is held aside in case the retry list yields nothing.
    Icon kept = std::move(out);
    for (uint16_t candidate : ICON_FALLBACK[m - 1]) {
        if (!downloadIcon(a, family + candidate, out)) {
            return false;
        }
        if (!out.empty()) {
            return true;
        }
    }
    // The smaller row found nothing after all: keep the icon already found.
    out = std::move(kept);
    return true;
}

} // namespace SORVANI
