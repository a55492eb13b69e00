/*
 * Streams a track store to the host. run() announces the format, sends mute lead-in, then hands
 * each track to sendTrack(), which gathers file pieces into one-second blocks for sendBlock(), and
 * finishes with tag frames and mute tails. Acknowledgements are pipelined through ackOwed_: a data
 * frame's acknowledgement is awaited by settle() only just before the next frame goes out, so the
 * next piece is read while the host stores the last one. showProgress() runs after each track
 * audio block, and a false from the hook is seen by the next sendBlock().
 */
#include "controller/Upload.h"

#include "control/Frame.h"
#include "controller/WAVCommon.h"
#include "foundation/SysLog.h"

#include <iomanip>
#include <ostream>
#include <sstream>

namespace VantorelleController {

using namespace NUVEL::SysLog;

namespace {

// Seconds of mute blocks sent after the format announcement and after each of the loop and quit
// tags.
constexpr int TAIL_SECONDS = 3;

// "44.1kHz", "48kHz" for PCM; "2.8MHz" for DSD.
std::string rateText(const SORVANI::FormatConfigure& f) {
    const uint32_t rate = f.getSpeed();
    std::string text;
    // Only one truncated decimal digit is kept. For example, DSD 2822400 gives "2", the remainder
    // 822400 adds ".8", so the result is "2.8MHz".
    if (f.isDSD()) {
        text = std::to_string(rate / 1000000);
        if (rate % 1000000 >= 100000) {
            text += "." + std::to_string(rate % 1000000 / 100000);
        }
        return text + "MHz";
    }
    // PCM 44100 gives "44", and the remainder 100 adds ".1", so the result is "44.1kHz". For 48000
    // the remainder is 0, so the result is "48kHz".
    text = std::to_string(rate / 1000);
    if (rate % 1000 >= 100) {
        text += "." + std::to_string(rate % 1000 / 100);
    }
    return text + "kHz";
}

} // namespace

Upload::Upload(HostConnection& host, TrackStore& tracks, bool loop, std::ostream* progress)
    : host_(host), tracks_(tracks), loop_(loop), progress_(progress), format_(tracks.format()) {}

void Upload::logFormat() const {
    if (SysLogNode log = LEVEL_NOTICE << "Type : ") {
        log->putStr(format_.isPCM() ? "PCM" : format_.isDSD() ? "DSD" : "unknown");
    }
    if (SysLogNode log = LEVEL_NOTICE << "Speed : ") {
        log->putString(rateText(format_));
    }
    if (format_.isPCM()) {
        if (SysLogNode log = LEVEL_NOTICE << "Bits : ") {
            log->putUInt32(format_.getBits());
        }
    }
    if (SysLogNode log = LEVEL_NOTICE << "Ch : ") {
        log->putUInt32(format_.getChannel());
    }
}

bool Upload::settle() {
    if (!ackOwed_) {
        return true;
    }
    // The flag is cleared before the wait, so a failed wait is not repeated by a later settle().
    ackOwed_ = false;
    return host_.waitAck(blocks_);
}

bool Upload::sendBlock(NUVEL::BufferCS_const audio) {
    // The cancel check comes first, so a hook that returned false stops the upload before any
    // further frame, even before the owed acknowledgement is collected.
    if (cancelled_) {
        logLine(LEVEL_NOTICE, "Upload cancelled");
        return false;
    }
    // This keeps at most one unacknowledged data frame in flight, which lets frame_ be rebuilt
    // here.
    if (!settle()) {
        return false;
    }
    frame_.resize(0);
    frame_.setType(VantorelleControll::FRAME_DATA);
    frame_.addFormat(format_);
    frame_.addData(audio);
    if (!host_.send(frame_)) {
        return false;
    }
    // blocks_ is counted only after a successful send, so settle() later waits for this frame's
    // own number.
    ++blocks_;
    ackOwed_ = true;
    return true;
}

bool Upload::sendSilence(int seconds) {
    // One second of mute bytes is built once and sent `seconds` times.
    NUVEL::Buffer mute(format_.get1secSize());
    mute.fill(format_.getMuteByte());
    for (int i = 0; i < seconds; ++i) {
        if (!sendBlock(mute)) {
            return false;
        }
    }
    return true;
}

bool Upload::sendTag(const std::string& text) {
    VantorelleControll::SnedMessageData tag;
    tag.setType(VantorelleControll::FRAME_TAG);
    tag.addString(text);
    // Tag frames do not advance blocks_, so the wait uses the count of the last data block. The
    // previous block's acknowledgement is collected first, then this tag's acknowledgement is
    // awaited at once.
    return settle() && host_.send(tag) && host_.waitAck(blocks_);
}

bool Upload::sendTrack(WAV& track, WAV::ReadRese& rese) {
    const unsigned long second = format_.get1secSize();
    NUVEL::Buffer piece;
    while (TrackStore::hasMore(track)) {
        // The request is one second minus what is already pending, so pending_ never asks for more
        // than one block. With 176400-byte seconds and 100000 pending, 76400 is asked. The result
        // is ignored, and an empty piece ends the loop.
        static_cast<void>(TrackStore::readPiece(track, piece, second - pending_.size(), rese));
        if (piece.empty()) {
            break;
        }
        if (SysLogNode log = LEVEL_INFO << "read file ") {
            log->putUInt64(piece.size());
        }
        pending_.append(piece);
        if (pending_.size() >= second) {
            if (!sendBlock(pending_)) {
                return false;
            }
            audioBytes_ += pending_.size();
            pending_.clear();
            showProgress();
        }
    }
    // The short remainder of the track goes out as its own block, so the title tag follows the
    // track's last audio.
    if (!pending_.empty()) {
        if (!sendBlock(pending_)) {
            return false;
        }
        audioBytes_ += pending_.size();
        pending_.clear();
        showProgress();
    }
    if (!sendTag(track.title)) {
        return false;
    }
    // The file, decoders and DSF buffer are released as soon as the track is sent, so memory does
    // not grow with the track count.
    track.close();
    track.title.clear();
    track.block = {};
    track.flac = FlacDecode{};
    track.decoded.close();
    track.wavpack.close();
    return true;
}

bool Upload::run() {
    logFormat();
    const std::vector<WAV*> order = tracks_.order();
    trackTotal_ = order.size();
    for (const WAV* track : order) {
        // totalSeconds_ is summed before sending so the progress line and the hook can show a
        // total.
        totalSeconds_ += tracks_.seconds(track->path);
    }
    started_.now();

    // The format alone: the host empties its store and answers with 0, which the first
    // lead-in wait passes over.
    frame_.resize(0);
    frame_.setType(VantorelleControll::FRAME_DATA);
    frame_.addFormat(format_);
    // ackOwed_ stays false here, so the first sendBlock() of the lead-in does not wait on this
    // frame.
    if (!host_.send(frame_)) {
        return false;
    }
    if (!sendSilence(TAIL_SECONDS)) {
        return false;
    }

    WAV::ReadRese rese(format_);
    for (WAV* track : order) {
        ++trackNumber_;
        if (!sendTrack(*track, rese)) {
            return false;
        }
    }
    tracks_.clear();
    NUVEL::Buffer rest;
    // The bits still held by the repacker after the last track go out as one more block, topped up
    // with mute.
    rese.final(rest);
    if (!rest.empty() && !sendBlock(rest)) {
        return false;
    }
    // The newline ends the progress line that was being rewritten with carriage returns.
    if (progress_ != nullptr && trackTotal_ != 0) {
        *progress_ << "\n" << std::flush;
    }

    if (loop_ && !(sendTag(VantorelleControll::TAG_LOOP) && sendSilence(TAIL_SECONDS))) {
        return false;
    }
    // The closing settle() collects the acknowledgement of the last mute block before run()
    // reports success.
    return sendTag(VantorelleControll::TAG_QUIT) && sendSilence(TAIL_SECONDS) && settle();
}

void Upload::showProgress() {
    const uint32_t second = format_.get1secSize();
    // Whole seconds only. The zero check guards a format without a one-second size.
    const uint64_t sent = second != 0 ? audioBytes_ / second : 0;
    // The hook's false sets cancelled_, which sendBlock() then honours.
    if (progressHook_ && !progressHook_(sent, totalSeconds_)) {
        cancelled_ = true;
    }
    if (progress_ == nullptr) {
        return;
    }
    NUVEL::Clock now;
    now.now();
    const uint64_t elapsedMs = (now.get() - started_.get()) / NUVEL::Clock::MILLISECOND;
    std::ostringstream line;
    line << "\rtrack " << trackNumber_ << "/" << trackTotal_ << "  " << sent;
    if (totalSeconds_ != 0) {
        line << "/" << totalSeconds_;
    }
    line << " s";
    if (elapsedMs != 0) {
        const uint64_t kbPerSecond = audioBytes_ / elapsedMs; // bytes per ms = kB/s
        // For example, 2,500,000 bytes in 1000 ms gives 2500 kB/s, which prints as "2.5 MB/s".
        line << "  " << kbPerSecond / 1000 << "." << kbPerSecond % 1000 / 100 << " MB/s";
    }
    // This erases what a longer earlier line left to the right of the cursor.
    line << "\033[K";
    *progress_ << line.str() << std::flush;
}

} // namespace VantorelleController
