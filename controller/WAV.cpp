// WAV: opening and container detection, the small readers, the FLAC reader.
#include "controller/WAV.h"

#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace VantorelleController {

using NUVEL::SysLog::LEVEL_ERROR;

void logLine(NUVEL::SysLog::SysLogLevel level, const char* text) {
    // Logs a message that carries no value: the node made by << is dropped at once.
    static_cast<void>(level << text);
}

namespace {

inline uint32_t loadNative32(const uint8_t* p) {
    // memcpy permits an unaligned load and keeps host byte order.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Stores `word` little-endian, Copies times from `to`.
template <int Copies> inline void storeWord(uint8_t* to, uint32_t word) {
    // The word is swapped on big-endian hosts, so the bytes written are always little-endian.
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap32(word);
    }
    for (int c = 0; c < Copies; ++c) {
        std::memcpy(to + 4 * c, &word, sizeof word);
    }
}

// n samples of W bytes each to 32-bit words (the sample in the high bytes), each written
// Copies times. W and Copies are constants and the pointers unaliased, so that the loops
// become vector code: this runs for every sample of a widened track.
template <uint32_t W, int Copies>
void widenSamples(const uint8_t* __restrict in, uint8_t* __restrict to, size_t n) {
    if constexpr (W == 3) {
        // Four bytes from the sample's first: the fourth, the next sample's, is shifted out.
        // The last sample is read byte by byte, as no byte follows it.
        size_t i = 0;
        for (; i + 1 < n; ++i) {
            uint32_t v = loadNative32(in + 3 * i);
            if constexpr (std::endian::native == std::endian::big) {
                v = __builtin_bswap32(v);
            }
            storeWord<Copies>(to + 4 * Copies * i, v << 8);
        }
        // This step is taken only for the last sample, so nothing past the input's last byte is
        // read.
        if (i < n) {
            const uint8_t* last = in + 3 * i;
            const uint32_t v = uint32_t{last[0]} | uint32_t{last[1]} << 8 | uint32_t{last[2]} << 16;
            storeWord<Copies>(to + 4 * Copies * i, v << 8);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            uint32_t v = 0;
            for (uint32_t k = 0; k < W; ++k) {
                v |= static_cast<uint32_t>(in[W * i + k]) << (8 * k);
            }
            // Bytes are assembled little-endian and moved to the top. For a width of 2, bytes 0x34
            // 0x12 give 0x1234, shifted by 16 to 0x12340000. A width of 1 shifts by 24 and a width
            // of 4 not at all.
            storeWord<Copies>(to + 4 * Copies * i, v << (32 - 8 * W));
        }
    }
}

template <int Copies>
void widenSamples(const uint8_t* __restrict in, uint8_t* __restrict to, size_t n, uint32_t w) {
    switch (w) {
    case 1:
        widenSamples<1, Copies>(in, to, n);
        break;
    case 2:
        widenSamples<2, Copies>(in, to, n);
        break;
    case 3:
        widenSamples<3, Copies>(in, to, n);
        break;
    default:
        // Any width other than 1, 2 or 3 is handled as 4 bytes.
        widenSamples<4, Copies>(in, to, n);
        break;
    }
}

} // namespace

size_t widenBytes(const uint8_t* in, size_t bytes, uint8_t* to,
                  const SORVANI::FormatConfigure& from) {
    const uint32_t w = from.getWid();
    // Only whole samples count: trailing bytes short of one sample are ignored, and a width of 0
    // produces nothing.
    const size_t n = w != 0 ? bytes / w : 0;
    if (n == 0) {
        return 0;
    }
    // Mono samples are written twice, as left and right, so 6 bytes of 16-bit mono become 24 bytes
    // and 6 bytes of 16-bit stereo become 12.
    if (from.getChannel() == 1) {
        widenSamples<2>(in, to, n, w);
        return 8 * n;
    }
    widenSamples<1>(in, to, n, w);
    return 4 * n;
}

void widenInto(const NUVEL::Buffer& in, NUVEL::Buffer& to, const SORVANI::FormatConfigure& from) {
    const uint32_t w = from.getWid();
    const size_t n = w != 0 ? in.size() / w : 0;
    // The output is sized before writing, so `to` is empty when no whole sample is present.
    to.resize(n * (from.getChannel() == 1 ? 8 : 4));
    if (n != 0) {
        static_cast<void>(widenBytes(in.data(), in.size(), to.data(), from));
    }
}

void widenTo32Stereo(NUVEL::Buffer& out, const SORVANI::FormatConfigure& from) {
    NUVEL::Buffer wide;
    // A separate buffer is needed because widenSamples takes unaliased input and output, and the
    // output is larger than the input.
    widenInto(out, wide, from);
    out.swap(wide);
}

