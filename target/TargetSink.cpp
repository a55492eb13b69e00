/*
 * Runs the target's receiver one stream at a time. changeFormat, on the control loop, builds a
 * StreamRecord with the file, optional ALSA output, play clock and digest, and stores it in
 * record_. doneStream, on the stream thread, feeds each datagram into that record. getStreamRate
 * samples the buffered level as rate feedback. finishLocked closes the outputs and builds the
 * summary line. Every access to record_, count_ and stamps_ happens under mutex_, and the summary
 * and refused callbacks run only after the lock is released.
 */
#include "target/TargetSink.h"

#include "foundation/SysLog.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace VantorelleTarget {

using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_WARNING;

namespace {

constexpr uint16_t PROFILE_BITS = 44;     // transfer profiles offered, as the host's recorder
constexpr uint16_t CYCLE_MIN_10US = 333;  // shortest transfer cycle: 3.33 ms
constexpr uint16_t CYCLE_MAX_10US = 1000; // longest transfer cycle: 10 ms
// 64 units times 1024 steps covers 0 to 65535, so a level capped at 0xFFFF in getStreamRate falls
// in step 1023, the last index of levelSteps.
constexpr uint64_t LEVEL_STEP = 64;       // 100-µs units per step of the level median

// "pcm16", "dsd-msb-le", ...
std::string formatName(SORVANI::FormatConfigure f) {
    // For example, 24-bit PCM gives "pcm24" and DSD with MSB first, little-endian, gives
    // "dsd-msb-le".
    if (f.isPCM()) {
        return "pcm" + std::to_string(f.getBits());
    }
    return std::string("dsd-") + (f.isDSDlsb() ? "lsb" : "msb") + (f.isDSDbig() ? "-be" : "-le");
}

} // namespace

// One stream's outputs and running figures. changeFormat creates it, record_ owns it, and
// finishLocked takes it out of record_ and closes its outputs.
struct TargetSink::StreamRecord {
    unsigned number = 0;
    SORVANI::FormatConfigure format;
    uint64_t bytesPerSecond = 0;
    std::string path;
    StreamFile file;
    bool fileFailed = false;
    std::unique_ptr<AlsaOut> alsa;
    PlayClock clock;
    PayloadDigest sha; // the payload as it arrived, before the file's layout
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t resendsAtStart = 0;
    NUVEL::Clock lastPacket;
    uint64_t maxGap = 0; // picoseconds between accepted packets
    uint64_t levelSum = 0;
    uint64_t levelCount = 0;
    uint64_t levelMin = UINT64_MAX;
    uint64_t levelMax = 0;
    // Reported levels by 6.4 ms steps: the median stays true when stalls of a busy machine
    // put a few extreme levels into the average.
    std::array<uint32_t, 1024> levelSteps{};

    // The play clock takes the ppm offset from the options, so without ALSA the buffer drains at
    // the target's own pace.
    explicit StreamRecord(int32_t ppm) : clock(ppm) {}
};

// The transfer limits come from the file-scope constants; only instance, mtu, name and phase
// follow the options.
TargetSink::Setting TargetSink::settingFor(const TargetOptions& o) {
    Setting s;
    s.instance = o.instance;
    s.mtu = o.mtu;
    s.cycleBytes = 0xFFFF;
    s.prof = PROFILE_BITS;
    s.min = CYCLE_MIN_10US;
    s.max = CYCLE_MAX_10US;
    s.name = o.name;
    s.phase = o.phase;
    return s;
}

TargetSink::TargetSink(const TargetOptions& o, NUVEL::Socket::Waiter& w)
    : Sink(settingFor(o), w), options_(o) {}

TargetSink::~TargetSink() {
    // A stream still open at destruction is ended here, so it still gets a summary line, with the
    // reason "receiver closed".
    close();
    finishOpenStream("receiver closed");
}

void TargetSink::getLatency(unsigned short& a, unsigned short& b, unsigned short& c) {
    // Whatever is wanted, the target plays with its own buffer: that is the latency granted.
    c = static_cast<unsigned short>(options_.latencyMs * 10);
    b = 0; // no further delay behind the buffer that can be told
    a = 0;
}

// Always returns true and answers through f. f becomes the union of every offered set that
// contains all of its bits. If no single set contains all the requested bits, f comes back as 0.
bool TargetSink::checkFormat(SORVANI::FormatID& f) {
    SORVANI::FormatID offered = 0;
    std::vector<SORVANI::FormatID> sets = options_.dsdSets();
    sets.push_back(options_.pcmSet());
    for (SORVANI::FormatID s : sets) {
        if (s != 0 && (f & ~s) == 0) {
            offered |= s;
        }
    }
    f = offered;
    return true;
}

bool TargetSink::prepareFormat(SORVANI::FormatPreConfigure& /*p*/) {
    return true; // the format itself is checked when the sender connects
}

