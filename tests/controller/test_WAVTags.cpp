// Tags: leading ID3v2, RIFF LIST/INFO, ID3 chunks in AIFF, M4A atoms, the name fall-backs.
#include "controller/WAV.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/LogCapture.h"
#include "controller/helpers/TrackReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace FixtureBuilder;
using testhelpers::LogCapture;
using VantorelleController::WAV;

namespace {

// Eight bytes, so two frames of the 16-bit stereo format. Every WAVE case that opens must read
// back exactly these bytes, which shows the tag walk still reached the data chunk.
const Bytes SAMPLES = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// A small 16-bit stereo WAVE file holding SAMPLES, with `chunks` between "fmt " and "data".
Bytes smallWave(const Bytes& chunks = {}) {
    // riffWave wraps the chunk list in the RIFF/WAVE header. "fmt " always comes first, then the
    // caller's chunks, then "data", so a case can put tag chunks ahead of the sound data.
    return riffWave(Builder()
                        .bytes(riffChunk("fmt ", waveFmt(1, 2, 44100, 2)))
                        .bytes(chunks)
                        .bytes(riffChunk("data", SAMPLES))
                        .data);
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Appends the parts in the given order; an empty list gives an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// ---------------------------------------------------------------------------------------------
// A leading ID3v2 tag in front of the container.

struct LeadingCaseSt {
    const char* name;
    Bytes tag;
    bool opens;
    std::string title; // expected; "" stands for the file's stem
    // Expected track number, 0 when neither a tag nor the title supplies one.
    int index;
    const char* log; // a message that must appear, or nullptr for no error at all
};

TEST(WAVTagsTest, LeadingID3v2Tag) {
    const std::string longTitle(200, 'a');
    Bytes badId = id3Frame("TIT2", 3, id3Text(0, text("x")));
    // Byte 1 is the second letter of the "TIT2" identifier, so setting it to 0x80 gives an
    // identifier byte above 0x7F. The file must still open, with the walk's own message logged.
    badId[1] = 0x80;
    // A version-4 tag with flag 0x10, the ID3v2.4 footer flag. The ten bytes appended next are the
    // footer, a mirrored header beginning "3DI". The reader must step over it and find the RIFF
    // magic right behind it.
    Bytes footer = id3Tag(4, 0x10, id3Frame("TIT2", 4, id3Text(0, text("Foot"))));
    footer.insert(footer.end(), {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 11});
    const LeadingCaseSt cases[] = {
        {"V3TitleAndTrack",
         id3Tag(3, 0,
                concat({id3Frame("TIT2", 3, id3Text(0, concat({text("Song"), {0}}))),
                        id3Frame("TRCK", 3, id3Text(0, text("3/12")))})),
         true, "Song", 3, nullptr},
        {"V4SynchronisationSafeFrameSizes",
         id3Tag(4, 0,
                concat({id3Frame("TIT2", 4, id3Text(3, text(longTitle))),
                        id3Frame("TRCK", 4, id3Text(3, text("11")))})),
         true, longTitle, 11, nullptr},
        {"V3Utf8",
         id3Tag(3, 0,
                id3Frame("TIT2", 3,
                         id3Text(3, text("Gr\xC3\xBC\xC3\x9F"
                                         "e")))),
         true,
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         0, nullptr},
        {"Utf16FramesAreSkipped",
         id3Tag(3, 0,
                id3Frame("TIT2", 3, id3Text(1, concat({{0xFF, 0xFE}, utf16(u"Song", false)})))),
         true, "", 0, nullptr},
        {"OtherFramesAreSkipped",
         id3Tag(3, 0,
                concat({id3Frame("TALB", 3, id3Text(0, text("Album"))),
                        id3Frame("APIC", 3, Bytes(300, 0xFF)),
                        id3Frame("TIT2", 3, id3Text(0, text("After")))})),
         true, "After", 0, nullptr},
        {"PaddingEndsTheWalk", id3Tag(3, 0, id3Frame("TIT2", 3, id3Text(0, text("Padded"))), 64),
         true, "Padded", 0, "ID3v2.TAG errtr 1"},
        {"FrameIdentifierAbove7F", id3Tag(3, 0, badId), true, "", 0, "ID3v2.TAG errtr 3"},
        {"FrameLargerThanTheTag",
         id3Tag(3, 0, Builder().text("TIT2").be32(100).le16(0).bytes(id3Text(0, text("x"))).data),
         true, "", 0, "ID3v2.TAG errtr 2"},
        {"FrameHeaderCutByTheTagEnd", id3Tag(3, 0, Builder().text("TIT2").be16(1).data), true, "",
         0, "ID3v2.TAG errtr 2"},
        {"EmptyTitleFrame", id3Tag(3, 0, id3Frame("TIT2", 3, {0})), true, "", 0, nullptr},
        {"TitleNumberGivesTheIndex", id3Tag(3, 0, id3Frame("TIT2", 3, id3Text(0, text("12 Days")))),
         true, "12 Days", 12, nullptr},
        {"TrackBeatsTheTitleNumber",
         id3Tag(3, 0,
                concat({id3Frame("TIT2", 3, id3Text(0, text("12 Days"))),
                        id3Frame("TRCK", 3, id3Text(0, text("5")))})),
         true, "12 Days", 5, nullptr},
        {"V4Footer", footer, true, "Foot", 0, nullptr},
        {"V2Refused", concat({text("ID3"), {2, 0, 0, 0, 0, 0, 0}}), false, "", 0,
         "ID3v2.3 4?? / anotherunsupport"},
        {"V4ExtendedHeaderRefused", id3Tag(4, 0x40, Bytes(10, 0)), false, "", 0,
         "ID3 ext hed unsupport"},
        {"V3ExtendedHeaderRefused", id3Tag(3, 0x40, Bytes(10, 0)), false, "", 0,
         "ID3 ext hed unsupport"},
    };
    // Each case writes its tag followed by the same small WAVE, so title, index and samples differ
    // only through the tag.
    for (const LeadingCaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        // The stem doubles as the expected fall-back title, because without a usable title the
        // name is the file name minus ".wav".
        const std::string stem = std::string("lead_") + c.name;
        const std::string file = tempPath(stem + ".wav");
        ASSERT_TRUE(writeFile(file, concat({c.tag, smallWave()})));
        LogCapture log;
        WAV wav;
        ASSERT_EQ(wav.open(file, false), c.opens) << log.dump();
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(c.log)) << log.dump();
        } else {
            // A null expected message means the open logs nothing, so skipped frames such as
            // UTF-16 titles, TALB or a 300-byte APIC pass silently.
            EXPECT_TRUE(log.messages().empty()) << log.dump();
        }
        // Refused tags (version 2, and extended headers in versions 3 and 4) fail the open,
        // leaving no title or samples to check.
        if (!c.opens) {
            continue;
        }
        // A title's leading number becomes the index ("12 Days" gives 12) unless a TRCK frame is
        // present; TrackBeatsTheTitleNumber expects 5, not 12.
        EXPECT_EQ(wav.title, c.title.empty() ? stem : c.title);
        EXPECT_EQ(wav.index, c.index);
        EXPECT_EQ(wav.kind, WAV::KIND_WAVE);
        EXPECT_EQ(readTrack(wav, 100).bytes, SAMPLES);
    }
}

