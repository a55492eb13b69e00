/*
 * Keeps uploaded audio as numbered units in the sender's ring, with the tags set between them, and
 * tells the controllers about it. Audio comes from controllers' data frames (dataFrame, or
 * dataUnit for a unit filled elsewhere) and from the recorder (recordFormat, recordStore,
 * recordDone). A format-only frame or a recorder format change starts a new upload, which sets the
 * ring up again and clears the tags. Each store first ends any connected stream through endStream.
 * The main loop calls periodic for status and position reports and the loop rewind, and
 * resumeAfterSeek to restart play; both share seekPending_ and the stored, reported and sent
 * positions.
 */
#include "host/MemoryStore.h"

#include "control/Frame.h"
#include "control/SnedMessage.h"
#include "foundation/SysLog.h"
#include "stream/SSyncBuffer.h"
#include "stream/Stream.h"

#include <cstdlib>
#include <cstring>

namespace VantorelleHost {

namespace {

using NUVEL::SysLog::LEVEL_DEBUG;
using NUVEL::SysLog::LEVEL_INFO;
using NUVEL::SysLog::LEVEL_WARNING;
using VantorelleControll::DATA_FORMAT_SIZE;
using VantorelleControll::FRAME_HEADER_SIZE;

// The data frame's format word: 8 little-endian bytes after the reserved byte.
constexpr unsigned long FORMAT_OFFSET = FRAME_HEADER_SIZE + VantorelleControll::DATA_FRAME_SUB;
constexpr unsigned long AUDIO_OFFSET = FORMAT_OFFSET + DATA_FORMAT_SIZE;
const NUVEL::Clock SEEK_RESUME = NUVEL::Clock::fromMilli(500);

// States 1 to 3 of the sender all count as connected, for the status text, the reports and
// endStream.
bool isConnectedState(int state) {
    return state == 1 || state == 2 || state == 3;
}

void logCount(const char* text, long value) {
    if (auto n = (LEVEL_DEBUG << text)) {
        n->putSInt64(value);
    }
}

} // namespace

SORVANI::FormatConfigure MemoryStore::dataFormat(const uint8_t* frame) {
    uint64_t v = 0;
    // The loop reads from the last byte down, so the first byte ends lowest: bytes 01 02 then six
    // zeros give 0x0201.
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | frame[FORMAT_OFFSET + i];
    }
    return SORVANI::FormatConfigure{v};
}

MemoryStore::MemoryStore(SORVANI::SSyncBuffer& sender, TagList& tags, ClientMap& clients)
    : sender_(sender), tags_(tags), clients_(clients),
      previousConnected_(isConnectedState(sender.getState())), previousPlaying_(sender.isPlay()) {}

long MemoryStore::countMinusOne() const {
    // With no units the count is 0 and this gives -1.
    return static_cast<long>(sender_.getLastBufferCount()) - 1;
}

bool MemoryStore::senderConnected() const {
    return isConnectedState(sender_.getState());
}

std::string MemoryStore::statusText() const {
    if (!senderConnected()) {
        return "Disconnect";
    }
    return sender_.isPlay() ? "Play" : "Pause";
}

void MemoryStore::sendFrame(NUVEL::TCPV6Server::Client& to, ClientST* record,
                            const VantorelleControll::SnedMessageFrames& frame) {
    // A controller already marked as not reading gets nothing more.
    if (record != nullptr && record->notReading) {
        return;
    }
    // Only a FULL queue counts as not reading. The record is marked, so no later frame is queued
    // to it, and the connection is asked to close.
    if (to.send(frame, CONTROLLER_OUTPUT_LIMIT) != NUVEL::TCPV6Client::Queued::FULL) {
        return; // a failed send shows at the connection's next receive
    }
    if (auto n = (LEVEL_WARNING << "Controller ")) {
        std::string peer;
        to.peer.get_str(peer);
        n->putString(peer);
        n->putStr(" not reading, disconnected");
    }
    if (record != nullptr) {
        record->notReading = true;
    }
    to.requestClose();
}

void MemoryStore::sendFrame(NUVEL::TCPV6Server::Client& to,
                            const VantorelleControll::SnedMessageFrames& frame) {
    const auto it = clients_.find(&to);
    // A client with no record is still sent to, but it cannot be marked.
    sendFrame(to, it == clients_.end() ? nullptr : &it->second, frame);
}

void MemoryStore::sendLine(NUVEL::TCPV6Server::Client& to, const std::string& name,
                           const std::string& value) {
    VantorelleControll::SnedMessageFrames frame;
    frame.addHeader(name, value);
    sendFrame(to, frame);
}

void MemoryStore::broadcast(const VantorelleControll::SnedMessageFrames& frame) {
    for (auto& [client, record] : clients_) {
        if (record.status) {
            sendFrame(*client, &record, frame);
        }
    }
}

void MemoryStore::endStream() {
    if (!senderConnected()) {
        return;
    }
    sender_.seek(storedLast_);
    sender_.play();
    sender_.disconnect();
    // A worker that was still connecting or already ending is not joined by disconnect; the
    // ring must not change under it.
    if (sender_.getState() != 0) {
        sender_.close();
    }
}

