// Building and parsing the packets every stream cycle handles: a full STREAM_INFO data
// packet (1432-byte payload), its compact frame, and a management answer with a short text.
#include "management/MessageID.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace SORVANI;

constexpr uint16_t PAYLOAD = 1432;

std::vector<uint8_t> payload() {
    std::vector<uint8_t> bytes(PAYLOAD);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 29 + 3);
    }
    return bytes;
}

// The sender's step per packet: header, payload size, payload, header copied into the packet.
void BuildStreamPacket(benchmark::State& state) {
    const std::vector<uint8_t> audio = payload();
    SendBuffer packet;
    uint16_t sequence = 0;
    for (auto _ : state) {
        packet.set(STREAM_INFO, StatusID(0x20), sequence, 0, 0, 0);
        if (!packet.resize(PAYLOAD, PAYLOAD)) {
            state.SkipWithError("resize failed");
            break;
        }
        std::memcpy(packet.get_data(), audio.data(), PAYLOAD);
        packet.update();
        benchmark::DoNotOptimize(static_cast<NUVEL::BufferCS_const>(packet).data);
        ++sequence;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAYLOAD);
}
BENCHMARK(BuildStreamPacket);

// The same packet as a compact frame (tag behind the payload).
void BuildCompactFrame(benchmark::State& state) {
    const std::vector<uint8_t> audio = payload();
    SendBuffer packet;
    uint16_t sequence = 0;
    for (auto _ : state) {
        packet.set(STREAM_INFO, StatusID(0x20), sequence, 0, 0, 0);
        packet.ms_resize(PAYLOAD);
        std::memcpy(packet.get_data(), audio.data(), PAYLOAD);
        const NUVEL::BufferCS_const frame = packet.ms_send(false, false);
        benchmark::DoNotOptimize(frame.data);
        ++sequence;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAYLOAD);
}
BENCHMARK(BuildCompactFrame);

// The receiver's step per datagram: validity, header words, payload view.
void ParseStreamPacket(benchmark::State& state) {
    const std::vector<uint8_t> audio = payload();
    SendBuffer packet(STREAM_INFO, StatusID(0x20), 7, 0, 0, 0);
    if (!packet.resize(PAYLOAD)) {
        state.SkipWithError("resize failed");
        return;
    }
    std::memcpy(packet.get_data(), audio.data(), PAYLOAD);
    packet.update();
    const Receive datagram(static_cast<NUVEL::BufferCS_const>(packet));
    uint64_t sum = 0;
    for (auto _ : state) {
        if (!datagram) {
            state.SkipWithError("invalid packet");
            break;
        }
        sum += static_cast<uint64_t>(datagram.getMessage()) + datagram.getStatus() +
               datagram.getOption0();
        const NUVEL::BufferCS_const data = datagram.get_data_CS();
        sum += data.size + data.data[0];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAYLOAD);
}
BENCHMARK(ParseStreamPacket);

// A management answer with a name: build, then parse it back to a string.
void ManagementTextRoundTrip(benchmark::State& state) {
    const std::string name = "Vedivur living room";
    std::string back;
    for (auto _ : state) {
        SendBuffer answer(CONNECTNAME_SET, StatusID(1), 0x1234);
        if (!answer.set_str(name)) {
            state.SkipWithError("set_str failed");
            break;
        }
        answer.update();
        const Receive parsed(static_cast<NUVEL::BufferCS_const>(answer));
        parsed.get_str(back);
        benchmark::DoNotOptimize(back.data());
    }
}
BENCHMARK(ManagementTextRoundTrip);

} // namespace