TEST(WAVTagsTest, LeadingTagInFrontOfAiff) {
    // Seven bytes of padding follow the frame. The walk stops at padding, and the AIFF magic must
    // still be found past the whole tag.
    const Bytes tag = id3Tag(3, 0, id3Frame("TIT2", 3, id3Text(0, text("Aiff Song"))), 7);
    const Bytes aiff = iffForm(
        "AIFF", concat({iffChunk("COMM", aiffComm(1, 2, 16, 44100)),
                        iffChunk("SSND", concat({Bytes(8, 0), {0x12, 0x34, 0x56, 0x78}}))}));
    const std::string file = tempPath("lead_aiff.aiff");
    ASSERT_TRUE(writeFile(file, concat({tag, aiff})));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    EXPECT_EQ(wav.title, "Aiff Song");
    // SSND begins with 8 zero bytes ahead of big-endian samples. The reader hands out each 16-bit
    // sample byte-swapped, so 12 34 56 78 comes back as 34 12 78 56.
    EXPECT_EQ(readTrack(wav, 100).bytes, (Bytes{0x34, 0x12, 0x78, 0x56}));
}

TEST(WAVTagsTest, ATagLongerThanTheFileFailsAtTheMagic) {
    const std::string file = tempPath("lead_long.wav");
    // The sync-safe size 5000 points far past the end of the file. Skipping over the tag finds
    // nothing where the container magic should be, so the open fails with a read error.
    ASSERT_TRUE(writeFile(
        file, concat({text("ID3"), {3, 0, 0}, Builder().syncSafe(5000).data, smallWave()})));
    LogCapture log;
    WAV wav;
    EXPECT_FALSE(wav.open(file, false));
    EXPECT_TRUE(log.has("Read error")) << log.dump();
}

