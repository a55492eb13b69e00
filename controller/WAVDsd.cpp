// WAV: the DSD containers, DSF and DSDIFF, and the word repacker.
#include "controller/WAV.h"

#include "controller/WAVCommon.h"
#include "foundation/ByteShuffle.h"
#include "foundation/SysLog.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace VantorelleController {

using NUVEL::SysLog::LEVEL_ERROR;
using NUVEL::SysLog::LEVEL_WARNING;

namespace {

// 1-bit DSD, earliest sample in the most significant bit, little-endian 32-bit words.
constexpr SORVANI::FormatID DSD_UPLOAD = SORVANI::DSD1_MSB_LITTLE_32;

// Outcome of the search for the next DSF "data" chunk.
enum class DsfSearch { FOUND, END, MALFORMED };

// Runs of whole words are converted by these, the bytes of each word gathered first so that
// they stand as one 32-bit group in the order the samples were taken.
// DSF: earliest sample in bit 0 of each byte; the group's bytes become a little-endian word with
// its first byte, bits reversed, on top.
void dsfWords(uint8_t* to, const uint8_t* from, size_t n) {
    static const NUVEL::ByteShuffle::Function convert = NUVEL::ByteShuffle::function(
        NUVEL::ByteShuffle::SWAP_BYTES | NUVEL::ByteShuffle::REVERSE_BITS);
    convert(to, from, n);
}

// DSDIFF: earliest sample already in bit 7; only the byte order changes.
void dffWords(uint8_t* to, const uint8_t* from, size_t n) {
    static const NUVEL::ByteShuffle::Function convert =
        NUVEL::ByteShuffle::function(NUVEL::ByteShuffle::SWAP_BYTES);
    convert(to, from, n);
}

// DSF: n groups of 4 bytes from each channel's block (channel c's at from + c * blockSize) to
// `to`, one group per channel in turn.
void gatherDsf(const uint8_t* __restrict from, uint8_t* __restrict to, size_t n, size_t ch,
               size_t blockSize) {
    if (ch == 2) {
        const uint8_t* left = from;
        const uint8_t* right = from + blockSize;
        for (size_t g = 0; g < n; ++g) {
            std::memcpy(to + 8 * g, left + 4 * g, 4);
            std::memcpy(to + 8 * g + 4, right + 4 * g, 4);
        }
        return;
    }
    for (size_t c = 0; c < ch; ++c) {
        const uint8_t* src = from + c * blockSize;
        uint8_t* dst = to + 4 * c;
        for (size_t g = 0; g < n; ++g) {
            std::memcpy(dst + 4 * ch * g, src + 4 * g, 4);
        }
    }
}

// DSDIFF: n groups of 4 x ch bytes, one byte per channel in turn, to one group of 4 bytes per
// channel in turn (a transposition of each 4 x ch block).
void gatherDff(const uint8_t* __restrict from, uint8_t* __restrict to, size_t n, size_t ch) {
    if (ch == 2) {
        // Bytes L0 R0 L1 R1 L2 R2 L3 R3 to L0 L1 L2 L3 R0 R1 R2 R3, within one 64-bit number.
        for (size_t g = 0; g < n; ++g) {
            uint64_t x;
            std::memcpy(&x, from + 8 * g, 8);
            if constexpr (std::endian::native == std::endian::big) {
                x = __builtin_bswap64(x);
            }
            uint64_t t = (x ^ (x >> 8)) & 0x0000FF000000FF00ULL;
            x ^= t ^ (t << 8);
            t = (x ^ (x >> 16)) & 0x00000000FFFF0000ULL;
            x ^= t ^ (t << 16);
            if constexpr (std::endian::native == std::endian::big) {
                x = __builtin_bswap64(x);
            }
            std::memcpy(to + 8 * g, &x, 8);
        }
        return;
    }
    const size_t groupBytes = 4 * ch;
    for (size_t g = 0; g < n; ++g) {
        const uint8_t* src = from + groupBytes * g;
        uint8_t* dst = to + groupBytes * g;
        for (size_t c = 0; c < ch; ++c) {
            for (size_t i = 0; i < 4; ++i) {
                dst[4 * c + i] = src[ch * i + c];
            }
        }
    }
}

} // namespace

