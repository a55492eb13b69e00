#pragma once

#include "foundation/Clock.h"
#include "format/FormatConfigure.h"
#include "format/FormatID.h"
#include "format/FormatPreConfigure.h"
#include "stream/Sink.h"
#include "target/AlsaOut.h"
#include "target/PayloadDigest.h"
#include "target/PlayClock.h"
#include "target/StampLog.h"
#include "target/StreamFile.h"
#include "target/TargetOptions.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VantorelleTarget {

// The target's receiver: offers the formats of its options, plays each stream out on its own
// clock (or an ALSA device's), reports that buffer's level as rate feedback, writes the
// stream to a file and, when it ends, hands a one-line summary to `summary`.
// The control loop (owner's thread) opens a stream's outputs in changeFormat; the stream
// thread feeds them in doneStream; whichever thread ends the stream closes them.
class TargetSink : public SORVANI::Sink {
public:
    // The receiver settings for these options.
    static Setting settingFor(const TargetOptions& o);

    TargetSink(const TargetOptions& o, NUVEL::Socket::Waiter& w);
    ~TargetSink() override;

    void getLatency(unsigned short& a, unsigned short& b, unsigned short& c) override;
    bool checkFormat(SORVANI::FormatID& f) override;
    bool prepareFormat(SORVANI::FormatPreConfigure& p) override;
    // Opens the stream's file and sound device; a format that cannot be written or played
    // comes back as 0, which refuses the sender.
    bool changeFormat(SORVANI::FormatConfigure& f) override;
    bool connectStream(const std::string& senderName) override;
    void startStream(NUVEL::Clock start) override;
    bool disconnectStream() override;
    bool doneStream(bool feedbackRequested) override;
    // Level and target in 100-µs units: the bytes buffered for play-out at this moment.
    bool getStreamRate(unsigned short& level, unsigned short& target) override;

    // Ends a stream that is still open (its summary carries `why`). For the owner after
    // close(), when the receiver was stopped in the middle of a stream.
    void finishOpenStream(const std::string& why);
    // Streams ended so far.
    unsigned streamCount();
    // Creates the --stamps file, when one is asked for; false when it cannot. Before open().
    [[nodiscard]] bool openStamps();

    // Called with each stream's summary line, on the thread that ended the stream. Set
    // before open().
    std::function<void(const std::string&)> summary;
    // Called with the reason when a sender is refused because its stream cannot be written
    // or played (control loop, owner's thread). Set before open().
    std::function<void(const std::string&)> refused;

private:
    struct StreamRecord; // one stream's outputs and figures (TargetSink.cpp)

    // Closes the outputs and builds the summary line; under mutex_.
    std::string finishLocked(const std::string& why);
    uint64_t bufferedLocked(NUVEL::Clock now);

    const TargetOptions options_;
    std::mutex mutex_; // guards record_, count_ and stamps_
    std::unique_ptr<StreamRecord> record_;
    StampLog stamps_;
    unsigned count_ = 0;
};

} // namespace VantorelleTarget
