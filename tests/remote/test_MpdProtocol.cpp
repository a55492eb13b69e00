// The MPD face's pieces that need no connection: the request line's words, ranges, the song
// filters of find and search, and the command table's order (it is searched by bisection).
#include "remote/MpdCommands.h"
#include "remote/MpdDatabase.h"
#include "remote/MpdProtocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace VantorelleRemote;
using namespace VantorelleRemote::Mpd;

// Each case feeds one raw request line to splitLine and expects either the exact words or, where
// the word list is empty, a refusal with the exact error text. In the third case the C++ literal
// makes the line find "(Artist == \"A\\\"B\")", and one level of quote removal leaves (Artist ==
// "A\"B"), so the filter's own inner quoting survives for Filter to read. In the lsinfo case a
// backslash before an ordinary letter keeps just the letter.
TEST(MpdProtocolTest, SplitsRequestLinesAsClientsQuoteThem) {
    struct CaseSt {
        const char* line;
        std::vector<std::string> words; // empty: refused with `error`
        const char* error;
    };
    const CaseSt cases[] = {
        {"status", {"status"}, ""},
        {"  play\t3 ", {"play", "3"}, ""},
        {"find \"(Artist == \\\"A\\\\\\\"B\\\")\"", {"find", "(Artist == \"A\\\"B\")"}, ""},
        {"add \"Artist A/Album One\"", {"add", "Artist A/Album One"}, ""},
        {"search any \"\"", {"search", "any", ""}, ""},
        {"lsinfo \"\\x\"", {"lsinfo", "x"}, ""},
        {"add \"open", {}, "Missing closing '\"'"},
        {"add \"a\"b", {}, "Space expected after closing '\"'"},
        {"add a\"b", {}, "Invalid unquoted character"},
        {"add \x01", {}, "Invalid unquoted character"},
        {"\x01junk", {}, "Letter expected"},
        {"play-x", {}, "Letter expected"},
        {"", {}, "No command given"},
        {"   ", {}, "No command given"},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        std::string error;
        // ok must be true exactly when the case lists words; no accepted line here gives zero
        // words, since the empty and the blank lines are refused with "No command given".
        const bool ok = splitLine(c.line, words, error);
        EXPECT_EQ(ok, !c.words.empty());
        if (ok) {
            EXPECT_EQ(words, c.words);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// quote followed by splitLine must give back the value unchanged, including an embedded quote and
// backslash. The empty string must come back as a real empty second word, so the size check is 2
// and not 1.
TEST(MpdProtocolTest, QuotedValuesComeBackUnchanged) {
    for (const std::string value : {"plain", "with space", "quote \" and \\ backslash", ""}) {
        std::vector<std::string> words;
        std::string error;
        ASSERT_TRUE(splitLine("add " + quote(value), words, error)) << value;
        ASSERT_EQ(words.size(), 2U);
        EXPECT_EQ(words[1], value);
    }
}

// A single number n reads as the range n to n+1, and "4:" leaves the end open as -1. A start past
// the end, any sign, an empty text, letters and a third part are all refused.
TEST(MpdProtocolTest, ReadsRangesAndNumbers) {
    struct CaseSt {
        const char* text;
        bool ok;
        long start;
        long end;
    };
    const CaseSt cases[] = {
        {"3", true, 3, 4},    {"2:5", true, 2, 5}, {"4:", true, 4, -1},
        {"5:2", false, 0, 0}, {"-1", false, 0, 0}, {"a:b", false, 0, 0},
        {"", false, 0, 0},    {"+3", false, 0, 0}, {"1:2:3", false, 0, 0},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.text);
        // Both outputs start at -7, a value no case expects, so a passing case shows that toRange
        // wrote start and end itself.
        long start = -7;
        long end = -7;
        EXPECT_EQ(toRange(c.text, start, end), c.ok);
        if (c.ok) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(end, c.end);
        }
    }
    // toSeconds takes fractions but refuses negatives, trailing text and nan.
    double s = 0;
    EXPECT_TRUE(toSeconds("12.5", s));
    EXPECT_DOUBLE_EQ(s, 12.5);
    EXPECT_FALSE(toSeconds("-1", s));
    EXPECT_FALSE(toSeconds("1x", s));
    EXPECT_FALSE(toSeconds("nan", s));
}

// The directory is the uri up to its last slash, so "Jazz/Blue/01.flac" gives "Jazz/Blue". The
// mtime is 1700000000 seconds in nanoseconds, multiplied in int64_t so it cannot overflow an int.
// modified-since 1600000000 then matches every song, and 1800000000 matches none.
Song song(const std::string& uri, const std::string& artist, const std::string& album,
          const std::string& title, int number) {
    Song s;
    s.uri = uri;
    s.directory = uri.substr(0, uri.rfind('/'));
    s.file.artist = artist;
    s.file.album = album;
    s.file.title = title;
    s.file.number = number;
    s.file.mtime = int64_t{1700000000} * 1000000000;
    return s;
}

// Each matches string has one letter per song in array order. base uses the directory, so "Rock"
// also takes the untagged song. "(Artist == '')" matches only the song without tags. AlbumArtist
// 'Pink' is expected to match the song that sets only its artist.
TEST(MpdProtocolTest, FiltersMatchAsFindAndSearchDo) {
    const Song songs[] = {
        song("Jazz/Blue/01.flac", "Miles", "Kind of Blue", "So What", 1),
        song("Jazz/Blue/02.flac", "Miles", "Kind of Blue", "Freddie Freeloader", 2),
        song("Rock/Wall/01.flac", "Pink", "The Wall", "In the Flesh?", 1),
        song("Rock/Untagged/x.flac", "", "", "", 0),
    };
    struct CaseSt {
        std::vector<std::string> args;
        bool search;         // case folded substrings
        const char* matches; // one letter per song: 'y' matched
    };
    const CaseSt cases[] = {
        {{"artist", "Miles"}, false, "yynn"},
        {{"artist", "miles"}, false, "nnnn"},
        {{"artist", "miles"}, true, "yynn"},
        {{"title", "free"}, true, "nynn"},
        {{"any", "wall"}, true, "nnyn"},
        {{"artist", "Miles", "track", "2"}, false, "nynn"},
        {{"base", "Rock"}, false, "nnyy"},
        {{"file", "Jazz/Blue/01.flac"}, false, "ynnn"},
        {{"(Artist == 'Miles')"}, false, "yynn"},
        {{"(Artist != 'Miles')"}, false, "nnyy"},
        {{"(Artist == '')"}, false, "nnny"},
        {{"(!(Artist == 'Miles'))"}, false, "nnyy"},
        {{"((Artist == 'Miles') AND (Track == '2'))"}, false, "nynn"},
        {{"(Title contains 'the')"}, false, "nnyn"},
        {{"(Title contains 'THE')"}, true, "nnyn"},
        {{"(Title contains_cs 'THE')"}, true, "nnnn"},
        {{"(Title starts_with 'So')"}, false, "ynnn"},
        {{"(Title =~ '^F.*r$')"}, false, "nynn"},
        {{"(Album !~ 'blue')"}, true, "nnyy"},
        {{"(base 'Jazz/Blue')"}, false, "yynn"},
        {{"(file == 'Rock/Wall/01.flac')"}, false, "nnyn"},
        {{"(modified-since '1600000000')"}, false, "yyyy"},
        {{"(modified-since '1800000000')"}, false, "nnnn"},
        {{"(AlbumArtist == 'Pink')"}, false, "nnyn"},
        {{"(Artist == \"with \\\"quote\")"}, false, "nnnn"},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.args.front());
        Filter f;
        std::string error;
        // The search flag folds case for the old tag and value pairs and for contains and =~.
        // contains_cs stays case sensitive even when the flag is set, which is why THE then
        // matches nothing.
        ASSERT_TRUE(f.parse(c.args, c.search, error)) << error;
        std::string got;
        for (const Song& s : songs) {
            got += f.match(s) ? 'y' : 'n';
        }
        EXPECT_EQ(got, c.matches);
    }
}

