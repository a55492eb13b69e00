#pragma once

#include "controller/FFDecode.h"
#include "controller/FlacDecode.h"
#include "controller/WavPackDecode.h"
#include "foundation/Buffer.h"
#include "format/FormatConfigure.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace VantorelleController {

// UTF-16 code units to UTF-8, each unit on its own: 0 is dropped, 1-0x7F give one byte,
// 0x80-0x7FF two, every other unit (surrogates and a byte-order mark included) three.
std::string utf16utf8(const std::u16string& text);

// Reader of one audio file of any supported container: WAVE, AIFF, DSF, DSDIFF and FLAC by
// their own readers; every other file (ALAC, WavPack, TTA, APE, MP3, AAC, Vorbis, Opus, ...)
// through a decoding library; an M4A file without audio for its tags only. open() reads the
// header and tags; the reader of `kind` then delivers the audio piece by piece. One thread at
// a time.
class WAV : public std::ifstream {
public:
    // Per-channel bit accumulator that packs 1-bit DSD into 32-bit words, earliest sample in
    // bit 31. Outlives the tracks, so the word grouping runs on across track boundaries.
    class ReadRese {
    public:
        static const uint8_t swapBitsTable[256]; // entry i: i with its 8 bits reversed

        // Copies the upload format; every accumulator byte starts as its mute byte.
        explicit ReadRese(SORVANI::FormatConfigure& f);

        // The per-channel steps below work on fixed groups of four lanes through unaliased
        // pointers, so the compiler turns them into vector operations over the channels.

        // Appends the byte lanes[c] (earliest sample in bit 7) to channel c. `lanes` holds 32
        // entries below 256.
        void appendByte(const uint64_t* __restrict lanes) {
            uint64_t* __restrict a = acc;
            for (int c0 = 0; c0 < channelCount; c0 += 4) {
                for (int l = 0; l < 4; ++l) {
                    a[c0 + l] = (a[c0 + l] << 8) | lanes[c0 + l];
                }
            }
            bits += 8;
        }
        // Appends the k (1-7) low bits of lanes[c] to channel c. `lanes` holds 32 entries.
        void appendBits(const uint64_t* __restrict lanes, int k) {
            uint64_t* __restrict a = acc;
            const uint64_t mask = (uint64_t{1} << k) - 1;
            for (int c0 = 0; c0 < channelCount; c0 += 4) {
                for (int l = 0; l < 4; ++l) {
                    a[c0 + l] = (a[c0 + l] << k) | (lanes[c0 + l] & mask);
                }
            }
            bits += k;
        }
        // With 32 bits or more held: the 32 oldest into words[c] (room for 32), oldest in bit
        // 31, and true; otherwise false.
        bool full(unsigned* __restrict words) {
            if (bits < 32) {
                return false;
            }
            bits -= 32;
            const uint64_t* __restrict a = acc;
            const int shift = bits;
            for (int c0 = 0; c0 < channelCount; c0 += 4) {
                for (int l = 0; l < 4; ++l) {
                    words[c0 + l] = static_cast<unsigned>(a[c0 + l] >> shift);
                }
            }
            return true;
        }
        // Appends n whole words per channel and delivers the n words per channel they complete,
        // in place. `words` holds n groups of one word per channel in channel order, each word
        // little-endian with the earliest of its 32 samples in bit 31; afterwards it holds the
        // delivered words in the same layout, as full() gives them. Only while at most 7 bits
        // are held: each appended word then completes exactly one, and `bits` stays as it is.
        void fullRun(uint8_t* words, size_t n);
        // The bits still held as one last word per channel (little-endian), topped up with the
        // mute pattern; empty when none are held. Nothing is held afterwards.
        void final(NUVEL::Buffer& out);

        SORVANI::FormatConfigure format; // copy of the upload format
        int channelCount;                // format.getChannel()
        uint64_t acc[32];                // per channel; new bits enter at the low end
        int bits;                        // bits held and not yet delivered
    };

    // Values of `kind`.
    static constexpr int KIND_WAVE = 1;
    static constexpr int KIND_DSF = 2;
    static constexpr int KIND_DFF = 3;
    static constexpr int KIND_FLAC = 4;
    static constexpr int KIND_AIFF = 5;
    static constexpr int KIND_DECODED = 6;     // PCM decoded by FFDecode
    static constexpr int KIND_WAVPACK_DSD = 7; // DSD in WavPack, by WavPackDecode
    static constexpr int KIND_WAVPACK = 8;     // PCM in WavPack, by WavPackDecode

