// The host program over its control connection on loopback: the memory store's numbering,
// tags and their reports, seeks, and controllers that split, pack or garble their frames.

#include "host/helpers/HostProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <random>
#include <thread>

namespace {

using namespace hosttest;
using SORVANI::FormatConfigure;

// The format every upload in this file announces; UNIT matches it, since 44,100 samples a second ×
// 2 channels × 2 bytes ÷ 100 gives 1764 bytes for 10 ms.
const FormatConfigure PCM{PCM_44K_16};
// 2-channel 24-bit PCM at 48 kHz: any other format.
const FormatConfigure OTHER{0x02 | 0x400 | (1ULL << 34) | (1ULL << 35)};
constexpr size_t UNIT = 1764; // 10 ms of PCM

// Uploads a format frame and `units` audio frames, checking the DataStack numbering.
void upload(Controller& c, int units, uint32_t seed = 1) {
    // A data frame with no audio only announces the format and starts a new store, so the host
    // answers a count of 0. An ASSERT failing here returns from upload alone, and the calling test
    // goes on.
    ASSERT_TRUE(c.sendData(PCM, {}));
    ASSERT_EQ(c.waitFor("DataStack"), "0") << c.seen();
    // Each stored unit raises the count by one, so the i-th frame must be answered with i; seed +
    // i gives every unit different bytes.
    for (int i = 1; i <= units; ++i) {
        ASSERT_TRUE(c.sendData(PCM, audioBytes(UNIT, seed + static_cast<uint32_t>(i))));
        ASSERT_EQ(c.waitFor("DataStack"), std::to_string(i)) << c.seen();
    }
}

TEST(HostControlTest, StoresUnitsOfTheAnnouncedFormatOnly) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.connect(c));
    // The store now holds the lead-in unit and ten data units, and the count stands at 10.
    upload(c, 10);
    // The send itself succeeds: the host refuses the frame without closing the connection.
    EXPECT_TRUE(c.sendData(OTHER, audioBytes(UNIT, 99)));
    EXPECT_EQ(c.waitFor("DataStack"), "10") << "a frame of another format is not stored";
    // A data frame too short to carry a format stores nothing either.
    std::vector<uint8_t> shortFrame = {0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    // Sent raw so that no helper builds a proper header around these bytes.
    EXPECT_TRUE(c.sendRaw(NUVEL::BufferCS_const(shortFrame.data(), shortFrame.size())));
    EXPECT_EQ(c.waitFor("DataStack"), "10");
    // The log gives each data frame's body length: 8 for the format-only frame of the upload,
    // where an audio frame would show UNIT + 8.
    EXPECT_TRUE(rig.log.waitFor("Rcv Data 8"));
    EXPECT_TRUE(rig.log.waitFor("Rcv Data 3")) << "the short frame";
    EXPECT_TRUE(rig.log.waitFor("Rcv Frame 11")) << "the count includes the lead-in unit";
}