const uint8_t WAV::ReadRese::swapBitsTable[256] = {
    0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0,
    0x08, 0x88, 0x48, 0xC8, 0x28, 0xA8, 0x68, 0xE8, 0x18, 0x98, 0x58, 0xD8, 0x38, 0xB8, 0x78, 0xF8,
    0x04, 0x84, 0x44, 0xC4, 0x24, 0xA4, 0x64, 0xE4, 0x14, 0x94, 0x54, 0xD4, 0x34, 0xB4, 0x74, 0xF4,
    0x0C, 0x8C, 0x4C, 0xCC, 0x2C, 0xAC, 0x6C, 0xEC, 0x1C, 0x9C, 0x5C, 0xDC, 0x3C, 0xBC, 0x7C, 0xFC,
    0x02, 0x82, 0x42, 0xC2, 0x22, 0xA2, 0x62, 0xE2, 0x12, 0x92, 0x52, 0xD2, 0x32, 0xB2, 0x72, 0xF2,
    0x0A, 0x8A, 0x4A, 0xCA, 0x2A, 0xAA, 0x6A, 0xEA, 0x1A, 0x9A, 0x5A, 0xDA, 0x3A, 0xBA, 0x7A, 0xFA,
    0x06, 0x86, 0x46, 0xC6, 0x26, 0xA6, 0x66, 0xE6, 0x16, 0x96, 0x56, 0xD6, 0x36, 0xB6, 0x76, 0xF6,
    0x0E, 0x8E, 0x4E, 0xCE, 0x2E, 0xAE, 0x6E, 0xEE, 0x1E, 0x9E, 0x5E, 0xDE, 0x3E, 0xBE, 0x7E, 0xFE,
    0x01, 0x81, 0x41, 0xC1, 0x21, 0xA1, 0x61, 0xE1, 0x11, 0x91, 0x51, 0xD1, 0x31, 0xB1, 0x71, 0xF1,
    0x09, 0x89, 0x49, 0xC9, 0x29, 0xA9, 0x69, 0xE9, 0x19, 0x99, 0x59, 0xD9, 0x39, 0xB9, 0x79, 0xF9,
    0x05, 0x85, 0x45, 0xC5, 0x25, 0xA5, 0x65, 0xE5, 0x15, 0x95, 0x55, 0xD5, 0x35, 0xB5, 0x75, 0xF5,
    0x0D, 0x8D, 0x4D, 0xCD, 0x2D, 0xAD, 0x6D, 0xED, 0x1D, 0x9D, 0x5D, 0xDD, 0x3D, 0xBD, 0x7D, 0xFD,
    0x03, 0x83, 0x43, 0xC3, 0x23, 0xA3, 0x63, 0xE3, 0x13, 0x93, 0x53, 0xD3, 0x33, 0xB3, 0x73, 0xF3,
    0x0B, 0x8B, 0x4B, 0xCB, 0x2B, 0xAB, 0x6B, 0xEB, 0x1B, 0x9B, 0x5B, 0xDB, 0x3B, 0xBB, 0x7B, 0xFB,
    0x07, 0x87, 0x47, 0xC7, 0x27, 0xA7, 0x67, 0xE7, 0x17, 0x97, 0x57, 0xD7, 0x37, 0xB7, 0x77, 0xF7,
    0x0F, 0x8F, 0x4F, 0xCF, 0x2F, 0xAF, 0x6F, 0xEF, 0x1F, 0x9F, 0x5F, 0xDF, 0x3F, 0xBF, 0x7F, 0xFF,
};

WAV::ReadRese::ReadRese(SORVANI::FormatConfigure& f)
    : format(f), channelCount(static_cast<int>(f.getChannel())), bits(0) {
    const uint64_t mute = 0x0101010101010101ULL * f.getMuteByte();
    std::fill(std::begin(acc), std::end(acc), mute);
}

