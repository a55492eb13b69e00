#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hand-made audio files for the reader tests: containers and tags that encoders do not write.
namespace FixtureBuilder {

using Bytes = std::vector<uint8_t>;

// Appends numbers and texts in a stated byte order; every call returns the builder.
class Builder {
public:
    Builder& text(const std::string& s);
    Builder& bytes(const Bytes& b);
    Builder& u8(uint8_t v);
    Builder& le16(uint16_t v);
    Builder& le32(uint32_t v);
    Builder& le64(uint64_t v);
    Builder& be16(uint16_t v);
    Builder& be32(uint32_t v);
    Builder& be64(uint64_t v);
    Builder& syncSafe(uint32_t v); // ID3v2: four 7-bit groups

    Bytes data;
};

// RIFF chunk: identifier, little-endian size, body and a pad byte after an odd body.
Bytes riffChunk(const std::string& id, const Bytes& body);
// IFF (AIFF) chunk: as riffChunk with a big-endian size.
Bytes iffChunk(const std::string& id, const Bytes& body);
// DSDIFF chunk: identifier, 64-bit big-endian size, body, pad byte after an odd body.
Bytes dffChunk(const std::string& id, const Bytes& body);
// M4A atom: 32-bit big-endian size (header included), name, body.
Bytes m4aAtom(const std::string& name, const Bytes& body);

// A WAVE "fmt " body of 16 bytes (block align = channels x width).
Bytes waveFmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t width);
// "RIFF" size "WAVE" followed by the chunks.
Bytes riffWave(const Bytes& chunks);
// "FORM" size, form type, chunks.
Bytes iffForm(const std::string& type, const Bytes& chunks);
// AIFF "COMM" body: channels, frames, sample size and the rate as 80-bit extended.
Bytes aiffComm(uint16_t channels, uint32_t frames, uint16_t sampleSize, uint32_t rate);

// ID3v2 text frame: identifier, size (synchronisation-safe for version 4), 2 flag bytes, body.
Bytes id3Frame(const std::string& id, int version, const Bytes& body);
// Text frame body: encoding byte and text bytes.
Bytes id3Text(uint8_t encoding, const Bytes& text);
// ID3v2 tag: "ID3", version, revision 0, flags, synchronisation-safe size, frames, padding.
Bytes id3Tag(int version, uint8_t flags, const Bytes& frames, size_t padding = 0);
// UTF-16 code units as bytes, little- or big-endian.
Bytes utf16(const std::u16string& s, bool bigEndian);

// DSD samples of one channel, earliest first, each 0 or 1.
using DsdBits = std::vector<uint8_t>;
// DSF sound data: `groups` block groups, each the block of channel 0, then channel 1, ...;
// byte j of a block holds 8 samples with the earliest in bit 0. Samples past the end are 0.
Bytes dsfData(const std::vector<DsdBits>& channels, uint32_t blockSize, uint64_t groups);
// DSF file: "DSD " chunk, "fmt " chunk (the given fields), "data" chunk around `data`, then
// `tail` (a bare ID3v2 tag, say).
Bytes dsfFile(uint32_t channels, uint32_t rate, uint32_t bitsPerSample, uint64_t sampleCount,
              uint32_t blockSize, const Bytes& data, const Bytes& tail = {});
// DSDIFF sound data: one byte per channel in turn, earliest sample in bit 7.
Bytes dffSound(const std::vector<DsdBits>& channels);
// DSDIFF "PROP" chunk with "FS  ", "CHNL" (and its channel identifiers) and "CMPR" "DSD ".
Bytes dffProp(uint32_t rate, uint16_t channels);
// "FRM8", the form size, "DSD " and the chunks.
Bytes dffForm(const Bytes& chunks);

// Writes the bytes to a new file; false when it cannot be written.
bool writeFile(const std::string& path, const Bytes& bytes);
// The whole file; empty when it cannot be read.
Bytes readFile(const std::string& path);
// Path of `name` in the test's temporary directory.
std::string tempPath(const std::string& name);
// Runs a shell command with its output discarded; true when it exits with 0.
bool run(const std::string& command);

} // namespace FixtureBuilder