// ---------------------------------------------------------------------------------------------
// Track number and title from the file name.

TEST(WAVTagsTest, FileNameFallBacks) {
    struct CaseSt {
        const char* file;
        int index;
        const char* title;
    };
    // A leading number followed by more of the name sets the index ("07 Intro" gives 7, "3x Live"
    // gives 3). A lone digit gives 0, and "123" gives 12. The title is always the whole stem.
    const CaseSt cases[] = {
        {"07 Intro.wav", 7, "07 Intro"}, {"Intro.wav", 0, "Intro"},     {"7.wav", 0, "7"},
        {"12 Days.wav", 12, "12 Days"},  {"3x Live.wav", 3, "3x Live"}, {"123.wav", 12, "123"},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = tempPath(c.file);
        ASSERT_TRUE(writeFile(file, smallWave()));
        WAV wav;
        ASSERT_TRUE(wav.open(file, false));
        EXPECT_EQ(wav.index, c.index);
        EXPECT_EQ(wav.title, c.title);
    }
}

// ---------------------------------------------------------------------------------------------
// RIFF LIST/INFO.

TEST(WAVTagsTest, RiffInfoList) {
    struct CaseSt {
        const char* name;
        Bytes before; // chunks between "fmt " and "data"
        Bytes after;  // chunks behind "data"
        std::string title;
        int index;
    };
    // Builds a LIST chunk of type INFO holding the given sub-chunks in order.
    auto info = [](std::initializer_list<Bytes> subs) {
        Bytes body = text("INFO");
        for (const Bytes& s : subs) {
            body.insert(body.end(), s.begin(), s.end());
        }
        return riffChunk("LIST", body);
    };
    // ITRK {4, 0} is a two-byte little-endian 4, while a four-byte ITRK is ignored. An unknown
    // IXYZ stops the sub-chunk walk, so the INAM behind it is never read. A sub-chunk claiming 99
    // bytes inside a shorter list also yields no title.
    const CaseSt cases[] = {
        {"TitleAndTrack",
         info({riffChunk("ISFT", text("Lavf")), riffChunk("INAM", text("Info Song")),
               riffChunk("ITRK", {4, 0})}),
         {},
         "Info Song",
         4},
        {"ListBehindTheData", {}, info({riffChunk("INAM", text("Late"))}), "Late", 0},
        {"TitleNumberGivesTheIndex", info({riffChunk("INAM", text("12 Days"))}), {}, "12 Days", 12},
        {"UnknownSubChunkEndsTheList",
         info({riffChunk("IXYZ", text("x")), riffChunk("INAM", text("Hidden"))}),
         {},
         "",
         0},
        {"TrackOfOtherLengthIgnored", info({riffChunk("ITRK", {4, 0, 0, 0})}), {}, "", 0},
        {"OtherListTypesIgnored",
         riffChunk("LIST", concat({text("adtl"), riffChunk("INAM", text("No"))})),
         {},
         "",
         0},
        {"SubChunkLargerThanTheList",
         riffChunk("LIST", concat({text("INFO"), text("INAM"), Builder().le32(99).data})),
         {},
         "",
         0},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = std::string("info_") + c.name;
        const std::string file = tempPath(stem + ".wav");
        // `after` is appended past the RIFF form built by smallWave, and a LIST found there still
        // supplies the title.
        ASSERT_TRUE(writeFile(file, concat({smallWave(c.before), c.after})));
        WAV wav;
        ASSERT_TRUE(wav.open(file, false));
        EXPECT_EQ(wav.title, c.title.empty() ? stem : c.title);
        EXPECT_EQ(wav.index, c.index);
        // The walk leaves the file where the sound-data search expects it.
        EXPECT_EQ(readTrack(wav, 100).bytes, SAMPLES);
    }
}

