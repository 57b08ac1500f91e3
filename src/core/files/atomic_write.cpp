#include "core/files/atomic_write.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/things.h"

namespace fs = std::filesystem;

namespace mc::util {

bool writeFileAtomic(const fs::path& p, std::string_view data) {
    return writeFileAtomic(p, data, kDefaultFileMode);
}

bool writeFileAtomic(const fs::path& p, std::string_view data, unsigned mode, std::error_code* why) {
    auto failed = [why](int e) {
        if (why) *why = std::error_code(e != 0 ? e : EIO, std::generic_category());
        errno = e != 0 ? e : EIO;  // the caller may say why
        return false;
    };
    fs::path parent = p.parent_path();
    if (!parent.empty() && !ensureDirInThing(parent)) return failed(errno);

    // A name of its own, recorded before it is made: a kill at any point
    // leaves nothing the next start does not sweep, whatever store wrote it.
    // Created fresh with its final mode, so a secret is never readable by
    // others even for a moment; never reused, nor a planted link followed.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    HeldTemporary held;
    Fd fd;
    for (int attempt = 0; attempt < 3 && !fd.ok(); ++attempt) {
        held = HeldTemporary::fresh(parent, p.filename().native(),
                                    temporarySuffix() + "-",
                                    HeldTemporary::Kind::File);
        fd.reset(::open(held.path().c_str(), flags, static_cast<mode_t>(mode)));
        if (!fd.ok() && errno != EEXIST) break;
    }
    if (!fd.ok()) return failed(errno);
    const std::string tmp = held.path().native();

    // Data reaches the disk before the rename, so a crash leaves the old or the
    // new file, never an empty one.
    int error = 0;
    if (!writeAll(fd.get(), data) || ::fsync(fd.get()) != 0) error = errno;
    if (!fd.close() && error == 0) error = errno;
    // No rewriting in place when the rename fails: readers would see a torn file.
    if (error != 0 || ::rename(tmp.c_str(), p.c_str()) != 0) {
        if (error == 0) error = errno;
        ::unlink(tmp.c_str());
        return failed(error);
    }
    held.drop();
    syncFolder(parent);
    if (why) why->clear();
    return true;
}

bool writeFileAtomicThroughLink(const fs::path& p, std::string_view data, std::error_code* why) {
    auto failed = [why](int e) {
        if (why) *why = std::error_code(e, std::generic_category());
        errno = e;
        return false;
    };
    const fs::path target = finalLinkTarget(p);
    if (target.empty()) return failed(ELOOP);
    struct stat st;
    if (target != p) {
        // The link's folder is the user's: not made here, and nothing is
        // written in place when the file cannot be built beside it.
        const fs::path folder = target.parent_path();
        if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return failed(ENOENT);
    }
    // a plain file keeps its bits as a linked one does (a player's read-only file stays so)
    const bool existed = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const unsigned mode = existed ? (st.st_mode & 0777) : kDefaultFileMode;
    if (!writeFileAtomic(target, data, mode, why)) return false;
    // the umask narrowed it: a shared file keeps the bits it had (say, group write)
    if (existed) ::chmod(target.c_str(), mode);
    return true;
}

bool writeStagedFile(const fs::path& p, std::string_view data, unsigned mode) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return false;
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.ok()) return false;
    int error = 0;
    if (!writeAll(fd.get(), data)) error = errno ? errno : EIO;
    if (!fd.close() && error == 0) error = errno;
    if (error == 0) return true;
    ::unlink(p.c_str());
    errno = error;
    return false;
}

} // namespace mc::util