    // Opens `p`, reads its header and tags. False (logged) when the file cannot be read, its
    // container is unknown or its header or format is refused. An M4A file without audio
    // opens with its tags only (no format, no kind). `convertAllowed`: widen small stereo/mono
    // PCM to 32-bit stereo.
    [[nodiscard]] bool open(const std::filesystem::path& p, bool convertAllowed);
    // Walks M4A child atoms within `size` bytes for the title and track number, printing
    // "unk " lines for other atoms on standard output; returns the bytes consumed.
    long readChildM4A(long size);

    // The readers below replace `out` with the next piece of at most `amount` bytes of the
    // upload format. True with bytes: more may follow (or, with `finished` set, the file ended
    // early, logged). True, `out` empty, `finished` set: no more audio. False, `out` empty:
    // a read error or a malformed file.
    [[nodiscard]] bool readPCM(NUVEL::Buffer& out, unsigned long amount);  // WAVE
    [[nodiscard]] bool readAIFF(NUVEL::Buffer& out, unsigned long amount); // AIFF
    // DSD: `amount` must be a multiple of 4 x channels and `rese` built for the same channels.
    [[nodiscard]] bool readDSF(NUVEL::Buffer& out, unsigned long amount, ReadRese& rese);
    [[nodiscard]] bool readDFF(NUVEL::Buffer& out, unsigned long amount, ReadRese& rese);
    // One step of the resumable DSDIFF walk: `handler` gets the sound bytes left (0 at the end
    // of the form) and may consume them. False when a size check fails or the handler fails.
    [[nodiscard]] bool _readDFF(std::function<bool(std::ifstream&, unsigned long&)> handler);
    // FLAC: decodes as far as each call needs; false when no decoder could be created.
    [[nodiscard]] bool readFLAC(NUVEL::Buffer& out, unsigned long amount);
    // PCM of the decoding libraries (KIND_DECODED, KIND_WAVPACK), decoded as far as each call
    // needs.
    [[nodiscard]] bool readDecoded(NUVEL::Buffer& out, unsigned long amount);
    // DSD in WavPack; `amount` and `rese` as for readDFF.
    [[nodiscard]] bool readWavPackDsd(NUVEL::Buffer& out, unsigned long amount, ReadRese& rese);

    // Little-endian (and *BIG big-endian) unsigned numbers; 0 and "Read error" on failure.
    uint32_t read1bytes();
    uint32_t read2bytes();
    uint32_t read4bytes();
    uint64_t read8bytes();
    uint32_t read2bytesBIG();
    uint32_t read4bytesBIG();
    uint64_t read8bytesBIG();