void WAV::ReadRese::fullRun(uint8_t* words, size_t n) {
    if (n == 0) {
        return;
    }
    const auto ch = static_cast<size_t>(channelCount);
    const int shift = bits;
    if (shift == 0) {
        // Each word goes out as it came in. Only the low `bits` bits of an accumulator are
        // ever read again, so with none held nothing is kept (reading the words back here
        // would wait for the vector stores that just wrote them).
        return;
    }
    for (size_t c = 0; c < ch; ++c) {
        uint64_t a = acc[c];
        for (size_t g = 0; g < n; ++g) {
            uint8_t* at = words + 4 * (g * ch + c);
            a = a << 32 | getLE32(at);
            putLE32(at, static_cast<uint32_t>(a >> shift));
        }
        acc[c] = a;
    }
}

void WAV::ReadRese::final(NUVEL::Buffer& piece) {
    piece.clear();
    unsigned words[32];
    // Normally fewer than 32 bits are held; whole words that are still held go first.
    while (full(words)) {
        const size_t at = piece.size();
        piece.resize(at + 4 * static_cast<size_t>(channelCount));
        for (int c = 0; c < channelCount; ++c) {
            putLE32(piece.data() + at + 4 * c, words[c]);
        }
    }
    if (bits > 0) {
        const uint32_t mute = 0x01010101u * format.getMuteByte();
        const uint32_t low = (uint32_t{1} << (32 - bits)) - 1;
        const size_t at = piece.size();
        piece.resize(at + 4 * static_cast<size_t>(channelCount));
        for (int c = 0; c < channelCount; ++c) {
            const auto top = static_cast<uint32_t>(acc[c] << (32 - bits));
            putLE32(piece.data() + at + 4 * c, top | (mute & low));
        }
    }
    bits = 0;
}

bool WAV::openDSF() {
    convert = false;
    kind = KIND_DSF;
    if (read8bytes() != 28) {
        logLine(LEVEL_ERROR, "chsize must be 28\n");
        return false;
    }
    static_cast<void>(read8bytes()); // total file size
    static_cast<void>(read8bytes()); // metadata offset: the chunk walk below finds the tag
    uint8_t id[4];
    if (!readExact(id, sizeof id) || std::memcmp(id, "fmt ", 4) != 0) {
        logLine(LEVEL_ERROR, "Not a WAVEfmt format");
        return false;
    }
    if (read8bytes() != 52) {
        logLine(LEVEL_ERROR, "cfsize must be 52\n");
        return false;
    }
    static_cast<void>(read4bytes()); // format version
    static_cast<void>(read4bytes()); // format identifier
    static_cast<void>(read4bytes()); // channel type
    const uint32_t channelCount = read4bytes();
    const uint32_t rate = read4bytes();
    const uint32_t bitsPerSample = read4bytes();
    const uint64_t count = read8bytes();
    const uint32_t size = read4bytes();
    static_cast<void>(read4bytes()); // reserved
    if (fail()) {
        return false; // "Read error" logged
    }
    if (bitsPerSample != 1) {
        logLine(LEVEL_ERROR, "bit must be 1\n");
    }
    static_cast<void>(fileFormat.setChannel(channelCount));
    static_cast<void>(fileFormat.setFormat(DSD_UPLOAD));
    static_cast<void>(fileFormat.setSpeed(rate));
    if (!acceptFormat(channelCount, rate)) {
        return false;
    }
    const uint64_t group = uint64_t{channelCount} * size;
    if (size == 0 || size > DSF_BLOCK_CAP || group > bytesLeft()) {
        if (auto n = (LEVEL_ERROR << "block size error ")) {
            n->putUInt32(size);
        }
        return false;
    }
    channels = static_cast<int>(channelCount);
    sampleCount = count;
    blockSize = size;
    // Room for as many whole groups as one read takes (at least one).
    block.assign(std::max<uint64_t>(READ_CHUNK / group, 1) * group, 0);
    blockAt = blockHeld = 0;
    readCount = 0;
    blockLeft = 0;
    readBytes = 0;

    // The tag: a bare ID3v2 tag (no chunk header), normally behind the sound data.
    const std::streamoff back = tellg();
    for (;;) {
        if (!readExact(id, sizeof id)) {
            break;
        }
        if (std::memcmp(id, "ID3", 3) == 0) {
            readTagID3(id[3], bytesLeft());
            break;
        }
        uint8_t sizeBytes[8]; // little-endian, the 12-byte chunk header included
        if (!readExact(sizeBytes, sizeof sizeBytes)) {
            break;
        }
        uint64_t chunk = 0;
        for (int i = 7; i >= 0; --i) {
            chunk = chunk << 8 | sizeBytes[i];
        }
        if (chunk < 12) {
            break;
        }
        skip(chunk - 12);
    }
    clear();
    seekg(back);
    return true;
}

