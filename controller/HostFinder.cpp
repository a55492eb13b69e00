/*
 * Discovers hosts with SORVANI::Find and lets the user pick one on the console. findHosts runs a
 * two-stage search, hostLine formats one map entry, and selectHost prints the list and reads
 * answers through readNumber until one is valid.
 */
#include "controller/HostFinder.h"

#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

#include <istream>
#include <limits>
#include <ostream>

namespace VantorelleController {

using namespace NUVEL::SysLog;

bool findHosts(HostMap& hosts) {
    SORVANI::Find::Setting setting;
    setting.name = "VantorelleController";
    setting.wantedID = 0;
    setting.loopback = true;
    SORVANI::Find find(setting);
    if (!find.open()) {
        logLine(LEVEL_ERROR, "Socket Open Error");
        return false;
    }
    std::map<NUVEL::IPAddress, SORVANI::Find::FindTargetSt> targets;
    if (!find.findTarget(targets)) {
        logLine(LEVEL_ERROR, "findTarget1 Error");
        return false;
    }
    // The responders found by the first call are asked again, with the mode flags, and their
    // receivers land in hosts.
    if (!find.findTarget(targets, hosts, SORVANI::Find::MODE_KIND4 | SORVANI::Find::MODE_NUMBER0)) {
        logLine(LEVEL_ERROR, "findTarget2\t Error");
        return false;
    }
    if (hosts.empty()) {
        logLine(LEVEL_ERROR, "Can not found VantorelleHost");
        return false;
    }
    return true;
}

std::string hostLine(const NUVEL::IPAddress& key, const SORVANI::Find::TargetConnectInfo& info) {
    std::string address;
    key.get_str(address);
    std::string ifn;
    key.get_if_str(ifn);
    return address + "%" + ifn + " " + info.targetName + " " + info.name;
}

bool readNumber(std::istream& in, long& value) {
    in >> value;
    if (in.fail()) {
        // At end of input the failbit stays set, so every later read also fails until the caller
        // clears the stream.
        if (in.eof()) {
            return false;
        }
        // A non-number such as "abc" is dropped with the rest of its line, so the next prompt
        // reads fresh input.
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        return false;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    // Dropping the rest can reach the end of input; that end is cleared here and reported by the
    // next read instead.
    in.clear();
    return true;
}

bool selectHost(const HostMap& hosts, std::ostream& out, std::istream& in, NUVEL::IPAddress& host) {
    int n = 0;
    for (const auto& [key, info] : hosts) {
        out << "HostList " + std::to_string(++n) + " : " + hostLine(key, info) + "\n";
    }
    for (;;) {
        out << "SelectHost : " << std::flush;
        long k = 0;
        if (!readNumber(in, k)) {
            return false;
        }
        // With 3 hosts, 0 or 4 prompts again; 2 advances the map iterator one step, to the second
        // host in address order.
        if (k >= 1 && static_cast<size_t>(k) <= hosts.size()) {
            auto it = hosts.begin();
            std::advance(it, k - 1);
            host = it->first;
            return true;
        }
    }
}

} // namespace VantorelleController
