#pragma once

#include "foundation/IPAddress.h"
#include "management/Find.h"

#include <iosfwd>
#include <map>
#include <string>

namespace VantorelleController {

using HostMap = std::map<NUVEL::IPAddress, SORVANI::Find::TargetConnectInfo>;

// Finds the hosts on the local links (and on this machine) by discovery: every responder that
// answers, asked for its receivers of kind 4 (a host registers its control port there).
// False, logged, when discovery fails or finds no host.
[[nodiscard]] bool findHosts(HostMap& hosts);

// One host as the list prints it: address,port "%" interface, target name, receiver name.
std::string hostLine(const NUVEL::IPAddress& key, const SORVANI::Find::TargetConnectInfo& info);

// Prints "HostList n : " and the line of every host, then asks "SelectHost : " until the
// answer picks one of them. False when standard input ends or holds no number.
[[nodiscard]] bool selectHost(const HostMap& hosts, std::ostream& out, std::istream& in,
                              NUVEL::IPAddress& host);

// Reads a decimal number from `in`, the rest of its line dropped. False at the end of the
// input or when the line does not start with a number.
[[nodiscard]] bool readNumber(std::istream& in, long& value);

} // namespace VantorelleController
