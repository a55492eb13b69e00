#include "controller/FlacDecode.h"

#include <FLAC/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace VantorelleController {

namespace {

// Shared by every decoder; the write callback updates channels and bits from the decoder.
// Decoders run on the controller's one thread.
StreamInfoSt streamInfo;

int clampToInt(long v) {
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// Writes n samples of c channels, interleaved, each as its low W bytes little-endian. W is a
// constant so that the byte loop unrolls: this runs for every sample of the file.
template <unsigned W>
void interleave(uint8_t* out, const FLAC__int32* const buffer[], unsigned c, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < c; ++j) {
            const auto v = static_cast<uint32_t>(buffer[j][i]);
            for (unsigned k = 0; k < W; ++k) {
                *out++ = static_cast<uint8_t>(v >> (8 * k));
            }
        }
    }
}

} // namespace

const StreamInfoSt& lastStreamInfo() {
    return streamInfo;
}

OurDecoder::OurDecoder(SORVANI::FormatConfigure* format, std::vector<uint8_t>* samples,
                       std::string* title, int* track)
    : format_(format), samples_(samples), title_(title), track_(track) {}

::FLAC__StreamDecoderWriteStatus OurDecoder::write_callback(const ::FLAC__Frame* frame,
                                                            const FLAC__int32* const buffer[]) {
    streamInfo.channels = get_channels();
    streamInfo.bitsPerSample = get_bits_per_sample();
    // A stream without a total sample count (one written to a pipe) decodes like any other,
    // so streamInfo.totalSamples is not consulted here.
    const unsigned c = format_->getChannel();
    const unsigned b = format_->getBits();
    // The format came from STREAMINFO; a frame that differs from it (or a format the word
    // cannot hold) would make the samples unreadable, or read past the decoder's channels.
    if (!format_->isPCM() || (format_->id & SORVANI::MASK_CHANNEL) == 0 ||
        frame->header.channels != c || frame->header.bits_per_sample != b) {
        std::fprintf(stderr, "ERROR: frame of %u channels, %u bits does not match the stream\n",
                     frame->header.channels, frame->header.bits_per_sample);
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const unsigned n = frame->header.blocksize;
    const size_t start = samples_->size();
    samples_->resize(start + static_cast<size_t>(c) * (b / 8) * n);
    uint8_t* out = samples_->data() + start;
    switch (b) {
    case 8:
        interleave<1>(out, buffer, c, n);
        break;
    case 16:
        interleave<2>(out, buffer, c, n);
        break;
    case 24:
        interleave<3>(out, buffer, c, n);
        break;
    default:
        interleave<4>(out, buffer, c, n);
        break;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void OurDecoder::metadata_callback(const ::FLAC__StreamMetadata* metadata) {
    if (metadata->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const auto& vc = metadata->data.vorbis_comment;
        for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
            const auto& e = vc.comments[i];
            const std::string entry(reinterpret_cast<const char*>(e.entry), e.length);
            const size_t eq = entry.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            std::string name = entry.substr(0, eq);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
            const std::string value = entry.substr(eq + 1);
            if (name == "TITLE") {
                *title_ = value;
            } else if (name == "TRACKNUMBER") {
                *track_ = clampToInt(std::strtol(value.c_str(), nullptr, 10));
            }
        }
    } else if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const auto& si = metadata->data.stream_info;
        streamInfo.totalSamples = si.total_samples;
        streamInfo.sampleRate = si.sample_rate;
        streamInfo.channels = si.channels;
        streamInfo.bitsPerSample = si.bits_per_sample;
        std::cout << std::endl;
        // A value the format word cannot hold leaves its field empty; WAV::open refuses it.
        static_cast<void>(format_->setChannel(si.channels));
        static_cast<void>(format_->setSpeed(si.sample_rate));
        switch (si.bits_per_sample) {
        case 8:
            static_cast<void>(format_->setFormat(SORVANI::PCM_8));
            break;
        case 16:
            static_cast<void>(format_->setFormat(SORVANI::PCM_16));
            break;
        case 24:
            static_cast<void>(format_->setFormat(SORVANI::PCM_24));
            break;
        case 32:
            static_cast<void>(format_->setFormat(SORVANI::PCM_32));
            break;
        default:
            break;
        }
    }
}

void OurDecoder::error_callback(::FLAC__StreamDecoderErrorStatus status) {
    std::fprintf(stderr, "Got error callback: %s\n", FLAC__StreamDecoderErrorStatusString[status]);
}

FlacDecode::FlacDecode() = default;

FlacDecode::FlacDecode(FlacDecode&& other) noexcept
    : format(other.format), samples(std::move(other.samples)), title(std::move(other.title)),
      track(other.track), decoder_(std::move(other.decoder_)) {
    attach();
}

FlacDecode& FlacDecode::operator=(FlacDecode&& other) noexcept {
    if (this != &other) {
        decoder_ = std::move(other.decoder_);
        format = other.format;
        samples = std::move(other.samples);
        title = std::move(other.title);
        track = other.track;
        attach();
    }
    return *this;
}

FlacDecode::~FlacDecode() = default;

void FlacDecode::attach() {
    if (decoder_) {
        decoder_->format_ = &format;
        decoder_->samples_ = &samples;
        decoder_->title_ = &title;
        decoder_->track_ = &track;
    }
}

bool FlacDecode::open(const std::filesystem::path& p, bool full) {
    decoder_.reset();
    auto decoder = std::make_unique<OurDecoder>(&format, &samples, &title, &track);
    if (!decoder->is_valid()) {
        return false;
    }
    static_cast<void>(decoder->set_md5_checking(true));
    static_cast<void>(decoder->set_metadata_respond_all());
    const ::FLAC__StreamDecoderInitStatus status = decoder->init(p.string());
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        std::fprintf(stderr, "ERROR: initializing decoder: %s\n",
                     FLAC__StreamDecoderInitStatusString[status]);
        return true;
    }
    decoder_ = std::move(decoder);
    // The metadata comes first either way, so the stream's format is known when open returns;
    // the frames follow as take() asks for them.
    const bool ok = decoder_->process_until_end_of_metadata();
    if (!ok || !full) {
        endDecoding(ok);
    }
    return true;
}