// ---------------------------------------------------------------------------------------------
// ID3 chunks inside AIFF: encodings 0, 1 (with either byte-order mark), 2 and 3.

TEST(WAVTagsTest, AiffId3ChunkTextEncodings) {
    struct CaseSt {
        const char* name;
        Bytes frame; // the TIT2 body
        std::string title;
    };
    // U+00DC takes two UTF-8 bytes and U+20AC three, matching songUtf8 byte for byte.
    const std::u16string song = u"\u00DCber \u20AC";
    const std::string songUtf8 = "\xC3\x9C"
                                 "ber \xE2\x82\xAC";
    // Encoding 1 keeps its byte-order mark, which becomes EF BB BF at the front of the title
    // whichever byte order it marks. Encoding 2 is read as big-endian with no mark, so nothing is
    // added. The trailing {0, 0} in the little-endian case must not reach the title.
    const CaseSt cases[] = {
        {"Latin1", id3Text(0, concat({text("Plain"), {0}})), "Plain"},
        {"Utf8", id3Text(3, text(songUtf8)), songUtf8},
        {"Utf16LittleEndianMark", id3Text(1, concat({{0xFF, 0xFE}, utf16(song, false), {0, 0}})),
         "\xEF\xBB\xBF" + songUtf8},
        {"Utf16BigEndianMark", id3Text(1, concat({{0xFE, 0xFF}, utf16(song, true)})),
         "\xEF\xBB\xBF" + songUtf8},
        {"Utf16BigEndianWithoutMark", id3Text(2, utf16(song, true)), songUtf8},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        // Every tag also carries TRCK "6/9", read as index 6, plus 16 bytes of padding. The ID3
        // chunk sits behind SSND, so the tag is found after the sound data.
        const Bytes tag = id3Tag(
            3, 0,
            concat({id3Frame("TIT2", 3, c.frame), id3Frame("TRCK", 3, id3Text(0, text("6/9")))}),
            16);
        const std::string file = tempPath(std::string("aiffid3_") + c.name + ".aiff");
        ASSERT_TRUE(writeFile(
            file, iffForm("AIFF", concat({iffChunk("COMM", aiffComm(1, 1, 16, 44100)),
                                          iffChunk("SSND", concat({Bytes(8, 0), {0x12, 0x34}})),
                                          iffChunk("ID3 ", tag)}))));
        WAV wav;
        ASSERT_TRUE(wav.open(file, false));
        EXPECT_EQ(wav.title, c.title);
        EXPECT_EQ(wav.index, 6);
        EXPECT_EQ(readTrack(wav, 100).bytes, (Bytes{0x34, 0x12}));
    }
}

// ---------------------------------------------------------------------------------------------
// M4A: tags only.