void MemoryStore::newUpload(SORVANI::FormatConfigure f) {
    format_ = f;
    endStream();
    const unsigned long frameBytes = format_.getChannel() * format_.getWid();
    // The frame count handed to setupBuffer is a hundredth of one second's frames. For example,
    // 192000 bytes a second with 2 channels of width 2 gives 192000 / 4 / 100 = 480.
    const unsigned long frames = (format_.get1secSize() / frameBytes) / 100;
    static_cast<void>(sender_.setupBuffer(frames, 1, false, format_));
    tags_.clear();
    loopPosition_ = 0;
    lastSentPosition_ = NO_POSITION;
    VantorelleControll::SnedMessageFrames reset;
    reset.addHeader("Tag", "0:0:reset");
    broadcast(reset);
    // storedLast_ marks the last stored unit: endStream seeks to it, seek "Quit" goes to it, and
    // periodic measures the loop against it.
    storedLast_ = reportedPosition_ = countMinusOne();
}

void MemoryStore::storeUnit(NUVEL::BufferCS_const bytes) {
    endStream();
    static_cast<void>(sender_.addStream(bytes));
    unitStored();
}

void MemoryStore::storeUnit(SORVANI::Stream& unit) {
    endStream();
    static_cast<void>(sender_.addStream(unit));
    unitStored();
}

void MemoryStore::unitStored() {
    storedLast_ = reportedPosition_ = countMinusOne();
    logCount("Rcv Frame ", static_cast<long>(sender_.getLastBufferCount()));
}

void MemoryStore::dataFrame(NUVEL::TCPV6Server::Client& from, NUVEL::BufferCS_const frame) {
    const long length = static_cast<long>(VantorelleControll::frameLength(frame.data));
    logCount("Rcv Data ", length - 1);
    // length - 1 is the part after the reserved byte. Exactly a format word starts a new upload,
    // and more than that carries audio from AUDIO_OFFSET. A shorter frame stores nothing but is
    // still answered.
    if (length - 1 == static_cast<long>(DATA_FORMAT_SIZE)) {
        newUpload(dataFormat(frame.data));
    } else if (length - 1 > static_cast<long>(DATA_FORMAT_SIZE) &&
               takesAudio(dataFormat(frame.data))) {
        storeUnit(NUVEL::BufferCS_const(frame.data + AUDIO_OFFSET,
                                        static_cast<uint64_t>(length) - 1 - DATA_FORMAT_SIZE));
    }
    // Every data frame is answered with the index of the last stored unit, or -1 when there is
    // none.
    sendLine(from, "DataStack", std::to_string(countMinusOne()));
}

void MemoryStore::dataUnit(NUVEL::TCPV6Server::Client& from, SORVANI::FormatConfigure f,
                           SORVANI::Stream& unit) {
    // The logged size matches dataFrame's: the audio plus the format word.
    logCount("Rcv Data ", static_cast<long>(unit.size + DATA_FORMAT_SIZE));
    // The format is looked at again: another connection or the recorder may have begun a new
    // upload while this frame arrived.
    if (unit.size != 0 && takesAudio(f)) {
        storeUnit(unit);
    }
    // A unit that was not stored gives its memory back now.
    SORVANI::Stream().swap(unit);
    sendLine(from, "DataStack", std::to_string(countMinusOne()));
}

long MemoryStore::storeTag(const std::string& text) {
    const long position = countMinusOne();
    if (text == VantorelleControll::TAG_LOOP) {
        // Only the latest loop or quit tag counts for periodic; every tag still goes into the
        // list.
        loopPosition_ = position;
    } else if (text == VantorelleControll::TAG_QUIT) {
        quitPosition_ = position;
    }
    if (auto n = (LEVEL_INFO << "tag:")) {
        n->putSInt64(position);
        n->putStr(" [");
        n->putString(text);
        n->putStr("]");
    }
    // The broadcast carries the 1-based index after the push, the position and the text. A third
    // tag at position 41 goes out as "3:41:" followed by its text.
    tags_.push_back(TagST{text, position});
    VantorelleControll::SnedMessageFrames tag;
    tag.addHeader("Tag",
                  std::to_string(tags_.size()) + ":" + std::to_string(position) + ":" + text);
    broadcast(tag);
    return position;
}

void MemoryStore::tagFrame(NUVEL::TCPV6Server::Client& from, NUVEL::BufferCS_const frame) {
    const unsigned long length = VantorelleControll::frameLength(frame.data);
    // A tag frame needs its reserved byte; one without it carries no tag.
    if (length < VantorelleControll::DATA_FRAME_SUB) {
        return;
    }
    const uint8_t* begin = frame.data + FRAME_HEADER_SIZE + VantorelleControll::DATA_FRAME_SUB;
    const std::string text =
        NUVEL::BufferCS_const::get_string(begin, frame.data + FRAME_HEADER_SIZE + length);
    // The reply goes out before the broadcast, as the controller waits for it.
    sendLine(from, "DataTag", std::to_string(countMinusOne()));
    static_cast<void>(storeTag(text));
}