uint64_t scaleAmount(unsigned long amount, const SORVANI::FormatConfigure& file,
                     const SORVANI::FormatConfigure& send) {
    const uint64_t fileFrame = uint64_t{file.getWid()} * file.getChannel();
    const uint64_t sendFrame = uint64_t{send.getWid()} * send.getChannel();
    // Converts a byte count in the send format into file bytes holding the same number of frames.
    // With a send frame of 8 bytes (32-bit stereo) and a file frame of 2 bytes (16-bit mono), 8000
    // becomes 2000.
    return uint64_t{amount} * fileFrame / sendFrame;
}

bool WAV::open(const std::filesystem::path& p, bool convertAllowed) {
    if (is_open()) {
        close();
    }
    // Every field is reset because the object is reused across tracks. clear() drops the stream's
    // error flags from the previous file.
    clear();
    title.clear();
    block.clear();
    block.shrink_to_fit();
    raw_ = NUVEL::Buffer{};
    gathered_ = NUVEL::Buffer{};
    flac = FlacDecode{};
    decoded.close();
    wavpack.close();
    lossy = false;
    artist.clear();
    album.clear();
    cover = {};
    coverType.clear();
    path = p;
    convert = convertAllowed;
    fileFormat = {};
    sendFormat = {};
    index = 0;
    finished = false;
    kind = 0;
    readCount = 0;
    readBytes = 0;
    blockSize = 0;
    sampleCount = 0;
    channels = 0;
    blockLeft = blockAt = blockHeld = 0;
    dffSize = dffChunkLeft = dffDataLeft = 0;
    dffType = 0;
    flacPos = 0;
    flacDecodePending = true;
    fileSize_ = formStart_ = 0;
    chunkPad_ = false;
    m4aDepth_ = 0;
    dffChannels_ = dffRate_ = 0;
    dffDST_ = false;

    std::ifstream::open(p, std::ios::binary);
    if (!is_open()) {
        logLine(LEVEL_ERROR, "file open error");
        return false;
    }
    std::error_code ec;
    fileSize_ = std::filesystem::file_size(p, ec);
    if (ec) {
        // Without a size, bytesLeft() returns 0, so readText() refuses every text and skip() jumps
        // to the end.
        fileSize_ = 0;
    }

    uint8_t magic[4];
    if (!readExact(magic, 4)) {
        logLine(LEVEL_ERROR, "Read error");
        return false;
    }
    if (std::memcmp(magic, "ID3", 3) == 0) {
        // The fourth magic byte is the ID3v2 version. After the tag, the next four bytes are read
        // as the container magic.
        if (!readLeadingID3(magic[3])) {
            return false;
        }
        if (!readExact(magic, 4)) {
            logLine(LEVEL_ERROR, "Read error");
            return false;
        }
    }
    // Four bytes back from the position after the magic just read.
    formStart_ = static_cast<uint64_t>(tellg()) - 4;

    bool ok = false;
    if (std::memcmp(magic, "RIFF", 4) == 0) {
        ok = openWAVE();
    } else if (std::memcmp(magic, "DSD ", 4) == 0) {
        ok = openDSF();
    } else if (std::memcmp(magic, "FRM8", 4) == 0) {
        ok = openDFF();
    } else if (std::memcmp(magic, "fLaC", 4) == 0) {
        ok = openFLAC();
    } else if (std::memcmp(magic, "FORM", 4) == 0) {
        ok = openAIFF();
    } else {
        // Files with an unrecognised magic go to the decoding libraries.
        switch (openDecoded(magic)) {
        case FFDecode::Opened::OK:
            ok = true;
            break;
        case FFDecode::Opened::REFUSED:
            return false;
        case FFDecode::Opened::NOT_AUDIO:
            // An M4A file without audio keeps no format and no kind: it is opened for its
            // tags only. Anything else is refused here.
            ok = openM4A(magic);
            break;
        }
    }
    if (!ok) {
        return false;
    }
    // The fallbacks apply only after a successful open, so a failed file keeps the empty fields
    // set above.
    fallBackTags();
    return true;
}

bool WAV::acceptFormat(unsigned channelCount, unsigned long rate) {
    // The checks read fileFormat, which the container reader has already filled in; the arguments
    // only feed the messages.
    if ((fileFormat.id & SORVANI::MASK_CHANNEL) == 0) {
        if (auto n = (LEVEL_ERROR << "unsupported channel count ")) {
            n->putUInt32(channelCount);
        }
        return false;
    }
    if (fileFormat.type() == 0) {
        logLine(LEVEL_ERROR, "unsupported sample format");
        return false;
    }
    if (fileFormat.getSpeed() == 0) {
        if (auto n = (LEVEL_ERROR << "unsupported sample rate ")) {
            n->putUInt64(rate);
        }
        return false;
    }
    return true;
}