bool WAV::readDSF(NUVEL::Buffer& piece, unsigned long amount, ReadRese& rese) {
    const uint64_t ch = static_cast<uint64_t>(std::max(channels, 0));
    const uint64_t step = 4 * ch; // bytes of one word per channel
    if (ch == 0 || rese.channelCount != channels || amount == 0 || amount % step != 0 ||
        block.empty()) {
        piece.clear();
        return false;
    }
    const uint64_t group = ch * blockSize;
    // Not emptied first: a buffer that held the last piece keeps its size, and only the
    // bytes produced are kept.
    piece.resize(amount);
    uint64_t produced = 0;
    unsigned words[32];
    uint64_t lanes[32] = {};
    auto emit = [&] {
        if (rese.full(words)) {
            for (uint64_t c = 0; c < ch; ++c) {
                putLE32(piece.data() + produced + 4 * c, words[c]);
            }
            produced += step;
        }
    };
    // Bytes produced before a failure are delivered; the track ends with them.
    auto endEarly = [&] {
        finished = true;
        piece.resize(produced);
        return produced > 0;
    };
    // Finds the next "data" chunk and sets readBytes to its sound bytes.
    auto search = [&] {
        for (;;) {
            uint8_t id[4];
            if (!readExact(id, sizeof id)) {
                return DsfSearch::END;
            }
            uint8_t sizeBytes[8]; // little-endian chunk size, the 12-byte header included
            if (!readExact(sizeBytes, sizeof sizeBytes)) {
                logLine(LEVEL_ERROR, "Read error");
                return DsfSearch::MALFORMED;
            }
            if (std::memcmp(id, "ID3", 3) == 0) {
                // A bare tag: those 8 bytes were its revision, flags, synchronisation-safe
                // size and the first 2 bytes of its body.
                const uint32_t body = syncSafe(sizeBytes + 2);
                if (body < 2) {
                    return DsfSearch::MALFORMED;
                }
                skip(body - 2);
                continue;
            }
            uint64_t size = 0;
            for (int i = 7; i >= 0; --i) {
                size = size << 8 | sizeBytes[i];
            }
            if (size < 12) {
                return DsfSearch::MALFORMED;
            }
            readBytes = size - 12;
            if (std::memcmp(id, "data", 4) == 0) {
                return DsfSearch::FOUND;
            }
            skip(readBytes);
            readBytes = 0;
        }
    };

    while (produced < amount) {
        // The sample count ends the track, also when the chunk holds surplus block groups.
        if (sampleCount == 0) {
            finished = true;
            break;
        }
        if (blockLeft == 0) {
            if (blockAt + group < blockHeld) {
                blockAt += group;
                blockLeft = group;
                continue;
            }
            // The next chunk is looked for only once the last group is used up.
            if (readBytes == 0) {
                const DsfSearch found = search();
                if (found == DsfSearch::END) {
                    finished = true;
                    break;
                }
                if (found == DsfSearch::MALFORMED) {
                    return endEarly();
                }
                continue;
            }
            // Whole groups of this chunk, as many as `block` holds and the file has.
            const uint64_t groups =
                std::min({block.size() / group, readBytes / group, bytesLeft() / group});
            if (groups == 0 || !readExact(block.data(), groups * group)) {
                logLine(LEVEL_ERROR, "Read error");
                return endEarly();
            }
            readBytes -= groups * group;
            blockAt = 0;
            blockHeld = groups * group;
            blockLeft = group;
        }
        // Channel c's byte at position p of its block is held[c * blockSize + p].
        const uint8_t* held = block.data() + blockAt;
        uint64_t p = (group - blockLeft) / ch;
        while (produced < amount && blockLeft > 0 && sampleCount > 7) {
            if (rese.bits <= 7) {
                // Whole words per channel at once: 4 bytes of each channel's block make one.
                const uint64_t n =
                    std::min({blockLeft / ch / 4, (amount - produced) / step, sampleCount / 32});
                if (n > 0) {
                    uint8_t* to = piece.data() + produced;
                    if (ch == 1) {
                        dsfWords(to, held + p, 4 * n);
                    } else {
                        gathered_.resize(group);
                        gatherDsf(held + p, gathered_.data(), n, ch, blockSize);
                        dsfWords(to, gathered_.data(), n * step);
                    }
                    rese.fullRun(to, n);
                    produced += n * step;
                    p += 4 * n;
                    blockLeft -= 4 * n * ch;
                    sampleCount -= 32 * n;
                    continue;
                }
            }
            for (uint64_t c = 0; c < ch; ++c) {
                lanes[c] = ReadRese::swapBitsTable[held[c * blockSize + p]];
            }
            rese.appendByte(lanes);
            emit();
            ++p;
            blockLeft -= ch;
            sampleCount -= 8;
        }
        if (produced < amount && blockLeft > 0 && sampleCount > 0 && sampleCount < 8) {
            // The last 1-7 samples: after the bit reversal they are the high-order bits.
            const int k = static_cast<int>(sampleCount);
            for (uint64_t c = 0; c < ch; ++c) {
                lanes[c] = ReadRese::swapBitsTable[held[c * blockSize + p]] >> (8 - k);
            }
            rese.appendBits(lanes, k);
            emit();
            sampleCount = 0;
            blockLeft = 0;
        }
    }
    piece.resize(produced);
    return true;
}