TEST(HostControlTest, TagsAreStoredAtTheirPositionAndReportedToRegisteredControllersOnly) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller uploader, watcher, bystander;
    ASSERT_TRUE(rig.connect(uploader));
    ASSERT_TRUE(rig.connect(watcher));
    ASSERT_TRUE(rig.connect(bystander));
    // Registering answers with the current state, which is Disconnect because no receiver is
    // connected.
    EXPECT_EQ(watcher.registerForReports(), "Disconnect");

    upload(uploader, 10);
    // Reports read index:position:text, and the reset line of a new store is always index 0 at
    // position 0.
    EXPECT_TRUE(watcher.waitForLine("Tag", "0:0:reset")) << "a new upload resets the list";
    ASSERT_TRUE(uploader.sendTag("First Track"));
    // The answer is the position the tag was stored at, which is the count of data units stored so
    // far.
    EXPECT_EQ(uploader.waitFor("DataTag"), "10");
    EXPECT_TRUE(watcher.waitForLine("Tag", "1:10:First Track")) << watcher.seen();
    ASSERT_TRUE(uploader.sendData(PCM, audioBytes(UNIT, 50)));
    EXPECT_EQ(uploader.waitFor("DataStack"), "11");
    // A tag whose text looks like a command is stored and reported like any other text.
    ASSERT_TRUE(uploader.sendTag("@@Sorvani-TAG-QUIT@@"));
    EXPECT_EQ(uploader.waitFor("DataTag"), "11");
    EXPECT_TRUE(watcher.waitForLine("Tag", "2:11:@@Sorvani-TAG-QUIT@@"));
    EXPECT_TRUE(rig.log.waitFor("tag:10 [First Track]"));

    // A tag frame without its reserved byte stores nothing and is not answered.
    std::vector<uint8_t> emptyTag = {0, 0, 0, 2, 0, 0, 0, 0, 0};
    // Raw bytes again, because the tag helper would add the reserved byte this frame lacks.
    ASSERT_TRUE(uploader.sendRaw(NUVEL::BufferCS_const(emptyTag.data(), emptyTag.size())));
    ASSERT_TRUE(uploader.sendTag("after"));
    // The following valid tag still lands at position 11 and gets index 3, the next one after the
    // bad frame.
    EXPECT_EQ(uploader.waitFor("DataTag"), "11");
    EXPECT_TRUE(watcher.waitForLine("Tag", "3:11:after")) << "the empty tag took no index";

    // A later status request lists every tag in order, then the state.
    Controller late;
    ASSERT_TRUE(rig.connect(late));
    // A controller that never registered still gets the whole tag list when it asks for the status
    // once.
    ASSERT_TRUE(late.sendLines({{"Request", "Status"}}));
    const Lines report = {{"Tag", "0:0:reset"},
                          {"Tag", "1:10:First Track"},
                          {"Tag", "2:11:@@Sorvani-TAG-QUIT@@"},
                          {"Tag", "3:11:after"},
                          {"Status", "Disconnect"}};
    // The report must arrive line for line in this order; if nextLine fails, the test stops
    // instead of comparing stale values.
    for (const auto& expected : report) {
        std::pair<std::string, std::string> line;
        ASSERT_TRUE(late.nextLine(line));
        EXPECT_EQ(line, expected);
    }

    // A second upload clears the tags and tells the registered controllers so.
    ASSERT_TRUE(uploader.sendData(PCM, {}));
    // The new upload starts the numbering again from 0.
    EXPECT_EQ(uploader.waitFor("DataStack"), "0");
    EXPECT_TRUE(watcher.waitForLine("Tag", "0:0:reset"));
    ASSERT_TRUE(uploader.sendTag("New"));
    // No audio has been stored since the reset, so the tag sits at position 0.
    EXPECT_EQ(uploader.waitFor("DataTag"), "0");
    EXPECT_TRUE(watcher.waitForLine("Tag", "1:0:New"));

    // The unregistered controller heard nothing at all.
    EXPECT_TRUE(bystander.drain(300).empty());
}

// One seek request and the SEEK log line it must produce.
struct SeekCase {
    const char* value;
    const char* log; // "SEEK:" and the units left afterwards
};

TEST(HostControlTest, EverySeekFormMovesThePlayPositionByUnits) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.connect(c));
    upload(c, 10); // 11 units: the lead-in and 10 data units
    // Applied in order, each from where the one before left the position.
    const SeekCase cases[] = {
        {"+3", "SEEK:7"},     {"-2", "SEEK:8"},    {"+0", "SEEK:8"}, {"-0", "SEEK:8"},
        {"Front", "SEEK:11"}, {"Quit", "SEEK:1"},  {"5", "SEEK:5"},  {"0", "SEEK:11"},
        {"+100", "SEEK:0"},   {"-100", "SEEK:11"},
    };
    // The cases share one play position. A failed case leaves it somewhere else and changes what
    // every later case finds.
    for (const SeekCase& s : cases) {
        SCOPED_TRACE(s.value);
        // Counting the SEEK lines first lets the wait below notice exactly the line this request
        // adds.
        const size_t before = rig.log.starting("SEEK:").size();
        ASSERT_TRUE(c.sendLine("Seek", s.value));
        // The 20-second limit keeps a lost seek from hanging the test; the count check below then
        // reports it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rig.log.starting("SEEK:").size() == before &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::vector<std::string> seeks = rig.log.starting("SEEK:");
        // Exactly one new line: a seek that logs twice fails as well.
        ASSERT_EQ(seeks.size(), before + 1);
        EXPECT_EQ(seeks.back(), s.log);
    }
}

