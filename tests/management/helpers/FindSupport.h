#pragma once

// Shared pieces of the Find tests: addresses, settings and a namespace of one's own, since
// the responders' port 19642 is fixed and parallel tests must not meet on it.

#include "foundation/IPAddress.h"
#include "management/Find.h"
#include "management/Icon.h"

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

// An icon whose pixels all differ: 4-byte pixels, or one byte each with bytePixels.
inline SORVANI::Icon makeIcon(uint16_t width, uint16_t height, bool bytePixels, uint8_t tag) {
    SORVANI::Icon icon;
    icon.width = width;
    icon.bytePixels = bytePixels;
    icon.pixels.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < icon.pixels.size(); ++i) {
        SORVANI::Icon::Pixel& p = icon.pixels[i];
        p.bytes[3] = static_cast<uint8_t>(i * 7 + tag);
        if (!bytePixels) {
            p.bytes[0] = tag;
            p.bytes[1] = static_cast<uint8_t>(i);
            p.bytes[2] = static_cast<uint8_t>(i >> 8);
        }
    }
    return icon;
}

} // namespace testhelpers