bool WAV::openDFF() {
    convert = false;
    const uint64_t form = read8bytesBIG();
    if (fail() || form < 4) {
        return false;
    }
    dffSize = form - 4;
    dffType = read4bytesBIG();
    bool complete = false;
    auto skipSound = [&](std::ifstream&, unsigned long& count) {
        if (count == 0) {
            complete = true;
        } else {
            skip(count);
            count = 0;
        }
        return true;
    };
    while (!complete) {
        if (!_readDFF(skipSound)) {
            return false;
        }
    }
    if (dffDST_) {
        logLine(LEVEL_WARNING, "DST compressed sound is not played");
    }
    static_cast<void>(fileFormat.setFormat(DSD_UPLOAD));
    if (!acceptFormat(dffChannels_, dffRate_)) {
        return false;
    }
    kind = KIND_DFF;
    clear();
    seekg(static_cast<std::streamoff>(formStart_ + 16));
    dffSize = form - 4;
    dffChunkLeft = 0;
    dffDataLeft = 0;
    return true;
}

bool WAV::feedDFF(const std::function<bool(std::ifstream&, unsigned long&)>& handler) {
    unsigned long count = dffDataLeft;
    const bool r = handler(*this, count);
    if (r) {
        const uint64_t consumed = dffDataLeft - std::min<uint64_t>(count, dffDataLeft);
        dffDataLeft -= consumed;
        dffChunkLeft -= consumed;
        dffSize -= consumed;
    }
    return r;
}