bool TargetSink::changeFormat(SORVANI::FormatConfigure& f) {
    std::string ended;
    std::string refusal;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The previous stream is ended first, and its summary line is held until the lock is
        // released.
        if (record_) {
            ended = finishLocked("replaced by a new stream");
        }
        auto r = std::make_unique<StreamRecord>(options_.ppm);
        // count_ counts only ended streams. A refused record is dropped without being counted, so
        // the next stream reuses its number.
        r->number = count_ + 1;
        r->format = f;
        r->bytesPerSecond = f.get1secSize();
        // This snapshot lets the summary report only the resends asked for during this stream.
        r->resendsAtStart = getResendRequests();
        // Only two-channel formats that StreamFile can write are taken, even when no file is asked
        // for.
        if (!StreamFile::canWrite(f) || f.getChannel() != 2) {
            refusal = "format " + formatName(f) + " cannot be received";
        }
        if (refusal.empty() && !options_.outDir.empty()) {
            char name[32];
            // %03u pads the number: stream 7 becomes "stream-007." followed by the format's
            // extension.
            std::snprintf(name, sizeof name, "stream-%03u.%s", r->number, StreamFile::extension(f));
            r->path = options_.outDir + "/" + name;
            if (!r->file.open(r->path, f)) {
                refusal = "cannot create " + r->path;
            }
        }
        if (refusal.empty() && !options_.alsa.empty()) {
            r->alsa = std::make_unique<AlsaOut>(options_.alsa);
            // refusal is open's out-parameter. When the device cannot open, the file just created
            // is closed and deleted, so a refused stream leaves no file behind.
            if (!r->alsa->open(f, options_.latencyMs, refusal) && r->file.is_open()) {
                static_cast<void>(r->file.close());
                std::remove(r->path.c_str());
            }
        }
        // A digest that cannot start is only logged; the stream is still accepted.
        if (refusal.empty() && !r->sha.start()) {
            LEVEL_ERROR << "Stream digest cannot start: the summary carries no SHA-256";
        }
        if (refusal.empty()) {
            // The clock starts with one latency's worth of bytes. For example, 176400 B/s at 100
            // ms gives 17640 bytes.
            r->clock.start(r->bytesPerSecond, r->bytesPerSecond * options_.latencyMs / 1000);
            stamps_.stream(r->number, formatName(f), f.getSpeed(), r->bytesPerSecond,
                           options_.latencyMs * 10);
            // record_ is set only for an accepted stream; otherwise r is dropped at the end of
            // this scope.
            record_ = std::move(r);
        }
    }
    if (!ended.empty() && summary) {
        summary(ended);
    }
    if (!refusal.empty()) {
        if (auto n = (LEVEL_ERROR << "Stream refused: ")) {
            n->putString(refusal);
        }
        if (refused) {
            refused(refusal);
        }
        // The refusal travels in the format; the return value stays true.
        f.id = 0; // a changed format refuses the sender
    }
    return true;
}

bool TargetSink::connectStream(const std::string& senderName) {
    if (auto n = (LEVEL_INFO << "Stream from ")) {
        n->putString(senderName.empty() ? "an unnamed sender" : senderName);
    }
    return true;
}

void TargetSink::startStream(NUVEL::Clock /*start*/) {}

// "end" is the one reason that finishLocked leaves out of the summary line.
bool TargetSink::disconnectStream() {
    std::string line;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (record_) {
            line = finishLocked("end");
        }
    }
    if (!line.empty() && summary) {
        summary(line);
    }
    return true;
}

bool TargetSink::doneStream(bool feedbackRequested) {
    const StreamBuffer& b = getStream();
    NUVEL::BufferCS_const payload;
    // The payload is taken only when offset and length lie within bytes. The test is written as
    // length <= size - offset so the sum cannot overflow. Otherwise the datagram counts as a
    // packet of 0 bytes.
    if (b.length != 0 && b.offset <= b.bytes.size() && b.length <= b.bytes.size() - b.offset) {
        payload = NUVEL::BufferCS_const(b.bytes.data() + b.offset, b.length);
    }
    NUVEL::Clock now;
    now.now();
    bool writeFailed = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        StreamRecord* r = record_.get();
        if (r == nullptr) {
            return true; // the stream was closed from the other side of the receiver
        }
        // The first packet has no predecessor, so no gap is measured for it.
        if (r->packets != 0) {
            r->maxGap = std::max<uint64_t>(r->maxGap, now.get() - r->lastPacket.get());
        }
        r->lastPacket = now;
        ++r->packets;
        r->bytes += payload.size;
        stamps_.datagram(now, payload.size);
        r->sha.update(payload);
        // After the first write error fileFailed stops any further writes, and the error is logged
        // only once, outside the lock.
        if (r->file.is_open() && !r->fileFailed && !r->file.write(payload)) {
            r->fileFailed = true;
            writeFailed = true;
        }
        // With ALSA, the device's queue is the buffer; without it, the play clock counts the bytes
        // that arrive.
        if (r->alsa) {
            static_cast<void>(r->alsa->queue(payload));
        } else {
            r->clock.add(payload.size, now);
        }
    }
    if (writeFailed) {
        LEVEL_ERROR << "Stream file write error: the rest of the stream is not written";
    }
    if (feedbackRequested) {
        static_cast<void>(updateStreamRate(0));
    }
    return true;
}

