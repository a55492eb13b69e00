#include "stream/ProfileMaker.h"

#include "foundation/SysLog.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace SORVANI {

namespace {

using NUVEL::Clock;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_WARNING;

constexpr uint64_t STEP = 50 * Clock::MICROSECOND; // search step of every cycle search
constexpr uint64_t MAX_PACKETS = 0xFFFF;           // packets per cycle travel in 16 bits
// Whole counts from floats are capped here, far above any budget, so that adding a frame
// size to them cannot wrap.
constexpr uint64_t WHOLE_CAP = uint64_t{1} << 62;

// The smallest whole number not below x, in single precision. Floats of magnitude 2^23 or
// more are whole already.
float ceilSingle(float x) {
    if (!(std::fabs(x) < 8388608.0f)) {
        return x;
    }
    const float t = static_cast<float>(static_cast<int32_t>(x));
    return t < x ? t + 1.0f : t;
}

// A non-negative float as a whole count (truncated), capped at WHOLE_CAP.
uint64_t wholeOf(float x) {
    if (!(x > 0.0f)) {
        return 0;
    }
    if (x >= static_cast<float>(WHOLE_CAP)) {
        return WHOLE_CAP;
    }
    return static_cast<uint64_t>(x);
}

// a * b / d without an intermediate overflow; the quotient saturates at 2^64 - 1.
uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t d) {
    const unsigned __int128 q = static_cast<unsigned __int128>(a) * b / d;
    return q > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                    : static_cast<uint64_t>(q);
}

Clock microseconds(uint64_t us) {
    return Clock(mulDiv(us, Clock::MICROSECOND, 1));
}

// Rounds n up to whole frames of bpf bytes.
uint64_t roundUpFrames(uint64_t n, uint64_t bpf) {
    const uint64_t up = n + bpf - 1;
    return up - up % bpf;
}

// Receiver minimum cycles (10 µs units) whose length suits Triangolo packets.
bool isTriangoloMin(unsigned short minimum) {
    static constexpr unsigned short TABLE[] = {5,    10,   16,   20,   33,   41,    52,   83,
                                               104,  166,  208,  333,  416,  520,   833,  1041,
                                               1666, 2083, 3333, 4166, 8333, 16666, 33333};
    for (const unsigned short m : TABLE) {
        if (m == minimum) {
            return true;
        }
    }
    return false;
}

// One log line without values; it is sent when the temporary node goes.
void logText(NUVEL::SysLog::SysLogLevel level, const char* text) {
    static_cast<void>(level << text);
}

// The sender's limit times 1.03, in whole µs, as the variable-cycle search accepts it.
Clock limitWithMargin(Clock limit) {
    return microseconds(wholeOf(static_cast<float>(limit.micro()) * 1.03f));
}

} // namespace

void ProfileMaker::setConfig(FormatConfigure wire, Clock limit, unsigned short packDataSize,
                             unsigned short packDataCount) {
    config = wire;
    limitCycle = limit;
    PackDataSize = packDataSize;
    PackDataCount = packDataCount;
}

bool ProfileMaker::setParameter(unsigned short minimum, unsigned short maximum, ProfileID profile,
                                unsigned base, unsigned frameMaximum) {
    min = minimum;
    max = maximum;
    prof = profile;
    baseMin = base;
    frameMax_ = frameMaximum;
    cycle_ = Clock(0);
    triangolo_ = ((prof & PROFILE_SINK_CYCLE) != 0 && min == 3) || isTriangoloMin(min);
    return min != 0 || max != 0 || prof != 0;
}

uint64_t ProfileMaker::budget(int count) const {
    if (count < 0) {
        return 0;
    }
    const uint64_t n = (count != 0 && count < PackDataCount) ? static_cast<uint64_t>(count)
                                                             : uint64_t{PackDataCount};
    return n * PackDataSize;
}

uint64_t ProfileMaker::bytesPerFrame() const {
    return uint64_t{config.getWid()} * config.getChannel();
}

// Kept in 64 bits: the format word's own 32-bit byte rate wraps for the largest multipliers
// with 64-bit samples on 16 channels.
uint64_t ProfileMaker::bytesPerSecond() const {
    return uint64_t{config.getSpeed()} * config.getBits() * config.getChannel() / 8;
}