    SORVANI::FormatConfigure fileFormat; // as stored in the file
    SORVANI::FormatConfigure sendFormat; // 32-bit stereo PCM when `convert` is set
    uint32_t readCount = 0;              // WAVE/AIFF: bytes left in the sound-data chunk
    uint64_t readBytes = 0;              // DSF: bytes left in the "data" chunk
    int kind = 0;                        // KIND_*; any other value delivers no audio
    bool finished = false;               // the track has no more audio
    uint32_t blockSize = 0;              // DSF: bytes per channel block
    uint64_t sampleCount = 0;            // DSF: samples per channel still to deliver
    int channels = 0;                    // DSF: channel count
    std::vector<uint8_t> block;          // DSF: whole block groups (channels x blockSize)
    uint64_t blockLeft = 0;              // DSF: bytes of the group in use not yet used
    uint64_t blockAt = 0;                // DSF: offset in `block` of the group in use
    uint64_t blockHeld = 0;              // DSF: bytes of `block` read from the file
    std::string title;                   // track title; empty when none
    int index = 0;                       // track number; 0 when none
    bool convert = false;                // widening to 32-bit stereo in force
    uint64_t dffSize = 0;                // DSDIFF: bytes of the form not yet walked
    uint32_t dffType = 0;                // DSDIFF: form type
    uint64_t dffChunkLeft = 0;           // DSDIFF: bytes left in the chunk being walked
    uint64_t dffDataLeft = 0;            // DSDIFF: bytes left in the "DSD " sound chunk
    uint64_t flacPos = 0;                // FLAC: decoded bytes already delivered
    FlacDecode flac;                     // FLAC: format, tags, decoder and samples not yet read
    bool flacDecodePending = true;       // FLAC: the decoder for the reads has not started yet
    std::filesystem::path path;          // the file's path
    // Filled by the decoding libraries only (the container readers keep them empty/false):
    bool lossy = false;         // decoded from a lossy codec: not the stored samples
    std::string artist;         // empty when none
    std::string album;          // empty when none
    std::vector<uint8_t> cover; // embedded front cover (JPEG or PNG); empty when none
    std::string coverType;      // "image/jpeg" or "image/png"; empty when none
    FFDecode decoded;           // KIND_DECODED: decoder and audio not yet read
    WavPackDecode wavpack;      // KIND_WAVPACK(_DSD): decoder and bytes not yet read

private:
    // Where an ID3v2 tag stands; it decides frame-size coding, text encodings and failures.
    enum class Id3Form {
        LEADING, // in front of the container: errors are logged and the rest of the tag skipped
        CHUNK,   // DSF or AIFF tag: UTF-16 text too; errors end the walk silently
        DFF,     // DSDIFF "ID3 " chunk: a frame that does not fit fails the walk
    };
    // How a walk over ID3v2 frames ended.
    enum class FrameWalk {
        DONE,        // the tag size is used up
        PADDING,     // a zero byte where a frame identifier belongs
        BAD_ID,      // an identifier byte of 0x80 or more
        TOO_BIG,     // a frame (or its header) does not fit the rest of the tag
        READ_FAILED, // the file ended inside the tag
    };

    bool readExact(void* to, uint64_t n);
    uint64_t readNumber(int n, bool big);
    void skip(uint64_t n);
    uint64_t bytesLeft();
    bool readText(std::string& text, uint64_t n);
    bool acceptFormat(unsigned channelCount, unsigned long rate);
    void decideConversion();
    void fallBackTags();

    bool openWAVE();
    bool openAIFF();
    bool openDSF();
    bool openDFF();
    bool openFLAC();
    bool openM4A(const uint8_t* first);
    // Opens the file through the decoding libraries (libwavpack for "wvpk", FFmpeg for the
    // rest).
    FFDecode::Opened openDecoded(const uint8_t* magic);
    void takeTags(const TrackTagInfo& tags);
    // Interleaved DSD bytes (one per channel in turn, earliest sample in bit 7, `got` of them)
    // through `rese` into whole words at dest + produced (`dest` has room for `amount` bytes, a
    // multiple of 4 x channels), `produced` advanced past them; returns the bytes used. Stops
    // where the next word would not fit.
    uint64_t packDsdBytes(const uint8_t* raw, uint64_t got, uint8_t* dest, uint64_t amount,
                          uint64_t& produced, ReadRese& rese);

    bool readLeadingID3(uint8_t version);
    void readTagID3(uint8_t version, uint64_t available);
    FrameWalk walkID3Frames(uint64_t size, int version, Id3Form form, uint64_t& used);
    void applyID3Text(const char* id, uint8_t encoding, const std::string& raw, Id3Form form);
    void readRiffList();
    void readM4AData(uint64_t body, bool isTitle);
    bool readChunked(NUVEL::Buffer& out, unsigned long amount, bool aiff);
    bool feedDFF(const std::function<bool(std::ifstream&, unsigned long&)>& handler);

    uint64_t fileSize_ = 0;    // size of the open file
    uint64_t formStart_ = 0;   // offset of the container magic (behind a leading ID3v2 tag)
    bool chunkPad_ = false;    // WAVE/AIFF: a pad byte follows the sound-data chunk in use
    int m4aDepth_ = 0;         // nesting of readChildM4A, bounded against hostile files
    uint32_t dffChannels_ = 0; // DSDIFF: channel count from "CHNL"
    uint32_t dffRate_ = 0;     // DSDIFF: sample rate from "FS  "
    bool dffDST_ = false;      // DSDIFF: a "DST " (compressed sound) chunk was met
    // Reused between reads, so that steady streaming allocates nothing: file bytes before
    // widening (WAVE, AIFF, FLAC) or DSDIFF sound bytes; DSD words gathered for the repacker.
    NUVEL::Buffer raw_;
    NUVEL::Buffer gathered_;
};

} // namespace VantorelleController
