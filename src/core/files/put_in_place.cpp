#include "core/files/put_in_place.h"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mc::util {

namespace {

bool flagRefused(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

// A file system without hard links, or one that refuses them here.
bool linkRefused(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS || e == EMLINK || e == EXDEV; }

} // namespace

int putInPlace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    if (!flagRefused(e)) return e;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        // link() refuses an existing name in one step, as the flag would.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        e = errno;
        if (!linkRefused(e)) return e;
    }
    // rename() cannot refuse a target: it fails over a folder that holds
    // something and over a file in a folder's place, but takes the place of
    // an empty folder (or any file, for a file). So look first. Left open:
    // an entry made at `to` between the look and the rename by another
    // process (our own roads hold the thing's claim meanwhile); a placeholder
    // made first would close it but leave an empty thing behind a kill.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

} // namespace mc::util