bool ProfileMaker::configTransferFix(Clock& cycle, int count) {
    const uint64_t limit = budget(count);
    const uint64_t bps = bytesPerSecond();
    // Without a byte rate every cycle would "fit" with zero frames per packet.
    if (limit == 0 || bps == 0) {
        return false;
    }
    const uint64_t bpf = bytesPerFrame();
    fixedBytes_ = 0;
    // The bytes of a cycle with 3 % to spare. They never fall as the cycle grows (each step
    // of the single-precision product and of the rounding keeps the order).
    const auto needOf = [bps, bpf](uint64_t us) {
        const float exact = static_cast<float>(us) * 1.03f * 1e-6f * static_cast<float>(bps);
        return roundUpFrames(wholeOf(ceilSingle(exact)), bpf);
    };
    // The cycle shortens in 50 µs steps, and stays above 0, until its data fits. As the need
    // only falls step by step, the first step that fits is found by halving the range of
    // steps: the same cycle as stepping one by one, without a step count that a receiver's
    // long cycle and small packets could drive into the millions.
    const uint64_t start = cycle.get();
    const auto stepped = [start](uint64_t steps) { return Clock(start - steps * STEP); };
    uint64_t low = 0;
    uint64_t high = start == 0 ? 0 : (start - 1) / STEP; // the last step above 0
    if (needOf(stepped(high).micro()) >= limit) {
        cycle = Clock(0);
        return false;
    }
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (needOf(stepped(middle).micro()) < limit) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    cycle = stepped(low);
    const uint64_t us = cycle.micro();
    const uint64_t need = needOf(us);
    uint64_t packets = (need + PackDataSize - 1) / PackDataSize;
    if (packets == 0) {
        packets = 1;
    }
    const uint64_t frames = mulDiv((bps / bpf) * 16384, us / packets, 1000000);
    cycle_ = cycle;
    packets_ = static_cast<uint16_t>(packets);
    frames_ = static_cast<uint32_t>(frames);
    maxBytes_ = static_cast<uint32_t>(((frames + frames * 491 / 16384 + 16383) / 16384) * bpf);
    mode_ = Profile::MODE_FIX;
    return true;
}

bool ProfileMaker::configTransferVar(Clock& cycle, int count) {
    const uint64_t limit = budget(count);
    const uint64_t bps = bytesPerSecond();
    if (limit == 0 || bps == 0) {
        return false;
    }
    const uint64_t bpf = bytesPerFrame();
    const float exact = static_cast<float>(cycle.micro()) * 1e-6f * static_cast<float>(bps);
    uint64_t need = roundUpFrames(wholeOf(ceilSingle(exact)), bpf);
    Clock accepted = cycle;
    if (limit < need) {
        const float us =
            ceilSingle(1000000.0f / static_cast<float>(bps) * static_cast<float>(limit));
        accepted = microseconds(wholeOf(us));
        need = limit;
    }
    const uint64_t packets = (need + PackDataSize - 1) / PackDataSize;
    if (packets == 0) {
        return false;
    }
    uint64_t fixed = need / packets;
    fixed -= fixed % bpf;
    cycle = accepted;
    cycle_ = accepted;
    fixedBytes_ = static_cast<uint32_t>(fixed);
    maxBytes_ = fixedBytes_;
    frames_ = static_cast<uint32_t>((fixed / bpf) * 16384);
    packets_ = static_cast<uint16_t>(packets);
    mode_ = Profile::MODE_VAR;
    return true;
}

bool ProfileMaker::calculate(bool var, Clock& cycle, int count) {
    return var ? configTransferVar(cycle, count) : configTransferFix(cycle, count);
}

// From count PackDataCount on every budget is the same, so the search ends at
// PackDataCount + 1: a calculation that still fails there fails for every count.
bool ProfileMaker::searchCount(bool var, Clock cycle) {
    bool havePrevious = false;
    Clock previous;
    bool ok = false;
    const int last = PackDataCount + 1;
    for (int k = 1; k <= last; ++k) {
        Clock result = cycle;
        ok = calculate(var, result, k);
        if (ok && result == cycle) {
            return true;
        }
        if (ok && havePrevious && result == previous) {
            Clock again = cycle;
            return calculate(var, again, k - 1);
        }
        previous = result;
        havePrevious = true;
    }
    return ok;
}

bool ProfileMaker::configTransferFixAuto(Clock cycle) {
    searchCount(false, cycle);
    return true;
}

bool ProfileMaker::configTransferVarAuto(Clock cycle) {
    searchCount(true, cycle);
    return true;
}

bool ProfileMaker::configTransferRandom(Clock minimum, Clock cycle, int count) {
    if (!configTransferFix(cycle, count)) {
        return false;
    }
    if (minimum < Clock::MICROSECOND || cycle <= minimum) {
        return false;
    }
    mode_ = Profile::MODE_RANDOM;
    minimumCycle_ = minimum;
    return true;
}

