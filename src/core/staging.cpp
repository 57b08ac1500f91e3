#include "core/staging.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

void syncFolder(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

StagingDir::StagingDir(const fs::path& parent) {
    bool parentMade = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        dir = parent / (std::string(kStagingPrefix) + randomString());
        if (::mkdir(dir.c_str(), 0755) == 0) {
            err = 0;
            return;
        }
        err = errno;
        if (err == ENOENT && !parentMade) {
            parentMade = true;
            ensureDir(parent);
            continue;
        }
        if (err != EEXIST) break;
    }
    dir.clear();
}

StagingDir::~StagingDir() {
    if (done || dir.empty()) return;
    if (!removeAll(dir)) log::warn("files", "Cannot remove the staging folder {}", pathToUtf8(dir));
}

int StagingDir::publish(const fs::path& dest) {
    if (dir.empty()) return err ? err : ENOENT;
    if (done) return EALREADY;
    int rc = ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a plain rename would
        // also take the place of an empty folder, so look first.
        struct stat st;
        if (::lstat(dest.c_str(), &st) == 0) return EEXIST;
        rc = ::rename(dir.c_str(), dest.c_str());
    }
    if (rc != 0) return errno ? errno : EIO;
    done = true;
    syncFolder(dest.parent_path());
    return 0;
}

bool isStagingName(std::string_view name) {
    return name.size() > kStagingPrefix.size() && name.substr(0, kStagingPrefix.size()) == kStagingPrefix;
}

int removeStagingIn(const fs::path& dir) {
    int removed = 0;
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (isStagingName(it->path().filename().native())) found.push_back(it->path());
    for (const fs::path& p : found)
        if (removeAll(p)) ++removed;
    return removed;
}

} // namespace mc::util