void WAV::decideConversion() {
    // Signed PCM of 8 to 24 bits with one or two channels widens, e.g. 24-bit stereo is sent as
    // 32-bit stereo. Otherwise convert is cleared and the file format is sent as it is.
    if (convert && fileFormat.isPCM() && fileFormat.isSigned() && fileFormat.getBits() < 32 &&
        fileFormat.getChannel() <= 2) {
        sendFormat = fileFormat;
        static_cast<void>(sendFormat.setFormat(SORVANI::PCM_32));
        static_cast<void>(sendFormat.setChannel(2));
        return;
    }
    convert = false;
    sendFormat = fileFormat;
}

void WAV::fallBackTags() {
    // A leading one- or two-digit number ("07 Intro", "12 Days") is the track number.
    auto leadingNumber = [](const std::string& text) {
        // A single character gives 0, and "7 Days" gives 7 because the second character is not a
        // digit.
        if (text.size() < 2 || text[0] < '0' || text[0] > '9') {
            return 0;
        }
        const int first = text[0] - '0';
        if (text[1] >= '0' && text[1] <= '9') {
            return first * 10 + (text[1] - '0');
        }
        return first;
    };
    const std::string stem = path.stem().string();
    // A track number from a tag wins, then a number at the start of the title, then one at the
    // start of the file name.
    if (index == 0) {
        index = leadingNumber(title);
    }
    if (index == 0) {
        index = leadingNumber(stem);
    }
    if (title.empty()) {
        title = stem;
    }
}

bool WAV::readExact(void* to, uint64_t n) {
    if (n == 0) {
        // A read of zero bytes reports only the stream state.
        return !fail();
    }
    read(static_cast<char*>(to), static_cast<std::streamsize>(n));
    return !fail() && static_cast<uint64_t>(gcount()) == n;
}

uint64_t WAV::readNumber(int n, bool big) {
    uint8_t b[8];
    // At most 8 bytes fit. For big-endian input the first byte is the most significant, so 01 02
    // reads as 0x0102 big-endian and as 0x0201 otherwise.
    if (!readExact(b, static_cast<uint64_t>(n))) {
        logLine(LEVEL_ERROR, "Read error");
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int k = big ? i : n - 1 - i;
        v = (v << 8) | b[k];
    }
    return v;
}

uint32_t WAV::read1bytes() {
    return static_cast<uint32_t>(readNumber(1, false));
}
uint32_t WAV::read2bytes() {
    return static_cast<uint32_t>(readNumber(2, false));
}
uint32_t WAV::read4bytes() {
    return static_cast<uint32_t>(readNumber(4, false));
}
uint64_t WAV::read8bytes() {
    return readNumber(8, false);
}
uint32_t WAV::read2bytesBIG() {
    return static_cast<uint32_t>(readNumber(2, true));
}
uint32_t WAV::read4bytesBIG() {
    return static_cast<uint32_t>(readNumber(4, true));
}
uint64_t WAV::read8bytesBIG() {
    return readNumber(8, true);
}

void WAV::skip(uint64_t n) {
    // A failed stream is left where it stands.
    if (n == 0 || fail()) {
        return;
    }
    // A skip past the end of the file is not an error by itself; the next read fails.
    const uint64_t remaining = bytesLeft();
    if (n > remaining) {
        seekg(0, std::ios::end);
        setstate(std::ios::eofbit);
        return;
    }
    seekg(static_cast<std::streamoff>(n), std::ios::cur);
}

uint64_t WAV::bytesLeft() {
    const std::streamoff pos = tellg();
    // Zero when tellg() fails, the size is unknown, or the position is at or past the end.
    if (pos < 0 || static_cast<uint64_t>(pos) >= fileSize_) {
        return 0;
    }
    return fileSize_ - static_cast<uint64_t>(pos);
}

bool WAV::readText(std::string& text, uint64_t n) {
    // Oversized or truncated texts are skipped without allocating, so a size field cannot make
    // this allocate more than TEXT_CAP bytes. `text` is untouched and false is returned.
    if (n > TEXT_CAP || n > bytesLeft()) {
        skip(n);
        return false;
    }
    text.resize(n);
    return readExact(text.data(), n);
}

bool WAV::openFLAC() {
    // The decoder reads the file itself; a failed close only sets the failbit.
    close();
    // This pass reads only the metadata. readFLAC() opens the decoder again to decode, so samples
    // taken during this pass are discarded below.
    if (!flac.open(path, false)) {
        return false;
    }
    fileFormat = flac.format;
    title = flac.title;
    index = flac.track;
    kind = KIND_FLAC;
    flac.samples.clear();
    if (fileFormat.id == 0) {
        // No STREAMINFO was read: the decoder could not be initialised on this file.
        logLine(LEVEL_ERROR, "FLAC stream information missing");
        return false;
    }
    if (!acceptFormat(lastStreamInfo().channels, lastStreamInfo().sampleRate)) {
        return false;
    }
    decideConversion();
    return true;
}