bool ProfileMaker::configTransferSizeFix(unsigned long bytes) {
    const uint64_t bps = bytesPerSecond();
    if (bytes == 0 || PackDataSize == 0 || bps == 0) {
        return false;
    }
    const float us = ceilSingle(1000000.0f / static_cast<float>(bps) * static_cast<float>(bytes));
    uint64_t fixed = bytes;
    uint64_t packets = 1;
    while (fixed > PackDataSize) {
        fixed /= 2;
        packets *= 2;
    }
    if (packets > MAX_PACKETS) {
        return false;
    }
    const uint64_t bpf = bytesPerFrame();
    cycle_ = microseconds(wholeOf(us));
    fixedBytes_ = static_cast<uint32_t>(fixed);
    packets_ = static_cast<uint16_t>(packets);
    maxBytes_ = fixedBytes_;
    frames_ = static_cast<uint32_t>((fixed / bpf) * 16384);
    mode_ = Profile::MODE_VAR;
    return true;
}

// Packets locked to the receiver's cycle: either a 1/300 s "Triangolo" fragment or the
// receiver's minimum cycle in whole largest frames.
bool ProfileMaker::sinkCycle(const char*& name) {
    uint64_t rate = 0;
    bool triangoloBase = true;
    if ((config.id & RATE_44100) != 0) {
        rate = uint64_t{baseMin} * 44100;
    } else if ((config.id & RATE_48000) != 0) {
        rate = uint64_t{baseMin} * 48000;
    } else if ((config.id & RATE_8000) != 0) {
        rate = uint64_t{baseMin} * 8000;
        triangoloBase = false;
    } else {
        return false;
    }
    // Every step below counts in whole largest frames.
    const uint64_t frameMax = frameMax_;
    if (frameMax == 0) {
        return false;
    }

    bool haveLength = false;
    uint64_t length = 0;
    uint64_t packets = 0;
    if (triangolo_ && triangoloBase) {
        const uint64_t q = rate / 300;
        uint64_t k = 1;
        length = q;
        bool whole = true;
        while (length > PackDataSize) {
            k *= 2;
            if (k > MAX_PACKETS) {
                return false;
            }
            length = q / k;
            if (length % frameMax != 0) {
                logText(LEVEL_WARNING, "TriangoloMode fragment talt");
                whole = false;
                break;
            }
        }
        if (whole) {
            name = "Triangolo";
            packets = k;
            haveLength = true;
        }
    } else if (triangolo_) {
        logText(LEVEL_WARNING, "TriangoloMode base rate talt");
    }

    if (!haveLength) {
        name = "SinkCycle";
        uint64_t total = (frameMax - 1) + mulDiv(min, rate * 10, 1000000);
        total -= total % frameMax;
        for (uint64_t k = 1;; ++k) {
            if (k > MAX_PACKETS) {
                return false;
            }
            int64_t part = static_cast<int64_t>(total);
            if (k > 1) {
                const uint64_t share = total / k;
                part = static_cast<int64_t>(share) -
                       static_cast<int64_t>((share + frameMax - 1) % frameMax);
            }
            // A share below one byte cannot be sent (the unsigned form would wrap instead).
            if (part <= 0) {
                return false;
            }
            if (static_cast<uint64_t>(part) <= PackDataSize) {
                length = static_cast<uint64_t>(part);
                packets = k;
                break;
            }
        }
    }

    // With no whole frame per packet or no byte rate the cycle below would stay 0 for ever
    // (or divide by zero).
    const uint64_t frames = length / frameMax;
    const uint64_t bps = bytesPerSecond();
    if (frames == 0 || bps == 0) {
        return false;
    }
    const uint64_t bpf = bytesPerFrame();
    const Clock shortest = microseconds(uint64_t{min} * 10);
    Clock cycle;
    for (;;) {
        cycle = Clock(mulDiv(packets * bpf * frames, Clock::SECOND, bps));
        if (cycle >= limitCycle && cycle >= shortest) {
            break;
        }
        if (++packets > MAX_PACKETS) {
            return false;
        }
    }

    const uint64_t fixed = bpf * frames;
    if (auto n = (LEVEL_INFO << "SINCCYCLE=")) {
        n->putUInt32(static_cast<unsigned>(fixed));
        n->putStr("x");
        n->putUInt32(static_cast<unsigned>(packets));
        n->putStr(" cycle=");
        n->putUInt64(cycle.get());
        n->putStr("ps");
    }
    cycle_ = cycle;
    packets_ = static_cast<uint16_t>(packets);
    fixedBytes_ = static_cast<uint32_t>(fixed);
    maxBytes_ = fixedBytes_;
    frames_ = static_cast<uint32_t>(frames * 16384);
    mode_ = Profile::MODE_SINK_CYCLE;
    return true;
}

