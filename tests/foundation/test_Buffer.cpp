/*
 * Checks Buffer and its read-only view BufferCS_const. The cases cover pulling text out of raw
 * bytes, splitting bytes into lines with control-byte filtering, hex dumps, and copying, appending
 * and filling, including when the source view points into the destination itself. Each
 * table-driven test runs every case under SCOPED_TRACE, so a failure names its case.
 */
#include "foundation/Buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using NUVEL::Buffer;
using NUVEL::BufferCS_const;

// Takes the vector by value so that brace lists convert directly into a Buffer.
Buffer bytes(std::vector<uint8_t> v) {
    return Buffer(v.begin(), v.end());
}

// The expected rule: when the last byte is zero, the text ends at the first zero; otherwise every
// byte is kept. So {a,0,b} keeps its inner zero, but {a,0,b,0} gives "a".
TEST(BufferTest, GetStringFollowsTheLastByte) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        std::string expected;
    } cases[] = {
        {"terminated", {0x61, 0x62, 0x00}, std::string("ab")},
        {"zero inside kept", {0x61, 0x00, 0x62}, std::string("a\0b", 3)},
        {"terminated early", {0x61, 0x00, 0x62, 0x00}, std::string("a")},
        {"plain", {0x61, 0x62}, std::string("ab")},
        {"empty", {}, std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* begin = c.in.data();
        EXPECT_EQ(BufferCS_const::get_string(begin, begin + c.in.size()), c.expected);
    }
}

// The result is false exactly when some byte was dropped, such as a tab without the tab flag or
// another byte below 0x20. A full byte order mark at the start is skipped, blank lines vanish, and
// a CR or an LF each end a line.
TEST(BufferTest, GetStringListSplitsLinesAndReportsDroppedBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        bool tab;
        std::vector<std::string> lines;
        bool result;
    } cases[] = {
        {"bom and blank lines",
         {0xEF, 0xBB, 0xBF, 0x61, 0x0D, 0x0A, 0x0D, 0x0A, 0x62},
         false,
         {"a", "b"},
         true},
        {"tab dropped", {0x61, 0x09, 0x62}, false, {"ab"}, false},
        {"tab kept", {0x61, 0x09, 0x62}, true, {"a\tb"}, true},
        {"other control byte dropped", {0x61, 0x01, 0x62, 0x0A}, true, {"ab"}, false},
        {"high bytes kept", {0x7F, 0x80, 0xFF}, false, {"\x7F\x80\xFF"}, true},
        {"lone cr ends a line", {0x61, 0x0D, 0x62}, false, {"a", "b"}, true},
        {"bom alone is text", {0xEF, 0xBB}, false, {"\xEF\xBB"}, true},
        {"empty", {}, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is seeded with "stale" to prove that the call replaces its contents rather than
        // appending to them.
        std::list<std::string> lines{"stale"};
        EXPECT_EQ(bytes(c.in).get_string_list(lines, c.tab), c.result);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines);
    }
}

TEST(BufferTest, DumpWritesSpacedLowerCaseHex) {
    const Buffer b = bytes({0x01, 0xAB, 0xFF});
    const BufferCS_const view = b;
    // The argument limits how many bytes are dumped. A limit past the size gives the whole buffer,
    // and 0 gives an empty string.
    EXPECT_EQ(view.dump(2), "01 ab");
    EXPECT_EQ(view.dump(), "01 ab ff");
    EXPECT_EQ(view.dump(100), "01 ab ff");
    EXPECT_EQ(view.dump(0), "");
    EXPECT_EQ(BufferCS_const().dump(), "");
}

TEST(BufferTest, AssignFromViewFollowsTheViewSize) {
    Buffer b = bytes({1, 2, 3});
    b = BufferCS_const();
    EXPECT_TRUE(b.empty());

    const Buffer big = bytes({9, 8, 7, 6, 5});
    b = bytes({1});
    b = BufferCS_const(big);
    EXPECT_EQ(b, big);

    // A view into the buffer itself (its own tail) must copy correctly.
    b = BufferCS_const(b.data() + 2, 3);
    EXPECT_EQ(b, bytes({7, 6, 5}));
}

TEST(BufferTest, AppendAndFill) {
    Buffer b = bytes({1, 2});
    b.append(BufferCS_const(b)); // from itself
    EXPECT_EQ(b, bytes({1, 2, 1, 2}));
    b.fill(0x96);
    EXPECT_EQ(b, bytes({0x96, 0x96, 0x96, 0x96}));
    b.resize(6);
    EXPECT_EQ(b[4], 0);
    EXPECT_EQ(b[5], 0);
}

} // namespace