bool WAV::readFLAC(NUVEL::Buffer& piece, unsigned long amount) {
    if (flacDecodePending) {
        flacDecodePending = false;
        if (!flac.open(path, true)) {
            return false;
        }
        // The samples are laid out in the decoder's format: it must be the one opened.
        if (flac.format.id != fileFormat.id) {
            flac.close();
            piece.clear();
            finished = true;
            logLine(LEVEL_ERROR, "Read error");
            return false;
        }
    }
    // Without widening, the decoder's bytes are the upload format. When take() fails, the track
    // simply ends, with no error reported.
    if (!convert) {
        if (!flac.take(piece, amount)) {
            finished = true;
            return true;
        }
        flacPos += piece.size();
        return true;
    }
    // When widening, the file bytes for the same number of frames are taken and then widened into
    // `piece`.
    if (!flac.take(raw_, scaleAmount(amount, fileFormat, sendFormat))) {
        piece.clear();
        finished = true;
        return true;
    }
    flacPos += raw_.size();
    widenInto(raw_, piece, fileFormat);
    return true;
}

FFDecode::Opened WAV::openDecoded(const uint8_t* magic) {
    if (std::memcmp(magic, "wvpk", 4) == 0) {
        const WavPackDecode::Opened opened = wavpack.open(path);
        if (opened == WavPackDecode::Opened::REFUSED) {
            return FFDecode::Opened::REFUSED;
        }
        // The decoder reads the file itself.
        close();
        fileFormat = wavpack.format;
        lossy = wavpack.lossy;
        takeTags(wavpack.tags);
        if (opened == WavPackDecode::Opened::DSD) {
            // DSD is never widened.
            convert = false;
            kind = KIND_WAVPACK_DSD;
        } else {
            kind = KIND_WAVPACK;
            decideConversion();
        }
        return FFDecode::Opened::OK;
    }
    const FFDecode::Opened opened = decoded.open(path);
    if (opened != FFDecode::Opened::OK) {
        return opened;
    }
    close();
    fileFormat = decoded.format;
    lossy = decoded.lossy;
    kind = KIND_DECODED;
    takeTags(decoded.tags);
    decideConversion();
    return FFDecode::Opened::OK;
}

void WAV::takeTags(const TrackTagInfo& tags) {
    // Tags the library found win over a leading ID3v2 tag read before it.
    if (!tags.title.empty()) {
        title = tags.title;
    }
    if (tags.track != 0) {
        index = tags.track;
    }
    // Artist, album and cover are always replaced, even when empty, unlike the title and track
    // number.
    artist = tags.artist;
    album = tags.album;
    cover = tags.cover;
    coverType = tags.coverType;
}

bool WAV::readDecoded(NUVEL::Buffer& piece, unsigned long amount) {
    NUVEL::Buffer& to = convert ? raw_ : piece;
    const uint64_t n = convert ? scaleAmount(amount, fileFormat, sendFormat) : amount;
    const bool wv = kind == KIND_WAVPACK;
    if (!(wv ? wavpack.take(to, n) : decoded.take(to, n))) {
        piece.clear();
        finished = true;
        // An end of stream gives true with an empty piece. Only a decoder that reports failure
        // turns it into false.
        return !(wv ? wavpack.failed() : decoded.failed());
    }
    if (convert) {
        widenInto(raw_, piece, fileFormat);
    }
    return true;
}

bool WAV::readWavPackDsd(NUVEL::Buffer& piece, unsigned long amount, ReadRese& rese) {
    const uint64_t ch = fileFormat.getChannel();
    const uint64_t step = 4 * ch;
    // For example, stereo needs a multiple of 8 bytes and a repacker with two channels.
    if (amount == 0 || amount % step != 0 || rese.channelCount != static_cast<int>(ch)) {
        piece.clear();
        return false;
    }
    // Bytes that complete no word stay in the repacker, so that an empty piece always means
    // the end.
    do {
        wavpack.fill(amount);
        const size_t available = wavpack.available();
        // Fewer bytes than one per channel means the decoder has nothing left.
        if (available < ch) {
            piece.clear();
            finished = true;
            return !wavpack.failed();
        }
        piece.resize(amount);
        uint64_t produced = 0;
        // Only the bytes packed into words are consumed. The rest stay in the decoder's buffer for
        // the next fill.
        wavpack.consume(
            packDsdBytes(wavpack.data(), available, piece.data(), amount, produced, rese));
        piece.resize(produced);
    } while (piece.empty());
    return true;
}

} // namespace VantorelleController
