// The address parsers: every IPAddress text form (IPv6 with and without port, IPv4 with port
// or prefix, port alone) and the controller's command-line forms ("address,port%interface" as
// host and target of "--command connect", numbers and paths). The input's first byte picks
// the form, the rest is the text. A parsed address must print and parse back to itself.

#include "controller/CommandLine.h"
#include "foundation/IPAddress.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

void roundTrip(const NUVEL::IPAddress& a) {
    std::string text;
    a.get_V6_str(text);
    NUVEL::IPAddress back;
    if (!back.set_V6_str(text) || std::memcmp(back.addr, a.addr, sizeof a.addr) != 0) {
        std::abort();
    }
    a.get_str(text);
    a.get_full_str(text);
    a.get_add_str(text);
    a.get_V4_str(text);
    uint8_t wire[NUVEL::IPAddress::WIRE_SIZE];
    a.get_wire(wire);
    back.set_wire(wire);
    if (back.get_port() != a.get_port()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    NUVEL::IPAddress a;
    switch (data[0] % 6) {
    case 0:
        if (a.set_V6_str(text)) {
            roundTrip(a);
        }
        break;
    case 1:
        if (a.set_str(text)) {
            roundTrip(a);
        }
        break;
    case 2:
        if (a.set_V4_str(text)) {
            roundTrip(a);
        }
        break;
    case 3: {
        int bits = 0;
        if (a.set_V4_str(text, bits)) {
            roundTrip(a);
            NUVEL::IPAddress other;
            static_cast<void>(a.much_address(other, bits));
            static_cast<void>(a.much_address(a, bits));
        }
        break;
    }
    case 4:
        static_cast<void>(a.set_port_str(text));
        break;
    default: {
        // The controller's command line: the text's NUL-separated words after the program
        // name, with "--command connect" in front for odd first bytes.
        std::vector<std::string> words{"VantorelleController"};
        if ((data[0] & 1) != 0) {
            words.push_back("--command");
            words.push_back("connect");
        }
        std::string word;
        for (char c : text) {
            if (c == '\0') {
                words.push_back(word);
                word.clear();
            } else {
                word.push_back(c);
            }
        }
        words.push_back(word);
        std::vector<const char*> argv;
        for (const std::string& w : words) {
            argv.push_back(w.c_str());
        }
        argv.push_back(nullptr);
        VantorelleController::RunOptions options;
        std::ostringstream out;
        static_cast<void>(VantorelleController::parseCommandLine(
            static_cast<int>(words.size()), argv.data(), options, out));
        break;
    }
    }
    return 0;
}
