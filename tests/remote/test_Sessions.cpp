/*
 * Tests Sessions: without a loaded password it is disabled, allows every request and gives no
 * token. Once load reads a password file, login issues a fresh 64-character token only for the
 * exact password. allowed accepts a Cookie header only if it carries a live token under
 * Sessions::COOKIE, and logout ends that token. The static cookie builder and load's refusal of
 * empty or missing files are checked separately.
 */
#include "remote/Sessions.h"

#include "helpers/FixtureBuilder.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using VantorelleRemote::Sessions;

// Builds the "name=token" form that allowed and logout parse.
std::string header(const std::string& token) {
    return std::string(Sessions::COOKIE) + "=" + token;
}

TEST(SessionsTest, WithoutAPasswordEverythingIsAllowed) {
    Sessions s;
    EXPECT_FALSE(s.enabled());
    EXPECT_TRUE(s.allowed(""));
    EXPECT_EQ(s.login(""), "");
}

TEST(SessionsTest, OnlyTheRightPasswordMakesASession) {
    const std::string file = FixtureBuilder::tempPath("remote-password");
    // Only the first line, without its CR LF, becomes the password: "open upx" and "open up " are
    // rejected below.
    ASSERT_TRUE(
        FixtureBuilder::writeFile(file, {'o', 'p', 'e', 'n', ' ', 'u', 'p', '\r', '\n', 'x'}));
    Sessions s;
    ASSERT_TRUE(s.load(file));
    EXPECT_TRUE(s.enabled());
    for (const char* wrong : {"", "open", "open up ", "open u", "OPEN UP", "open upx"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(s.login(wrong), "");
    }
    const std::string token = s.login("open up");
    ASSERT_EQ(token.size(), 64U);
    EXPECT_NE(s.login("open up"), token) << "every login has its own token";

    struct Case {
        const char* name;
        std::string cookie;
        bool allowed;
    };
    // Together these show that the cookie name and the whole token must match exactly, wherever
    // the pair sits in the header.
    const Case cases[] = {
        {"no cookie", "", false},
        {"the session", header(token), true},
        {"among others", "a=1; " + header(token) + "; b=2", true},
        {"made up", header(std::string(64, '0')), false},
        {"a prefix of it", header(token.substr(0, 32)), false},
        {"another cookie's name", "x" + header(token), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.allowed(c.cookie), c.allowed);
    }
    // logout takes the same header form as allowed.
    s.logout(header(token));
    EXPECT_FALSE(s.allowed(header(token)));
}

TEST(SessionsTest, TheCookieIsHttpOnlyAndStrict) {
    const std::string c = Sessions::cookie("abc");
    EXPECT_NE(c.find("HttpOnly"), std::string::npos);
    EXPECT_NE(c.find("SameSite=Strict"), std::string::npos);
    // An empty token produces an expiring cookie.
    EXPECT_NE(Sessions::cookie("").find("Max-Age=0"), std::string::npos);
}

TEST(SessionsTest, AnEmptyOrMissingFileIsRefused) {
    Sessions s;
    EXPECT_FALSE(s.load("/nonexistent/password"));
    const std::string file = FixtureBuilder::tempPath("remote-empty-password");
    // A lone newline leaves an empty password, which load refuses just like a missing file.
    ASSERT_TRUE(FixtureBuilder::writeFile(file, {'\n'}));
    EXPECT_FALSE(s.load(file));
}

} // namespace
