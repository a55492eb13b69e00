#pragma once

#include "controller/CommandLine.h"
#include "controller/HostConnection.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace VantorelleController {

// The tag list as command mode keeps it: the start of the first uploaded track, then the end
// of every track the host reports, and the quit mark.
class TagList {
public:
    // The host's "Tag" value: index ":" position ":" text. Index 0 resets the list. A title
    // tag is printed (with `print`) as its number, position, duration mm:ss and text and added
    // to the list; the quit and loop tags and other special tags print their own lines.
    // Values without the two ":" or with a negative position are refused without a message.
    void add(const std::string& value, bool print, std::ostream& out);

    const std::vector<int64_t>& positions() const { return positions_; }
    int64_t quitPosition() const { return quit_; }

private:
    std::vector<int64_t> positions_{FIRST_TRACK};
    int64_t quit_ = 0;

    static constexpr int64_t FIRST_TRACK = 3; // the upload's three seconds of lead-in
};

// Command mode on an open connection: sends the command's frame, prints what the host
// answers, and finishes after one second without news (sending the seeks of seektag and
// quit). False when the connection fails ("Socket Error" logged).
[[nodiscard]] bool runCommand(HostConnection& host, const RunOptions& options, std::ostream& out);

} // namespace VantorelleController
