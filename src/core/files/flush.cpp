/*
 * Opens a path read-only, flushes it through that descriptor and reports plain success or failure.
 * The folder, file and file-system flushes share one helper and differ in their open flags and in
 * fsync against syncfs. Durable creation lists the missing folders before making them, since
 * afterwards nothing tells new ones from old, then flushes each one's parent.
 */
#include "core/files/flush.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mc::util {

namespace {

bool syncOpened(const fs::path& p, int flags, bool wholeFileSystem) {
    // The parent of a bare relative name is an empty path, which stands for the current folder
    // here.
    const int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return false;
    const bool ok = (wholeFileSystem ? ::syncfs(fd) : ::fsync(fd)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool syncFolder(const fs::path& dir) { return syncOpened(dir, O_DIRECTORY, false); }

// A link at p fails the open, and a FIFO cannot block it.
bool syncFile(const fs::path& p) { return syncOpened(p, O_NOFOLLOW | O_NONBLOCK, false); }

bool syncFileSystemOf(const fs::path& p) {
    fs::path at = p;
    while (!at.empty() && ::access(at.c_str(), F_OK) != 0 && at.has_parent_path() && at != at.parent_path())
        at = at.parent_path();
    // When at is a file, O_DIRECTORY fails and the second open takes it.
    return syncOpened(at, O_DIRECTORY | O_NONBLOCK, true) || syncOpened(at, O_NONBLOCK, true);
}

std::vector<fs::path> missingFolders(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    fs::path p = fs::absolute(dir, ec).lexically_normal();
    if (ec) return missing;
    // "/a/b/" becomes "/a/b"; otherwise the loop would list the same folder twice.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    for (; !p.empty(); p = p.parent_path()) {
        struct stat st;
        // lstat counts a dangling link as present, so the climb stops there.
        if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.insert(missing.begin(), p);
        if (p == p.root_path()) break;
    }
    return missing;
}

bool syncNewFolders(const std::vector<fs::path>& made) {
    bool ok = true;
    // innermost first: a folder's own name is kept before its parent's is
    for (auto it = made.rbegin(); it != made.rend(); ++it) ok = syncFolder(it->parent_path()) && ok;
    return ok;
}

bool ensureDirDurable(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    const std::vector<fs::path> missing = missingFolders(dir);
    fs::create_directories(dir, ec);
    std::vector<fs::path> made;
    for (const fs::path& p : missing)
        if (fs::is_directory(fs::symlink_status(p, ec))) made.push_back(p);
    syncNewFolders(made);
    return fs::is_directory(dir, ec);
}

} // namespace mc::util
