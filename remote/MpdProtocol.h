#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VantorelleRemote::Mpd {

// The protocol version in the greeting: the command set built here is that of 0.23.
constexpr const char* PROTOCOL_VERSION = "0.23.5";

// The protocol's error numbers ("ACK [number@index] {command} text").
enum class Ack : int {
    NOT_LIST = 1,
    ARG = 2,
    PASSWORD = 3,
    PERMISSION = 4,
    UNKNOWN = 5,
    NO_EXIST = 50,
    PLAYLIST_MAX = 51,
    SYSTEM = 52,
    PLAYLIST_LOAD = 53,
    UPDATE_ALREADY = 54,
    PLAYER_SYNC = 55,
    EXIST = 56,
};

// Splits a request line into the command name and its arguments. The name is a bare word of
// letters, digits and '_'; an argument is a bare word without '"' and control characters, or
// a double-quoted string in which '\' takes the next character as it is. False, with the
// protocol's text for the fault in `error`, when the line is malformed.
[[nodiscard]] bool splitLine(const std::string& line, std::vector<std::string>& words,
                             std::string& error);

// Quotes a value as an argument: double quotes, '"' and '\' escaped (a client's side; tests).
std::string quote(const std::string& value);

// A whole number from the text (an optional sign, then digits only); false when it is not
// one or lies outside [low, high].
[[nodiscard]] bool toInteger(const std::string& text, long low, long high, long& out);
// Seconds with an optional fraction ("12", "12.5"); false when it is not such a number or
// is negative.
[[nodiscard]] bool toSeconds(const std::string& text, double& out);
// "START:END" (END may be missing: open), or a single position N (N:N+1). END is -1 when
// open. False when malformed or START > END.
[[nodiscard]] bool toRange(const std::string& text, long& start, long& end);

// The answer of one command being built: lines of "key: value" and binary chunks.
class Response {
public:
    void line(const std::string& key, const std::string& value);
    void line(const std::string& key, int64_t value);
    // "binary: n", the bytes, a newline.
    void binary(const uint8_t* data, size_t size);
    void raw(const std::string& text) { text_ += text; }
    std::string& text() { return text_; }
    size_t size() const { return text_.size(); }

private:
    std::string text_;
};

// A time stamp as the protocol writes it: "2008-09-28T20:04:57Z" (UTC).
std::string isoTime(int64_t unixSeconds);
// Seconds with three decimals, as "elapsed" and "duration" are written.
std::string fixed3(double seconds);

} // namespace VantorelleRemote::Mpd
