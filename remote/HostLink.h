#pragma once

#include "controller/HostConnection.h"
#include "controller/HostFinder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VantorelleRemote {

using VantorelleController::HostMap;

// One target as the host lists it.
struct TargetInfo {
    std::string id;   // "address,port interface": the value of "Connect"
    std::string name; // target name and "(receiver name)"
};

// The remote's control connection to one host, registered for reports: it follows the
// "Status", "LastTime", "Tag" and "TargetList" lines the host sends and sends the commands.
// What it holds is what the host reported. Owner thread only.
class HostLink {
public:
    // Connects and registers (Request=Status), then asks for the targets. False when the
    // connection cannot be made (logged by the connection).
    [[nodiscard]] bool open(const NUVEL::IPAddress& host);
    void close();
    bool isOpen() const { return connection_ != nullptr; }
    const NUVEL::IPAddress& host() const { return host_; }

    // Handles what has arrived, without waiting. What changed, as SSE event kinds ("state",
    // "position", "targets", "tags"); "lost" when the connection ended.
    std::vector<std::string> poll();
    // One header frame with one line; false (the link closes) when it cannot be sent. After
    // "Connect" the position is unknown until the host reports it again.
    [[nodiscard]] bool send(const std::string& name, const std::string& value);
    [[nodiscard]] bool findTargets();

    const std::string& status() const { return status_; } // "Play", "Pause", "Disconnect"
    long lastTime() const { return lastTime_; }           // units left; -1 before a report
    const std::vector<TargetInfo>& targets() const { return targets_; }
    bool searching() const { return searching_; }

    // From the tags: where each track starts (units; the first at 3, behind the lead-in) and
    // where the last one ends; the stored units (quit mark + 3 s), 0 before the quit tag.
    std::vector<long> trackStarts() const;
    long storedUnits() const { return quit_ > 0 ? quit_ + 3 : 0; }
    // Units played before the one in play; -1 when unknown.
    long played() const;

    // Parses "address,port%interface"; false when malformed.
    static bool parseHost(const std::string& id, NUVEL::IPAddress& out);
    static std::string hostId(const NUVEL::IPAddress& key);

private:
    std::unique_ptr<VantorelleController::HostConnection> connection_;
    NUVEL::IPAddress host_;
    std::string status_ = "Disconnect";
    long lastTime_ = -1;
    std::vector<long> titleTags_; // positions of the title tags, in order: each ends a track
    long quit_ = 0;
    std::vector<TargetInfo> targets_;
    bool searching_ = false;
};

} // namespace VantorelleRemote
