// WAV: the PCM containers, RIFF/WAVE and AIFF.
#include "controller/WAV.h"

#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace VantorelleController {

using NUVEL::SysLog::LEVEL_ERROR;

namespace {

// WAVE format tags (and the first two bytes of an extensible file's sub-format GUID).
constexpr uint32_t WAVE_FORMAT_PCM = 1;
constexpr uint32_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr uint32_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Turns the big-endian samples of w bytes in `bytes` bytes at p into little-endian ones.
void swapToLittle(uint8_t* p, size_t bytes, uint32_t w) {
    const size_t n = bytes / w;
    switch (w) {
    case 2:
        for (size_t i = 0; i < n; ++i, p += 2) {
            std::swap(p[0], p[1]);
        }
        break;
    case 3:
        for (size_t i = 0; i < n; ++i, p += 3) {
            std::swap(p[0], p[2]);
        }
        break;
    case 4:
        for (size_t i = 0; i < n; ++i, p += 4) {
            std::swap(p[0], p[3]);
            std::swap(p[1], p[2]);
        }
        break;
    default:
        break;
    }
}

} // namespace

bool WAV::openWAVE() {
    kind = KIND_WAVE;
    static_cast<void>(read4bytes()); // RIFF size: not used
    uint8_t form[8];
    if (!readExact(form, sizeof form) || std::memcmp(form, "WAVEfmt ", 8) != 0) {
        logLine(LEVEL_ERROR, "Not a WAVEfmt format");
        return false;
    }
    const uint32_t fmtSize = read4bytes();
    if (fmtSize < 16) {
        logLine(LEVEL_ERROR, "Length of WAVEfmt must be 16\n");
        return false;
    }
    const uint32_t tag = read2bytes();
    const uint32_t channelCount = read2bytes();
    const uint32_t rate = read4bytes();
    static_cast<void>(read4bytes()); // byte rate
    const uint32_t blockAlign = read2bytes();
    static_cast<void>(read2bytes()); // bits per sample: the block align decides the width
    if (fail()) {
        return false; // "Read error" logged
    }
    uint64_t extra = fmtSize - 16;
    // An extensible file names its real format tag in the first two bytes of its sub-format
    // (after cbSize, valid bits and channel mask), so a float file stays float.
    uint32_t format = tag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && extra >= 24) {
        static_cast<void>(read2bytes()); // cbSize
        static_cast<void>(read2bytes()); // valid bits per sample
        static_cast<void>(read4bytes()); // channel mask
        format = read2bytes();
        extra -= 10;
    }
    skip(extra + (fmtSize & 1));

    static_cast<void>(fileFormat.setChannel(channelCount));
    const uint32_t width = channelCount != 0 ? blockAlign / channelCount : 0;
    SORVANI::FormatID type = 0;
    if (format == WAVE_FORMAT_PCM) {
        switch (width) {
        case 1:
            type = SORVANI::PCM_8;
            break;
        case 2:
            type = SORVANI::PCM_16;
            break;
        case 3:
            type = SORVANI::PCM_24;
            break;
        case 4:
            type = SORVANI::PCM_32;
            break;
        default:
            break;
        }
    } else if (format == WAVE_FORMAT_IEEE_FLOAT && width == 4) {
        type = SORVANI::PCM_FLOAT32;
    }
    // Compressed tags (ADPCM, A-law, ...) leave the type unset and are refused below.
    if (type != 0) {
        static_cast<void>(fileFormat.setFormat(type));
    }
    static_cast<void>(fileFormat.setSpeed(rate));
    if (!acceptFormat(channelCount, rate)) {
        return false;
    }
    decideConversion();
    readCount = 0;
    readBytes = 0;
    blockSize = 0;
    sampleCount = 0;
    channels = 0;
    blockLeft = 0;
    readRiffList();
    return true;
}

bool WAV::openAIFF() {
    kind = KIND_AIFF;
    static_cast<void>(read4bytesBIG()); // FORM size: not used
    uint8_t form[4];
    if (!readExact(form, sizeof form) || std::memcmp(form, "AIFF", 4) != 0) {
        logLine(LEVEL_ERROR, "aiff CckID error");
        return false;
    }
    const std::streamoff firstChunk = tellg();
    // "COMM" may follow other chunks (sox writes a comment first).
    bool found = false;
    for (;;) {
        uint8_t header[8]; // 4-byte identifier, 4-byte big-endian size
        if (!readExact(header, sizeof header)) {
            break;
        }
        const uint32_t size = getBE32(header + 4);
        if (std::memcmp(header, "COMM", 4) == 0) {
            found = size >= 18;
            break;
        }
        skip(uint64_t{size} + (size & 1));
    }
    if (!found) {
        logLine(LEVEL_ERROR, "aiff CckID error");
        return false;
    }
    const uint32_t channelCount = read2bytesBIG();
    static_cast<void>(read4bytesBIG()); // sample frames
    const uint32_t sampleSize = read2bytesBIG();
    // Sample rate: 80-bit IEEE 754 extended, a 16-bit sign and exponent and a 64-bit mantissa.
    const uint32_t exponent = read2bytesBIG() & 0x7FFF;
    const uint64_t mantissa = read8bytesBIG();
    if (fail()) {
        return false; // "Read error" logged
    }
    const double value =
        std::ldexp(static_cast<double>(mantissa), static_cast<int>(exponent) - 16383 - 63);
    const uint32_t rate = value < 4294967296.0 ? static_cast<uint32_t>(value) : 0;

    static_cast<void>(fileFormat.setChannel(channelCount));
    switch (sampleSize) {
    case 8:
        static_cast<void>(fileFormat.setFormat(SORVANI::PCM_8));
        break;
    case 16:
        static_cast<void>(fileFormat.setFormat(SORVANI::PCM_16));
        break;
    case 24:
        static_cast<void>(fileFormat.setFormat(SORVANI::PCM_24));
        break;
    case 32:
        static_cast<void>(fileFormat.setFormat(SORVANI::PCM_32));
        break;
    default:
        break;
    }
    static_cast<void>(fileFormat.setSpeed(rate));
    if (!acceptFormat(channelCount, rate)) {
        return false;
    }
    decideConversion();

    clear();
    seekg(firstChunk);
    for (;;) {
        uint8_t header[8]; // 4-byte identifier, 4-byte big-endian size
        if (!readExact(header, sizeof header)) {
            break;
        }
        const uint32_t size = getBE32(header + 4);
        const uint64_t chunkEnd = static_cast<uint64_t>(tellg()) + size + (size & 1);
        uint8_t magic[4];
        if (std::memcmp(header, "ID3 ", 4) == 0 && size >= 4 && readExact(magic, 4) &&
            std::memcmp(magic, "ID3", 3) == 0) {
            readTagID3(magic[3], size - 4);
        }
        if (chunkEnd > fileSize_) {
            break;
        }
        clear();
        seekg(static_cast<std::streamoff>(chunkEnd));
    }
    // The sound-data search starts at the first chunk, so "SSND" may stand anywhere.
    clear();
    seekg(firstChunk);
    readCount = 0;
    return true;
}

