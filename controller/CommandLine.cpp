/*
 * Turns the program's arguments into RunOptions and checks them. parseCommandLine walks the words
 * once: option flags are taken anywhere, then in command mode the first other word names the
 * command, later words fill the host address, the connect target and a number in that order, and
 * what none of those takes must be an existing path or a keyword. checkOptions then tests that the
 * chosen command got what it needs. Every message goes to the given stream.
 */
#include "controller/CommandLine.h"

#include "Version.h"

#include <array>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <system_error>
#include <utility>

namespace VantorelleController {

namespace {

// Matched by exact comparison; a word that names no command leaves the command at NONE.
constexpr std::array<std::pair<const char*, Command>, 10> COMMAND_NAMES = {{
    {"list", Command::LIST},
    {"upload", Command::UPLOAD},
    {"target", Command::TARGET},
    {"connect", Command::CONNECT},
    {"seek", Command::SEEK},
    {"seektag", Command::SEEKTAG},
    {"tag", Command::TAG},
    {"quit", Command::QUIT},
    {"status", Command::STATUS},
    {"time", Command::TIME},
}};

// "address,port%interface": the part before "%" through IPAddress::set_str, the part after it
// a decimal interface number ("0", or any text that strtol reads as non-zero). True when the
// word makes an address that counts as given.
bool parseAddress(const std::string& word, NUVEL::IPAddress& out) {
    // The comma must come first and the "%" after it; a word without both is no address, so it
    // falls through to the path test.
    const size_t comma = word.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    const size_t percent = word.find('%', comma + 1);
    if (percent == std::string::npos) {
        return false;
    }
    NUVEL::IPAddress a;
    // Example: "fe80::1:2:3:4,19640%2" hands "fe80::1:2:3:4,19640" to set_str and sets ifn to 2.
    if (!a.set_str(word.substr(0, percent))) {
        return false;
    }
    const std::string ifText = word.substr(percent + 1);
    // "0" is checked by text because strtol also returns 0 for text that is no number; "2x" still
    // reads as 2.
    if (ifText == "0") {
        a.ifn = 0;
    } else {
        const long n = std::strtol(ifText.c_str(), nullptr, 10);
        if (n == 0) {
            return false;
        }
        a.ifn = static_cast<uint32_t>(n);
    }
    // An address and port of all zeros would read as "not given" later, so it is refused here.
    if (!isGiven(a)) {
        return false;
    }
    out = a;
    return true;
}

// The unknown option line and the dump of its bytes, each as its signed char value in
// hexadecimal (bytes from 0x80 therefore print as ffffff followed by two digits).
void printUnknown(std::ostream& out, const std::string& word) {
    out << "unknown option \"" << word << "\"\n";
    // Flags and fill are saved and put back so that later output is not left in hexadecimal.
    const std::ios_base::fmtflags flags = out.flags();
    const char fill = out.fill();
    for (const char c : word) {
        out << " 0x" << std::hex << std::setfill(' ');
        out.width(2);
        out << static_cast<int>(static_cast<signed char>(c));
    }
    out.flags(flags);
    out.fill(fill);
    out << "\n";
}

// Any error from status (no such file, no access) counts as no path; only directories and regular
// files pass.
bool isPath(const std::string& word) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(word, ec);
    return !ec && (std::filesystem::is_directory(st) || std::filesystem::is_regular_file(st));
}

// The first failed check's message, or nullptr when every check passes.
const char* checkOptions(const RunOptions& o, bool unknownCommand) {
    const bool host = isGiven(o.host);
    // unknownCommand stays set even when a later word names a command, but the error only shows
    // while the command is still NONE.
    if (unknownCommand && o.command == Command::NONE) {
        return "command error";
    }
    switch (o.command) {
    case Command::UPLOAD:
        return host && !o.path.empty() ? nullptr : "command upload error";
    case Command::TARGET:
        return host ? nullptr : "command target error";
    case Command::CONNECT:
        return host && isGiven(o.target) ? nullptr : "command connect error";
    case Command::QUIT:
        return host ? nullptr : "command quit error";
    case Command::TAG:
        return host ? nullptr : "command tag error";
    case Command::STATUS:
        return host ? nullptr : "command status error";
    case Command::SEEKTAG:
        return host || o.tagIndex != -2 ? nullptr : "command seektag error";
    case Command::SEEK:
        return host || o.seekValue != 0 ? nullptr : "command seek error";
    // List, time and no command at all need nothing checked here.
    default:
        return nullptr;
    }
}

} // namespace

// Only the address bytes and the port count; the interface number ifn plays no part.
bool isGiven(const NUVEL::IPAddress& a) {
    for (const uint8_t b : a.addr) {
        if (b != 0) {
            return true;
        }
    }
    return a.port != 0;
}

