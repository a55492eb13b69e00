// Finding hosts: the list command across a link between two network namespaces, and the
// choice of a host by number.

#include "controller/HostFinder.h"

#include "controller/helpers/FakeHost.h"
#include "helpers/ProgramRun.h"
#include "helpers/NetNamespace.h"
#include "management/Target.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using testhelpers::NetNamespace;
using VantorelleController::HostMap;

namespace {

// Both entries reuse one TargetConnectInfo and change only targetName, so both keep the name
// "VL1"; the second argument of ipAddress becomes the "%2" and "%3" scope in the expected list
// lines.
HostMap twoHosts() {
    HostMap hosts;
    SORVANI::Find::TargetConnectInfo a;
    a.targetName = "Study";
    a.name = "VL1";
    hosts[testhelpers::ipAddress("fe80::1,4000", 2)] = a;
    a.targetName = "Attic";
    hosts[testhelpers::ipAddress("fe80::2,4100", 3)] = a;
    return hosts;
}

} // namespace

// The list command multicasts over the link and prints the host behind it.
TEST(HostFinderTest, ListFindsTheHostOverALink) {
    NetNamespace client("ctllc");
    NetNamespace host("ctllh");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(host.ok());
    // The client end "cl0" gets fe80::a and the host end "hl0" gets fe80::1, so the only host the
    // client can reach by multicast sits behind this one link.
    ASSERT_TRUE(client.linkTo(host, "cl0", "hl0", "fe80::a", "fe80::1"));
    // The index is read on the client side because the listed address carries the scope of the
    // interface it was heard on, which is "cl0", not the host's "hl0".
    const uint32_t link = client.ifindex("cl0");

    SORVANI::Target target(testhelpers::announcing("Study", 4242));
    ASSERT_TRUE(
        host.run([&] { ASSERT_TRUE(target.open(static_cast<int>(host.ifindex("hl0")), false)); }));
    const testhelpers::ProgramResult r = testhelpers::runProgram(
        testhelpers::controllerProgram(), {"--command", "list"}, "", client.name());
    EXPECT_EQ(r.status, 0);
    // The expected line is the host's address, the announced port 4242, the client's link index as
    // scope, then the target name and "VL1".
    EXPECT_EQ(r.out, "fe80::1,4242%" + std::to_string(link) + " Study VL1\n");
    target.close();
}

// Nobody answers: the list ends with status 255 and prints nothing (command mode sets no log
// level).
TEST(HostFinderTest, ListWithoutHostsFails) {
    NetNamespace alone("ctlln");
    ASSERT_TRUE(alone.ok());
    const testhelpers::ProgramResult r = testhelpers::runProgram(
        testhelpers::controllerProgram(), {"--command", "list"}, "", alone.name());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
}

TEST(HostFinderTest, HostLinesAndSelection) {
    const HostMap hosts = twoHosts();
    const std::string list = "HostList 1 : fe80::1,4000%2 Study VL1\n"
                             "HostList 2 : fe80::2,4100%3 Attic VL1\n";
    struct Case {
        const char* name;
        std::string input;
        bool ok;
        std::string out;
        NUVEL::IPAddress host;
    };
    // Rejected numbers (0, 3 and 7) print the prompt again, so "0\n3\n1\n" yields three prompts.
    // Input that is not a number ends the selection at once with false, and the following "1" is
    // never read. On failure, chosen must still equal a default IPAddress.
    const std::vector<Case> cases = {
        {"second host", "2\n", true,
         list + "SelectHost : ", testhelpers::ipAddress("fe80::2,4100", 3)},
        {"out of range, then first", "0\n3\n1\n", true,
         list + "SelectHost : SelectHost : SelectHost : ",
         testhelpers::ipAddress("fe80::1,4000", 2)},
        {"end of input", "", false, list + "SelectHost : ", {}},
        {"out of range, then end of input", "7\n", false, list + "SelectHost : SelectHost : ", {}},
        {"no number", "first\n1\n", false, list + "SelectHost : ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.input);
        std::ostringstream out;
        NUVEL::IPAddress chosen;
        EXPECT_EQ(VantorelleController::selectHost(hosts, out, in, chosen), c.ok);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_TRUE(chosen == c.host);
    }
}
