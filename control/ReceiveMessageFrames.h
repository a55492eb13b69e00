#pragma once

#include "foundation/Buffer.h"

#include <list>
#include <string>
#include <utility>

namespace VantorelleControll {

// The name=value pairs of one header frame, in order of arrival (names may repeat).
class ReceiveMessageFrames : public std::list<std::pair<std::string, std::string>> {
public:
    ReceiveMessageFrames() = default;
    // Parses the lines of the header frame that `frame` covers from its first byte. Lines with
    // an empty name are dropped; a line without "=" gives its text as the name.
    explicit ReceiveMessageFrames(NUVEL::BufferCS_const frame);
};

} // namespace VantorelleControll
