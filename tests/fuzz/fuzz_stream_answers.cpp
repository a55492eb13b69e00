// What the stream sender takes from a receiver's answers and feedback: the supported-format
// mask (FORMAT_ANS), the receiver's cycle parameters and profile word (PARAMETER_ANS) with the
// packet size (DATASIZE_ANS) feeding the transfer profile calculation, the latency word of
// the prepare answer, and the rate feedback words of STREAM_FEEDBACK. Every value comes from
// the input, as any receiver on the network may send it.

#include "format/FormatConfigure.h"
#include "format/FormatPreConfigure.h"
#include "format/FormatSupport.h"
#include "foundation/Clock.h"
#include "foundation/SysLogSorvani.h"
#include "stream/ProfileMaker.h"
#include "stream/StreamPacket.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SORVANI::SysLogSorvani::sorvani_log = 7; // lines are formatted, and dropped unsent
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);

    // FORMAT_ANS: the mask the receiver supports, read as the sender reads it.
    const SORVANI::FormatSupport mask{in.ConsumeIntegral<uint64_t>()};
    volatile uint32_t sink = mask.getChMin() + mask.getChMax() + mask.getBitsMin() +
                             mask.getBitsMax() + mask.getSpeedBaseMin() + mask.getSpeedBaseMax() +
                             mask.getSpeedMultMin();
    const SORVANI::FormatConfigure wire{in.ConsumeIntegral<uint64_t>()};
    sink = sink + wire.getWid() + wire.getBits() + wire.getChannel() + wire.getSpeed() +
           wire.get1secSize() + wire.getMuteByte() + (wire.isValid() ? 1u : 0u) +
           (mask.admits(wire.id) ? 1u : 0u);

    // The latency word of CONNECTPRE_ANS.
    const SORVANI::FormatPreConfigure prepared(in.ConsumeIntegral<uint64_t>());
    sink = sink + prepared.getLatency();

    // PARAMETER_ANS and DATASIZE_ANS into the profile calculation. The sender's limit and
    // cycle are the host's own settings: drawn from what an operator sets (up to 20 ms).
    SORVANI::ProfileMaker maker;
    const uint64_t settingMax = 20 * NUVEL::Clock::MILLISECOND;
    const uint64_t limit = in.ConsumeIntegralInRange<uint64_t>(0, settingMax);
    const auto packSize = in.ConsumeIntegral<uint16_t>();
    const auto packCount = in.ConsumeIntegral<uint16_t>();
    maker.setConfig(wire, NUVEL::Clock(limit), packSize, packCount);
    const auto minimum = in.ConsumeIntegral<uint16_t>();
    const auto maximum = in.ConsumeIntegral<uint16_t>();
    const auto profile = static_cast<SORVANI::ProfileID>(in.ConsumeIntegral<uint16_t>());
    const auto base = in.ConsumeIntegralInRange<unsigned>(0, 64);
    const auto frameMax = in.ConsumeIntegralInRange<unsigned>(0, 1u << 20);
    static_cast<void>(maker.setParameter(minimum, maximum, profile, base, frameMax));
    const uint64_t cycleTime = in.ConsumeIntegralInRange<uint64_t>(0, settingMax);
    const int count = in.ConsumeIntegralInRange<int>(-1, 256);
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
        static_cast<void>(maker.configTransferAuto(NUVEL::Clock(cycleTime)));
        break;
    case 1: {
        NUVEL::Clock c(cycleTime);
        static_cast<void>(maker.configTransferFix(c, count));
        break;
    }
    case 2: {
        NUVEL::Clock c(cycleTime);
        static_cast<void>(maker.configTransferVar(c, count));
        break;
    }
    case 3:
        static_cast<void>(maker.configTransferFixAuto(NUVEL::Clock(cycleTime)));
        break;
    case 4:
        static_cast<void>(maker.configTransferVarAuto(NUVEL::Clock(cycleTime)));
        break;
    case 5: {
        const uint64_t least = in.ConsumeIntegralInRange<uint64_t>(0, cycleTime);
        static_cast<void>(
            maker.configTransferRandom(NUVEL::Clock(least), NUVEL::Clock(cycleTime), count));
        break;
    }
    default:
        static_cast<void>(maker.configTransferSizeFix(in.ConsumeIntegral<uint32_t>()));
        break;
    }
    const SORVANI::Profile result = maker;
    static_cast<void>(result);

    // STREAM_FEEDBACK words, as many as are left.
    while (in.remaining_bytes() >= 6) {
        const auto o0 = in.ConsumeIntegral<uint16_t>();
        const auto o1 = in.ConsumeIntegral<uint16_t>();
        const auto o2 = in.ConsumeIntegral<uint16_t>();
        const SORVANI::RateErrorInfo e = SORVANI::decodeRateError(o0, o1, o2);
        sink = sink + static_cast<uint32_t>(e.rule) + static_cast<uint16_t>(e.deviation) +
               (SORVANI::isResendRequest(o0) ? 1u : 0u) + (SORVANI::isPhaseInverted(o1) ? 1u : 0u);
    }
    return 0;
}
