#include "core/files/flush.h"

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mc::util {

namespace {

bool syncOpened(const fs::path& p, int flags, bool wholeFileSystem) {
    const int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return false;
    const bool ok = (wholeFileSystem ? ::syncfs(fd) : ::fsync(fd)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool syncFolder(const fs::path& dir) { return syncOpened(dir, O_DIRECTORY, false); }

bool syncFile(const fs::path& p) { return syncOpened(p, O_NOFOLLOW | O_NONBLOCK, false); }

bool syncFileSystemOf(const fs::path& p) {
    fs::path at = p;
    while (!at.empty() && ::access(at.c_str(), F_OK) != 0 && at.has_parent_path() && at != at.parent_path())
        at = at.parent_path();
    return syncOpened(at, O_DIRECTORY | O_NONBLOCK, true) || syncOpened(at, O_NONBLOCK, true);
}

} // namespace mc::util