bool WAV::_readDFF(std::function<bool(std::ifstream&, unsigned long&)> handler) {
    if (dffDataLeft > 0) {
        return feedDFF(handler);
    }
    auto take = [this](uint64_t n) {
        dffChunkLeft -= n;
        dffSize -= n;
    };
    // The pad byte behind a sound chunk of odd size.
    skip(dffChunkLeft);
    dffSize -= std::min(dffChunkLeft, dffSize);
    dffChunkLeft = 0;

    while (dffSize > 0) {
        uint8_t id[4];
        if (!readExact(id, sizeof id)) {
            break;
        }
        if (dffSize < 12) {
            return false;
        }
        dffSize -= 4;
        const uint64_t size = read8bytesBIG();
        dffSize -= 8;
        if (dffSize < size) {
            return false;
        }
        // A chunk of odd size is followed by a pad byte, when the form holds one.
        const uint64_t pad = ((size & 1) != 0 && dffSize > size) ? 1 : 0;
        dffChunkLeft = size + pad;
        if (std::memcmp(id, "FVER", 4) == 0) {
            if (size < 4) {
                return false;
            }
            static_cast<void>(read4bytesBIG());
            take(4);
        } else if (std::memcmp(id, "PROP", 4) == 0) {
            if (size < 4) {
                return false;
            }
            static_cast<void>(read4bytesBIG()); // property type "SND "
            take(4);
            while (dffChunkLeft > pad) {
                uint8_t sub[4];
                if (!readExact(sub, sizeof sub)) {
                    break;
                }
                if (dffSize < 12 || dffChunkLeft - pad < 12) {
                    return false;
                }
                take(4);
                const uint64_t subSize = read8bytesBIG();
                take(8);
                const uint64_t content = dffChunkLeft - pad;
                if (content < subSize) {
                    return false;
                }
                const uint64_t subPad = ((subSize & 1) != 0 && content > subSize) ? 1 : 0;
                uint64_t used = 0;
                if (std::memcmp(sub, "FS  ", 4) == 0) {
                    if (subSize < 4) {
                        return false;
                    }
                    dffRate_ = read4bytesBIG();
                    static_cast<void>(fileFormat.setSpeed(dffRate_));
                    used = 4;
                } else if (std::memcmp(sub, "CHNL", 4) == 0) {
                    if (subSize < 2) {
                        return false;
                    }
                    dffChannels_ = read2bytesBIG();
                    static_cast<void>(fileFormat.setChannel(dffChannels_));
                    used = 2;
                }
                // "CMPR", "ABSS", "LSCO" and the channel identifiers are passed over.
                skip(subSize - used + subPad);
                take(subSize + subPad);
            }
        } else if (std::memcmp(id, "DSD ", 4) == 0) {
            dffDataLeft = size;
            if (size > 0) {
                return feedDFF(handler);
            }
        } else if (std::memcmp(id, "ID3 ", 4) == 0) {
            if (size < 3) {
                return false;
            }
            uint8_t magic[3];
            static_cast<void>(readExact(magic, sizeof magic));
            take(3);
            if (std::memcmp(magic, "ID3", 3) == 0) {
                if (dffChunkLeft - pad < 7) {
                    return false;
                }
                uint8_t header[3]; // major version, revision, flags
                static_cast<void>(readExact(header, sizeof header));
                take(3);
                // Only version 3 is walked; a tag with an extended header is passed over.
                if (header[0] == 3 && (header[2] & 0x40) == 0) {
                    uint8_t sizeBytes[4];
                    static_cast<void>(readExact(sizeBytes, sizeof sizeBytes));
                    take(4);
                    const uint64_t tagSize = syncSafe(sizeBytes);
                    if (tagSize > dffChunkLeft - pad) {
                        return false;
                    }
                    uint64_t used = 0;
                    const FrameWalk walk = walkID3Frames(tagSize, 3, Id3Form::DFF, used);
                    take(used);
                    if (walk == FrameWalk::TOO_BIG || walk == FrameWalk::READ_FAILED) {
                        return false;
                    }
                }
            }
        } else if (std::memcmp(id, "DST ", 4) == 0) {
            dffDST_ = true;
        }
        // "COMT", "DIIN", "MANF", "DST " and the rest of every chunk are skipped.
        skip(dffChunkLeft);
        dffSize -= dffChunkLeft;
        dffChunkLeft = 0;
    }
    dffChunkLeft = 0;
    unsigned long formEnd = 0;
    return handler(*this, formEnd);
}

