// Linked into every test program: its temporary files go to a folder of its own, made at start
// (mkdtemp) and removed with everything in it at the end, so that two suites running side by
// side on one machine never meet in a file of the same name. GoogleTest's TempDir(), and with
// it FixtureBuilder::tempPath, read the folder from TEST_TMPDIR.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace {

class TestTempDir {
public:
    TestTempDir() {
        const char* given = std::getenv("TEST_TMPDIR");
        std::string base = given != nullptr && *given != '\0' ? given : "/tmp";
        if (base.back() != '/') {
            base += '/';
        }
        std::string pattern = base + "vt-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return; // TempDir() then stays as it was
        }
        // Readable by the unprivileged users some tests run the programs as.
        ::chmod(pattern.c_str(), 0755);
        path_ = pattern;
        ::setenv("TEST_TMPDIR", (path_ + "/").c_str(), 1);
    }
    ~TestTempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TestTempDir(const TestTempDir&) = delete;
    TestTempDir& operator=(const TestTempDir&) = delete;

private:
    std::string path_;
};

const TestTempDir folder;

} // namespace
