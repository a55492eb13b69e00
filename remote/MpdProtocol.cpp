/*
 * Parses and formats the text of the MPD line protocol. splitLine breaks a request into a command
 * name and its arguments. toInteger, toSeconds and toRange then check those arguments against the
 * ranges callers need; toRange is built on toInteger. Response accumulates one answer as "key:
 * value" lines and length-prefixed binary chunks. isoTime and fixed3 format times and second
 * counts for those lines, and no function keeps state between calls.
 */
#include "remote/MpdProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace VantorelleRemote::Mpd {

namespace {

// Only space and tab separate words. Other control characters are refused inside unquoted
// arguments.
bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

bool splitLine(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    size_t i = 0;
    const size_t n = line.size();
    while (i < n && isSpace(line[i])) {
        ++i;
    }
    // The command name.
    const size_t start = i;
    while (i < n && isNameChar(line[i])) {
        ++i;
    }
    // A line that is empty or all blanks gives "No command given". A line starting with a non-name
    // character, such as '"', gives "Letter expected".
    if (i == start) {
        error = i < n ? "Letter expected" : "No command given";
        return false;
    }
    // The name must end at a blank or at the line's end, so "play," is refused.
    if (i < n && !isSpace(line[i])) {
        error = "Letter expected";
        return false;
    }
    words.push_back(line.substr(start, i - start));
    for (;;) {
        while (i < n && isSpace(line[i])) {
            ++i;
        }
        if (i >= n) {
            return true;
        }
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next character literally: "a\"b" yields a"b. A trailing
                // backslash leaves `closed` false, so it is reported as a missing quote.
                if (c == '\\') {
                    if (i >= n) {
                        break;
                    }
                    c = line[i++];
                }
                word.push_back(c);
            }
            if (!closed) {
                error = "Missing closing '\"'";
                return false;
            }
            // Text glued to a closing quote, as in "a"b, is refused.
            if (i < n && !isSpace(line[i])) {
                error = "Space expected after closing '\"'";
                return false;
            }
        } else {
            while (i < n && !isSpace(line[i])) {
                const char c = line[i];
                // Bytes from 0x80 up compare as unsigned and pass, so UTF-8 text works unquoted.
                // Control bytes and DEL are refused.
                if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    error = "Invalid unquoted character";
                    return false;
                }
                word.push_back(c);
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
}

std::string quote(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        // The inverse of splitLine's quoted form: a"b\c becomes "a\"b\\c".
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool toInteger(const std::string& text, long low, long high, long& out) {
    if (text.empty()) {
        return false;
    }
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // A lone sign is refused. Checking every character is a digit means strtol never skips blanks
    // or stops at trailing text. errno catches values too large for long; "+7" gives 7.
    if (i >= text.size()) {
        return false;
    }
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return false;
        }
    }
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < low || v > high) {
        return false;
    }
    out = v;
    return true;
}

bool toSeconds(const std::string& text, double& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The signs were refused earlier. NaN fails because !(v >= 0) is true for it, and infinity
    // fails the 1e9 bound.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= 0) || v > 1e9) {
        return false;
    }
    out = v;
    return true;
}

bool toRange(const std::string& text, long& start, long& end) {
    const size_t colon = text.find(':');
    constexpr long MAX = 0x7fffffffL;
    if (colon == std::string::npos) {
        // toInteger accepts '+', so this check refuses "+N". '-' is refused by the lower bound 0.
        // A single N stops at MAX-1 so that N+1 fits: "7" gives 7..8.
        if (!toInteger(text, 0, MAX - 1, start) || text[0] == '+') {
            return false;
        }
        end = start + 1;
        return true;
    }
    if (!toInteger(text.substr(0, colon), 0, MAX, start) || text[0] == '+') {
        return false;
    }
    const std::string rest = text.substr(colon + 1);
    // "3:" gives start 3 and an open end of -1. "5:2" fails, while "3:3" passes as an empty range.
    if (rest.empty()) {
        end = -1;
        return true;
    }
    if (!toInteger(rest, 0, MAX, end) || rest[0] == '+' || end < start) {
        return false;
    }
    return true;
}

void Response::line(const std::string& key, const std::string& value) {
    text_ += key;
    text_ += ": ";
    // A value is one line: a line break in a tag would end the record.
    for (const char c : value) {
        // A newline or carriage return becomes a space, so "a\nb" is written as "a b".
        text_.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    text_ += '\n';
}

void Response::line(const std::string& key, int64_t value) {
    line(key, std::to_string(value));
}

void Response::binary(const uint8_t* data, size_t size) {
    // The header counts only the bytes; the newline after them is outside the count.
    line("binary", static_cast<int64_t>(size));
    text_.append(reinterpret_cast<const char*>(data), size);
    text_ += '\n';
}

std::string isoTime(int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // Converts in UTC with the POSIX gmtime_r: 0 becomes "1970-01-01T00:00:00Z".
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string fixed3(double seconds) {
    char text[48];
    // 12.5 becomes "12.500".
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

} // namespace VantorelleRemote::Mpd
