/*
 * Turns argv into RemoteOptions, checking each value as it is read; parsing stops at the first
 * error, --help or --version. parseListen splits listen addresses, and toNumber strictly parses a
 * decimal within a range for both ports and the log level. The required folders are checked only
 * after the loop, so option order does not matter for them.
 */
#include "remote/RemoteOptions.h"

#include "Version.h"

#include <charconv>

namespace VantorelleRemote {

namespace {

// The whole text must be digits within [low, high]: "8080x" fails because ptr stops short of end,
// "" and "+80" fail, and "-1" parses but falls outside the range.
bool toNumber(const std::string& text, long low, long high, long& out) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return !text.empty() && r.ec == std::errc() && r.ptr == end && out >= low && out <= high;
}

} // namespace

bool parseListen(const std::string& text, std::string& address, uint16_t& port) {
    std::string host;
    std::string digits;
    // "[::1]:6600" gives close 4, host "::1" and digits "6600"; "[::1]" with no ":PORT" fails.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            digits = text;
        } else {
            host = text.substr(0, colon);
            digits = text.substr(colon + 1);
            // A bare IPv6 address has more colons: it needs brackets around it.
            if (host.find(':') != std::string::npos) {
                return false;
            }
        }
    }
    // Port 0 is accepted.
    long n = 0;
    if (!toNumber(digits, 0, 65535, n)) {
        return false;
    }
    // An empty host, from ":80", "80" or "[]:80", means "::".
    address = host.empty() ? "::" : host;
    port = static_cast<uint16_t>(n);
    return true;
}

// Later values override earlier ones except --music, which appends. Because parsing stops early,
// "--help --bogus" returns HELP while "--bogus --help" returns ERROR.
ParseOutcome parseOptions(int argc, const char* const* argv, RemoteOptions& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            return ParseOutcome::HELP;
        }
        if (word == "--version") {
            return ParseOutcome::VERSION;
        }
        if (word == "--verbose" || word == "-v") {
            o.verbose = true;
            continue;
        }
        // These take the next word whatever it is, so "--state --music" sets the state folder to
        // "--music".
        const bool takesValue = word == "--music" || word == "--listen" || word == "--state" ||
                                word == "--password-file" || word == "--www" || word == "--log" ||
                                word == "--mpd" || word == "--host";
        if (!takesValue) {
            error = "unknown option \"" + word + "\"";
            return ParseOutcome::ERROR;
        }
        if (i + 1 >= argc) {
            error = word + " needs a value";
            return ParseOutcome::ERROR;
        }
        const std::string value = argv[++i];
        if (word == "--music") {
            if (value.empty()) {
                error = "--music needs a folder";
                return ParseOutcome::ERROR;
            }
            o.music.push_back(value);
        } else if (word == "--listen") {
            if (!parseListen(value, o.listenAddress, o.listenPort)) {
                error = "--listen takes ADDR:PORT, [IPV6]:PORT or PORT, not \"" + value + "\"";
                return ParseOutcome::ERROR;
            }
        } else if (word == "--mpd") {
            // "off" leaves the earlier mpdAddress and mpdPort in place; "--mpd off --mpd 6601"
            // switches the listener back on at port 6601.
            o.mpd = value != "off";
            if (o.mpd && !parseListen(value, o.mpdAddress, o.mpdPort)) {
                error = "--mpd takes ADDR:PORT, [IPV6]:PORT, PORT or off, not \"" + value + "\"";
                return ParseOutcome::ERROR;
            }
        } else if (word == "--host") {
            if (value.empty()) {
                error = "--host needs a host's name or address";
                return ParseOutcome::ERROR;
            }
            o.host = value;
        } else if (word == "--state") {
            // An empty --state gets through here but is rejected by the check after the loop.
            o.state = value;
        } else if (word == "--password-file") {
            o.passwordFile = value;
        } else if (word == "--www") {
            o.www = value;
        } else {
            // The only option left in the takesValue list is --log.
            long level = 0;
            if (!toNumber(value, 3, 7, level)) {
                error = "--log takes a level from 3 to 7";
                return ParseOutcome::ERROR;
            }
            o.logLevel = static_cast<int>(level);
        }
    }
    // Skipped after --help or --version, which return before reaching it.
    if (o.music.empty()) {
        error = "no music folder given (--music DIR)";
        return ParseOutcome::ERROR;
    }
    if (o.state.empty()) {
        error = "no state folder given (--state DIR)";
        return ParseOutcome::ERROR;
    }
    return ParseOutcome::RUN;
}

// The defaults stated here (8080, 6600, level 6, "::") repeat the member initializers of
// RemoteOptions.
std::string usageText() {
    return "Usage: VantorelleRemote --music DIR [--music DIR ...] --state DIR [options]\n"
           "Serves a web page and the MPD protocol on the LAN that play the music library\n"
           "through a VantorelleHost to one of its targets.\n"
           "\n"
           "  --music DIR          a library root: one album per folder (repeatable)\n"
           "  --state DIR          where the library index and the settings are kept\n"
           "  --listen ADDR:PORT   where the page is served (default [::]:8080, which\n"
           "                       takes IPv4 and IPv6 alike); [IPV6]:PORT or PORT\n"
           "  --mpd ADDR:PORT      where MPD clients connect (default [::]:6600); off: no\n"
           "                       MPD listener\n"
           "  --host NAME          with several hosts on the LAN, the one to use: its name or\n"
           "                       its address as the page lists it\n"
           "  --password-file FILE every request needs a login with the password in FILE\n"
           "                       (its first line); MPD clients send it with \"password\"\n"
           "  --www DIR            the page's files (default: ../share/vantorelle/www beside\n"
           "                       the program)\n"
           "  --log LEVEL          log threshold, 3 (errors) to 7 (debug); default 6\n"
           "  --verbose, -v        print the log lines on standard output too\n"
           "  --version            print the version and end\n"
           "  --help, -h           print this text and end\n"
           "\n"
           "SIGTERM or SIGINT end it with status 0; bad options with status 2, a failure\n"
           "to start with status 1.\n";
}

std::string versionText() {
    return std::string("VantorelleRemote ") + VANTORELLE_VERSION + "\n";
}

} // namespace VantorelleRemote
