// The library scan over a generated tree: files made by sox and flac (and the DSD containers
// by the fixture builder), nested folders, covers beside the audio and inside it, a broken
// file, a folder symlink loop and a file changed between two scans.
#include "remote/Library.h"
#include "remote/RefusalLog.h"
#include "remote/Scanner.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace VantorelleRemote;
using FixtureBuilder::run;

constexpr uint32_t DSD64 = 2822400;

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/vt-remote-scan-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        base_ = name;
        root_ = base_ / "music";
        fs::create_directories(root_);
        // The readers' reasons reach the scan through the current log sender.
        RefusalLog::install();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // A tone of `seconds` in `path` (the extension tells sox the container).
    void tone(const fs::path& path, const std::string& options, int seconds) {
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(run("sox -n " + options + " '" + path.string() + "' synth " +
                        std::to_string(seconds) + " sine 440"))
            << path;
    }
    // A FLAC file with Vorbis comments, and with an embedded picture when `picture` is given.
    void flac(const fs::path& path, int number, const std::string& title,
              const std::string& picture = "") {
        fs::create_directories(path.parent_path());
        const fs::path wav = base_ / "tmp.wav";
        tone(wav, "-r 48000 -b 24 -c 2", 1);
        ASSERT_TRUE(run(
            "flac -s -f -o '" + path.string() + "' --tag=TITLE='" + title + "' --tag=TRACKNUMBER=" +
            std::to_string(number) + " --tag=ARTIST='The Band' --tag=ALBUM='Tagged Album' " +
            (picture.empty() ? "" : "--picture='" + picture + "' ") + "'" + wav.string() + "'"));
    }
    // A small real picture (a PNG of one colour), as an encoder would embed it.
    void picture(const fs::path& path) {
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(run("python3 '" + std::string(VANTORELLE_SOURCE_DIR) +
                        "/tests/remote/make_picture.py' '" + path.string() + "'"));
    }

    bool scan(Library& index, ScanProgress& out) {
        Scanner scanner(index, {root_.string()});
        const std::atomic<bool> stop{false};
        const bool ok = scanner.run(nullptr, stop);
        out = scanner.result();
        return ok;
    }

    // The album rows by title.
    std::map<std::string, nlohmann::json> albums(Library& index) {
        nlohmann::json list;
        EXPECT_TRUE(index.albums(list));
        std::map<std::string, nlohmann::json> out;
        for (const auto& a : list) {
            out[a["title"].get<std::string>()] = a;
        }
        return out;
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(ScannerTest, IndexesEveryFormatInOrderAndRescansOnlyWhatChanged) {
    const testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_ERROR);
    RefusalLog::install();
    // Track numbers from the tags, against the order of the names.
    picture(base_ / "embedded.png");
    flac(root_ / "The Band" / "Tagged" / "a.flac", 2, "Second", (base_ / "embedded.png").string());
    flac(root_ / "The Band" / "Tagged" / "b.flac", 1, "First");
    // Numbers from the names; a cover file beside the audio.
    tone(root_ / "Singer" / "Waves" / "02 Two.wav", "-r 44100 -b 16 -c 2", 2);
    tone(root_ / "Singer" / "Waves" / "01 One.wav", "-r 44100 -b 16 -c 2", 3);
    picture(root_ / "Singer" / "Waves" / "Folder.JPG");
    // Deeply nested AIFF.
    tone(root_ / "a" / "b" / "c" / "Aiffs" / "1 Only.aiff", "-r 96000 -b 24 -c 2", 1);
    // DSD in both containers.
    const FixtureBuilder::Bytes dsf = FixtureBuilder::dsfFile(
        2, DSD64, 1, DSD64, 4096, FixtureBuilder::Bytes(87 * 4096 * 2, 0x69));
    fs::create_directories(root_ / "Dsd");
    ASSERT_TRUE(FixtureBuilder::writeFile((root_ / "Dsd" / "1 Tone.dsf").string(), dsf));
    FixtureBuilder::Bytes chunks = FixtureBuilder::dffProp(DSD64, 2);
    const FixtureBuilder::Bytes sound =
        FixtureBuilder::dffChunk("DSD ", FixtureBuilder::Bytes(DSD64 / 8 * 2, 0x69));
    chunks.insert(chunks.end(), sound.begin(), sound.end());
    const FixtureBuilder::Bytes dff = FixtureBuilder::dffForm(chunks);
    ASSERT_TRUE(FixtureBuilder::writeFile((root_ / "Dsd" / "2 Tone.dff").string(), dff));
    // ID3 tags and an attached picture, through the decoding libraries.
    tone(base_ / "mp3.wav", "-r 44100 -b 16 -c 2", 1);
    fs::create_directories(root_ / "Mp3s");
    ASSERT_TRUE(run("ffmpeg -v error -y -i '" + (base_ / "mp3.wav").string() + "' -i '" +
                    (base_ / "embedded.png").string() +
                    "' -map 0:a -map 1 -c:a libmp3lame -c:v copy -id3v2_version 3 "
                    "-metadata title=Song -metadata artist='Mp3 Artist' -metadata "
                    "album='Mp3 Album' -disposition:v attached_pic '" +
                    (root_ / "Mp3s" / "a.mp3").string() + "'"));
    // A broken file beside a good one; two formats in one folder.
    tone(root_ / "Broken" / "1 Good.wav", "-r 44100 -b 16 -c 2", 1);
    ASSERT_TRUE(FixtureBuilder::writeFile((root_ / "Broken" / "2 Bad.flac").string(),
                                          {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'}));
    tone(root_ / "Mixed" / "1.wav", "-r 44100 -b 16 -c 2", 1);
    tone(root_ / "Mixed" / "2.wav", "-r 48000 -b 16 -c 2", 1);
    // A folder symlink that loops back to the root, and a file that is no audio.
    fs::create_directory_symlink(root_, root_ / "Singer" / "loop");
    ASSERT_TRUE(FixtureBuilder::writeFile((root_ / "Singer" / "notes.txt").string(), {'x'}));

    Library index;
    ASSERT_TRUE(index.open((base_ / "index.sqlite").string(), true)) << index.error();
    EXPECT_EQ(index.version(), 1);
    ScanProgress first;
    ASSERT_TRUE(scan(index, first));
    EXPECT_EQ(first.total, 12U);
    EXPECT_EQ(first.read, 12U);
    EXPECT_EQ(first.refused, 1U);
    EXPECT_EQ(first.albums, 7U);

    auto all = albums(index);
    ASSERT_EQ(all.size(), 7U);
    struct Case {
        const char* title;
        const char* artist;
        int tracks;
        bool playable;
        bool cover;
        const char* format;
    };
    const Case cases[] = {
        {"Tagged Album", "The Band", 2, true, true, "FLAC 24-bit 48 kHz"},
        {"Waves", "Singer", 2, true, true, "WAVE 16-bit 44.1 kHz"},
        {"Aiffs", "c", 1, true, false, "AIFF 24-bit 96 kHz"},
        {"Dsd", "", 2, true, false, "DSF DSD64"},
        {"Mp3 Album", "Mp3 Artist", 1, true, true, "MP3 24-bit 44.1 kHz (lossy)"},
        {"Broken", "", 1, false, false, "WAVE 16-bit 44.1 kHz"},
        {"Mixed", "", 2, false, false, "WAVE 16-bit 44.1 kHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(all.count(c.title), 1U);
        const nlohmann::json& a = all[c.title];
        EXPECT_EQ(a["artist"], c.artist);
        EXPECT_EQ(a["tracks"], c.tracks);
        EXPECT_EQ(a["playable"], c.playable);
        EXPECT_EQ(a["cover"], c.cover);
        EXPECT_EQ(a["format"], c.format);
    }
    EXPECT_NE(all["Broken"]["problem"].get<std::string>().find("2 Bad.flac"), std::string::npos);
    EXPECT_NE(all["Mixed"]["problem"].get<std::string>().find("differ"), std::string::npos);

    // Upload order and tags.
    struct TrackCase {
        const char* album;
        std::vector<std::string> titles;
        std::vector<int64_t> seconds;
    };
    const TrackCase tracks[] = {
        {"Tagged Album", {"First", "Second"}, {1, 1}},
        {"Waves", {"01 One", "02 Two"}, {3, 2}},
        {"Dsd", {"1 Tone", "2 Tone"}, {1, 1}},
    };
    for (const TrackCase& c : tracks) {
        SCOPED_TRACE(c.album);
        AlbumInfo info;
        std::vector<FileInfo> list;
        ASSERT_TRUE(index.album(all[c.album]["id"].get<int64_t>(), info, list));
        std::vector<std::string> titles;
        std::vector<int64_t> seconds;
        for (const FileInfo& f : list) {
            titles.push_back(f.title);
            seconds.push_back(f.seconds);
        }
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(seconds, c.seconds);
    }
    AlbumInfo tagged;
    std::vector<FileInfo> ignored;
    ASSERT_TRUE(index.album(all["Tagged Album"]["id"].get<int64_t>(), tagged, ignored));
    EXPECT_EQ(tagged.coverMime, "image/png");
    EXPECT_EQ(tagged.cover, FixtureBuilder::readFile((base_ / "embedded.png").string()));
    AlbumInfo waves;
    ASSERT_TRUE(index.album(all["Waves"]["id"].get<int64_t>(), waves, ignored));
    EXPECT_EQ(waves.coverFile, "Folder.JPG");

    // The refused file with the reader's own words.
    std::vector<FileInfo> refused;
    ASSERT_TRUE(index.refused(refused));
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(fs::path(refused[0].path).filename(), "2 Bad.flac");
    EXPECT_NE(refused[0].reason.find("Not a RIFF format"), std::string::npos) << refused[0].reason;

    // Nothing changed: nothing is read. One file changed: that one alone.
    ScanProgress again;
    ASSERT_TRUE(scan(index, again));
    EXPECT_EQ(again.total, 12U);
    EXPECT_EQ(again.read, 0U);
    tone(root_ / "Singer" / "Waves" / "02 Two.wav", "-r 44100 -b 16 -c 2", 4);
    ScanProgress changed;
    ASSERT_TRUE(scan(index, changed));
    EXPECT_EQ(changed.read, 1U);
    all = albums(index);
    EXPECT_EQ(all["Waves"]["seconds"], 7);
    EXPECT_EQ(all["Waves"]["id"], waves.id) << "an album keeps its id across rescans";

    // Changes that leave every remaining file as it was: only the album row follows.
    struct RescanCase {
        const char* what;
        std::function<void()> change;
        const char* album;
        int tracks; // -1: the album is gone
        bool cover;
    };
    const RescanCase rescans[] = {
        {"a folder vanished", [&] { fs::remove_all(root_ / "Mixed"); }, "Mixed", -1, false},
        {"a file of a folder vanished",
         [&] { fs::remove(root_ / "Singer" / "Waves" / "01 One.wav"); }, "Waves", 1, true},
        {"a cover file came", [&] { picture(root_ / "Dsd" / "cover.png"); }, "Dsd", 2, true},
        {"the cover file went", [&] { fs::remove(root_ / "Dsd" / "cover.png"); }, "Dsd", 2, false},
    };
    for (const RescanCase& c : rescans) {
        SCOPED_TRACE(c.what);
        c.change();
        ScanProgress p;
        ASSERT_TRUE(scan(index, p));
        EXPECT_EQ(p.read, 0U);
        all = albums(index);
        if (c.tracks < 0) {
            EXPECT_EQ(all.count(c.album), 0U);
            continue;
        }
        ASSERT_EQ(all.count(c.album), 1U);
        EXPECT_EQ(all[c.album]["tracks"], c.tracks);
        EXPECT_EQ(all[c.album]["cover"], c.cover);
    }
    // The rows of the files that stayed are kept whole: the remaining track of Waves.
    AlbumInfo rest;
    std::vector<FileInfo> restTracks;
    ASSERT_TRUE(index.album(waves.id, rest, restTracks));
    ASSERT_EQ(restTracks.size(), 1U);
    EXPECT_EQ(restTracks[0].title, "02 Two");
    EXPECT_EQ(restTracks[0].seconds, 4);
}

TEST_F(ScannerTest, FollowsFileLinksOnlyInsideTheRoot) {
    tone(root_ / "A" / "1.wav", "-r 44100 -b 16 -c 2", 1);
    tone(base_ / "outside.wav", "-r 44100 -b 16 -c 2", 1);
    fs::create_directories(root_ / "B");
    fs::create_symlink(root_ / "A" / "1.wav", root_ / "B" / "1.wav");
    fs::create_directories(root_ / "C");
    fs::create_symlink(base_ / "outside.wav", root_ / "C" / "1.wav");
    fs::create_symlink(root_ / "A" / "missing.wav", root_ / "C" / "2.wav");
    fs::create_directory_symlink(root_ / "A", root_ / "D");
    fs::create_directory_symlink(base_, root_ / "Up");

    Library index;
    ASSERT_TRUE(index.open((base_ / "index.sqlite").string(), true));
    ScanProgress p;
    ASSERT_TRUE(scan(index, p));
    EXPECT_EQ(p.total, 2U);
    const auto all = albums(index);
    EXPECT_EQ(all.size(), 2U);
    EXPECT_EQ(all.count("A"), 1U);
    EXPECT_EQ(all.count("B"), 1U);

    // A link's size and time are its file's: touching the file reads the link again too.
    tone(root_ / "A" / "1.wav", "-r 44100 -b 16 -c 2", 2);
    ASSERT_TRUE(scan(index, p));
    EXPECT_EQ(p.read, 2U);
}

TEST_F(ScannerTest, ReopenedIndexShowsTheLibraryAtOnce) {
    tone(root_ / "A" / "1.wav", "-r 44100 -b 16 -c 2", 1);
    const std::string file = (base_ / "index.sqlite").string();
    {
        Library index;
        ASSERT_TRUE(index.open(file, true));
        ScanProgress p;
        ASSERT_TRUE(scan(index, p));
    }
    Library reader;
    ASSERT_TRUE(reader.open(file, false));
    nlohmann::json list;
    ASSERT_TRUE(reader.albums(list));
    EXPECT_EQ(list.size(), 1U);
    AlbumInfo info;
    std::vector<FileInfo> tracks;
    EXPECT_FALSE(reader.album(999, info, tracks));
}

} // namespace
