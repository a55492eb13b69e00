#include "controller/FFDecode.h"

#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace VantorelleController {

using NUVEL::SysLog::LEVEL_ERROR;

namespace {

// The demuxers a file may be read with: the audio containers of a music library ("wav" for
// RF64 and BW64 files, which the WAVE reader does not take; WavPack goes to libwavpack).
// Playlist and stream formats (which open further paths or URLs named inside the file) are
// not among them.
constexpr const char* FORMAT_WHITELIST = "mov,ogg,mp3,aac,tta,ape,matroska,caf,w64,tak,wav";

// The decoders a file may use, and whether each is lossless.
struct CodecSt {
    AVCodecID id;
    bool lossless;
};
constexpr CodecSt CODECS[] = {
    {AV_CODEC_ID_ALAC, true},      {AV_CODEC_ID_WAVPACK, true},   {AV_CODEC_ID_TTA, true},
    {AV_CODEC_ID_APE, true},       {AV_CODEC_ID_FLAC, true},      {AV_CODEC_ID_TAK, true},
    {AV_CODEC_ID_PCM_S16LE, true}, {AV_CODEC_ID_PCM_S16BE, true}, {AV_CODEC_ID_PCM_S24LE, true},
    {AV_CODEC_ID_PCM_S24BE, true}, {AV_CODEC_ID_PCM_S32LE, true}, {AV_CODEC_ID_PCM_S32BE, true},
    {AV_CODEC_ID_PCM_F32LE, true}, {AV_CODEC_ID_PCM_F32BE, true}, {AV_CODEC_ID_PCM_U8, true},
    {AV_CODEC_ID_MP1, false},      {AV_CODEC_ID_MP2, false},      {AV_CODEC_ID_MP3, false},
    {AV_CODEC_ID_AAC, false},      {AV_CODEC_ID_VORBIS, false},   {AV_CODEC_ID_OPUS, false},
};

const CodecSt* findCodec(AVCodecID id) {
    for (const CodecSt& c : CODECS) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

void setUpLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The library's own lines would go to standard error unasked; ours say what failed.
        av_log_set_level(AV_LOG_QUIET);
        // No single allocation above this: a header that claims gigabytes (a damaged TTA
        // file asks for 1.8 GB of side data) is refused at once. Audio frames, indexes and
        // covers of real files stay far below it.
        av_max_alloc(256 * 1024 * 1024);
    });
}

void logNumber(const char* text, int64_t v) {
    if (auto n = (LEVEL_ERROR << text)) {
        n->putSInt64(v);
    }
}

inline void put24(uint8_t* to, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    to[0] = static_cast<uint8_t>(u);
    to[1] = static_cast<uint8_t>(u >> 8);
    to[2] = static_cast<uint8_t>(u >> 16);
}

// Nearest 24-bit value of a sample of full scale 1.0, clipped; NaN gives 0.
template <typename F> inline int32_t round24(F x) {
    const F y = x * F(8388608);
    if (y >= F(8388607)) {
        return 8388607;
    }
    if (y > F(-8388608)) {
        return static_cast<int32_t>(std::lrint(y));
    }
    return y == y ? -8388608 : 0;
}

template <typename T> inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The samples of one frame, channel c of sample i at at(c, i), to `to` as `Out` does it.
// `Step` is the distance of two samples of a channel: the sample size when planar, the frame
// size when interleaved.
template <typename Sample, typename Put>
void convertFrame(const AVFrame& f, int channels, bool planar, uint32_t width, uint8_t* to,
                  Put put) {
    const int n = f.nb_samples;
    const size_t size = sizeof(Sample);
    for (int c = 0; c < channels; ++c) {
        const uint8_t* from = planar ? f.extended_data[c] : f.extended_data[0] + size * c;
        const size_t step = planar ? size : size * static_cast<size_t>(channels);
        uint8_t* out = to + width * static_cast<size_t>(c);
        const size_t outStep = width * static_cast<size_t>(channels);
        for (int i = 0; i < n; ++i) {
            put(out, load<Sample>(from));
            from += step;
            out += outStep;
        }
    }
}

} // namespace

