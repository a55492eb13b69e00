#pragma once

// Shared pieces of the Find tests: addresses, settings and a namespace of one's own, since
// the responders' port 19642 is fixed and parallel tests must not meet on it.

#include "foundation/IPAddress.h"
#include "management/Find.h"

#include "helpers/NetNamespace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace testhelpers {

inline NUVEL::IPAddress loopback(uint16_t port = SORVANI::Find::TARGET_PORT) {
    NUVEL::IPAddress a;
    a.addr[15] = 1;
    a.set_port(port);
    return a;
}

inline NUVEL::IPAddress address(const std::string& text, uint16_t port = 0, uint32_t ifn = 0) {
    NUVEL::IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.set_port(port);
    a.ifn = ifn;
    return a;
}

// A client that accepts every target and also uses ::1.
inline SORVANI::Find::Setting loopbackSetting() {
    SORVANI::Find::Setting s;
    s.wantedID = 0;
    s.loopback = true;
    s.name = "tester";
    return s;
}

// Runs body in a fresh network namespace that has only its loopback link.
inline void inNamespace(const std::function<void()>& body) {
    NetNamespace ns("find");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run(body));
}

} // namespace testhelpers