// Refused here: a tag without a value, an unknown tag, an unclosed parenthesis, a single =, an
// unquoted value, an unknown tag inside an expression, OR, a regex that does not compile, trailing
// words and a time that is not a number. Every refusal must also leave an error message.
TEST(MpdProtocolTest, RefusesMalformedFilters) {
    const std::vector<std::vector<std::string>> cases = {
        {"artist"},
        {"nosuchtag", "x"},
        {"(Artist == 'x'"},
        {"(Artist = 'x')"},
        {"(Artist == x)"},
        {"(Nosuch == 'x')"},
        {"((Artist == 'a') OR (Artist == 'b'))"},
        {"(Title =~ '(')"},
        {"(Artist == 'x') trailing"},
        {"(modified-since 'yesterday')"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        Filter f;
        std::string error;
        EXPECT_FALSE(f.parse(args, false, error));
        EXPECT_FALSE(error.empty());
    }
}

// Names must rise strictly by strcmp, which also rules out duplicates, for findCommand's bisection
// to work. findCommand returns a pointer into this same table, so each row is checked by address.
TEST(MpdProtocolTest, TheCommandTableIsSortedAndFindsEveryRow) {
    const std::vector<Command>& table = commandTable();
    for (size_t i = 1; i < table.size(); ++i) {
        EXPECT_LT(std::strcmp(table[i - 1].name, table[i].name), 0) << table[i].name;
    }
    for (const Command& c : table) {
        EXPECT_EQ(findCommand(c.name), &c) << c.name;
    }
    EXPECT_EQ(findCommand("nosuchcommand"), nullptr);
    EXPECT_EQ(findCommand(""), nullptr);
}

} // namespace