void FFDecode::FormatFree::operator()(AVFormatContext* p) const {
    avformat_close_input(&p);
}
void FFDecode::CodecFree::operator()(AVCodecContext* p) const {
    avcodec_free_context(&p);
}
void FFDecode::PacketFree::operator()(AVPacket* p) const {
    av_packet_free(&p);
}
void FFDecode::FrameFree::operator()(AVFrame* p) const {
    av_frame_free(&p);
}

FFDecode::FFDecode() = default;
FFDecode::FFDecode(FFDecode&& other) noexcept = default;
FFDecode& FFDecode::operator=(FFDecode&& other) noexcept = default;
FFDecode::~FFDecode() = default;

void FFDecode::close() {
    frame_.reset();
    packet_.reset();
    codec_.reset();
    container_.reset();
    pending_ = {};
    pendingPos_ = 0;
    ended_ = true;
}

FFDecode::Opened FFDecode::open(const std::filesystem::path& p) {
    close();
    *this = FFDecode{};
    setUpLibrary();

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", FORMAT_WHITELIST, 0);
    AVFormatContext* raw = nullptr;
    // "file:" in front, so that a colon in the name is not taken for a protocol.
    const std::string url = "file:" + p.string();
    const int r = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
        return Opened::NOT_AUDIO; // avformat_open_input frees the context on failure
    }
    container_.reset(raw);
    if (avformat_find_stream_info(container_.get(), nullptr) < 0) {
        return Opened::NOT_AUDIO;
    }
    stream_ = av_find_best_stream(container_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_ < 0) {
        return Opened::NOT_AUDIO;
    }
    readTags();

    const AVStream* st = container_->streams[stream_];
    const CodecSt* known = findCodec(st->codecpar->codec_id);
    const AVCodec* decoder = known != nullptr ? avcodec_find_decoder(known->id) : nullptr;
    if (decoder == nullptr) {
        if (auto n = (LEVEL_ERROR << "unsupported codec ")) {
            n->putStr(avcodec_get_name(st->codecpar->codec_id));
        }
        return Opened::REFUSED;
    }
    lossy = !known->lossless;
    codec_.reset(avcodec_alloc_context3(decoder));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!codec_ || !packet_ || !frame_ ||
        avcodec_parameters_to_context(codec_.get(), st->codecpar) < 0 ||
        avcodec_open2(codec_.get(), decoder, nullptr) < 0) {
        logLine(LEVEL_ERROR, "decoder open error");
        return Opened::REFUSED;
    }
    if (container_->duration > 0) {
        seconds_ = static_cast<uint64_t>(container_->duration / AV_TIME_BASE);
    }

    // The first frame tells the sample layout every later frame must have.
    ended_ = false;
    draining_ = false;
    if (!decodeFrame()) {
        if (!failed_) {
            logLine(LEVEL_ERROR, "no audio decoded");
        }
        close();
        return Opened::REFUSED;
    }
    const Opened chosen = chooseLayout();
    if (chosen != Opened::OK) {
        close();
        return chosen;
    }
    appendFrame();
    return Opened::OK;
}

