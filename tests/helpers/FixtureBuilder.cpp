/*
 * Builds audio container and tag bytes in memory for the reader tests. Builder appends to its
 * public `data` vector, and each append returns the builder so calls chain; every multi-byte
 * writer is built from smaller ones down to u8. The free functions wrap a body in a chunk or atom
 * header whose size comes from the body's length, and they nest: a chunk body can itself be the
 * output of another function here. The last four helpers write and read those bytes in the test's
 * temporary directory and run shell commands.
 */
#include "helpers/FixtureBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace FixtureBuilder {

Builder& Builder::text(const std::string& s) {
    data.insert(data.end(), s.begin(), s.end());
    return *this;
}

Builder& Builder::bytes(const Bytes& b) {
    data.insert(data.end(), b.begin(), b.end());
    return *this;
}

Builder& Builder::u8(uint8_t v) {
    data.push_back(v);
    return *this;
}

// Low byte first: 0x1234 becomes 34 12.
Builder& Builder::le16(uint16_t v) {
    return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8));
}

// Two le16 halves, the low half first: 0x12345678 becomes 78 56 34 12.
Builder& Builder::le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v)).le16(static_cast<uint16_t>(v >> 16));
}

Builder& Builder::le64(uint64_t v) {
    return le32(static_cast<uint32_t>(v)).le32(static_cast<uint32_t>(v >> 32));
}

// High byte first: 0x1234 becomes 12 34.
Builder& Builder::be16(uint16_t v) {
    return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v));
}

Builder& Builder::be32(uint32_t v) {
    return be16(static_cast<uint16_t>(v >> 16)).be16(static_cast<uint16_t>(v));
}

Builder& Builder::be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)).be32(static_cast<uint32_t>(v));
}

// Each byte carries 7 bits with its top bit clear, so 128 becomes 00 00 01 00; only values below
// 2^28 survive the masking.
Builder& Builder::syncSafe(uint32_t v) {
    return u8((v >> 21) & 0x7F).u8((v >> 14) & 0x7F).u8((v >> 7) & 0x7F).u8(v & 0x7F);
}

namespace {

// The builder arrives by value, already holding the header. The pad byte is not counted in the
// size the caller wrote: a 3-byte body is stored with size 3 and followed by 4 bytes.
Bytes withPad(Builder b, const Bytes& body) {
    b.bytes(body);
    if (body.size() % 2 != 0) {
        b.u8(0);
    }
    return b.data;
}

} // namespace

Bytes riffChunk(const std::string& id, const Bytes& body) {
    return withPad(Builder().text(id).le32(static_cast<uint32_t>(body.size())), body);
}

Bytes iffChunk(const std::string& id, const Bytes& body) {
    return withPad(Builder().text(id).be32(static_cast<uint32_t>(body.size())), body);
}

Bytes dffChunk(const std::string& id, const Bytes& body) {
    return withPad(Builder().text(id).be64(body.size()), body);
}

Bytes m4aAtom(const std::string& name, const Bytes& body) {
    // The size counts the 8-byte header (size and name), so an empty body gives 8; atoms are not
    // padded.
    return Builder().be32(static_cast<uint32_t>(body.size() + 8)).text(name).bytes(body).data;
}

// `width` is in bytes per sample. For 2 channels at 44100 with width 2: align 4, byte rate 176400,
// bits 16.
Bytes waveFmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t width) {
    const auto align = static_cast<uint16_t>(channels * width);
    return Builder()
        .le16(tag)
        .le16(channels)
        .le32(rate)
        .le32(rate * align)
        .le16(align)
        .le16(static_cast<uint16_t>(width * 8))
        .data;
}

Bytes riffWave(const Bytes& chunks) {
    // The +4 counts the "WAVE" form type, which sits inside the RIFF size.
    return Builder()
        .text("RIFF")
        .le32(static_cast<uint32_t>(chunks.size() + 4))
        .text("WAVE")
        .bytes(chunks)
        .data;
}

Bytes iffForm(const std::string& type, const Bytes& chunks) {
    return Builder()
        .text("FORM")
        .be32(static_cast<uint32_t>(chunks.size() + 4))
        .text(type)
        .bytes(chunks)
        .data;
}

Bytes aiffComm(uint16_t channels, uint32_t frames, uint16_t sampleSize, uint32_t rate) {
    // 80-bit extended: the rate as mantissa x 2^(exponent - 16383 - 63), mantissa normalised.
    int e = 0;
    // For 44100, 32768 <= 44100 < 65536 gives e = 16. The mantissa is then 44100 << 48 (its top
    // bit at bit 63), and the exponent field is 16383 + 15.
    std::frexp(static_cast<double>(rate), &e); // rate = m x 2^e, 0.5 <= m < 1
    const auto mantissa = static_cast<uint64_t>(rate) << (64 - e);
    return Builder()
        .be16(channels)
        .be32(frames)
        .be16(sampleSize)
        .be16(static_cast<uint16_t>(16383 + e - 1))
        .be64(mantissa)
        .data;
}

Bytes id3Frame(const std::string& id, int version, const Bytes& body) {
    Builder b;
    b.text(id);
    // Version 4 sizes are synchronisation-safe and other versions use a plain 32-bit size; the two
    // flag bytes are always zero.
    if (version == 4) {
        b.syncSafe(static_cast<uint32_t>(body.size()));
    } else {
        b.be32(static_cast<uint32_t>(body.size()));
    }
    return b.le16(0).bytes(body).data;
}