bool ProfileMaker::varOrFix(const char*& name) {
    const bool var = (prof & PROFILE_VAR) != 0;
    const bool limitOnly = (prof & PROFILE_LIMIT_ONLY) != 0;
    const bool fromMin = (prof & PROFILE_START_MIN) != 0;
    const bool search = (prof & PROFILE_SEARCH_COUNT) != 0 || search_;
    name = var ? "Var" : "Fix";
    // No calculation can succeed then, and the search from min would never end.
    if (PackDataSize == 0 || PackDataCount == 0 || bytesPerSecond() == 0) {
        return false;
    }

    const Clock shortest = microseconds(uint64_t{min} * 10);
    const Clock longest = microseconds(uint64_t{max} * 10);
    Clock start = longest;
    if (fromMin) {
        if (!var && limitOnly) {
            start = limitCycle;
        } else {
            start = shortest < limitCycle ? limitCycle : shortest;
        }
    }
    const Clock limit = var ? limitWithMargin(limitCycle) : limitCycle;

    bool haveRejected = false;
    Clock rejected;
    for (;;) {
        Clock result = start;
        bool ok = false;
        if (search) {
            ok = searchCount(var, start);
            result = cycle_;
        } else {
            ok = calculate(var, result, 1);
        }
        const bool accepted =
            ok && result >= limit && (limitOnly || (result >= shortest && result <= longest));
        if (accepted) {
            return true;
        }
        if (!fromMin) {
            return ok && var && limitOnly;
        }
        if (haveRejected && result == rejected) {
            return false;
        }
        haveRejected = true;
        rejected = result;
        start += STEP;
        // A result never exceeds its start and grows with it until the budget caps it, so
        // past the receiver's max no start can bring an acceptable cycle any more.
        if (!limitOnly && start > longest) {
            return false;
        }
    }
}

bool ProfileMaker::configTransferAuto() {
    cycle_ = Clock(0);
    if (min == 0 && max == 0 && prof == 0) {
        return false;
    }
    if (auto n = (LEVEL_INFO << "PROFILE min=")) {
        n->putUInt32(min);
        n->putStr(" max=");
        n->putUInt32(max);
        n->putStr(" prof");
        n->putUInt32(prof);
        // The format word reads best as its sixteen hexadecimal digits.
        n->putStr(" config");
        n->putClock(Clock(config.id));
        n->putStr(" PackDataSize");
        n->putUInt32(PackDataSize);
        n->putStr(" PackDataCount");
        n->putUInt32(PackDataCount);
        n->putStr(" limitCycle");
        n->putUInt64(limitCycle.micro());
        n->putStr(" baseMin");
        n->putUInt32(baseMin);
    }
    const char* name = "";
    const bool ok = (prof & PROFILE_SINK_CYCLE) != 0 ? sinkCycle(name) : varOrFix(name);
    if (!ok) {
        return false;
    }
    if (auto n = (LEVEL_INFO << "PROFILE done ")) {
        n->putStr(name);
    }
    return true;
}

bool ProfileMaker::configTransferAuto(Clock cycle) {
    if (auto n = (LEVEL_INFO << "configTransferAuto ")) {
        n->putUInt64(cycle.micro());
    }
    bool ok = configTransferAuto();
    if (!ok) {
        search_ = true;
        ok = configTransferAuto();
    }
    if (!ok) {
        logText(LEVEL_INFO, "configTransferAuto falt");
        ok = fallBack(cycle);
    }
    search_ = false;
    logText(LEVEL_INFO, "configTransferAuto done");
    return ok;
}

// The last resort: the receiver's limits are ignored and the packet count is free. Ends when
// the cycle reaches the sender's limit with its margin, or when it stops growing with the start
// (the budget then caps it below the limit for every later start).
bool ProfileMaker::fallBack(Clock cycle) {
    const bool var = (prof & PROFILE_VAR) != 0;
    if (PackDataSize == 0 || bytesPerSecond() == 0) {
        return false;
    }
    const uint16_t saved = PackDataCount;
    PackDataCount = 0xFFFF;
    const Clock limit = limitWithMargin(limitCycle);
    Clock start = cycle.get() != 0 ? cycle : limitCycle;
    bool ok = false;
    bool havePrevious = false;
    Clock previous;
    for (;;) {
        const bool found = searchCount(var, start);
        if (found && cycle_ >= limit) {
            ok = true;
            break;
        }
        if (havePrevious && cycle_ == previous) {
            break;
        }
        havePrevious = true;
        previous = cycle_;
        start += STEP;
    }
    PackDataCount = saved;
    return ok;
}

ProfileMaker::operator Profile() const {
    Profile p;
    p.cycle = cycle_;
    p.fixedBytes = fixedBytes_;
    p.maxBytes = maxBytes_;
    p.frames = frames_;
    p.packets = packets_;
    p.minimumCycle = minimumCycle_;
    p.mode = mode_;
    return p;
}

} // namespace SORVANI