uint64_t WAV::packDsdBytes(const uint8_t* raw, uint64_t got, uint8_t* dest, uint64_t amount,
                           uint64_t& produced, ReadRese& rese) {
    const uint64_t ch = fileFormat.getChannel();
    const uint64_t step = 4 * ch; // bytes of one word per channel
    uint64_t used = 0;
    unsigned words[32];
    uint64_t lanes[32] = {};
    while (used + ch <= got) {
        if (rese.bits <= 7) {
            // Whole words per channel at once: 4 groups of one byte per channel make one.
            const uint64_t runs = std::min((got - used) / step, (amount - produced) / step);
            if (runs > 0) {
                uint8_t* to = dest + produced;
                if (ch == 1) {
                    dffWords(to, raw + used, 4 * runs);
                } else {
                    gathered_.resize(std::max<size_t>(gathered_.size(), runs * step));
                    gatherDff(raw + used, gathered_.data(), runs, ch);
                    dffWords(to, gathered_.data(), runs * step);
                }
                rese.fullRun(to, runs);
                produced += runs * step;
                used += runs * step;
                continue;
            }
        }
        // A group that would complete a word needs room for it.
        if (rese.bits + 8 >= 32 && produced + step > amount) {
            break;
        }
        for (uint64_t c = 0; c < ch; ++c) {
            lanes[c] = raw[used + c];
        }
        rese.appendByte(lanes);
        used += ch;
        if (rese.full(words)) {
            for (uint64_t c = 0; c < ch; ++c) {
                putLE32(dest + produced + 4 * c, words[c]);
            }
            produced += step;
        }
    }
    return used;
}

bool WAV::readDFF(NUVEL::Buffer& piece, unsigned long amount, ReadRese& rese) {
    // Not emptied first (the handler sets its size), so that a buffer that held the last piece
    // is not cleared and refilled with zeros.
    bool handled = false;
    bool delivered = true;
    auto consume = [&](std::ifstream&, unsigned long& count) {
        handled = true;
        if (count == 0) {
            piece.clear();
            finished = true;
            return true;
        }
        const uint64_t ch = fileFormat.getChannel();
        const uint64_t step = 4 * ch; // bytes of one word per channel
        if (count % ch != 0 || amount == 0 || amount % step != 0 ||
            rese.channelCount != static_cast<int>(ch)) {
            return false;
        }
        // One byte per channel in turn, earliest sample in bit 7: no bit reversal. Read in
        // chunks of whole words per channel, each packed while it is still in the cache.
        const uint64_t n = std::min<uint64_t>(amount, count);
        const uint64_t present = std::min(n, bytesLeft());
        const uint64_t chunk = std::max<uint64_t>(READ_CHUNK / step, 1) * step;
        if (raw_.size() < std::min(chunk, present)) {
            raw_.resize(std::min(chunk, present));
        }
        piece.resize(amount);
        uint64_t produced = 0;
        uint64_t got = 0;
        uint64_t used = 0;
        while (got < present) {
            const uint64_t want = std::min(chunk, present - got);
            uint64_t read = want;
            if (!readExact(raw_.data(), want)) {
                read = static_cast<uint64_t>(std::max<std::streamsize>(gcount(), 0));
            }
            const uint64_t packed =
                packDsdBytes(raw_.data(), read, piece.data(), amount, produced, rese);
            got += read;
            used += packed;
            if (read < want || packed < read) {
                break;
            }
        }
        piece.resize(produced);
        count -= used;
        if (got < n) {
            // The sound chunk claims more bytes than the file holds.
            logLine(LEVEL_ERROR, "Read error");
            finished = true;
            delivered = !piece.empty();
        }
        return true;
    };
    // Bytes that complete no word stay in the repacker; the walk goes on until words come
    // out or the track ends, so that an empty piece always means the end.
    do {
        handled = false;
        if (!_readDFF(consume)) {
            piece.clear();
            return false;
        }
        if (!handled) {
            piece.clear();
        }
    } while (piece.empty() && !finished);
    return delivered;
}

} // namespace VantorelleController