TEST(WAVTagsTest, M4aOpensWithItsTagsAndPrintsUnknownAtoms) {
    // The data atom body is a word of 1 and a zero word, followed by the text.
    const Bytes data = [] {
        return m4aAtom("data", concat({Builder().be32(1).be32(0).data, text("M4A Song")}));
    }();
    const Bytes ilst = m4aAtom(
        "ilst",
        concat({m4aAtom("\xA9nam", data),
                m4aAtom("trkn",
                        m4aAtom("data",
                                Builder().be32(0).be32(0).be16(0).be16(4).be16(12).be16(0).data)),
                m4aAtom("\xA9"
                        "ART",
                        m4aAtom("data", Builder().be32(1).be32(0).text("Band").data))}));
    // meta carries four bytes ahead of its child atoms, which the walk must skip to reach hdlr and
    // ilst.
    const Bytes meta = m4aAtom("meta", concat({Bytes(4, 0), m4aAtom("hdlr", Bytes(25, 0)), ilst}));
    const Bytes moov = m4aAtom(
        "moov",
        concat({m4aAtom("mvhd", Bytes(100, 0)),
                m4aAtom("trak",
                        concat({m4aAtom("tkhd", Bytes(84, 0)),
                                m4aAtom("mdia",
                                        m4aAtom("minf",
                                                m4aAtom("stbl", m4aAtom("stsd", Bytes(16, 0)))))})),
                m4aAtom("udta", meta)}));
    // A 64-bit "mdat" in front of "moov", and an atom that runs to the end of the file behind it.
    const Bytes mdat = Builder().be32(1).text("mdat").be64(16 + 40).bytes(Bytes(40, 0x55)).data;
    // The trailing "free" atom has size 0, meaning it runs to the end of the file (17 bytes here).
    const Bytes file =
        concat({m4aAtom("ftyp", concat({text("M4A "), Bytes(4, 0), text("isomM4A ")})), mdat, moov,
                Builder().be32(0).text("free").bytes(Bytes(9, 0)).data});
    const std::string path = tempPath("tags.m4a");
    ASSERT_TRUE(writeFile(path, file));

    WAV wav;
    ::testing::internal::CaptureStdout();
    const bool opened = wav.open(path, true);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    // Each printed size includes the 8-byte atom header: mvhd 100+8 = 108, hdlr 25+8 = 33. ©ART's
    // data atom is 8+8+4 = 20 bytes, plus 8 gives 28. ©nam and trkn are read rather than printed.
    EXPECT_EQ(printed, "unk mvhd 108\nunk tkhd 92\nunk stsd 24\nunk hdlr 33\nunk \xA9"
                       "ART 28\n");
    EXPECT_EQ(wav.title, "M4A Song");
    EXPECT_EQ(wav.index, 4);
    // An M4A yields tags only: kind and format word stay 0, and reading gives no bytes.
    EXPECT_EQ(wav.kind, 0);
    EXPECT_EQ(wav.fileFormat.id, 0u);
    EXPECT_TRUE(readTrack(wav, 1000).bytes.empty());
}

TEST(WAVTagsTest, MalformedM4aAtomsEndTheWalk) {
    struct CaseSt {
        const char* name;
        Bytes moovBody;
    };
    // Two hundred trak atoms nested around an empty udta; the open must still succeed and fall
    // back to the stem title.
    Bytes deep = m4aAtom("udta", {});
    for (int i = 0; i < 200; ++i) {
        deep = m4aAtom("trak", deep);
    }
    // ChildTooSmall claims 4 bytes, below the 8-byte header. ChildLargerThanParent claims 500
    // bytes inside a 16-byte body. TruncatedData claims 100 bytes, but the file ends after its
    // data header.
    const CaseSt cases[] = {
        {"ChildTooSmall", Builder().be32(4).text("trak").be32(0).data},
        {"ChildLargerThanParent", Builder().be32(500).text("trak").bytes(Bytes(8, 0)).data},
        {"DeepNesting", deep},
        {"TruncatedData", Builder().be32(100).text("\xA9nam").be32(50).text("data").data},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tempPath(std::string("bad_") + c.name + ".m4a");
        ASSERT_TRUE(
            writeFile(path, concat({m4aAtom("ftyp", text("M4A ")), m4aAtom("moov", c.moovBody)})));
        WAV wav;
        ::testing::internal::CaptureStdout();
        const bool opened = wav.open(path, false);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(opened);
        // In every case the walk ends without a title, so the title falls back to the file stem.
        EXPECT_EQ(wav.title, std::string("bad_") + c.name);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(WAVTagsTest, Utf16ToUtf8ConvertsEachUnitOnItsOwn) {
    struct CaseSt {
        const char* name;
        std::u16string in;
        std::string out;
    };
    // Each UTF-16 unit is encoded on its own: below 0x80 in one byte, below 0x800 in two,
    // otherwise three. So U+1F600's surrogate pair D83D DE00 becomes two three-byte sequences.
    // Zero units are dropped, and a BOM is kept as EF BB BF.
    const CaseSt cases[] = {
        {"Ascii", u"Ab1", "Ab1"},
        {"ZeroDropped", std::u16string(u"A\0B", 3), "AB"},
        {"TwoBytes", u"\u0080\u00FC\u07FF", "\xC2\x80\xC3\xBC\xDF\xBF"},
        {"ThreeBytes", u"\u0800\u20AC\uFFFF", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        {"ByteOrderMark", u"\uFEFFx", "\xEF\xBB\xBFx"},
        {"SurrogatesEachThreeBytes", u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
        {"Empty", u"", ""},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VantorelleController::utf16utf8(c.in), c.out);
    }
}

} // namespace
