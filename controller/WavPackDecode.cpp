#include "controller/WavPackDecode.h"

#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace VantorelleController {

using NUVEL::SysLog::LEVEL_ERROR;

namespace {

// DSD is delivered as the DSDIFF reader delivers it: 1-bit, earliest sample at the top of
// little-endian 32-bit words.
constexpr SORVANI::FormatID DSD_UPLOAD = SORVANI::DSD1_MSB_LITTLE_32;
// Frames per channel decoded in one call.
constexpr uint32_t UNPACK_FRAMES = 4096;

std::string tagText(WavpackContext* wpc, const char* item) {
    const int size = WavpackGetTagItem(wpc, item, nullptr, 0);
    if (size <= 0 || static_cast<uint64_t>(size) > TEXT_CAP) {
        return {};
    }
    std::string text(static_cast<size_t>(size) + 1, '\0');
    const int got = WavpackGetTagItem(wpc, item, text.data(), size + 1);
    text.resize(static_cast<size_t>(std::clamp(got, 0, size)));
    return text;
}

// The low W bytes of each of n samples, little-endian. W is a constant so that the loop
// unrolls: this runs for every sample of the file.
template <uint32_t W> void pack(const int32_t* from, uint8_t* to, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint32_t>(from[i]);
        for (uint32_t k = 0; k < W; ++k) {
            to[W * i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
    }
}

} // namespace

void WavPackDecode::ContextFree::operator()(WavpackContext* p) const {
    WavpackCloseFile(p);
}

void WavPackDecode::close() {
    context_.reset();
    unpacked_ = {};
    bytes_ = {};
    used_ = 0;
    framesLeft_ = 0;
}

WavPackDecode::Opened WavPackDecode::open(const std::filesystem::path& p) {
    close();
    format = {};
    lossy = false;
    tags = {};
    failed_ = false;
    seconds_ = 0;
    char error[80] = {};
    // Native DSD: each "sample" is one byte of 8 DSD samples, earliest in bit 7. Multichannel
    // files are opened as they are, and refused below.
    context_.reset(
        WavpackOpenFileInput(p.c_str(), error, OPEN_TAGS | OPEN_DSD_NATIVE | OPEN_ALT_TYPES, 0));
    if (!context_) {
        logLine(LEVEL_ERROR, "WavPack open error");
        return Opened::REFUSED;
    }
    WavpackContext* wpc = context_.get();
    const bool dsd = (WavpackGetQualifyMode(wpc) & QMODE_DSD_AUDIO) != 0;
    const int mode = WavpackGetMode(wpc);
    channels_ = WavpackGetNumChannels(wpc);
    const uint32_t rate = dsd ? WavpackGetNativeSampleRate(wpc) : WavpackGetSampleRate(wpc);
    if (channels_ < 1 || channels_ > 2 || !format.setChannel(static_cast<unsigned>(channels_))) {
        if (auto n = (LEVEL_ERROR << "unsupported channel count ")) {
            n->putSInt32(channels_);
        }
        close();
        return Opened::REFUSED;
    }
    if (dsd) {
        static_cast<void>(format.setFormat(DSD_UPLOAD));
        width_ = 1;
    } else if (!choosePcm(WavpackGetBytesPerSample(wpc), (mode & MODE_FLOAT) != 0)) {
        logLine(LEVEL_ERROR, "unsupported sample format");
        close();
        return Opened::REFUSED;
    }
    if (!format.setSpeed(rate) || !format.isValid()) {
        if (auto n = (LEVEL_ERROR << "unsupported sample rate ")) {
            n->putUInt32(rate);
        }
        close();
        return Opened::REFUSED;
    }
    // A hybrid file decodes without its correction file to fewer than the stored bits.
    lossy = (mode & MODE_LOSSLESS) == 0;
    const int64_t frames = WavpackGetNumSamples64(wpc);
    // An unknown length (-1) is read to the end of the blocks.
    framesLeft_ = frames >= 0 ? static_cast<uint64_t>(frames) : UINT64_MAX;
    const uint64_t perSecond = dsd ? rate / 8 : rate;
    seconds_ = frames > 0 ? static_cast<uint64_t>(frames) / perSecond : 0;
    readTags();
    return dsd ? Opened::DSD : Opened::PCM;
}

bool WavPackDecode::choosePcm(int bytesPerSample, bool isFloat) {
    width_ = static_cast<uint32_t>(bytesPerSample);
    if (isFloat) {
        return bytesPerSample == 4 && format.setFormat(SORVANI::PCM_FLOAT32);
    }
    // Samples come right-justified in the container's bytes, as a WAVE file holds them; 8-bit
    // ones signed.
    switch (bytesPerSample) {
    case 1:
        return format.setFormat(SORVANI::PCM_8);
    case 2:
        return format.setFormat(SORVANI::PCM_16);
    case 3:
        return format.setFormat(SORVANI::PCM_24);
    case 4:
        return format.setFormat(SORVANI::PCM_32);
    default:
        return false;
    }
}

void WavPackDecode::readTags() {
    WavpackContext* wpc = context_.get();
    tags.title = tagText(wpc, "Title");
    tags.artist = tagText(wpc, "Artist");
    tags.album = tagText(wpc, "Album");
    tags.track = TrackTagInfo::trackNumber(tagText(wpc, "Track").c_str());
    // A binary cover item is a file name, a zero byte, then the picture.
    const char* item = "Cover Art (Front)";
    const int size = WavpackGetBinaryTagItem(wpc, item, nullptr, 0);
    if (size <= 0 || static_cast<size_t>(size) > COVER_CAP) {
        return;
    }
    std::vector<uint8_t> value(static_cast<size_t>(size));
    const int got = WavpackGetBinaryTagItem(wpc, item, reinterpret_cast<char*>(value.data()), size);
    const auto end = value.begin() + std::clamp(got, 0, size);
    const auto zero = std::find(value.begin(), end, 0);
    if (zero == end) {
        return;
    }
    tags.cover.assign(zero + 1, end);
    if (tags.cover.size() >= 8 && tags.cover[0] == 0x89 && tags.cover[1] == 'P') {
        tags.coverType = "image/png";
    } else if (tags.cover.size() >= 3 && tags.cover[0] == 0xFF && tags.cover[1] == 0xD8) {
        tags.coverType = "image/jpeg";
    } else {
        tags.cover.clear();
    }
}

void WavPackDecode::fill(size_t n) {
    if (used_ > 0 && used_ * 2 >= bytes_.size()) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(used_));
        used_ = 0;
    }
    const size_t ch = static_cast<size_t>(channels_);
    while (context_ && available() < n) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(UNPACK_FRAMES, framesLeft_));
        if (want == 0) {
            context_.reset();
            break;
        }
        unpacked_.resize(want * ch);
        const uint32_t got = WavpackUnpackSamples(context_.get(), unpacked_.data(), want);
        // A damaged block, or blocks that end before the length the header gives.
        if (WavpackGetNumErrors(context_.get()) != 0 || (got == 0 && framesLeft_ != UINT64_MAX)) {
            logLine(LEVEL_ERROR, "Read error");
            failed_ = true;
            context_.reset();
            break;
        }
        if (got == 0) {
            context_.reset();
            break;
        }
        const size_t samples = got * ch;
        const size_t start = bytes_.size();
        bytes_.resize(start + samples * width_);
        uint8_t* to = bytes_.data() + start;
        switch (width_) {
        case 1:
            pack<1>(unpacked_.data(), to, samples);
            break;
        case 2:
            pack<2>(unpacked_.data(), to, samples);
            break;
        case 3:
            pack<3>(unpacked_.data(), to, samples);
            break;
        default:
            pack<4>(unpacked_.data(), to, samples);
            break;
        }
        if (framesLeft_ != UINT64_MAX) {
            framesLeft_ -= got;
        }
    }
}

bool WavPackDecode::take(NUVEL::Buffer& out, size_t n) {
    fill(n);
    const size_t k = std::min(n, available());
    if (k == 0) {
        out.clear();
        close();
        return false;
    }
    out.resize(k);
    std::memcpy(out.data(), data(), k);
    consume(k);
    return true;
}

} // namespace VantorelleController