Bytes id3Text(uint8_t encoding, const Bytes& text) {
    return Builder().u8(encoding).bytes(text).data;
}

Bytes id3Tag(int version, uint8_t flags, const Bytes& frames, size_t padding) {
    Builder b;
    b.text("ID3").u8(static_cast<uint8_t>(version)).u8(0).u8(flags);
    // The tag size covers the frames and the padding, not the 10-byte header; the padding is zero
    // bytes after the frames.
    b.syncSafe(static_cast<uint32_t>(frames.size() + padding)).bytes(frames);
    b.data.resize(b.data.size() + padding, 0);
    return b.data;
}

// No byte-order mark is written; each code unit becomes two bytes.
Bytes utf16(const std::u16string& s, bool bigEndian) {
    Builder b;
    for (const char16_t u : s) {
        if (bigEndian) {
            b.be16(u);
        } else {
            b.le16(u);
        }
    }
    return b.data;
}

Bytes dsfData(const std::vector<DsdBits>& channels, uint32_t blockSize, uint64_t groups) {
    Bytes data;
    for (uint64_t g = 0; g < groups; ++g) {
        for (const DsdBits& samples : channels) {
            for (uint32_t j = 0; j < blockSize; ++j) {
                uint8_t byte = 0;
                for (int k = 0; k < 8; ++k) {
                    // Bit k of byte j in group g's block holds sample (g x blockSize + j) x 8 + k.
                    // With blockSize 4096, group 1, byte 0, bit 3, that is sample 32771.
                    const uint64_t at = (g * blockSize + j) * 8 + static_cast<uint64_t>(k);
                    if (at < samples.size() && samples[at] != 0) {
                        byte |= static_cast<uint8_t>(1u << k);
                    }
                }
                data.push_back(byte);
            }
        }
    }
    return data;
}

Bytes dsfFile(uint32_t channels, uint32_t rate, uint32_t bitsPerSample, uint64_t sampleCount,
              uint32_t blockSize, const Bytes& data, const Bytes& tail) {
    // Fixed headers: 28 for "DSD ", 52 for "fmt " and 12 for the "data" header. The metadata
    // pointer is 0 without a tail, otherwise the tail's offset: with 8192 data bytes and a 20-byte
    // tail, total is 8304 and the pointer is 8284.
    const uint64_t total = 28 + 52 + 12 + data.size() + tail.size();
    return Builder()
        .text("DSD ")
        .le64(28)
        .le64(total)
        .le64(tail.empty() ? 0 : total - tail.size())
        .text("fmt ")
        .le64(52)
        .le32(1)                     // format version
        .le32(0)                     // format identifier: DSD raw
        .le32(channels == 1 ? 1 : 2) // channel type
        .le32(channels)
        .le32(rate)
        .le32(bitsPerSample)
        .le64(sampleCount)
        .le32(blockSize)
        .le32(0)
        .text("data")
        .le64(12 + data.size())
        .bytes(data)
        .bytes(tail)
        .data;
}

Bytes dffSound(const std::vector<DsdBits>& channels) {
    Bytes data;
    // The byte count comes from channel 0 rounded up (10 samples give 2 bytes per channel). A
    // longer channel is cut to that length and a shorter one is padded with 0.
    const size_t bytes = channels.empty() ? 0 : (channels[0].size() + 7) / 8;
    for (size_t j = 0; j < bytes; ++j) {
        for (const DsdBits& samples : channels) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k) {
                if (j * 8 + k < samples.size() && samples[j * 8 + k] != 0) {
                    // The earliest sample is in bit 7, the reverse of dsfData.
                    byte |= static_cast<uint8_t>(0x80u >> k);
                }
            }
            data.push_back(byte);
        }
    }
    return data;
}

Bytes dffProp(uint32_t rate, uint16_t channels) {
    Builder chnl;
    chnl.be16(channels);
    for (uint16_t c = 0; c < channels; ++c) {
        chnl.text("C")
            .u8(static_cast<uint8_t>('0' + c / 10))
            .u8(static_cast<uint8_t>('0' + c % 10))
            .text(" ");
    }
    // The CMPR body is the "DSD " type, a count byte of 14 (the length of the name), the name, and
    // a 0 byte that makes the body even.
    const Bytes cmpr = Builder().text("DSD ").u8(14).text("not compressed").u8(0).data;
    return dffChunk("PROP", Builder()
                                .text("SND ")
                                .bytes(dffChunk("FS  ", Builder().be32(rate).data))
                                .bytes(dffChunk("CHNL", chnl.data))
                                .bytes(dffChunk("CMPR", cmpr))
                                .data);
}

Bytes dffForm(const Bytes& chunks) {
    // The form size counts the 4 bytes of "DSD " plus the chunks.
    return Builder().text("FRM8").be64(4 + chunks.size()).text("DSD ").bytes(chunks).data;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // The stream state reflects a failed open as well as a failed write.
    return static_cast<bool>(f);
}

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Stream-buffer iterators read every byte, whitespace included; a file that cannot be opened
    // gives an empty range.
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + name;
}

bool run(const std::string& command) {
    // The parentheses make the redirection apply to the whole command, even when it contains ";"
    // or "&&".
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

} // namespace FixtureBuilder
