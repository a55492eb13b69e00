#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VantorelleRemote {

// The remote's command line, every value checked.
struct RemoteOptions {
    std::vector<std::string> music;   // library roots (--music, repeatable), at least one
    std::string listenAddress = "::"; // "::" listens on IPv6 and IPv4 alike (dual-stack)
    uint16_t listenPort = 8080;
    bool mpd = true;               // the MPD protocol listener (--mpd off: none)
    std::string mpdAddress = "::"; // as listenAddress
    uint16_t mpdPort = 6600;
    std::string host;         // --host: the host to use among several (id or name); empty any
    std::string state;        // folder of the database and settings
    std::string passwordFile; // empty: no login
    std::string www;          // the page's folder; empty: the installed one
    int logLevel = 6;         // syslog severity threshold, 3 to 7
    bool verbose = false;     // log lines on standard output too
};

enum class ParseOutcome {
    RUN,     // options valid: run
    HELP,    // --help: print usageText() and end with 0
    VERSION, // --version: print versionText() and end with 0
    ERROR,   // `error` says what is wrong: print it and end with 2
};

ParseOutcome parseOptions(int argc, const char* const* argv, RemoteOptions& options,
                          std::string& error);
// Splits "ADDR:PORT", "[V6ADDR]:PORT", ":PORT" or "PORT"; false when malformed.
bool parseListen(const std::string& text, std::string& address, uint16_t& port);
std::string usageText();
// "VantorelleRemote <project version>".
std::string versionText();

} // namespace VantorelleRemote
