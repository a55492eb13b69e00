/*
 * Writes a received stream as a WAVE or DSF file whose header is written twice: open() writes it
 * with zero sizes, and close() writes it again with the final sizes. PCM payload is appended as it
 * comes. DSD payload is cut into whole frames of 4 bytes per channel, with the remainder kept in
 * carry_, and each channel's bytes gather in blocks_ until a full DSF block per channel can be
 * written. Rewriting the header in place works because its length depends only on the format, so
 * the audio behind it never moves.
 */
#include "target/StreamFile.h"

#include <algorithm>
#include <array>

namespace VantorelleTarget {

namespace {

// With the largest header (the 40-byte fmt) the RIFF size is at most 60 + data + 1, so this bound
// keeps it below 2^32.
constexpr uint64_t WAVE_LIMIT = 0xFFFFFFFFULL - 80; // RIFF sizes are 32-bit
constexpr uint64_t DSF_HEADER = 92;                 // "DSD ", "fmt " and the "data" head

// Little-endian writers: put32(v, 0x12345678) appends 78 56 34 12.
void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}
void put64(std::vector<uint8_t>& v, uint64_t x) {
    put32(v, static_cast<uint32_t>(x));
    put32(v, static_cast<uint32_t>(x >> 32));
}
void putTag(std::vector<uint8_t>& v, const char* tag) {
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<uint8_t>(tag[i]));
    }
}

// Mirrors the bits by swapping nibbles, then pairs, then neighbours: 0x01 becomes 0x80, and 0x06
// becomes 0x60.
uint8_t reverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

} // namespace

bool StreamFile::canWrite(SORVANI::FormatConfigure f) {
    if (!f.isValid() || f.getChannel() > 2 || f.getSpeed() == 0) {
        return false;
    }
    if (f.isPCM()) {
        return f.isSigned() && f.getBits() <= 32;
    }
    return f.type() == SORVANI::DSD_1 && f.getWid() == 4;
}

const char* StreamFile::extension(SORVANI::FormatConfigure f) {
    return f.isDSD() ? "dsf" : "wav";
}

bool StreamFile::open(const std::string& path, SORVANI::FormatConfigure f) {
    // Any earlier file is completed and closed first; the state is then reset so that sizes count
    // from this file only.
    static_cast<void>(close());
    if (!canWrite(f)) {
        return false;
    }
    format_ = f;
    dsd_ = f.isDSD();
    failed_ = false;
    audio_ = 0;
    carry_.clear();
    // There is one block per channel for DSD only; PCM leaves blocks_ empty, which flushBlocks()
    // treats as nothing to write.
    blocks_.assign(dsd_ ? f.getChannel() : 0, {});
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_.is_open()) {
        return false;
    }
    if (!writeHeader()) {
        out_.close();
        return false;
    }
    return true;
}

bool StreamFile::writeHeader() {
    std::vector<uint8_t> h;
    const uint32_t channels = format_.getChannel();
    if (dsd_) {
        // Example: stereo with audio_ of 10000 gives 5000 bytes per channel, 2 blocks, 16384 data
        // bytes, a file size of 16476 and 40000 samples per channel.
        const uint64_t perChannel = audio_ / channels;
        const uint64_t blocks = (perChannel + DSF_BLOCK - 1) / DSF_BLOCK;
        const uint64_t data = blocks * DSF_BLOCK * channels;
        putTag(h, "DSD ");
        put64(h, 28);                // chunk size
        put64(h, DSF_HEADER + data); // total file size
        put64(h, 0);                 // metadata offset: none
        putTag(h, "fmt ");
        put64(h, 52);                    // chunk size
        put32(h, 1);                     // format version
        put32(h, 0);                     // format: DSD raw
        put32(h, channels == 1 ? 1 : 2); // channel type: mono or stereo
        put32(h, channels);              // channel count
        put32(h, format_.getSpeed());    // sampling frequency, bits per second and channel
        put32(h, 1);                     // bits per sample: 1 = earliest bit in bit 0
        put64(h, perChannel * 8);        // samples per channel
        put32(h, DSF_BLOCK);             // block size per channel
        put32(h, 0);                     // reserved
        putTag(h, "data");
        put64(h, 12 + data); // chunk size with its head
    } else {
        const uint32_t wid = format_.getWid();
        const bool extensible = format_.getBits() > 16;
        const uint32_t fmtSize = extensible ? 40 : 16;
        // write() keeps audio_ at or below WAVE_LIMIT, so this cast loses nothing.
        const auto data = static_cast<uint32_t>(audio_);
        putTag(h, "RIFF");
        // With the plain 16-byte fmt this is 36 + data, plus one when data is odd, because the pad
        // byte belongs to the RIFF chunk but not to the data size.
        put32(h, 4 + 8 + fmtSize + 8 + data + (data & 1)); // RIFF size
        putTag(h, "WAVE");
        putTag(h, "fmt ");
        put32(h, fmtSize);
        put16(h, extensible ? 0xFFFE : 1); // format: extensible or plain integer PCM
        put16(h, channels);
        put32(h, format_.getSpeed());                  // frames per second
        put32(h, format_.getSpeed() * wid * channels); // bytes per second
        put16(h, wid * channels);                      // bytes per frame
        put16(h, wid * 8);                             // bits per sample as stored
        if (extensible) {
            put16(h, 22);                    // extension size
            put16(h, format_.getBits());     // valid bits
            put32(h, channels == 2 ? 3 : 4); // speakers: front left and right, or centre
            static constexpr std::array<uint8_t, 16> PCM_GUID = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                                 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                                                                 0x00, 0x38, 0x9B, 0x71};
            for (uint8_t b : PCM_GUID) {
                h.push_back(b);
            }
        }
        putTag(h, "data");
        put32(h, data);
    }
    // Overwrites from the start, then returns to the end so that later writes append after the
    // audio.
    out_.seekp(0);
    out_.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
    out_.seekp(0, std::ios::end);
    return static_cast<bool>(out_);
}