bool WAV::readPCM(NUVEL::Buffer& piece, unsigned long amount) {
    return readChunked(piece, amount, false);
}

bool WAV::readAIFF(NUVEL::Buffer& piece, unsigned long amount) {
    return readChunked(piece, amount, true);
}

bool WAV::readChunked(NUVEL::Buffer& piece, unsigned long amount, bool aiff) {
    const uint64_t want = convert ? scaleAmount(amount, fileFormat, sendFormat) : amount;
    const uint64_t frame = uint64_t{fileFormat.getWid()} * fileFormat.getChannel();
    while (readCount < frame) {
        // The rest of a chunk too short for one frame cannot be played; it is passed over.
        skip(readCount);
        readCount = 0;
        if (chunkPad_) {
            skip(1);
            chunkPad_ = false;
        }
        uint8_t id[4];
        if (!readExact(id, sizeof id)) {
            piece.clear();
            finished = true;
            return true;
        }
        const uint32_t size = aiff ? read4bytesBIG() : read4bytes();
        const uint32_t pad = size & 1;
        if (!aiff && std::memcmp(id, "data", 4) == 0) {
            readCount = size;
            chunkPad_ = pad != 0;
        } else if (aiff && std::memcmp(id, "SSND", 4) == 0 && size >= 8) {
            // Offset and block size come first; the samples start `offset` bytes later.
            const uint32_t offset = read4bytesBIG();
            static_cast<void>(read4bytesBIG());
            if (offset > size - 8) {
                skip(uint64_t{size} - 8 + pad);
                continue;
            }
            skip(offset);
            readCount = size - 8 - offset;
            chunkPad_ = pad != 0;
        } else {
            skip(uint64_t{size} + pad);
        }
    }

    uint64_t len = std::min<uint64_t>(want, readCount);
    len -= len % frame;
    if (len == 0) {
        piece.clear();
        return false; // asked for less than one frame
    }
    // The file is read in chunks of whole frames, each chunk made little-endian and signed
    // and widened while it is still in the cache. The bytes go straight into `piece`, or
    // through the reused raw_ when they are widened. Neither is emptied first: resizing a
    // buffer that already held a piece of this size costs nothing, and every byte kept is
    // written over.
    const uint64_t outFrame =
        convert ? uint64_t{sendFormat.getWid()} * sendFormat.getChannel() : frame;
    const uint64_t chunk = std::max<uint64_t>(READ_CHUNK / frame, 1) * frame;
    // Only the whole frames the file really holds are read; a chunk that claims more ends
    // early.
    const uint64_t present = std::min(len, bytesLeft()) / frame * frame;
    piece.resize(present / frame * outFrame);
    if (convert && raw_.size() < std::min(chunk, present)) {
        raw_.resize(std::min(chunk, present));
    }
    const uint32_t width = fileFormat.getWid();
    const bool unsigned8 = !aiff && fileFormat.type() == SORVANI::PCM_8;
    uint64_t got = 0; // whole frames read, in file bytes
    while (got < present) {
        const uint64_t n = std::min(chunk, present - got);
        uint8_t* at = convert ? raw_.data() : piece.data() + got;
        uint64_t read = n;
        if (!readExact(at, n)) {
            read = static_cast<uint64_t>(std::max<std::streamsize>(gcount(), 0));
        }
        read -= read % frame;
        if (aiff) {
            swapToLittle(at, read, width);
        } else if (unsigned8) {
            // 8-bit WAVE is unsigned with silence at 128; the format word's PCM_8 is signed.
            for (uint64_t i = 0; i < read; ++i) {
                at[i] ^= 0x80;
            }
        }
        if (convert) {
            static_cast<void>(
                widenBytes(at, read, piece.data() + got / frame * outFrame, fileFormat));
        }
        got += read;
        if (read < n) {
            break;
        }
    }
    piece.resize(got / frame * outFrame);
    readCount -= static_cast<uint32_t>(got);
    if (got < len) {
        logLine(LEVEL_ERROR, "Read error");
        finished = true;
        if (piece.empty()) {
            return false;
        }
    }
    return true;
}

} // namespace VantorelleController