uint64_t TargetSink::bufferedLocked(NUVEL::Clock now) {
    // Needs mutex_ held and record_ not null.
    StreamRecord& r = *record_;
    return r.alsa ? r.alsa->pendingBytes() : r.clock.level(now);
}

bool TargetSink::getStreamRate(unsigned short& level, unsigned short& target) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Returns false without a stream, and also at a zero byte rate, which would otherwise divide
    // by zero below.
    if (!record_ || record_->bytesPerSecond == 0) {
        return false;
    }
    NUVEL::Clock now;
    now.now();
    StreamRecord& r = *record_;
    const uint64_t units =
        std::min<uint64_t>(bufferedLocked(now) * 10000 / r.bytesPerSecond, 0xFFFF);
    r.levelSum += units;
    ++r.levelCount;
    r.levelMin = std::min(r.levelMin, units);
    r.levelMax = std::max(r.levelMax, units);
    ++r.levelSteps[units / LEVEL_STEP];
    stamps_.level(now, units);
    level = static_cast<unsigned short>(units);
    target = static_cast<unsigned short>(options_.latencyMs * 10);
    return true;
}

std::string TargetSink::finishLocked(const std::string& why) {
    // Moving the record out makes record_ null at once, so a later doneStream returns early.
    std::unique_ptr<StreamRecord> r = std::move(record_);
    ++count_;
    stamps_.end(r->number);
    // A file counts as OK only when close succeeds and no write failed before it. With no file,
    // fileFailed stays false.
    const bool fileOk = r->file.is_open() ? r->file.close() && !r->fileFailed : !r->fileFailed;
    std::string alsa;
    if (r->alsa) {
        r->alsa->close(true);
        alsa = " alsa_bytes=" + std::to_string(r->alsa->writtenBytes()) +
               " alsa_dropped=" + std::to_string(r->alsa->droppedBytes()) +
               " alsa_xruns=" + std::to_string(r->alsa->xruns());
    }
    std::string digest = r->sha.finishHex();
    if (digest.empty()) {
        digest = "none";
    }
    // This divisor of 1 keeps an empty run from dividing by zero.
    const uint64_t levels = r->levelCount == 0 ? 1 : r->levelCount;
    uint64_t median = 0;
    // Walks the steps until half of the samples are covered. For example, with 5 samples, 3 in
    // step 15 and 2 in step 16: at step 15 seen is 3, and 2 × 3 ≥ 5, so the median is 15 × 64 + 32
    // = 992 units.
    for (uint64_t seen = 0; median < r->levelSteps.size(); ++median) {
        seen += r->levelSteps[median];
        if (2 * seen >= r->levelCount) {
            break;
        }
    }
    // The middle of the step is reported. With no samples the loop stops at step 0, and the median
    // is forced to 0.
    median = r->levelCount == 0 ? 0 : median * LEVEL_STEP + LEVEL_STEP / 2;
    // The level fields and target are in 100-µs units. The underruns come from the ALSA xruns when
    // there is a device, else from the play clock.
    std::string line =
        "stream " + std::to_string(r->number) + ": format=" + formatName(r->format) +
        " rate=" + std::to_string(r->format.getSpeed()) +
        " channels=" + std::to_string(r->format.getChannel()) +
        " bytes=" + std::to_string(r->bytes) + " packets=" + std::to_string(r->packets) +
        " resends=" + std::to_string(getResendRequests() - r->resendsAtStart) +
        " max_gap_us=" + std::to_string(r->maxGap / NUVEL::Clock::MICROSECOND) +
        " level_avg=" + std::to_string(r->levelSum / levels) +
        " level_median=" + std::to_string(median) +
        " level_min=" + std::to_string(r->levelCount == 0 ? 0 : r->levelMin) +
        " level_max=" + std::to_string(r->levelMax) +
        " target=" + std::to_string(options_.latencyMs * 10) +
        " ppm=" + std::to_string(options_.ppm) +
        " underruns=" + std::to_string(r->alsa ? r->alsa->xruns() : r->clock.underruns()) + alsa +
        " sha256=" + digest + " file=" + (r->path.empty() ? "none" : r->path) +
        (fileOk ? "" : " file_error=1") + (why == "end" ? "" : " ended=\"" + why + "\"");
    return line;
}

// Does the same as disconnectStream, but with the caller's reason.
void TargetSink::finishOpenStream(const std::string& why) {
    std::string line;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (record_) {
            line = finishLocked(why);
        }
    }
    if (!line.empty() && summary) {
        summary(line);
    }
}

bool TargetSink::openStamps() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Returns true when no stamps file is asked for.
    return options_.stamps.empty() || stamps_.open(options_.stamps);
}

// Counts streams ended or replaced; refused ones are not counted.
unsigned TargetSink::streamCount() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

} // namespace VantorelleTarget
