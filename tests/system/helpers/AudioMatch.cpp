/*
 * Turns audio into whole frames and compares what a target received with the source. Readers parse
 * WAVE, DSF and DSDIFF files through pcmFrames or dsdFrames, which fix frameBytes and the
 * one-frame silence pattern; commandOutput captures a decoder's raw output. matchAudio trims the
 * source's silent ends and indexes every KEY_FRAMES-frame window of it. It then walks the received
 * frames, passing silence, counting foreign frames and growing Segments, which whole and
 * contiguous judge.
 */
#include "system/helpers/AudioMatch.h"

#include "helpers/FixtureBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace systemtest {

namespace {

constexpr uint8_t DSD_SILENCE = 0x69; // the DSD idle pattern with the earliest sample in bit 0
constexpr size_t KEY_FRAMES = 4;      // frames that find where a run starts in the source

// Reads 4 bytes little-endian with no bounds check; callers must keep at + 4 within b.
uint32_t le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t le64(const Bytes& b, size_t at) {
    return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}
uint64_t be64(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
        v = v << 8 | b[at + i];
    }
    return v;
}
// Returns false when fewer than 4 bytes remain, so chunk walks can probe near the end safely.
bool idIs(const Bytes& b, size_t at, const char* id) {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, id, 4) == 0;
}

// Mirrors the bit order, so 0x01 becomes 0x80 and 0x03 becomes 0xC0.
uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    }
    return r;
}

} // namespace

bool Frames::isSilence(size_t frame) const {
    return std::memcmp(bytes.data() + frame * frameBytes, silence.data(), frameBytes) == 0;
}

Frames pcmFrames(Bytes bytes, unsigned width) {
    Frames f;
    f.frameBytes = 2 * width;
    f.bytes = std::move(bytes);
    // Drops a trailing partial frame: width 3 gives 6-byte frames, so 20 bytes become 18.
    f.bytes.resize(f.bytes.size() - f.bytes.size() % f.frameBytes);
    f.silence.assign(f.frameBytes, 0);
    return f;
}

Frames dsdFrames(const std::vector<Bytes>& channels) {
    Frames f;
    if (channels.empty()) {
        return f;
    }
    size_t groups = SIZE_MAX;
    for (const Bytes& c : channels) {
        // Every channel gives the same number of 4-byte groups, the least of them: channels of 9
        // and 12 bytes give 2 groups each.
        groups = std::min(groups, c.size() / 4);
    }
    f.frameBytes = 4 * channels.size();
    f.silence.assign(f.frameBytes, DSD_SILENCE);
    f.bytes.reserve(groups * f.frameBytes);
    for (size_t g = 0; g < groups; ++g) {
        for (const Bytes& c : channels) {
            f.bytes.insert(f.bytes.end(), c.begin() + static_cast<long>(4 * g),
                           c.begin() + static_cast<long>(4 * g + 4));
        }
    }
    return f;
}

Frames readWave(const std::string& path) {
    const Bytes b = FixtureBuilder::readFile(path);
    if (b.size() < 12 || !idIs(b, 0, "RIFF") || !idIs(b, 8, "WAVE")) {
        return {};
    }
    unsigned width = 0;
    unsigned channels = 0;
    // Chunks after the 12-byte RIFF head have an 8-byte head, the id then a little-endian size,
    // and their bodies are padded to even length, so a 5-byte body takes 6.
    for (size_t at = 12; at + 8 <= b.size();) {
        const size_t size = le32(b, at + 4);
        const size_t body = at + 8;
        if (idIs(b, at, "fmt ") && size >= 16 && body + 16 <= b.size()) {
            channels = b[body + 2] | b[body + 3] << 8;
            width = (b[body + 14] | b[body + 15] << 8) / 8u;
        } else if (idIs(b, at, "data") && channels == 2 && width != 0) {
            const size_t end = std::min(b.size(), body + size);
            return pcmFrames(
                Bytes(b.begin() + static_cast<long>(body), b.begin() + static_cast<long>(end)),
                width);
        }
        at = body + size + size % 2;
    }
    return {};
}

