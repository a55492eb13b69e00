/*
 * Checks the settings reader FileInf, the raw loader FileBuffer and FilePath. FileInf parses
 * "key=value" lines under "[group]" headers, starting in the group named "global". It answers get
 * and get64 for the current group and writes everything back through get_string or save. The cases
 * feed it from files, from set calls and from set_string text. FileBuffer loads a whole file or a
 * range and appends with write, and FilePath cuts a path down to its directory.
 */
#include "foundation/FileBuffer.h"
#include "foundation/FileInf.h"
#include "foundation/FilePath.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using NUVEL::FileBuffer;
using NUVEL::FileInf;
using NUVEL::FilePath;

// write() names the file after the running test, so tests never share a file, and a second write
// within one test overwrites the first.
class SettingsFile : public ::testing::Test {
protected:
    // Writes `content` byte for byte to a fresh file and returns its path.
    std::string write(const std::string& content) {
        const std::string path = ::testing::TempDir() + "settings_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".inf";
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is handed out for loading.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
};

TEST_F(SettingsFile, KeysTrimmedInTheGlobalGroup) {
    FileInf inf;
    // The second argument is the join character for continuation lines. Keys and values are
    // trimmed of surrounding spaces.
    ASSERT_TRUE(inf.load(write("  Debug = stdout  \r\nCycleTime=500\r\n"), 0));
    EXPECT_EQ(inf.get("Debug"), "stdout");
    EXPECT_EQ(inf.get64("CycleTime"), 500);
    // A value that is not a number reads as 0 through get64.
    EXPECT_EQ(inf.get64("Debug"), 0);
    EXPECT_EQ(inf.get("Missing"), "");
}

TEST_F(SettingsFile, GroupsSeparateKeys) {
    FileInf inf;
    // Header names are trimmed, so "[ net ]" defines the group net, and b is visible only after
    // switching to it.
    ASSERT_TRUE(inf.load(write("a=1\n[ net ]\nb=2\n[]\nc=3\n[broken\nd=4\n"), 0));
    EXPECT_EQ(inf.get("a"), "1");
    EXPECT_EQ(inf.get("b"), "");
    EXPECT_EQ(inf.get("c"), "3"); // "[]" is the global group again
    EXPECT_EQ(inf.get("d"), "4"); // a header without "]" is ignored
    inf.set_current_group("net");
    EXPECT_EQ(inf.get("b"), "2");
    EXPECT_EQ(inf.get("a"), "");
}

TEST_F(SettingsFile, DottedGroupFallsBackOnlyWhenMissing) {
    FileInf inf;
    ASSERT_TRUE(inf.load(write("[sink]\nx=parent\ny=parent\n[sink.1]\nx=child\n"), 0));
    // The lookup falls back to the part before the dot only when the dotted group is absent
    // altogether. sink.2 has no section, so x comes from sink.
    inf.set_current_group("sink.1");
    EXPECT_EQ(inf.get("x"), "child");
    EXPECT_EQ(inf.get("y"), ""); // the subgroup exists, so no per-key fall-back
    inf.set_current_group("sink.2");
    EXPECT_EQ(inf.get("x"), "parent");
    inf.set_current_group("");
    EXPECT_EQ(inf.get_current_group(), "global");
}

TEST_F(SettingsFile, CommentsAndMalformedLines) {
    FileInf inf;
    // Lines starting with '#', ';' or '//' are comments. The lines "/", "=5" (empty key) and
    // "plain" (no '=') are dropped, and only the first '=' splits key from value.
    ASSERT_TRUE(inf.load(write("#a=1\n;b=2\n//c=3\n/\n=5\nplain\nk = v = w\nempty=\n"), 0));
    EXPECT_EQ(inf.get("#a"), "");
    EXPECT_EQ(inf.get(";b"), "");
    EXPECT_EQ(inf.get("//c"), "");
    EXPECT_EQ(inf.get("k"), "v = w");
    EXPECT_EQ(inf.get("empty"), "");
    std::string text;
    inf.get_string(text);
    // Only k is written, because keys with an empty value are left out of get_string.
    EXPECT_EQ(text, "[global]\r\nk=v = w\r\n\r\n");
}

TEST_F(SettingsFile, ControlBytesRejectTheWholeFile) {
    FileInf inf;
    ASSERT_TRUE(inf.load(write("keep=1\n"), 0));
    // A failed load keeps the earlier contents, so keep=1 survives. With join 0 a tab fails the
    // load, while the continuation cases show a tab accepted when a join character is given.
    EXPECT_FALSE(inf.load(write("a=1\n\tb=2\n"), 0));
    EXPECT_EQ(inf.get("a"), "");
    EXPECT_EQ(inf.get("keep"), "1");
    EXPECT_FALSE(inf.load(write("a=\x01\n"), ','));
    EXPECT_FALSE(inf.load(::testing::TempDir() + "no_such_settings.inf", 0));
    // Neither the rejected loads nor the missing file replace the stored name of this test's file.
    EXPECT_EQ(inf.get_file_name(),
              ::testing::TempDir() + "settings_ControlBytesRejectTheWholeFile.inf");
}

TEST_F(SettingsFile, ByteOrderMarkIsSkipped) {
    FileInf inf;
    ASSERT_TRUE(inf.load(write("\xEF\xBB\xBFName=x\n"), 0));
    EXPECT_EQ(inf.get("Name"), "x");
}

// A join character already present on either side is not doubled. A space join appends the next
// line as it is, and a header ends the value being continued.
TEST_F(SettingsFile, ContinuationLinesJoin) {
    struct Case {
        const char* name;
        std::string content;
        char join;
        std::string expected;
    } cases[] = {
        {"no join ignores", "a=1\n2\n", 0, "1"},
        {"doubled join collapses", "a=1,\n,2\n", ',', "1,2"},
        {"join added between", "a=1\n2\n", ',', "1,2"},
        {"one side has it", "a=1,\n2\n", ',', "1,2"},
        {"other side has it", "a=1\n,2\n", ',', "1,2"},
        {"empty value takes the line", "a=\n,2\n", ',', ",2"},
        {"space join appends unchanged", "a=1\n2\n", ' ', "12"},
        {"tab survives with join", "a=x\ty\n", ',', "x\ty"},
        {"header closes the value", "a=1\n[g]\n2\n", ',', "1"},
        {"three lines", "a=1\n2\n3\n", '+', "1+2+3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileInf inf;
        ASSERT_TRUE(inf.load(write(c.content), c.join));
        EXPECT_EQ(inf.get("a"), c.expected);
    }
}

TEST_F(SettingsFile, SetGetStringAndSaveRoundTrip) {
    FileInf inf;
    inf.set("b", "2");
    inf.set64("a", 18446744073709551615UL);
    inf.set("blank", "");
    inf.set_current_group("zz");
    inf.set("k", "v");
    inf.set("k", "last");
    std::string text;
    inf.get_string(text);
    // Each group prints as "[name]" followed by its key=value lines in key order (a before b,
    // despite the set order), each ended by CR LF, with a blank CR LF line after the group. A
    // repeated set keeps the last value.
    EXPECT_EQ(text, "[global]\r\na=18446744073709551615\r\nb=2\r\n\r\n[zz]\r\nk=last\r\n\r\n");
    EXPECT_EQ(inf.get("k"), "last");
    // get_group_string joins lines with a bare LF, keeps empty values and adds no final line end.
    EXPECT_EQ(inf.get_group_string("global"), "a=18446744073709551615\nb=2\nblank=");
    EXPECT_EQ(inf.get_group_string("none"), "");

    const std::string path = write("");
    ASSERT_TRUE(inf.save(path));
    FileInf back;
    ASSERT_TRUE(back.load(path, 0));
    std::string again;
    back.get_string(again);
    EXPECT_EQ(again, text);

    FileInf fromText;
    // set_string accepts both CR LF and LF line endings, and the tab at the start of y's value is
    // kept.
    fromText.set_string("x=1\r\n[g]\ny=\t2\n");
    EXPECT_EQ(fromText.get("x"), "1");
    fromText.set_current_group("g");
    EXPECT_EQ(fromText.get("y"), "\t2");

    fromText.clear_data();
    EXPECT_EQ(fromText.get("y"), "");
    fromText.get_string(again);
    EXPECT_EQ(again, "");
}

TEST_F(SettingsFile, FileBufferRanges) {
    const std::string path = write("0123456789");
    FileBuffer fb;
    ASSERT_TRUE(fb.load(path));
    EXPECT_EQ(std::string(fb.begin(), fb.end()), "0123456789");
    // The second argument is the length and the third the offset. Length 3 from offset 2 gives
    // "234", and length 0 from offset 7 reads to the end.
    ASSERT_TRUE(fb.load(path, 3, 2));
    EXPECT_EQ(std::string(fb.begin(), fb.end()), "234");
    ASSERT_TRUE(fb.load(path, 0, 7));
    EXPECT_EQ(std::string(fb.begin(), fb.end()), "789");
    // 4 bytes from offset 7 run past the 10-byte end, and offset 11 lies beyond it, so both loads
    // fail.
    EXPECT_FALSE(fb.load(path, 4, 7));
    EXPECT_EQ(std::string(fb.begin(), fb.end()), "789"); // unchanged after a failure
    EXPECT_FALSE(fb.load(path, 0, 11));
    EXPECT_FALSE(fb.load(::testing::TempDir() + "missing_file.bin"));

    ASSERT_TRUE(fb.load(write("")));
    EXPECT_TRUE(fb.empty());

    const uint8_t more[] = {'a', 'b'};
    // write appends, so "ab" followed by the first byte "a" gives "aba".
    fb.write(more, 2);
    fb.write(more, 1);
    const std::string out = ::testing::TempDir() + "filebuffer_out.bin";
    ASSERT_TRUE(fb.save(out));
    FileBuffer back;
    ASSERT_TRUE(back.load(out));
    EXPECT_EQ(std::string(back.begin(), back.end()), "aba");
    EXPECT_FALSE(fb.save(::testing::TempDir() + "no_such_dir/out.bin"));
}

// The expected rule cuts after the last '/' and keeps the '/'. It fails and leaves the text alone
// when there is no '/' or when nothing follows it.
TEST(FilePathTest, RemoveFilename) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"/usr/bin/prog", true, "/usr/bin/"}, {"/prog", true, "/"}, {"prog", false, "prog"},
        {"/usr/bin/", false, "/usr/bin/"},    {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        FilePath p(c.in);
        EXPECT_EQ(p.removeFilename(), c.ok);
        EXPECT_EQ(p.get(), c.out);
    }
}

TEST(FilePathTest, MySelfPathIsThisTestProgram) {
    FilePath p;
    p.setMySelfPath();
    ASSERT_FALSE(p.get().empty());
    EXPECT_EQ(p.get().front(), '/');
    EXPECT_NE(p.get().find("foundation_tests"), std::string::npos);
    ASSERT_TRUE(p.removeFilename());
    EXPECT_EQ(p.get().back(), '/');
}

} // namespace