bool StreamFile::write(NUVEL::BufferCS_const payload) {
    if (!out_.is_open() || failed_) {
        return false;
    }
    if (!dsd_) {
        // A payload that would pass the limit is refused whole, and failed_ makes every later
        // write() fail as well.
        if (audio_ + payload.size > WAVE_LIMIT) {
            failed_ = true;
            return false;
        }
        out_.write(reinterpret_cast<const char*>(payload.data),
                   static_cast<std::streamsize>(payload.size));
        audio_ += payload.size;
        failed_ = !out_;
        return !failed_;
    }
    // Example for stereo (a frame of 8 bytes): a 21-byte payload puts 2 frames and keeps 5 bytes;
    // a following 10-byte payload completes that frame with 3 bytes and then keeps the other 7.
    const uint64_t frame = 4ULL * format_.getChannel();
    const uint8_t* p = payload.data;
    uint64_t n = payload.size;
    if (!carry_.empty()) {
        const uint64_t take = std::min<uint64_t>(n, frame - carry_.size());
        carry_.insert(carry_.end(), p, p + take);
        p += take;
        n -= take;
        if (carry_.size() < frame) {
            return true;
        }
        putDsdFrames(carry_.data(), 1);
        carry_.clear();
    }
    putDsdFrames(p, n / frame);
    carry_.assign(p + n / frame * frame, p + n);
    return flushBlocks(false);
}

// Each channel's 32-bit word holds 32 samples; DSF wants them as 4 bytes in time order, each
// with its earliest sample in bit 0.
void StreamFile::putDsdFrames(const uint8_t* p, uint64_t frames) {
    const uint32_t channels = format_.getChannel();
    const bool big = format_.isDSDbig();
    const bool msb = format_.isDSDmsb();
    for (uint64_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c, p += 4) {
            const uint32_t w = big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                                      uint32_t{p[2]} << 8 | uint32_t{p[3]})
                                   : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 |
                                      uint32_t{p[1]} << 8 | uint32_t{p[0]});
            std::vector<uint8_t>& block = blocks_[c];
            for (unsigned j = 0; j < 4; ++j) {
                block.push_back(msb ? reverseBits(static_cast<uint8_t>(w >> (24 - 8 * j)))
                                    : static_cast<uint8_t>(w >> (8 * j)));
            }
        }
        audio_ += 4ULL * channels;
        // Channels are filled in step, so the first block's size stands for all of them; flushing
        // inside the loop keeps every block at most DSF_BLOCK long.
        if (blocks_[0].size() == DSF_BLOCK) {
            static_cast<void>(flushBlocks(false));
        }
    }
}

bool StreamFile::flushBlocks(bool last) {
    // Outside close() only full blocks are written. The last call pads partial blocks with zero
    // bytes, which audio_ does not count.
    if (blocks_.empty() || blocks_[0].empty() || (!last && blocks_[0].size() < DSF_BLOCK)) {
        return !failed_;
    }
    for (std::vector<uint8_t>& block : blocks_) {
        block.resize(DSF_BLOCK, 0);
        out_.write(reinterpret_cast<const char*>(block.data()), DSF_BLOCK);
        block.clear();
    }
    failed_ = failed_ || !out_;
    return !failed_;
}

bool StreamFile::close() {
    if (!out_.is_open()) {
        return true;
    }
    // DSD's partial blocks are written, padded, before the final header goes in front of them.
    if (dsd_) {
        static_cast<void>(flushBlocks(true));
    } else if ((audio_ & 1) != 0) {
        out_.put(0); // RIFF pads a chunk of odd size
    }
    const bool headed = writeHeader();
    out_.close();
    const bool ok = headed && !failed_ && !out_.fail();
    // failed_ is cleared so that a closed object carries no failure forward; a second close()
    // returns true at once.
    failed_ = false;
    return ok;
}

} // namespace VantorelleTarget
