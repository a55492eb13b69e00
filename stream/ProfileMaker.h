#pragma once

#include "foundation/Clock.h"
#include "format/FormatConfigure.h"
#include "stream/Profile.h"

#include <cstdint>

namespace SORVANI {

// Derives a transfer profile from the wire format, the negotiated packet limits, the
// receiver's profile parameters and a cycle asked for by the owner. A plain value used by one
// thread at a time (the sender's owner). The calculations log at levels 4 and 6.
class ProfileMaker {
public:
    // Cycle 1 s, packets 1, everything else 0.
    ProfileMaker() = default;

    // Stores the wire format, the sender's shortest cycle, the largest payload per packet
    // and the largest number of packets per cycle (0xFFFF: no limit).
    void setConfig(FormatConfigure wire, NUVEL::Clock limit, unsigned short packDataSize,
                   unsigned short packDataCount);
    // Stores the receiver's parameters (min and max in 10 µs units, its profile word, the
    // smallest rate multiplier over eight and the largest frame in bytes), sets the cycle to 0
    // and decides whether the receiver's cycle allows Triangolo packets. False only when
    // minimum, maximum and profile are all 0 (the parameters are stored all the same).
    [[nodiscard]] bool setParameter(unsigned short minimum, unsigned short maximum,
                                    ProfileID profile, unsigned base, unsigned frameMaximum);

    // Fixed cycle (mode 1): shortens `cycle` in 50 µs steps until its data fits `count`
    // packets (0: as many as allowed); `cycle` then holds the accepted value. False (with
    // `cycle` 0 when the steps ran out) when nothing fits, the budget is 0, the count is
    // negative or the format has no byte rate.
    [[nodiscard]] bool configTransferFix(NUVEL::Clock& cycle, int count);
    // Fixed packet size (mode 0): when the data of `cycle` exceeds `count` packets, `cycle`
    // becomes the time those packets last. False as configTransferFix.
    [[nodiscard]] bool configTransferVar(NUVEL::Clock& cycle, int count);
    // Search the packet count for configTransferFix / configTransferVar at `cycle`. Always
    // true; the profile is the last successful calculation (unchanged when none succeeded).
    [[nodiscard]] bool configTransferFixAuto(NUVEL::Clock cycle);
    [[nodiscard]] bool configTransferVarAuto(NUVEL::Clock cycle);
    // configTransferFix, then mode 2 with cycles drawn between `minimum` and the result.
    // False when the calculation fails, minimum is below 1 µs or the cycle is not longer.
    [[nodiscard]] bool configTransferRandom(NUVEL::Clock minimum, NUVEL::Clock cycle, int count);
    // The full calculation from the receiver's parameters (cycle set to 0 first). False when
    // no profile meets them; the fields may then hold a rejected attempt.
    [[nodiscard]] bool configTransferAuto();
    // configTransferAuto(), retried with the packet-count search, then a last search that
    // ignores the receiver (no packet limit, starting at `cycle` or, for 0, at the limit).
    // Clears the search flag. False only when even that search cannot reach the limit.
    [[nodiscard]] bool configTransferAuto(NUVEL::Clock cycle);
    // Mode 0 from a packet size: `bytes` halved until they fit one payload, packets doubled.
    // False for 0 bytes, a zero payload limit, no bytes per second or over 65535 packets.
    [[nodiscard]] bool configTransferSizeFix(unsigned long bytes);

    operator Profile() const;

    // The search flag makes configTransferAuto() search the packet count.
    void setSearch() { search_ = true; }
    void clearSearch() { search_ = false; }
    bool isSearch() const { return search_; }
    bool isTriangoloAllowed() const { return triangolo_; }

    unsigned short getMin() const { return min; }
    unsigned short getMax() const { return max; }
    ProfileID getProf() const { return prof; }
    unsigned getBaseMin() const { return baseMin; }
    unsigned getFrameMax() const { return frameMax_; }
    FormatConfigure getConfig() const { return config; }
    NUVEL::Clock getLimitCycle() const { return limitCycle; }
    unsigned short getPackDataSize() const { return PackDataSize; }
    unsigned short getPackDataCount() const { return PackDataCount; }

private:
    uint64_t budget(int count) const;
    uint64_t bytesPerFrame() const;
    uint64_t bytesPerSecond() const;
    bool calculate(bool var, NUVEL::Clock& cycle, int count);
    bool searchCount(bool var, NUVEL::Clock cycle);
    bool sinkCycle(const char*& name);
    bool varOrFix(const char*& name);
    bool fallBack(NUVEL::Clock cycle);

    // The profile under construction.
    NUVEL::Clock cycle_ = NUVEL::Clock(NUVEL::Clock::SECOND);
    uint32_t fixedBytes_ = 0;
    uint32_t maxBytes_ = 0;
    uint32_t frames_ = 0;
    uint16_t packets_ = 1;
    uint32_t mode_ = Profile::MODE_VAR;
    NUVEL::Clock minimumCycle_;
    // The receiver's parameters.
    uint16_t min = 0; // shortest cycle it takes, 10 µs units
    uint16_t max = 0; // longest cycle it takes, 10 µs units
    ProfileID prof = 0;
    uint32_t baseMin = 0;   // smallest rate multiplier over eight of its formats
    uint32_t frameMax_ = 0; // largest frame of its formats, bytes
    // The sender's side.
    FormatConfigure config;     // wire format
    NUVEL::Clock limitCycle;    // shortest cycle the sender keeps
    uint16_t PackDataSize = 0;  // largest payload per packet
    uint16_t PackDataCount = 0; // largest number of packets per cycle
    bool search_ = false;
    bool triangolo_ = false;
};

} // namespace SORVANI
