/*
 * Visits every regular file under a root folder, reached directly or through a symlink, and hands
 * each one to a callback that can stop the walk. Each folder is opened relative to its parent's
 * descriptor and each entry is examined relative to its folder's descriptor. A folder's files are
 * reported while it is being read; its subfolders are gathered and walked afterwards, one level
 * deeper each time. A false from the callback is passed back up through every level and ends the
 * walk.
 */
#include "foundation/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace NUVEL {

namespace {

// Deeper than any real library; a bound on the descriptors held open at once.
constexpr int DEPTH_CAP = 64;

// Deleter for the unique_ptr below, so every return path runs closedir, which also closes the
// descriptor that fdopendir took over.
struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

// Joins seconds and nanoseconds into one count; for example, 2 s and 5 ns give 2000000005.
int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

// Walks the folder open at `fd` (taken over), known by `path`.
bool walkFolder(int fd, const std::string& path, int depth, const FolderWalk::Visit& visit) {
    const std::unique_ptr<DIR, DirClose> dir(fdopendir(fd));
    // When fdopendir fails, the descriptor is still ours and must be closed here, or it would
    // leak.
    if (!dir) {
        close(fd);
        return true; // passed over
    }
    const int dfd = dirfd(dir.get());
    std::vector<std::string> subfolders;
    while (const dirent* d = readdir(dir.get())) {
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        // A symlink to a folder reports DT_LNK, not DT_DIR, so it is never collected as a
        // subfolder.
        if (d->d_type == DT_DIR) {
            subfolders.emplace_back(name);
            continue;
        }
        if (d->d_type != DT_REG && d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) {
            continue;
        }
        struct stat st {};
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const bool symlink = S_ISLNK(st.st_mode);
        // With AT_SYMLINK_NOFOLLOW a symlink to a folder shows as S_ISLNK here. Following it below
        // then gives a folder, which the S_ISREG test skips.
        if (S_ISDIR(st.st_mode)) {
            subfolders.emplace_back(name); // a file system that gives no types
            continue;
        }
        if (symlink && fstatat(dfd, name, &st, 0) != 0) {
            continue; // dangling
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        const FolderWalk::Entry e{path, name, symlink, static_cast<int64_t>(st.st_size),
                                  nanoseconds(st.st_mtim)};
        if (!visit(e)) {
            return false;
        }
    }
    // At the cap this folder's files have still been visited; only its subfolders are left out.
    if (depth >= DEPTH_CAP) {
        return true;
    }
    for (const std::string& name : subfolders) {
        // O_NOFOLLOW keeps a name that became a symlink after the listing from being entered.
        const int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            continue; // no permission, or gone meanwhile
        }
        // Joining under "/" gives "/name" rather than "//name".
        if (!walkFolder(sub, path == "/" ? "/" + name : path + "/" + name, depth + 1, visit)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool FolderWalk::walk(const std::string& root, const Visit& visit) {
    // The root is opened without O_NOFOLLOW, so a root that is itself a symlink to a folder is
    // walked.
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    return walkFolder(fd, root, 0, visit);
}

} // namespace NUVEL