TEST(HostControlTest, FramesSplitInsideTheHeaderOrPackedTogetherAreEachHandledOnce) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.connect(c));
    upload(c, 1);
    const auto frame = Controller::dataFrame(PCM, audioBytes(UNIT, 7));
    // Five bytes end inside the frame's header, so the host cannot know the frame's length yet.
    ASSERT_TRUE(c.sendRaw(NUVEL::BufferCS_const(frame.data(), 5)));
    // For 300 ms nothing may be answered while the host holds the partial header.
    EXPECT_TRUE(c.drain(300).empty()) << "half a header waits";
    ASSERT_TRUE(c.sendRaw(NUVEL::BufferCS_const(frame.data() + 5, frame.size() - 5)));
    // The rest completes the frame, which is stored once: after the one-unit upload the count is
    // 2.
    EXPECT_EQ(c.waitFor("DataStack"), "2");

    // A data frame and a tag frame share one send, and the host must find both in one receive, in
    // order.
    NUVEL::Buffer two = Controller::dataFrame(PCM, audioBytes(UNIT, 8));
    two.append(Controller::tagFrame("Packed"));
    ASSERT_TRUE(c.sendRaw(two));
    EXPECT_EQ(c.waitFor("DataStack"), "3");
    // The tag goes to position 3, behind the unit stored by the same send.
    EXPECT_EQ(c.waitFor("DataTag"), "3");

    // A frame over three receives, the last one also carrying the start of the next frame.
    NUVEL::Buffer run = Controller::dataFrame(PCM, audioBytes(UNIT, 9));
    const size_t first = run.size();
    run.append(Controller::dataFrame(PCM, audioBytes(UNIT, 10)));
    // The first frame is cut into thirds, and the third piece runs 5 bytes into the second frame.
    // For a first frame of 1800 bytes the cuts would be 0, 600, 1200, 1805 and the end.
    const size_t cuts[] = {0, first / 3, 2 * first / 3, first + 5, run.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        ASSERT_TRUE(c.sendRaw(NUVEL::BufferCS_const(run.data() + cuts[i], cuts[i + 1] - cuts[i])));
        // The piece at i == 2 completes the first frame, so its count must show up before the rest
        // is sent.
        if (i == 2) {
            EXPECT_EQ(c.waitFor("DataStack"), "4");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a receive of its own
    }
    // The last piece completes the second frame, which the host starts from the 5 bytes it already
    // holds.
    EXPECT_EQ(c.waitFor("DataStack"), "5");
}

TEST(HostControlTest, AFrameWhoseUploadIsReplacedWhileItArrivesIsNotStored) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller first, second;
    ASSERT_TRUE(rig.connect(first));
    ASSERT_TRUE(rig.connect(second));
    upload(first, 2);
    const auto frame = Controller::dataFrame(PCM, audioBytes(UNIT, 5));
    // Half the frame, so the head arrives and the audio is still incomplete.
    const size_t half = frame.size() / 2;
    // The count of this log line before sending lets the loop below wait for the host to log the
    // head of this frame.
    const size_t heads = rig.log.count("Rcv : 18");
    ASSERT_TRUE(first.sendRaw(NUVEL::BufferCS_const(frame.data(), half)));
    // Polls every 5 ms, for at most about LONG_WAIT_MS in all.
    for (int i = 0; i < LONG_WAIT_MS / 5 && rig.log.count("Rcv : 18") == heads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(rig.log.count("Rcv : 18"), heads) << "the frame's head has arrived";
    // Another controller begins an upload of another format before the audio is complete.
    ASSERT_TRUE(second.sendData(OTHER, {}));
    // The second controller's format-only frame replaces the store and resets its count to 0.
    ASSERT_EQ(second.waitFor("DataStack"), "0");
    ASSERT_TRUE(first.sendRaw(NUVEL::BufferCS_const(frame.data() + half, frame.size() - half)));
    // The first controller's frame is complete now but belongs to the replaced upload, so the
    // count stays 0.
    EXPECT_EQ(first.waitFor("DataStack"), "0") << "audio of the replaced format is not stored";
    ASSERT_TRUE(second.sendData(OTHER, audioBytes(UNIT, 6)));
    // OTHER is now the announced format, so its audio is stored as unit 1.
    EXPECT_EQ(second.waitFor("DataStack"), "1");
}

