// The HTTP surface from outside (Python's http.client against the running program): every
// path-escape form, oversized and malformed requests, wrong methods and bodies, no CORS, with
// the login off and on; nothing is served from outside the roots and the daemon stays up.
#include "remote/helpers/RemoteRun.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/ProgramRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

const char* const SECRET = "secret-outside-the-roots-4417";
const char* const PASSWORD = "correct horse 5512";

class HttpSurfaceTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char name[] = "/tmp/vt-remote-http-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        base_ = name;
        const fs::path album = base_ / "music" / "Artist" / "Album";
        fs::create_directories(album);
        ASSERT_TRUE(FixtureBuilder::run("sox -n -r 44100 -b 16 -c 2 '" +
                                        (album / "01 One.wav").string() + "' synth 1 sine 440"));
        ASSERT_TRUE(FixtureBuilder::writeFile((base_ / "secret.txt").string(),
                                              {SECRET, SECRET + std::strlen(SECRET)}));
        // Symlinks out of both roots: a cover of the album and a file of the page.
        fs::create_symlink(base_ / "secret.txt", album / "cover.jpg");
        fs::copy(remotetest::pageFolder(), base_ / "www", fs::copy_options::recursive);
        fs::create_symlink(base_ / "secret.txt", base_ / "www" / "leak.js");
        ASSERT_TRUE(FixtureBuilder::writeFile((base_ / "www" / ".hidden").string(), {'h'}));
        ASSERT_TRUE(FixtureBuilder::writeFile((base_ / "password").string(),
                                              {PASSWORD, PASSWORD + std::strlen(PASSWORD)}));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    fs::path base_;
};

TEST_P(HttpSurfaceTest, RefusesWhatItMustAndStaysUp) {
    const bool login = GetParam();
    std::vector<std::string> args = {"--music",   (base_ / "music").string(),
                                     "--state",   (base_ / "state").string(),
                                     "--www",     (base_ / "www").string(),
                                     "--listen",  "[::]:0",
                                     "--verbose", "--log",
                                     "7"};
    if (login) {
        args.push_back("--password-file");
        args.push_back((base_ / "password").string());
    }
    targettest::TargetProcess remote;
    const uint16_t port = remotetest::startRemote(remote, nullptr, args);
    ASSERT_NE(port, 0) << remote.output();
    // The library is scanned beside serving; the checks want its album.
    ASSERT_NE(remote.waitLine("Scan: ").size(), 0U) << remote.output();

    std::vector<std::string> script = {std::string(VANTORELLE_SOURCE_DIR) +
                                           "/tests/remote/http_surface.py",
                                       "--port", std::to_string(port), "--secret", SECRET};
    if (login) {
        script.push_back("--password");
        script.push_back(PASSWORD);
    }
    const testhelpers::ProgramResult r = testhelpers::runProgram("/usr/bin/python3", script);
    EXPECT_EQ(r.status, 0) << r.out;

    EXPECT_EQ(remote.stop(), 0) << "SIGTERM ends the remote with status 0\n" << remote.output();
    EXPECT_EQ(remote.output().find(PASSWORD), std::string::npos) << "the password was logged";
}

INSTANTIATE_TEST_SUITE_P(Login, HttpSurfaceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("PasswordSet") : std::string("Open");
                         });

} // namespace
