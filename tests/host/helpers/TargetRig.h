#pragma once

// A network audio target for the host: a second namespace joined to the host's by a veth
// link, holding a discovery responder and a recording receiver (the project's own Sink).

#include "host/helpers/HostProcess.h"
#include "management/Target.h"
#include "stream/helpers/SinkHarness.h"

#include <algorithm>
#include <memory>

namespace hosttest {

// Every PCM format of one or two channels at 44.1 or 48 kHz times 1, 2 or 4.
constexpr SORVANI::FormatID TARGET_FORMATS = 0x01 | 0x02 | 0xFF00ULL | (1ULL << 33) | (1ULL << 34) |
                                             (1ULL << 35) | (1ULL << 36) | (1ULL << 37);

class TargetRig {
public:
    static constexpr const char* HOST_ADDRESS = "fe80::1";
    static constexpr const char* TARGET_ADDRESS = "fe80::2";

    explicit TargetRig(const std::string& settings = "")
        : host(settings, "hst"), ns("tgt"), sink(sinkSetting(), loop.waiter) {}
    ~TargetRig() {
        loop.stop();
        sink.close();
        if (responder) {
            responder->close();
        }
    }

    // Links the namespaces, opens responder and receiver in the target's, starts the host.
    bool start() {
        if (!ns.ok() || !host.ns.ok() ||
            !host.ns.linkTo(ns, "vh0", "vt0", HOST_ADDRESS, TARGET_ADDRESS)) {
            return false;
        }
        sink.supported = TARGET_FORMATS;
        bool opened = false;
        ns.run([&] {
            SORVANI::Target::Setting t;
            t.targetID = 7;
            t.name = "TestTarget";
            t.synchro = true; // answers at raised priority on a busy machine
            responder = std::make_unique<SORVANI::Target>(t);
            unsigned short control = 0;
            unsigned short stream = 0;
            opened = responder->open(false) && sink.open(control, stream);
            if (opened) {
                // The control loop opens the compact socket: its thread must live here too.
                loop.start(sink);
            }
        });
        if (!opened) {
            return false;
        }
        ifn = host.ns.ifindex("vh0");
        return host.start();
    }

    // The receiver's control port as the host reaches it: "fe80::2,19644".
    std::string targetText() const {
        NUVEL::IPAddress a;
        EXPECT_TRUE(a.set_V6_str(TARGET_ADDRESS));
        a.set_port(19644);
        std::string s;
        a.get_str(s);
        return s;
    }
    // The value of a "Connect" line for the receiver.
    std::string connectValue() const { return targetText() + " " + std::to_string(ifn); }

    // Payload bytes the receiver accepted that are not silence, in order.
    std::vector<uint8_t> received() {
        std::vector<uint8_t> all = sink.allBytes();
        all.erase(std::remove(all.begin(), all.end(), uint8_t{0}), all.end());
        return all;
    }

    HostRig host;
    testhelpers::NetNamespace ns;
    sinktest::SinkHost loop;
    sinktest::TestSink sink;
    std::unique_ptr<SORVANI::Target> responder;
    unsigned ifn = 0;

private:
    static SORVANI::Sink::Setting sinkSetting() {
        SORVANI::Sink::Setting s;
        s.instance = 1;
        s.name = "TestOut";
        s.prof = 44;
        s.min = 333;
        s.max = 1000;
        return s;
    }
};

// Units of 44.1 kHz 16-bit stereo (10 ms by default), each with its own bytes.
inline std::vector<std::vector<uint8_t>> makeUnits(int n, uint32_t seed, size_t bytes = 1764) {
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < n; ++i) {
        units.push_back(audioBytes(bytes, seed + static_cast<uint32_t>(i)));
    }
    return units;
}

// A format frame and the units, each answered before the next goes.
inline bool uploadUnits(Controller& c, const std::vector<std::vector<uint8_t>>& units) {
    const SORVANI::FormatConfigure pcm{PCM_44K_16};
    if (!c.sendData(pcm, {}) || c.waitFor("DataStack") != "0") {
        return false;
    }
    for (size_t i = 0; i < units.size(); ++i) {
        if (!c.sendData(pcm, units[i]) || c.waitFor("DataStack") != std::to_string(i + 1)) {
            return false;
        }
    }
    return true;
}

inline bool uploadTag(Controller& c, const std::string& text) {
    return c.sendTag(text) && c.waitFor("DataTag") != "<none>";
}

} // namespace hosttest