FFDecode::Opened FFDecode::chooseLayout() {
    const AVFrame& f = *frame_;
    channels_ = f.ch_layout.nb_channels;
    rate_ = f.sample_rate;
    sampleFormat_ = f.format;
    format = {};
    if (channels_ < 1 || channels_ > 2 || !format.setChannel(static_cast<unsigned>(channels_))) {
        logNumber("unsupported channel count ", channels_);
        return Opened::REFUSED;
    }
    if (rate_ <= 0 || !format.setSpeed(static_cast<unsigned long>(rate_))) {
        logNumber("unsupported sample rate ", rate_);
        return Opened::REFUSED;
    }
    const auto fmt = static_cast<AVSampleFormat>(sampleFormat_);
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    int bits = codec_->bits_per_raw_sample;
    SORVANI::FormatID type = 0;
    if (lossy) {
        if (packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL ||
            packed == AV_SAMPLE_FMT_S16 || packed == AV_SAMPLE_FMT_S32) {
            convert_ = Convert::LOSSY24;
            type = SORVANI::PCM_24;
        }
    } else {
        switch (packed) {
        case AV_SAMPLE_FMT_U8:
            convert_ = Convert::UNSIGNED8;
            type = SORVANI::PCM_8;
            break;
        case AV_SAMPLE_FMT_S16:
            convert_ = Convert::COPY;
            type = SORVANI::PCM_16;
            break;
        case AV_SAMPLE_FMT_S32:
            // Fewer significant bits than 32 stand at the top of each word, the rest zero:
            // up to 24 of them travel as 24-bit samples, exactly.
            if (bits > 0 && bits <= 24) {
                convert_ = Convert::TOP24;
                type = SORVANI::PCM_24;
            } else {
                convert_ = Convert::COPY;
                type = SORVANI::PCM_32;
            }
            break;
        case AV_SAMPLE_FMT_FLT:
            convert_ = Convert::FLOAT_COPY;
            type = SORVANI::PCM_FLOAT32;
            break;
        default:
            break;
        }
    }
    if (type == 0 || !format.setFormat(type)) {
        if (auto n = (LEVEL_ERROR << "unsupported sample format ")) {
            n->putStr(av_get_sample_fmt_name(fmt) != nullptr ? av_get_sample_fmt_name(fmt) : "?");
        }
        return Opened::REFUSED;
    }
    width_ = format.getWid();
    return Opened::OK;
}

void FFDecode::readTags() {
    // Container tags first; stream tags (Ogg comments, say) where the container has none.
    auto text = [&](const char* key) -> std::string {
        const AVDictionaryEntry* e = av_dict_get(container_->metadata, key, nullptr, 0);
        if (e == nullptr) {
            e = av_dict_get(container_->streams[stream_]->metadata, key, nullptr, 0);
        }
        if (e == nullptr || e->value == nullptr) {
            return {};
        }
        std::string v = e->value;
        if (v.size() > TEXT_CAP) {
            v.resize(TEXT_CAP);
        }
        return v;
    };
    tags.title = text("title");
    tags.artist = text("artist");
    tags.album = text("album");
    tags.track = TrackTagInfo::trackNumber(text("track").c_str());
    for (unsigned i = 0; i < container_->nb_streams; ++i) {
        const AVStream* st = container_->streams[i];
        if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 || st->attached_pic.size <= 0 ||
            static_cast<size_t>(st->attached_pic.size) > COVER_CAP) {
            continue;
        }
        const AVCodecID id = st->codecpar->codec_id;
        if (id != AV_CODEC_ID_MJPEG && id != AV_CODEC_ID_PNG) {
            continue;
        }
        tags.cover.assign(st->attached_pic.data, st->attached_pic.data + st->attached_pic.size);
        tags.coverType = id == AV_CODEC_ID_PNG ? "image/png" : "image/jpeg";
        break;
    }
}

bool FFDecode::decodeFrame() {
    while (!ended_) {
        const int got = avcodec_receive_frame(codec_.get(), frame_.get());
        if (got == 0) {
            return true;
        }
        if (got == AVERROR_EOF) {
            ended_ = true;
            break;
        }
        if (got != AVERROR(EAGAIN)) {
            logLine(LEVEL_ERROR, "Read error");
            failed_ = true;
            ended_ = true;
            break;
        }
        if (draining_) {
            ended_ = true;
            break;
        }
        const int read = av_read_frame(container_.get(), packet_.get());
        if (read < 0) {
            // The end of the container (or of what can be read of it): the decoder gives
            // what it still holds.
            draining_ = true;
            static_cast<void>(avcodec_send_packet(codec_.get(), nullptr));
            continue;
        }
        if (packet_->stream_index != stream_) {
            av_packet_unref(packet_.get());
            continue;
        }
        const int sent = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            logLine(LEVEL_ERROR, "Read error");
            failed_ = true;
            ended_ = true;
        }
    }
    return false;
}