void MemoryStore::seek(const std::string& value) {
    // "Front" goes to the front and "Quit" to storedLast_. "+n" or "-n" passes n + 1 to seek, and
    // a value reading 0 does nothing. Any other text goes to the front first: "5" then seeks 6,
    // and text reading 0 stays at the front.
    if (value == "Front") {
        sender_.seek_front();
    } else if (value == "Quit") {
        sender_.seek(storedLast_);
    } else if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
        const long n = std::strtol(value.c_str(), nullptr, 10);
        if (n != 0) {
            sender_.seek(n + 1);
        }
    } else if (!value.empty()) {
        sender_.seek_front();
        const long n = std::strtol(value.c_str(), nullptr, 10);
        if (n != 0) {
            sender_.seek(n + 1);
        }
    }
    if (auto n = (LEVEL_INFO << "SEEK:")) {
        n->putUInt64(sender_.getLastBufferCount());
    }
    // Clearing both positions lets the first report after the wait go out whatever the position.
    // seekPending_ holds the reports and the loop rewind until resumeAfterSeek has waited.
    reportedPosition_ = lastSentPosition_ = NO_POSITION;
    seekPending_ = true;
    seekTime_.now();
}

void MemoryStore::resumeAfterSeek() {
    if (!seekPending_) {
        return;
    }
    NUVEL::Clock now;
    now.now();
    // Play resumes only once more than 500 ms have passed since the last seek or rewind; each new
    // seek restarts the wait.
    if (now.get() - seekTime_.get() <= SEEK_RESUME.get()) {
        return;
    }
    seekPending_ = false;
    // Only a connected, paused sender is restarted, and through the SSync base's play.
    if (senderConnected() && !sender_.isPlay()) {
        sender_.SSync::play();
    }
}

void MemoryStore::periodic() {
    const bool connected = senderConnected();
    const bool playing = sender_.isPlay();
    // Status goes out only when connection or play changes, compared with the constructor's first
    // reading.
    if (connected != previousConnected_ || playing != previousPlaying_) {
        previousConnected_ = connected;
        previousPlaying_ = playing;
        VantorelleControll::SnedMessageFrames status;
        status.addHeader("Status", connected ? (playing ? "Play" : "Pause") : "Disconnect");
        broadcast(status);
    }
    const unsigned long count = sender_.getLastBufferCount();
    const long pos = count == 0 ? 0 : static_cast<long>(count) - 1;
    if (pos != reportedPosition_ && connected && playing && !seekPending_) {
        // Before anything is stored, there are no progress reports and no loop check.
        if (storedLast_ == 0) {
            return;
        }
        // Progress needs a known format and a position that has not been sent already.
        if (format_.get1secSize() != 0 && pos != lastSentPosition_) {
            VantorelleControll::SnedMessageFrames progress;
            progress.addHeader("LastTime", pos);
            broadcast(progress);
            lastSentPosition_ = reportedPosition_ = pos;
        }
    }
    // The loop check needs a loop tag and a quit tag, both before storedLast_, with the position
    // before it too.
    if (storedLast_ == 0 || loopPosition_ == 0 || quitPosition_ == 0 ||
        loopPosition_ >= storedLast_ || quitPosition_ >= storedLast_ || pos >= storedLast_) {
        return;
    }
    // The sender's count leaves out the unit it plays, so `played` counts that unit too: the
    // units before the loop tag have all been handed out once it exceeds the loop position.
    // Rewinding at equality would cut the last of them (the rewind lets only the unit in play
    // finish).
    const long played = storedLast_ - pos;
    // With storedLast_ 100, a loop tag at 20 and a quit tag at 60: pos 79 gives played 21 and a
    // rewind to the front, and pos 40 gives 60, which only logs. Quit is tested first, so it wins
    // when its tag is not past the loop tag.
    if (played >= quitPosition_) {
        LEVEL_INFO << "Quit:";
    } else if (played > loopPosition_) {
        sender_.seek_front();
        reportedPosition_ = lastSentPosition_ = NO_POSITION;
        // The rewind is handled like a seek: reports stop and resumeAfterSeek does the restart.
        seekPending_ = true;
        seekTime_.now();
        LEVEL_INFO << "Loop:";
    }
}

NUVEL::Buffer MemoryStore::silence() const {
    // One second's bytes of the format's mute byte.
    NUVEL::Buffer b(format_.get1secSize());
    b.fill(format_.getMuteByte());
    return b;
}

void MemoryStore::recordFormat(SORVANI::FormatConfigure f) {
    // A recording begins with one second of silence as its first unit.
    newUpload(f);
    storeUnit(silence());
}

void MemoryStore::recordStore(NUVEL::BufferCS_const bytes) {
    storeUnit(bytes);
}

void MemoryStore::recordDone(NUVEL::BufferCS_const bytes) {
    NUVEL::Buffer unit(bytes);
    // The recording ends with a second of silence, and the "Recorder" tag is set at that last
    // unit.
    unit.append(silence());
    storeUnit(unit);
    static_cast<void>(storeTag("Recorder"));
}

} // namespace VantorelleHost