void printUsage(std::ostream& out) {
    out << "Usage: VantorelleController [options] [path]\n"
           "       VantorelleController --command <command> [address [address]] [number] [path]"
           " [loop]\n"
           "Modes:\n"
           "  (default)       find a host, upload the audio of path, then drive playback with "
           "keys\n"
           "  -c, --command   send one command to the host at address and end\n"
           "  -n, --null      only read and decode the audio of path, without a host\n"
           "Commands:\n"
           "  list                          list the hosts on the network\n"
           "  upload  address path [loop]   upload the audio, looping it with loop\n"
           "  target  address               list the audio targets the host finds\n"
           "  connect address target        connect the host to an audio target\n"
           "  seek    address number        move by +n/-n blocks, or to block n from the "
           "start\n"
           "  seektag address index         go to the start of track index (-1: the quit "
           "mark)\n"
           "  tag     address               list the uploaded tracks\n"
           "  quit    address               go to the quit mark\n"
           "  status  address               print the host's play state\n"
           "  time    address               print the play position\n"
           "Address: ipv6-address,port%interface-number, e.g. fe80::1:2:3:4,19640%2\n"
           "Path: an audio file (WAVE, AIFF, FLAC, DSF, DFF, ALAC, WavPack, TTA, APE, MP3,\n"
           "      AAC, Ogg Vorbis, Opus) or a directory of them; lossy files play as 24-bit\n"
           "Options:\n"
           "  -v, --verbose, -d, --debug, debug   print log lines down to debug level\n"
           "  -h, --help                          print this text\n"
           "      --version                       print the version\n"
           "Exit status: 0 done, 255 failed (the reason is printed or logged)\n";
}

ParseResult parseCommandLine(int argc, const char* const* argv, RunOptions& o, std::ostream& out) {
    bool unknownCommand = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Help and version end the walk at once: words after them are neither read nor checked.
        if (word == "--help" || word == "-h") {
            printUsage(out);
            return ParseResult::HELP;
        }
        if (word == "--version") {
            out << "VantorelleController " << VANTORELLE_VERSION << "\n";
            return ParseResult::HELP;
        }
        // The flag may come anywhere, but only words after it are read as command words; earlier
        // ones go to the path test.
        if (word == "--command" || word == "-c") {
            o.commandMode = true;
            continue;
        }
        if (word == "--verbose" || word == "-v" || word == "--debug" || word == "-d") {
            o.verbose = true;
            continue;
        }
        if (word == "--null" || word == "-n") {
            o.dryRun = true;
            continue;
        }
        // Every word is tried as the command until one matches, so an unknown word only marks
        // unknownCommand and the next word is tried again.
        if (o.commandMode && o.command == Command::NONE) {
            bool matched = false;
            for (const auto& [name, command] : COMMAND_NAMES) {
                if (word == name) {
                    o.command = command;
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                unknownCommand = true;
            }
            continue;
        }
        // The numbered steps only look at a word until one takes it; the rest treat it as a
        // path or a keyword. A number therefore only counts after the host address.
        bool taken = false;
        // Address words fill the host first, then the connect target; once those are given, a word
        // can only be a number.
        if (o.commandMode) {
            if (!isGiven(o.host)) {
                taken = parseAddress(word, o.host);
            } else if (o.command == Command::CONNECT && !isGiven(o.target)) {
                taken = parseAddress(word, o.target);
            } else {
                if (o.command == Command::SEEKTAG && o.tagIndex == -2) {
                    // "0" is matched by text since strtol gives 0 for non-numbers too; numbers
                    // below -1 are left for the path test.
                    if (word == "0") {
                        o.tagIndex = 0;
                        taken = true;
                    } else {
                        const long n = std::strtol(word.c_str(), nullptr, 10);
                        if (n != 0 && n >= -1) {
                            o.tagIndex = n;
                            taken = true;
                        }
                    }
                }
                // A seek word reading as 0, "0" included, is not taken and goes on to the path
                // test.
                if (!taken && o.command == Command::SEEK && o.seekValue == 0) {
                    const long n = std::strtol(word.c_str(), nullptr, 10);
                    if (n != 0) {
                        o.seekValue = n;
                        taken = true;
                    }
                }
            }
        }
        if (taken) {
            continue;
        }
        // The path test comes first, so an existing file or directory named "loop" or "debug"
        // becomes the path.
        if (isPath(word)) {
            o.path = word;
        } else if (word == "loop" && o.command == Command::UPLOAD) {
            o.loop = true;
        } else if (word == "debug") {
            o.verbose = true;
        } else {
            printUnknown(out, word);
            return ParseResult::FAIL;
        }
    }
    // The checks see the options as all the words left them.
    if (const char* message = checkOptions(o, unknownCommand)) {
        out << message << "\n";
        return ParseResult::FAIL;
    }
    return ParseResult::RUN;
}

} // namespace VantorelleController