bool FlacDecode::take(NUVEL::Buffer& out, uint64_t n) {
    // At least one byte, so that an empty `samples` means that the stream has no more audio.
    decodeUntil(std::max<uint64_t>(n, 1));
    if (samples.empty()) {
        close();
        out.clear();
        return false;
    }
    const auto k = static_cast<std::ptrdiff_t>(std::min<uint64_t>(n, samples.size()));
    out.assign(samples.begin(), samples.begin() + k);
    // What is left is less than one frame, unless n was smaller than that.
    samples.erase(samples.begin(), samples.begin() + k);
    return true;
}

void FlacDecode::close() {
    decoder_.reset();
    std::vector<uint8_t>().swap(samples);
}

void FlacDecode::decodeUntil(uint64_t n) {
    // Each call of process_single takes the decoder one step on (a metadata block, a frame, the
    // end of the stream or a failure), as process_until_end_of_stream would, one after another.
    while (decoder_ && samples.size() < n) {
        const ::FLAC__StreamDecoderState state = decoder_->get_state();
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) {
            endDecoding(true);
        } else if (!decoder_->process_single()) {
            endDecoding(false);
        }
    }
}

void FlacDecode::endDecoding(bool ok) {
    std::fprintf(stderr, "decoding: %s\n", ok ? "succeeded" : "FAILED");
    std::fprintf(stderr, "   state: %s\n", decoder_->get_state().resolved_as_cstring(*decoder_));
    // Closing the decoder finishes the MD5 check and releases its buffers and the file.
    decoder_.reset();
}

} // namespace VantorelleController
