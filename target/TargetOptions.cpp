/*
 * Turns the command line into TargetOptions, and the options into the format sets offered to
 * senders. parseOptions() reads the arguments left to right, each option given as --key=value or
 * --key value. It checks each value with a helper (toNumber, parseFormats, parseMultiple) and
 * stops at the first error with a message naming the option and what it accepts. pcmSet() and
 * dsdSets() then combine the chosen sample sizes or DSD orders with both rate bases and the
 * multiplier bits up to the chosen maximum. usageText() documents the same options and their
 * defaults.
 */
#include "target/TargetOptions.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <type_traits>

namespace VantorelleTarget {

namespace {

// pcmSet() and dsdSets() both offer the two rate families together, and the multiplier bits apply
// to each.
constexpr SORVANI::FormatID BOTH_BASES = SORVANI::RATE_44100 | SORVANI::RATE_48000;

// The multiplier bits of `from` to `to` times the base (powers of two).
SORVANI::FormatID multiples(uint32_t from, uint32_t to) {
    SORVANI::FormatID bits = 0;
    // Only powers of two up to 4096 are considered: from 1 to 16 sets five bits (k from 0 to 4),
    // and from 64 to 512 sets four (k from 6 to 9).
    for (unsigned k = 0; k <= 12; ++k) {
        if ((1U << k) >= from && (1U << k) <= to) {
            bits |= SORVANI::MULTI_1 << k;
        }
    }
    return bits;
}

bool toNumber(const std::string& text, long long low, long long high, long long& out) {
    const char* end = text.data() + text.size();
    // from_chars accepts no leading space or plus sign and reports out-of-range text as an error;
    // the end-pointer check rejects trailing characters, so "12ms" fails.
    const auto r = std::from_chars(text.data(), end, out);
    return !text.empty() && r.ec == std::errc() && r.ptr == end && out >= low && out <= high;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    // getline yields an empty item between two commas, which parseFormats reports as unknown, but
    // no item after a final comma: "pcm," is just pcm, and "" gives no items.
    while (std::getline(in, item, ',')) {
        items.push_back(item);
    }
    return items;
}

bool parseFormats(const std::string& text, TargetOptions& o, std::string& error) {
    // Cleared first, so --formats replaces the defaults instead of adding to them, and a repeated
    // --formats keeps only the last list.
    o.pcmBits = {false, false, false};
    o.dsdOrders = {false, false, false, false};
    static const char* const ORDER_NAMES[4] = {"dsd-lsb-le", "dsd-lsb-be", "dsd-msb-le",
                                               "dsd-msb-be"};
    for (const std::string& item : splitList(text)) {
        bool known = true;
        if (item == "pcm") {
            o.pcmBits = {true, true, true};
        } else if (item == "pcm16" || item == "pcm24" || item == "pcm32") {
            // pcm16, pcm24 and pcm32 map to indexes 0, 1 and 2, the same order that pcmSet() and
            // describeOffer use.
            o.pcmBits[item == "pcm16" ? 0 : item == "pcm24" ? 1 : 2] = true;
        } else if (item == "dsd") {
            o.dsdOrders = {true, true, true, true};
        } else {
            known = false;
            // The DSD names keep the index order of describeOffer's list, so each dsdOrders slot
            // means the same order in both places.
            for (int i = 0; i < 4; ++i) {
                if (item == ORDER_NAMES[i]) {
                    o.dsdOrders[i] = true;
                    known = true;
                }
            }
        }
        if (!known) {
            error = "unknown format \"" + item +
                    "\" (pcm, pcm16, pcm24, pcm32, dsd, dsd-lsb-le, dsd-lsb-be, dsd-msb-le, "
                    "dsd-msb-be)";
            return false;
        }
    }
    // Nothing is chosen here only for an empty list, since any empty item has already been refused
    // as unknown.
    const bool any = o.pcmBits[0] || o.pcmBits[1] || o.pcmBits[2] || o.dsdOrders[0] ||
                     o.dsdOrders[1] || o.dsdOrders[2] || o.dsdOrders[3];
    if (!any) {
        error = "no format given";
        return false;
    }
    return true;
}

// A rate of the 44.1 or 48 kHz family, `low` to `high` times the base: its multiple.
bool parseMultiple(const std::string& text, uint32_t low, uint32_t high, uint32_t& out,
                   std::string& error) {
    long long rate = 0;
    // Any positive whole number up to 2^40 is read first, then matched against each doubling of
    // the base from low to high.
    if (toNumber(text, 1, 1LL << 40, rate)) {
        for (uint32_t m = low; m <= high; m *= 2) {
            // Example with low 1 and high 16: 96000 is 48000 times 2, so out is 2; 705600 and
            // 768000 both give 16; 50000 matches nothing.
            if (rate == 44100LL * m || rate == 48000LL * m) {
                out = m;
                return true;
            }
        }
    }
    // The message goes back to parseOptions, which puts the option name in front of it.
    error = "\"" + text + "\" is not a rate of 44.1 or 48 kHz times " + std::to_string(low) +
            " to " + std::to_string(high);
    return false;
}

} // namespace

SORVANI::FormatID TargetOptions::pcmSet() const {
    constexpr SORVANI::FormatID TYPES[3] = {SORVANI::PCM_16, SORVANI::PCM_24, SORVANI::PCM_32};
    SORVANI::FormatID types = 0;
    for (int i = 0; i < 3; ++i) {
        types |= pcmBits[i] ? TYPES[i] : 0;
    }
    // With no PCM size chosen the result is 0, meaning no PCM set at all rather than a set without
    // sizes.
    if (types == 0) {
        return 0;
    }
    // Example: pcm24 alone with maxPcmMultiple 4 gives 2 channels, PCM_24, both bases and the
    // multiplier bits for 1, 2 and 4.
    return SORVANI::CHANNEL_2 | types | BOTH_BASES | multiples(1, maxPcmMultiple);
}

std::vector<SORVANI::FormatID> TargetOptions::dsdSets() const {
    std::vector<SORVANI::FormatID> sets;
    for (size_t i = 0; i < DSD_ORDERS.size(); ++i) {
        // One set per chosen DSD order, each with 2 channels, both bases and the multipliers from
        // 64 to maxDsdMultiple; with no order chosen the vector is empty.
        if (dsdOrders[i]) {
            sets.push_back(SORVANI::CHANNEL_2 | DSD_ORDERS[i] | BOTH_BASES |
                           multiples(64, maxDsdMultiple));
        }
    }
    return sets;
}

ParseOutcome parseOptions(int argc, const char* const* argv, TargetOptions& o, std::string& error) {
    bool formatsGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Help and version win only when they are reached: an unknown option earlier on the line
        // is reported first.
        if (arg == "--help" || arg == "-h") {
            return ParseOutcome::HELP;
        }
        if (arg == "--version") {
            return ParseOutcome::VERSION;
        }
        if (arg == "--verbose" || arg == "-v") {
            o.verbose = true;
            continue;
        }
        static const char* const VALUED[] = {
            "--name",    "--instance", "--out",  "--formats", "--max-rate", "--max-dsd", "--phase",
            "--latency", "--ppm",      "--alsa", "--mtu",     "--log",      "--stamps"};
        // Anything that does not start with -- ends parsing, including single-dash forms other
        // than -h and -v.
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument \"" + arg + "\"";
            return ParseOutcome::ERROR;
        }
        // The key is checked before any value is taken, so "--bogus 5" fails on the key and never
        // reads the 5.
        const std::string key = arg.substr(0, arg.find('='));
        if (std::find(std::begin(VALUED), std::end(VALUED), key) == std::end(VALUED)) {
            error = "unknown option \"" + key + "\" (see --help)";
            return ParseOutcome::ERROR;
        }
        std::string value;
        // Only the first '=' splits: with --name=x=y the key is --name and the value is x=y.
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        } else {
            // The next argument becomes the value whatever it is: "--name --out" names the target
            // "--out".
            if (i + 1 >= argc) {
                error = arg + ": a value is missing";
                return ParseOutcome::ERROR;
            }
            value = argv[++i];
        }
        // Each option sets ok and, when it is false, says what a valid value is.
        bool ok = true;
        std::string wanted;
        // Converts the value into the field's own type; the field is written even when ok turns
        // false, but the error return then follows.
        auto number = [&value, &ok](long long low, long long high, auto& field) {
            long long n = 0;
            ok = toNumber(value, low, high, n);
            field = static_cast<std::remove_reference_t<decltype(field)>>(n);
        };
        if (arg == "--name") {
            ok = !value.empty() && value.size() <= 63;
            o.name = value;
            wanted = "1 to 63 characters";
        } else if (arg == "--instance") {
            number(1, 100, o.instance);
            wanted = "a number from 1 to 100 (0 would take the responder's port)";
        } else if (arg == "--out") {
            std::error_code ec;
            // The error_code overload keeps a missing or unreadable path from throwing; it simply
            // yields false.
            ok = !value.empty() && std::filesystem::is_directory(value, ec);
            o.outDir = value;
            wanted = "\"" + value + "\" is not a directory";
        } else if (arg == "--formats") {
            ok = parseFormats(value, o, wanted);
        } else if (arg == "--max-rate") {
            ok = parseMultiple(value, 1, 16, o.maxPcmMultiple, wanted);
        } else if (arg == "--max-dsd") {
            number(64, 512, o.maxDsdMultiple);
            // A power of two has a single set bit, so n & (n - 1) is 0: 256 passes, and 192 fails
            // because 192 & 191 is 128. ok stays false when the range check has already failed.
            ok = ok && (o.maxDsdMultiple & (o.maxDsdMultiple - 1)) == 0;
            wanted = "64, 128, 256 or 512";
        } else if (arg == "--phase") {
            ok = value == "none" || value == "normal" || value == "invert";
            o.phase = value == "normal" ? 0x0001 : value == "invert" ? 0x0101 : 0;
            wanted = "none, normal or invert";
        } else if (arg == "--latency") {
            number(10, 5000, o.latencyMs);
            wanted = "milliseconds from 10 to 5000";
        } else if (arg == "--ppm") {
            number(-100000, 100000, o.ppm);
            wanted = "a whole number from -100000 to 100000";
        } else if (arg == "--alsa") {
            ok = !value.empty();
            o.alsa = value;
            wanted = "a device name is needed";
        } else if (arg == "--stamps") {
            ok = !value.empty();
            o.stamps = value;
            wanted = "a file name is needed";
        } else if (arg == "--mtu") {
            number(576, 65000, o.mtu);
            wanted = "bytes from 576 to 65000";
        } else {
            number(0, 7, o.logLevel);
            wanted = "a severity from 0 (emergencies only) to 7 (debug)";
        }
        if (!ok) {
            // Example: --latency 3 gives "--latency: milliseconds from 10 to 5000".
            error = arg + ": " + wanted;
            return ParseOutcome::ERROR;
        }
        // Recorded only after the value has passed, for the ALSA default below.
        formatsGiven = formatsGiven || arg == "--formats";
    }
    // Runs after the loop, so --alsa and --formats may come in either order; only dsd-msb-le and
    // dsd-msb-be (slots 2 and 3) stay, and the PCM choices are untouched.
    if (!o.alsa.empty() && !formatsGiven) {
        // ALSA has DSD words only with the earliest bit most significant: offered nothing
        // else, senders convert LSB-first DSD on the way instead of being refused.
        o.dsdOrders = {false, false, true, true};
    }
    return ParseOutcome::RUN;
}

