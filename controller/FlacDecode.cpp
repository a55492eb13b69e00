#include "controller/FlacDecode.h"

#include <FLAC/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace VantorelleController {

namespace {

// Shared by every decoder; the write callback updates channels and bits from the decoder.
// Decoders run on the controller's one thread.
StreamInfoSt streamInfo;

int clampToInt(long v) {
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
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
    const unsigned w = b / 8;
    const unsigned n = frame->header.blocksize;
    const size_t start = samples_->size();
    samples_->resize(start + static_cast<size_t>(c) * w * n);
    uint8_t* out = samples_->data() + start;
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < c; ++j) {
            const uint32_t v = static_cast<uint32_t>(buffer[j][i]);
            for (unsigned k = 0; k < w; ++k) {
                *out++ = static_cast<uint8_t>(v >> (8 * k));
            }
        }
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

bool FlacDecode::open(const std::filesystem::path& p, bool full) {
    OurDecoder decoder(&format, &samples, &title, &track);
    if (!decoder.is_valid()) {
        return false;
    }
    static_cast<void>(decoder.set_md5_checking(true));
    static_cast<void>(decoder.set_metadata_respond_all());
    const ::FLAC__StreamDecoderInitStatus status = decoder.init(p.string());
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        std::fprintf(stderr, "ERROR: initializing decoder: %s\n",
                     FLAC__StreamDecoderInitStatusString[status]);
        return true;
    }
    const bool ok =
        full ? decoder.process_until_end_of_stream() : decoder.process_until_end_of_metadata();
    std::fprintf(stderr, "decoding: %s\n", ok ? "succeeded" : "FAILED");
    std::fprintf(stderr, "   state: %s\n", decoder.get_state().resolved_as_cstring(decoder));
    return true;
}

} // namespace VantorelleController
