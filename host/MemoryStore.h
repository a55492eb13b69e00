#pragma once

#include "foundation/Buffer.h"
#include "foundation/Clock.h"
#include "format/FormatConfigure.h"
#include "host/ClientST.h"

#include <string>
#include <vector>

namespace SORVANI {
class SSyncBuffer;
}

namespace VantorelleControll {
class SnedMessageFrames;
}

namespace VantorelleHost {

// One stored tag: its text and the number of data units stored before it arrived.
struct TagST {
    std::string text;
    long position = 0;
};

using TagList = std::vector<TagST>;

// The memory store: uploaded audio as the units of the buffered sender's ring, the tags that
// mark positions in it, seeking, and the periodic state and progress reports to the
// registered controllers with the loop and quit behaviour. Owns none of the objects it is
// given; main thread only.
class MemoryStore {
public:
    MemoryStore(SORVANI::SSyncBuffer& sender, TagList& tags, ClientMap& clients);
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;

    // The format word of the data frame starting at `frame` (its first 18 bytes there).
    static SORVANI::FormatConfigure dataFormat(const uint8_t* frame);
    // A data frame (whole frame, header included) from `from`; replies "DataStack".
    void dataFrame(NUVEL::TCPV6Server::Client& from, NUVEL::BufferCS_const frame);
    // True when the audio of a data frame in format f would be stored now: the receiver may
    // then take the frame's audio into a unit of its own and hand it to dataUnit.
    bool takesAudio(SORVANI::FormatConfigure f) const { return f.id == format_.id; }
    // A data frame's audio in format f, received into `unit` (its bytes exactly), stored by
    // moving the unit in as dataFrame would store a copy of it; replies "DataStack". `unit`
    // is left empty, without storage.
    void dataUnit(NUVEL::TCPV6Server::Client& from, SORVANI::FormatConfigure f,
                  SORVANI::Stream& unit);
    // A tag frame from `from`; replies "DataTag" and broadcasts "Tag".
    void tagFrame(NUVEL::TCPV6Server::Client& from, NUVEL::BufferCS_const frame);
    // A "Seek" value: "Front", "Quit", "+n", "-n" or n.
    void seek(const std::string& value);
    // Main loop step 3: a pending seek resumes playback 500 ms after it happened.
    void resumeAfterSeek();
    // Main loop step 5: state report, progress report, loop and quit.
    void periodic();

    // The recorder's callbacks: a recording starts with format f and a second of silence,
    // a second of received audio, the end of a recording (its rest, a second of silence and
    // the tag "Recorder").
    void recordFormat(SORVANI::FormatConfigure f);
    void recordStore(NUVEL::BufferCS_const bytes);
    void recordDone(NUVEL::BufferCS_const bytes);

    // "Play", "Pause" or "Disconnect" for the sender's current state.
    std::string statusText() const;
    bool senderConnected() const;
    // "Connect" succeeded: progress is reported from the end of the stored audio down, every
    // position of the new play included.
    void startReports() {
        reportedPosition_ = storedLast_;
        lastSentPosition_ = NO_POSITION;
    }
    // "Play" clears a pending seek.
    void clearSeekPending() { seekPending_ = false; }
    // Sends one frame to every registered controller, in map order.
    void broadcast(const VantorelleControll::SnedMessageFrames& frame);
    // One frame to one controller, never waiting: what its socket does not take waits in its
    // output queue. A controller whose queue would pass CONTROLLER_OUTPUT_LIMIT is marked as
    // not reading (logged) and its connection ends at the server's next receive step; send
    // failures show at its next receive.
    void sendFrame(NUVEL::TCPV6Server::Client& to,
                   const VantorelleControll::SnedMessageFrames& frame);
    // One header frame with one line to one controller, as sendFrame.
    void sendLine(NUVEL::TCPV6Server::Client& to, const std::string& name,
                  const std::string& value);

    const TagList& tags() const { return tags_; }
    SORVANI::FormatConfigure currentFormat() const { return format_; }
    long storedLast() const { return storedLast_; }
    long loopPosition() const { return loopPosition_; }
    long quitPosition() const { return quitPosition_; }

private:
    long countMinusOne() const;
    // A new upload of format f: the running stream ends, the ring holds a 10 ms lead-in,
    // tags and loop position are cleared and "Tag" = "0:0:reset" goes out.
    void newUpload(SORVANI::FormatConfigure f);
    // Appends one unit (a copy of the bytes, or the unit moved in); a connected sender is
    // ended first, since appending reallocates the ring under its worker.
    void storeUnit(NUVEL::BufferCS_const bytes);
    void storeUnit(SORVANI::Stream& unit);
    void unitStored();
    // Ends a stream that the sender runs and waits until its worker has stopped.
    void endStream();
    // Stores a tag at the current position and broadcasts it; returns the position.
    long storeTag(const std::string& text);
    NUVEL::Buffer silence() const;
    void sendFrame(NUVEL::TCPV6Server::Client& to, ClientST* record,
                   const VantorelleControll::SnedMessageFrames& frame);

    SORVANI::SSyncBuffer& sender_;
    TagList& tags_;
    ClientMap& clients_;

    SORVANI::FormatConfigure format_;
    long storedLast_ = 0;
    long reportedPosition_ = 0;
    bool seekPending_ = false;
    NUVEL::Clock seekTime_;
    long loopPosition_ = 0;
    long quitPosition_ = 0;
    // "LastTime" last sent; none yet for this upload, play or rewind, so that each of them
    // reports its positions down to its final 0.
    static constexpr long NO_POSITION = -1;
    long lastSentPosition_ = NO_POSITION;
    bool previousConnected_ = false;
    bool previousPlaying_ = false;
};

} // namespace VantorelleHost
