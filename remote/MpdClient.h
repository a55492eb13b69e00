#pragma once

#include "remote/MpdCommands.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VantorelleRemote::Mpd {

// One MPD connection: its input cut into lines, its command list, its idle state and its
// session. It turns requests into answer bytes; the server owns the socket. MPD thread only.
class Client {
public:
    // Bytes of one request line at most; a longer line ends the connection.
    static constexpr size_t LINE_CAP = 16 * 1024;
    // Bytes of the lines of one command list at most.
    static constexpr size_t LIST_CAP = 2 * 1024 * 1024;

    Client(Services& services, unsigned permission);

    // Takes received bytes; answers are appended to `out`. False when the connection must
    // end once `out` is sent.
    [[nodiscard]] bool receive(const char* data, size_t size, std::string& out);
    // Notes changes for the idle command; when the client waits for one of them, its answer
    // is appended to `out`.
    void changed(uint32_t changes, std::string& out);

private:
    [[nodiscard]] bool line(const std::string& text, std::string& out);
    // Runs one command; its answer (or ACK, with `index` in a list) goes to `out`. False when
    // it failed.
    bool run(const std::string& text, size_t index, std::string& out);
    void idleAnswer(std::string& out);

    Services& services_;
    Session session_;
    std::string input_;
    bool inList_ = false;
    bool listOk_ = false;
    std::vector<std::string> list_;
    size_t listBytes_ = 0;
    bool idling_ = false;
    uint32_t idleMask_ = 0; // the subsystems the idle waits for
    uint32_t pending_ = 0;  // changes not yet reported to this client
};

// The idle subsystems by name; false for a name the protocol does not have.
[[nodiscard]] bool idleSubsystem(const std::string& name, uint32_t& bit);

} // namespace VantorelleRemote::Mpd
