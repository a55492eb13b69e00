#pragma once

#include "control/SnedMessage.h"
#include "controller/HostConnection.h"
#include "controller/TrackStore.h"
#include "format/FormatConfigure.h"
#include "foundation/Buffer.h"
#include "foundation/Clock.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace VantorelleController {

// Sends the tracks of a store to a host as one-second data frames: the format, three seconds
// of lead-in, every track with its title tag at its end, the optional loop tail and the quit
// tail. Every frame waits for the host's acknowledgement before the next one goes out, except
// the format announcement; the next block is read from the file while the host stores the
// previous one, so reading and storing overlap without changing what goes on the wire. Main
// thread only.
class Upload {
public:
    // `progress`, when not null (a terminal), gets one line that is rewritten as blocks go out.
    Upload(HostConnection& host, TrackStore& tracks, bool loop, std::ostream* progress);

    // Called after every audio block with the seconds of track audio sent and the seconds of
    // every track as far as known; returning false ends the upload before its next frame.
    using Progress = std::function<bool(uint64_t sent, uint64_t total)>;
    void setProgress(Progress progress) { progressHook_ = std::move(progress); }

    // Sends everything and empties the store; false (logged) when a send or an
    // acknowledgement failed, or the progress hook ended the upload ("Upload cancelled").
    [[nodiscard]] bool run();

    // Data frames sent so far, the format announcement not counted; the host's stored units.
    uint64_t blockCount() const { return blocks_; }

private:
    void logFormat() const;
    [[nodiscard]] bool sendTrack(WAV& track, WAV::ReadRese& rese);
    // The acknowledgement of the last data frame, when it is still owed.
    [[nodiscard]] bool settle();
    // One data frame of the upload format around `audio`, after the previous frame's
    // acknowledgement; its own acknowledgement is owed until the next frame or settle().
    [[nodiscard]] bool sendBlock(NUVEL::BufferCS_const audio);
    [[nodiscard]] bool sendSilence(int seconds);
    [[nodiscard]] bool sendTag(const std::string& text);
    void showProgress();

    HostConnection& host_;
    TrackStore& tracks_;
    bool loop_;
    std::ostream* progress_;
    Progress progressHook_;
    bool cancelled_ = false;
    SORVANI::FormatConfigure format_;
    VantorelleControll::SnedMessageData frame_; // reused for every data frame
    NUVEL::Buffer pending_;                     // audio read but not yet sent
    uint64_t blocks_ = 0;
    bool ackOwed_ = false; // blocks_'s acknowledgement not yet seen

    // Progress line state.
    size_t trackNumber_ = 0;
    size_t trackTotal_ = 0;
    uint64_t audioBytes_ = 0;   // track audio sent so far
    uint64_t totalSeconds_ = 0; // of every track, as far as known
    NUVEL::Clock started_;
};

} // namespace VantorelleController
