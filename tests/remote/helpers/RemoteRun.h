#pragma once

// The real VantorelleRemote as a child process (in a network namespace or not), started and
// stopped by its own PID through the target tests' process helper: its program slot runs a
// shell that replaces itself with the remote, so the PID is the remote's own.

#include "target/helpers/TargetProcess.h"

#include <string>
#include <vector>

namespace remotetest {

inline std::string remoteBinary() {
    return std::string(VANTORELLE_BINARY_DIR) + "/remote/VantorelleRemote";
}
inline std::string pageFolder() {
    return std::string(VANTORELLE_SOURCE_DIR) + "/remote/www";
}

// Starts the remote with `args`; the page's port from its ready line, 0 when it did not
// become ready (its output then tells why).
inline uint16_t startRemote(targettest::TargetProcess& process, const testhelpers::NetNamespace* ns,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
    const std::vector<std::string> prefix = {"/bin/sh", "-c",
                                             "exec '" + remoteBinary() + "' \"$@\""};
    if (!process.start(ns, args, env, prefix)) {
        return 0;
    }
    const std::string line = process.waitLine("VantorelleRemote ready: ");
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0
                                      : static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

// The MPD port from the remote's "VantorelleRemote MPD: ADDR:PORT" line (printed before the
// ready line); 0 when there is none.
inline uint16_t mpdPort(const targettest::TargetProcess& process) {
    const std::string out = process.output();
    const std::string mark = "VantorelleRemote MPD: ";
    const size_t at = out.find(mark);
    const size_t end = at == std::string::npos ? at : out.find('\n', at);
    const size_t colon = end == std::string::npos ? end : out.rfind(':', end);
    return colon == std::string::npos || colon < at
               ? 0
               : static_cast<uint16_t>(std::stoi(out.substr(colon + 1, end - colon - 1)));
}

} // namespace remotetest