Frames readDsf(const std::string& path) {
    const Bytes b = FixtureBuilder::readFile(path);
    // "DSD " (28 bytes), "fmt " (52 bytes), then "data" with its 12-byte head.
    if (b.size() < 92 || !idIs(b, 0, "DSD ") || !idIs(b, 28, "fmt ") || !idIs(b, 80, "data")) {
        return {};
    }
    // The fmt chunk holds the channel count at offset 24, the per-channel sample count at 36 and
    // the per-channel block size at 44.
    const uint32_t channels = le32(b, 28 + 24);
    const uint64_t samples = le64(b, 28 + 36);
    const uint32_t block = le32(b, 28 + 44);
    // The data chunk's size counts its own 12-byte head, so the data ends at 80 plus that size,
    // clamped to the file.
    const uint64_t dataEnd = std::min<uint64_t>(b.size(), 80 + le64(b, 84));
    if (channels == 0 || block == 0) {
        return {};
    }
    std::vector<Bytes> perChannel(channels);
    // Blocks alternate by channel, one each in turn; only complete rows of channels × block bytes
    // are read.
    for (uint64_t at = 92; at + uint64_t{channels} * block <= dataEnd;
         at += uint64_t{channels} * block) {
        for (uint32_t c = 0; c < channels; ++c) {
            const auto from = b.begin() + static_cast<long>(at + uint64_t{c} * block);
            perChannel[c].insert(perChannel[c].end(), from, from + block);
        }
    }
    for (Bytes& c : perChannel) {
        // Each byte holds 8 samples, so each channel is cut to samples / 8 bytes, dropping block
        // padding: 10000 samples keep 1250 bytes.
        c.resize(std::min<size_t>(c.size(), samples / 8));
    }
    return dsdFrames(perChannel);
}

Frames readDsdiff(const std::string& path) {
    const Bytes b = FixtureBuilder::readFile(path);
    if (b.size() < 16 || !idIs(b, 0, "FRM8") || !idIs(b, 12, "DSD ")) {
        return {};
    }
    unsigned channels = 0;
    // DSDIFF chunks have a 12-byte head, the id then a big-endian 64-bit size, and bodies padded
    // to even length.
    for (size_t at = 16; at + 12 <= b.size();) {
        const uint64_t size = be64(b, at + 4);
        const size_t body = at + 12;
        if (idIs(b, at, "PROP")) {
            // PROP's body opens with a 4-byte type and then sub-chunks; the walk stays inside both
            // PROP and the file.
            for (size_t sub = body + 4; sub + 12 <= body + size && sub + 12 <= b.size();) {
                const uint64_t subSize = be64(b, sub + 4);
                if (idIs(b, sub, "CHNL") && sub + 14 <= b.size()) {
                    channels = static_cast<unsigned>(b[sub + 12] << 8 | b[sub + 13]);
                }
                sub += 12 + subSize + subSize % 2;
            }
        } else if (idIs(b, at, "DSD ") && channels != 0) {
            // One byte per channel in turn, the earliest sample in bit 7.
            std::vector<Bytes> perChannel(channels);
            const size_t end = std::min<size_t>(b.size(), body + size);
            // An incomplete last set of bytes is dropped. Reversing each byte moves the earliest
            // sample to bit 0, so DSDIFF and DSF audio compare alike.
            for (size_t i = body; i + channels <= end; i += channels) {
                for (unsigned c = 0; c < channels; ++c) {
                    perChannel[c].push_back(reversed(b[i + c]));
                }
            }
            return dsdFrames(perChannel);
        }
        at = body + size + size % 2;
    }
    return {};
}