void FFDecode::appendFrame() {
    const AVFrame& f = *frame_;
    if (f.nb_samples <= 0) {
        av_frame_unref(frame_.get());
        return;
    }
    // The layout was fixed by the first frame; a stream that changes it (a chained file, a
    // damaged header) ends here rather than being read wrongly.
    if (f.format != sampleFormat_ || f.ch_layout.nb_channels != channels_ ||
        f.sample_rate != rate_) {
        logLine(LEVEL_ERROR, "Read error");
        failed_ = true;
        ended_ = true;
        av_frame_unref(frame_.get());
        return;
    }
    if (pendingPos_ > 0 && pendingPos_ * 2 >= pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pendingPos_));
        pendingPos_ = 0;
    }
    const size_t start = pending_.size();
    pending_.resize(start + width_ * static_cast<size_t>(channels_) * f.nb_samples);
    uint8_t* to = pending_.data() + start;
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    const int c = channels_;
    const uint32_t w = width_;
    switch (convert_) {
    case Convert::COPY:
        if (packed == AV_SAMPLE_FMT_S16) {
            convertFrame<int16_t>(f, c, planar, w, to, [](uint8_t* o, int16_t v) {
                const auto u = static_cast<uint16_t>(v);
                o[0] = static_cast<uint8_t>(u);
                o[1] = static_cast<uint8_t>(u >> 8);
            });
        } else {
            convertFrame<int32_t>(f, c, planar, w, to, [](uint8_t* o, int32_t v) {
                putLE32(o, static_cast<uint32_t>(v));
            });
        }
        break;
    case Convert::TOP24:
        convertFrame<int32_t>(f, c, planar, w, to, [](uint8_t* o, int32_t v) { put24(o, v >> 8); });
        break;
    case Convert::UNSIGNED8:
        convertFrame<uint8_t>(f, c, planar, w, to,
                              [](uint8_t* o, uint8_t v) { o[0] = static_cast<uint8_t>(v ^ 0x80); });
        break;
    case Convert::FLOAT_COPY:
        convertFrame<uint32_t>(f, c, planar, w, to, [](uint8_t* o, uint32_t v) { putLE32(o, v); });
        break;
    case Convert::LOSSY24:
        switch (packed) {
        case AV_SAMPLE_FMT_FLT:
            convertFrame<float>(f, c, planar, w, to,
                                [](uint8_t* o, float v) { put24(o, round24(v)); });
            break;
        case AV_SAMPLE_FMT_DBL:
            convertFrame<double>(f, c, planar, w, to,
                                 [](uint8_t* o, double v) { put24(o, round24(v)); });
            break;
        case AV_SAMPLE_FMT_S16:
            convertFrame<int16_t>(f, c, planar, w, to,
                                  [](uint8_t* o, int16_t v) { put24(o, int32_t{v} * 256); });
            break;
        default:
            convertFrame<int32_t>(f, c, planar, w, to, [](uint8_t* o, int32_t v) {
                const int64_t r = (int64_t{v} + 128) >> 8;
                put24(o, static_cast<int32_t>(r > 8388607 ? 8388607 : r));
            });
            break;
        }
        break;
    }
    av_frame_unref(frame_.get());
}

bool FFDecode::take(NUVEL::Buffer& out, uint64_t n) {
    while (pending_.size() - pendingPos_ < n && !ended_) {
        if (decodeFrame()) {
            appendFrame();
        }
    }
    const uint64_t have = pending_.size() - pendingPos_;
    const uint64_t k = have < n ? have : n;
    if (k == 0) {
        out.clear();
        close();
        return false;
    }
    out.resize(k);
    std::memcpy(out.data(), pending_.data() + pendingPos_, k);
    pendingPos_ += k;
    return true;
}

} // namespace VantorelleController