// The defaults in parentheses and the ranges here are what users see; they describe the checks in
// parseOptions() and the summary line's fields.
std::string usageText() {
    return "Usage: VantorelleTarget [options]\n"
           "A network audio target: discoverable on port 19642, it receives streams of the\n"
           "synchronous streaming protocol, plays them out and writes each to a file.\n"
           "\n"
           "  --name TEXT        name announced to finders (VantorelleTarget)\n"
           "  --instance N       receiver number 1-100: control port 19642+2N, stream port\n"
           "                     19643+2N (2)\n"
           "  --out DIR          write each stream to DIR/stream-NNN.wav (PCM) or .dsf (DSD)\n"
           "  --formats LIST     comma-separated: pcm, pcm16, pcm24, pcm32, dsd, dsd-lsb-le,\n"
           "                     dsd-lsb-be, dsd-msb-le, dsd-msb-be (pcm,dsd); PCM and DSD\n"
           "                     are 2-channel, DSD in 32-bit words\n"
           "  --max-rate HZ      highest PCM rate, 44100 to 768000; both rate families up to\n"
           "                     the same multiple of their base (768000)\n"
           "  --max-dsd N        highest DSD rate: 64, 128, 256 or 512 (512)\n"
           "  --phase MODE       none, normal or invert: the phase reported to senders (none)\n"
           "  --latency MS       buffer kept before play-out and reported, 10-5000 (100)\n"
           "  --ppm N            run the play-out clock N ppm fast (or slow when negative),\n"
           "                     -100000 to 100000 (0)\n"
           "  --alsa NAME        also play to this ALSA device (PCM as sent; DSD as native\n"
           "                     DSD words, most significant bit first, where it takes them;\n"
           "                     without --formats, DSD is then offered MSB first only)\n"
           "  --mtu BYTES        receive room per datagram, 576-65000 (1500)\n"
           "  --stamps FILE      record every accepted datagram (\"d NS BYTES\") and every\n"
           "                     level reported to the sender (\"l NS LEVEL\", 100-us units)\n"
           "                     with its CLOCK_MONOTONIC time in nanoseconds, each stream\n"
           "                     between \"stream N ...\" and \"end N\" lines\n"
           "  --log LEVEL        log severity threshold 0-7 (5); lines go to [::1]:19640\n"
           "  -v, --verbose      print the log lines on standard output too\n"
           "  -h, --help         this text\n"
           "  --version          the version\n"
           "\n"
           "Each stream ends with one line on standard output, its fields in this order:\n"
           "  stream N:          the streams' count since start, from 1\n"
           "  format=            pcm16, pcm24, pcm32, dsd-lsb-le, dsd-lsb-be, dsd-msb-le or\n"
           "                     dsd-msb-be, as the sender sent it\n"
           "  rate=, channels=   sample rate in Hz (DSD: bits per second and channel),\n"
           "                     channel count\n"
           "  bytes=, packets=   payload bytes and stream datagrams accepted\n"
           "  resends=           resend requests this target sent for lost datagrams\n"
           "  max_gap_us=        longest time between two accepted datagrams\n"
           "  level_avg=, level_median=, level_min=, level_max=\n"
           "                     the buffer level reported to the sender (the rate control\n"
           "                     follows it), 100-us units; the median to 6.4 ms\n"
           "  target=            the level aimed at: --latency in 100-us units\n"
           "  ppm=               the play-out clock's offset (--ppm)\n"
           "  underruns=         times play-out found the buffer empty (ALSA: xruns)\n"
           "  alsa_bytes=, alsa_dropped=, alsa_xruns=\n"
           "                     with --alsa: bytes written to the device, bytes dropped\n"
           "                     because the device fell behind, device xruns\n"
           "  sha256=            SHA-256 of the payload as it arrived, in stream order, before\n"
           "                     any file layout (WAVE header, DSF channel blocks); as\n"
           "                     sha256sum prints it (none when it could not be computed)\n"
           "  file=              the file written, or none; file_error=1 when a write failed\n"
           "  ended=\"...\"        only when the sender did not end the stream itself\n"
           "\n"
           "SIGTERM or SIGINT ends the program cleanly (exit status 0); bad options end it\n"
           "with status 2, a failure at start-up (such as a stamps file that cannot be\n"
           "created) with 1.\n";
}

} // namespace VantorelleTarget