TEST(HostControlTest, MalformedConnectValuesAreIgnored) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.connect(c));
    // Each value is malformed in a different way: wrong separator, trailing text, a trailing
    // space, or empty.
    for (const char* value :
         {"fe80::1,19644", "not-an-address 1", "fe80::1,19644 1x", "fe80::1,19644 ", ""}) {
        // Connect lines get no answer, so nothing is read back here.
        ASSERT_TRUE(c.sendLine("Connect", value));
    }
    // The status request after them is still answered on the same connection.
    ASSERT_TRUE(c.sendLine("Request", "Status"));
    EXPECT_TRUE(c.waitForLine("Status", "Disconnect"));
    // The library's release line appears only when a sender opens, so its absence shows that no
    // value was acted on.
    EXPECT_FALSE(rig.log.has("Sorvani Sync Library ReleaseNo : ", false))
        << "the sender was never opened";
}

TEST(HostControlTest, UnknownFrameTypeEndsOnlyThatConnection) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller bad, good;
    ASSERT_TRUE(rig.connect(bad));
    ASSERT_TRUE(rig.connect(good));
    ASSERT_EQ(good.registerForReports(), "Disconnect");
    // A header announcing 16 MiB of type 7: the host does not wait for its body.
    std::vector<uint8_t> unknown = {0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 0, 0, 1, 2, 3};
    ASSERT_TRUE(bad.sendRaw(NUVEL::BufferCS_const(unknown.data(), unknown.size())));
    // The host closes the connection instead of waiting for the 16 MiB body.
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_TRUE(rig.log.waitFor("Unknown FrameType : 7"));
    // The other connection still uploads, and its tag follows the reset as index 1 at position 2.
    upload(good, 2);
    ASSERT_TRUE(good.sendTag("ok"));
    EXPECT_TRUE(good.waitForLine("Tag", "1:2:ok")) << good.seen();
}

TEST(HostControlTest, RandomBytesEndOneControllerWhileAnotherKeepsItsReports) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller noisy, watcher, uploader;
    ASSERT_TRUE(rig.connect(noisy));
    ASSERT_TRUE(rig.connect(watcher));
    ASSERT_TRUE(rig.connect(uploader));
    ASSERT_EQ(watcher.registerForReports(), "Disconnect");
    // A fixed seed sends the same noise on every run, so a failure can be repeated.
    std::mt19937 random(20261213);
    std::vector<uint8_t> noise(10000);
    for (uint8_t& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    noise[3] = 0x55; // the first frame's type is none of 0, 1, 2
    // The result is ignored because the host may close the connection before all 10,000 bytes are
    // written.
    static_cast<void>(noisy.sendRaw(NUVEL::BufferCS_const(noise.data(), noise.size())));
    EXPECT_TRUE(noisy.waitClosed());
    upload(uploader, 3);
    ASSERT_TRUE(uploader.sendTag("still here"));
    // The registered watcher still receives the report that follows the other controller's upload.
    EXPECT_TRUE(watcher.waitForLine("Tag", "1:3:still here")) << watcher.seen();
}

TEST(HostControlTest, ControllerVanishingMidFrameLeavesTheOthersServed) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    {
        // Scoped, so the controller is destroyed before the next one connects.
        Controller gone;
        ASSERT_TRUE(rig.connect(gone));
        const auto frame = Controller::dataFrame(PCM, audioBytes(UNIT, 3));
        ASSERT_TRUE(gone.sendRaw(NUVEL::BufferCS_const(frame.data(), frame.size() / 2)));
        // Waits until the host has logged part of the frame, so the connection goes away in the
        // middle of a frame.
        ASSERT_TRUE(rig.log.waitFor("Rcv : ", LONG_WAIT_MS, false));
        gone.close();
    }
    EXPECT_TRUE(rig.log.waitFor("Disconnect Controller"));
    Controller next;
    ASSERT_TRUE(rig.connect(next));
    upload(next, 1);
    // Only the single audio unit of next's upload may produce this line. A second one would mean
    // the half frame was handled after all.
    ASSERT_TRUE(rig.log.waitFor("Rcv Data " + std::to_string(UNIT + 8)));
    EXPECT_EQ(rig.log.count("Rcv Data " + std::to_string(UNIT + 8)), 1u)
        << "the half frame was never handled";
}

} // namespace
