#include "foundation/FilePath.h"

#include <unistd.h>

#include <array>

namespace NUVEL {

void FilePath::setMySelfPath() {
    // readlink does not terminate its result: read into a zeroed area one byte larger
    // than the most it may write, then cut at the first zero.
    std::array<char, 2049> area{};
    if (readlink("/proc/self/exe", area.data(), area.size() - 1) < 0) {
        path_.clear();
        return;
    }
    path_ = area.data();
}

bool FilePath::removeFilename() {
    if (path_.empty() || path_.back() == '/') {
        return false;
    }
    const size_t slash = path_.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    path_.erase(slash + 1);
    return true;
}

} // namespace NUVEL
