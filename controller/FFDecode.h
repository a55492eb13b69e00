#pragma once

#include "controller/TrackTagInfo.h"
#include "foundation/Buffer.h"
#include "format/FormatConfigure.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace VantorelleController {

// The reader of every file that the container readers and libwavpack do not take (ALAC, TTA,
// APE, MP3, AAC, Vorbis, Opus, ...), through FFmpeg's demuxers and decoders. Lossless codecs
// give their samples as stored (8, 16, 24 or 32 bits, or 32-bit float); lossy ones give
// 24-bit PCM, rounded to nearest and clipped, without dither. The audio is decoded packet by
// packet as take() asks, so memory does not grow with the file. One thread at a time.
class FFDecode {
public:
    // How open() ended.
    enum class Opened {
        OK,        // an audio stream of a format the host takes; take() delivers it
        NOT_AUDIO, // no container FFmpeg reads here, or no audio stream in it (nothing logged)
        REFUSED,   // audio that cannot be played (channels, rate, codec, damage); logged
    };

    FFDecode();
    FFDecode(FFDecode&& other) noexcept;
    FFDecode& operator=(FFDecode&& other) noexcept;
    ~FFDecode();

    // Opens `p`, reads its tags and cover, and decodes the first frame to learn the sample
    // layout. Only local files and the audio containers are read: a playlist or a URL inside
    // a file is not followed.
    [[nodiscard]] Opened open(const std::filesystem::path& p);
    // Replaces `out` with the next min(n, bytes left) decoded bytes: interleaved frames of
    // little-endian samples in format.getWid() bytes. False, `out` empty: no audio is left
    // (the end, or a decoding error, logged "Read error"); the decoder is then closed.
    [[nodiscard]] bool take(NUVEL::Buffer& out, uint64_t n);
    // Drops the decoder and the audio not yet taken; open() may follow.
    void close();

    // Length of the audio in whole seconds, as the container tells; 0 when unknown.
    uint64_t seconds() const { return seconds_; }
    // True when decoding stopped on damaged data rather than at the end.
    bool failed() const { return failed_; }

    SORVANI::FormatConfigure format; // what take() delivers
    bool lossy = false;              // a lossy codec: 24-bit decoded samples, not stored ones
    TrackTagInfo tags;               // title, artist, album, track number, cover

    // Deleters of the FFmpeg handles; each calls the library's own free function.
    struct FormatFree {
        void operator()(AVFormatContext* p) const;
    };
    struct CodecFree {
        void operator()(AVCodecContext* p) const;
    };
    struct PacketFree {
        void operator()(AVPacket* p) const;
    };
    struct FrameFree {
        void operator()(AVFrame* p) const;
    };

private:
    // How one decoded sample is turned into the delivered one.
    enum class Convert {
        COPY,       // integer samples kept: the low `width_` bytes of each
        TOP24,      // 32-bit words holding 24 significant bits at the top: the top 3 bytes
        UNSIGNED8,  // unsigned 8-bit samples to signed
        FLOAT_COPY, // 32-bit float samples kept
        LOSSY24,    // any decoded sample rounded to nearest 24-bit and clipped
    };

    Opened chooseLayout();
    void readTags();
    // Decodes until one more frame has been appended to pending_; false at the end or on
    // an error (failed_ set and logged).
    bool decodeFrame();
    void appendFrame();

    std::unique_ptr<AVFormatContext, FormatFree> container_;
    std::unique_ptr<AVCodecContext, CodecFree> codec_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    int stream_ = -1;       // index of the audio stream in the container
    int sampleFormat_ = -1; // the decoder's sample format (AVSampleFormat) of every frame
    int channels_ = 0;      // channels of every frame
    int rate_ = 0;          // sample rate of every frame
    Convert convert_ = Convert::COPY;
    uint32_t width_ = 0;    // bytes per delivered sample
    bool draining_ = false; // the container has ended; the decoder gives its last frames
    bool ended_ = true;     // nothing more will be decoded
    bool failed_ = false;
    uint64_t seconds_ = 0;
    std::vector<uint8_t> pending_; // decoded, not yet taken, from pendingPos_
    size_t pendingPos_ = 0;
};

} // namespace VantorelleController