Bytes commandOutput(const std::string& command) {
    Bytes out;
    // A null from popen or a nonzero status from pclose yields empty output, so a failed decoder
    // gives no bytes rather than partial ones.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    if (::pclose(p) != 0) {
        out.clear();
    }
    return out;
}

bool Match::whole() const {
    return foreign == 0 && segments.size() == 1 && segments[0].begin == sourceBegin &&
           segments[0].end == sourceEnd;
}

bool Match::contiguous() const {
    // Silence between runs is allowed because at is not checked: [0, 100) then [100, 250) passes,
    // while a gap or overlap in source frames fails.
    if (foreign != 0 || segments.empty() || segments.front().begin != sourceBegin ||
        segments.back().end != sourceEnd) {
        return false;
    }
    for (size_t i = 1; i < segments.size(); ++i) {
        if (segments[i].begin != segments[i - 1].end) {
            return false;
        }
    }
    return true;
}

std::string Match::describe() const {
    std::ostringstream s;
    s << "source frames [" << sourceBegin << ", " << sourceEnd << "); received runs:";
    for (const Segment& g : segments) {
        s << " [" << g.begin << ", " << g.end << ") at " << g.at << ";";
    }
    s << "; silent frames " << silent << "; foreign frames " << foreign;
    if (foreign != 0) {
        s << " (first at received frame " << firstForeign << ")";
    }
    return s.str();
}

Match matchAudio(const Frames& source, const Frames& received) {
    Match m;
    const size_t fb = source.frameBytes;
    const size_t n = source.count();
    m.sourceBegin = 0;
    // With an all-silent source, sourceBegin ends equal to sourceEnd, leaving no windows to index.
    while (m.sourceBegin < n && source.isSilence(m.sourceBegin)) {
        ++m.sourceBegin;
    }
    m.sourceEnd = n;
    while (m.sourceEnd > m.sourceBegin && source.isSilence(m.sourceEnd - 1)) {
        --m.sourceEnd;
    }
    // Without a frame size, or with a different one, nothing can match, so every received frame
    // counts as foreign.
    if (fb == 0 || received.frameBytes != fb) {
        m.foreign = received.count();
        return m;
    }
    // Where each run of KEY_FRAMES source frames stands (the first place, for repeats).
    std::unordered_map<std::string_view, size_t> starts;
    // Keys view the source's bytes in place, so those bytes must outlive starts; emplace keeps the
    // first index of a repeated window.
    const auto key = [fb](const Bytes& b, size_t frame) {
        return std::string_view(reinterpret_cast<const char*>(b.data()) + frame * fb,
                                KEY_FRAMES * fb);
    };
    for (size_t i = m.sourceBegin; i + KEY_FRAMES <= m.sourceEnd; ++i) {
        starts.emplace(key(source.bytes, i), i);
    }
    const size_t total = received.count();
    for (size_t p = 0; p < total;) {
        // The last frames, fewer than KEY_FRAMES, can start no run and are judged one by one.
        const auto found =
            p + KEY_FRAMES <= total ? starts.find(key(received.bytes, p)) : starts.end();
        if (found == starts.end()) {
            if (received.isSilence(p)) {
                ++m.silent;
            } else if (m.foreign++ == 0) {
                m.firstForeign = p;
            }
            ++p;
            continue;
        }
        // Extend the run while the frames go on as in the source.
        const size_t begin = found->second;
        size_t k = 0;
        // A key match ensures the first KEY_FRAMES frames agree and lie before sourceEnd, so k is
        // at least KEY_FRAMES and p always advances. The run stops at sourceEnd or at the first
        // differing frame, and the next run is looked up afresh.
        while (begin + k < m.sourceEnd && p + k < total &&
               std::memcmp(received.bytes.data() + (p + k) * fb,
                           source.bytes.data() + (begin + k) * fb, fb) == 0) {
            ++k;
        }
        m.segments.push_back({begin, begin + k, p});
        p += k;
    }
    return m;
}

} // namespace systemtest
