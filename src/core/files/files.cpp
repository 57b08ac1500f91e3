#include "core/files/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/files/file_names.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

std::atomic<std::uint32_t> tmpCounter{0};

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

#ifdef STATX_MNT_ID
constexpr unsigned kStatxMountId = STATX_MNT_ID;
#else
constexpr unsigned kStatxMountId = 0x00001000U;  // Linux 5.8
#endif

// Entry names of an open folder ("." and ".." left out); the fd stays usable.
std::optional<std::vector<std::string>> listDir(int dirFd) {
    int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return std::nullopt;
    DIR* d = ::fdopendir(dupFd);
    if (!d) {
        ::close(dupFd);
        return std::nullopt;
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}


// Opens the folder name below parentFd without following a link; with
// fixPerms the folder first gets owner rwx (removing an entry needs write
// permission on its folder, listing needs read and search). -1 on failure.
int openDirForRemoval(int parentFd, const char* name, const struct stat& st, bool fixPerms) {
    const mode_t fixed = (st.st_mode & 07777) | S_IRWXU;
    Fd dir(::openat(parentFd, name, kDirOpenFlags));
    if (!dir.ok() && fixPerms && errno == EACCES) {
        ::fchmodat(parentFd, name, fixed, 0);
        dir.reset(::openat(parentFd, name, kDirOpenFlags));
    }
    if (!dir.ok()) return -1;
    struct stat now;
    // Swapped for another folder between the look and the open: leave it.
    if (::fstat(dir.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return -1;
    if (fixPerms && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(dir.get(), fixed);
    int fd = dir.get();
    dir.release();
    return fd;
}

// Removes one entry below parentFd. Folders are entered only through
// O_NOFOLLOW opens, so a link is unlinked itself and never walked through.
// The walk holds one descriptor, not one per level: it climbs back through
// "..", checked against the folder it left, so any depth can be removed.
// Nothing on another mount than parentFd's is entered or removed: it is
// added to mounts (as below base, the path of parentFd).
void removeEntry(int parentFd, const char* name, bool fixPerms, const fs::path& base,
                 std::vector<fs::path>& mounts) {
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const WalkMount walk = mountOf(parentFd);
    auto keep = [&](const fs::path& p) {
        if (std::find(mounts.begin(), mounts.end(), p) == mounts.end()) mounts.push_back(p);
    };
    if (otherMount(parentFd, name, walk)) {
        keep(base / name);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parentFd, name, 0);
        return;
    }
    struct Level {
        std::string name;  // in its parent
        dev_t dev;
        ino_t ino;
        std::vector<std::string> folders;  // still to remove
    };
    Fd cur(openDirForRemoval(parentFd, name, st, fixPerms));
    if (!cur.ok()) {
        ::unlinkat(parentFd, name, AT_REMOVEDIR);
        return;
    }
    fs::path here = base / name;
    // Files that are mount points (a bind-mounted file) stay too.
    auto clear = [&](int dirFd) {
        std::vector<std::string> folders;
        auto names = listDir(dirFd);
        if (!names) return folders;
        for (auto& n : *names) {
            struct stat est;
            if (::fstatat(dirFd, n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (otherMount(dirFd, n.c_str(), walk)) keep(here / n);
            else if (S_ISDIR(est.st_mode)) folders.push_back(std::move(n));
            else ::unlinkat(dirFd, n.c_str(), 0);
        }
        return folders;
    };
    std::vector<Level> stack;
    stack.push_back({name, st.st_dev, st.st_ino, clear(cur.get())});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (!top.folders.empty()) {
            const std::string sub = std::move(top.folders.back());
            top.folders.pop_back();
            struct stat sst;
            if (::fstatat(cur.get(), sub.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (otherMount(cur.get(), sub.c_str(), walk)) {
                keep(here / sub);
                continue;
            }
            if (!S_ISDIR(sst.st_mode)) {
                ::unlinkat(cur.get(), sub.c_str(), 0);
                continue;
            }
            const int fd = openDirForRemoval(cur.get(), sub.c_str(), sst, fixPerms);
            if (fd < 0) {
                ::unlinkat(cur.get(), sub.c_str(), AT_REMOVEDIR);
                continue;
            }
            // mounted there between the look and the open
            if (otherMount(fd, "", walk)) {
                ::close(fd);
                keep(here / sub);
                continue;
            }
            cur.reset(fd);
            here /= sub;
            stack.push_back({sub, sst.st_dev, sst.st_ino, clear(fd)});
            continue;
        }
        const std::string done = std::move(top.name);
        stack.pop_back();
        if (stack.empty()) {
            cur.close();
            ::unlinkat(parentFd, done.c_str(), AT_REMOVEDIR);
            return;
        }
        Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat ust;
        // The tree was moved meanwhile: climbing on would leave it.
        if (!up.ok() || ::fstat(up.get(), &ust) != 0 || ust.st_dev != stack.back().dev ||
            ust.st_ino != stack.back().ino)
            return;
        cur.reset(up.get());
        up.release();
        here = here.parent_path();
        ::unlinkat(cur.get(), done.c_str(), AT_REMOVEDIR);
    }
}

struct FileId {
    dev_t dev;
    ino_t ino;
};

// 0, or the errno of the failed read or write.
int copyFileData(int in, int out) {
    bool fallback = false;
    while (!fallback) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)
            fallback = true;
        else
            return errno;
    }
    std::vector<char> buf(1 << 16);
    while (true) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (!writeAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return errno ? errno : EIO;
    }
}

// Copies the open file `in` to name below dstDir; never writes through a link.
// 0, or the errno of what failed.
// *modeRefused (when given) is set when only the permission bits could not be set.
int copyRegular(int in, const struct stat& st, int dstDir, const char* name, bool overwrite,
                bool* modeRefused = nullptr) {
    struct stat dst;
    if (::fstatat(dstDir, name, &dst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!overwrite) return 0;
        if (S_ISDIR(dst.st_mode)) return EISDIR;
        if (!S_ISREG(dst.st_mode) && ::unlinkat(dstDir, name, 0) != 0) return errno;
    }
    const mode_t mode = st.st_mode & 0777;
    Fd out(::openat(dstDir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.ok() && errno == EACCES && ::unlinkat(dstDir, name, 0) == 0) // a read-only old copy
        out.reset(::openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.ok()) return errno;
    int err = copyFileData(in, out.get());
    if (::fchmod(out.get(), mode) != 0 && err == 0) {
        err = errno;
        if (modeRefused) *modeRefused = true;
    }
    // a late write error (a full disk over the network) shows at the close
    if (!out.close() && err == 0) err = errno;
    return err;
}

int copySymlink(int srcDir, const char* name, const struct stat& st, int dstDir, bool overwrite) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    while (true) {
        ssize_t n = ::readlinkat(srcDir, name, target.data(), target.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    struct stat dst;
    if (::fstatat(dstDir, name, &dst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!overwrite) return 0;
        if (S_ISDIR(dst.st_mode)) return EISDIR;
        if (::unlinkat(dstDir, name, 0) != 0) return errno;
    }
    return ::symlinkat(target.c_str(), dstDir, name) == 0 ? 0 : errno;
}

// One copy of a tree: its rules and what it ran into.
struct CopyRun {
    bool overwrite = false;
    FileId skip{};  // the destination root, left out when it lies inside the source
    bool stopAtFirst = false;
    const CancelToken* cancel = nullptr;
    const std::function<bool(const std::string&)>* skipTop = nullptr;
    int error = 0;
    std::string failed;  // relative path of the first entry that failed
    bool modeRefused = false;  // ... where only its permission bits could not be set

    // Notes a failure; true when the copy goes on.
    bool fail(const std::string& rel, int err) {
        if (error == 0) {
            error = err ? err : EIO;
            failed = rel;
        }
        return !stopAtFirst;
    }
};

// Copies the contents of srcDir into dstDir. Links are copied as links.
// False when something failed (with stopAtFirst: at the first failure).
bool copyDirContents(int srcDir, int dstDir, CopyRun& run, const std::string& rel) {
    auto names = listDir(srcDir);
    if (!names) {
        run.fail(rel, errno);
        return false;
    }
    bool ok = true;
    for (const auto& n : *names) {
        if (run.cancel) run.cancel->throwIfCancelled();
        if (rel.empty() && run.skipTop && (*run.skipTop)(n)) continue;
        const std::string relName = rel.empty() ? n : rel + "/" + n;
        const char* name = n.c_str();
        struct stat st;
        int err = 0;
        if (::fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno ? errno : EIO;
        } else if (S_ISDIR(st.st_mode)) {
            if (st.st_dev == run.skip.dev && st.st_ino == run.skip.ino) continue;
            if (::mkdirat(dstDir, name, (st.st_mode & 0777) | S_IRWXU) != 0 && errno != EEXIST) {
                err = errno;
            } else {
                Fd sub(::openat(srcDir, name, kDirOpenFlags));
                if (!sub.ok()) err = errno;
                Fd dsub(err ? -1 : ::openat(dstDir, name, kDirOpenFlags)); // a link or file there fails: never followed
                if (!err && !dsub.ok()) err = errno;
                if (!err) {
                    if (!copyDirContents(sub.get(), dsub.get(), run, relName)) {
                        ok = false;
                        if (run.stopAtFirst) return false;
                    }
                    continue;
                }
            }
        } else if (S_ISREG(st.st_mode)) {
            // O_NONBLOCK: should the file be swapped for a pipe meanwhile, the open must not hang.
            Fd in(::openat(srcDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat inSt;
            if (!in.ok() || ::fstat(in.get(), &inSt) != 0) err = errno ? errno : EIO;
            else if (!S_ISREG(inSt.st_mode)) err = EINVAL;
            else {
                bool modeOnly = false;
                err = copyRegular(in.get(), inSt, dstDir, name, run.overwrite, &modeOnly);
                if (err != 0 && run.error == 0) run.modeRefused = modeOnly;
            }
        } else if (S_ISLNK(st.st_mode)) {
            err = copySymlink(srcDir, name, st, dstDir, run.overwrite);
        }
        // Sockets, pipes and devices are not copied.
        if (err == 0) continue;
        ok = false;
        if (!run.fail(relName, err)) return false;
    }
    return ok;
}

// "<leaf>.tmp<pid>-<n>": the process id keeps two programs saving one file
// from taking (and deleting) each other's temporary.
std::string tmpSuffixPrefix() { return ".tmp" + std::to_string(::getpid()) + "-"; }

// The process id of a "<pid>-<n>" text, 0 when it is not one. A recorded
// temporary's name adds "-<random>": the start sweep judges those by their
// record, never by a process id another pid namespace may share.
long ownerOf(std::string_view rest) {
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return 0;
    long pid = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i == dash) continue;
        if (rest[i] < '0' || rest[i] > '9') return 0;
        if (i < dash) {
            if (pid > 100000000) return 0;
            pid = pid * 10 + (rest[i] - '0');
        }
    }
    return pid;
}

// The process id of a "<leaf>.tmp<pid>-<n>" name, 0 when it is not one.
long tmpOwner(std::string_view name, std::string_view leaf) {
    if (name.size() <= leaf.size() + 4 || name.substr(0, leaf.size()) != leaf ||
        name.substr(leaf.size(), 4) != ".tmp")
        return 0;
    return ownerOf(name.substr(leaf.size() + 4));
}

// The process id of any "<leaf>.tmp<pid>-<n>", also with the ".XXXXXX" a
// library's own temporary of that file adds; 0 when it is not one.
long anyTmpOwner(std::string_view name) {
    const auto at = name.rfind(".tmp");
    if (at == std::string_view::npos || at == 0) return 0;
    std::string_view rest = name.substr(at + 4);
    if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
        if (rest.size() - dot - 1 != 6) return 0;
        rest = rest.substr(0, dot);
    }
    return ownerOf(rest);
}

// Whether a process of that id may still be running.
bool mayBeAlive(long pid) { return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

} // namespace

bool writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}


std::string temporarySuffix() { return tmpSuffixPrefix() + std::to_string(tmpCounter.fetch_add(1)); }

bool ensureDir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    fs::create_directories(dir, ec);
    return fs::is_directory(dir, ec);
}

WalkMount mountOf(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | kStatxMountId, &sx) == 0)
        return {(sx.stx_mask & kStatxMountId) ? sx.stx_mnt_id : 0, ::makedev(sx.stx_dev_major, sx.stx_dev_minor)};
    struct stat st {};
    if (::fstat(fd, &st) == 0) return {0, st.st_dev};
    return {};
}

bool otherMount(int dirFd, const char* name, const WalkMount& walk) {
    struct statx sx {};
    // an empty name: the folder dirFd itself
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(dirFd, name, flags, STATX_BASIC_STATS | kStatxMountId, &sx) != 0) return false;
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
    if (walk.id != 0 && (sx.stx_mask & kStatxMountId)) return sx.stx_mnt_id != walk.id;
    // No mount ids: a device of its own is all there is to go by, and
    // leaving a subvolume whole is the safe side.
    return ::makedev(sx.stx_dev_major, sx.stx_dev_minor) != walk.dev;
}

bool isMountPoint(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec).lexically_normal();
    if (ec) return false;
    if (!abs.has_filename()) abs = abs.parent_path();
    if (!abs.has_filename()) return true;  // "/"
    Fd parent(::open(abs.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok()) return false;
    return otherMount(parent.get(), abs.filename().c_str(), mountOf(parent.get()));
}

std::string mountLeftText(const fs::path& mount) {
    return pathToUtf8(mount) + " \u2014 точка монтирования, не удалена";
}

std::uint64_t directorySize(const fs::path& dir) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    const Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return 0;
    const WalkMount walk = mountOf(root.get());
    std::uint64_t total = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& e = *it;
        std::error_code e1;
        fs::file_status s = e.symlink_status(e1);
        // another mount (a folder or a bound file) is not this folder's
        if (!e1 && !fs::is_symlink(s) && otherMount(AT_FDCWD, e.path().c_str(), walk)) {
            it.disable_recursion_pending();
            continue;
        }
        bool regular = !e1 && fs::is_regular_file(s);
        if (!regular && (e1 || fs::is_symlink(s) || s.type() == fs::file_type::unknown)) {
            std::error_code e2;
            regular = fs::is_regular_file(e.status(e2)) && !e2;
        }
        if (!regular) continue;
        std::uint64_t size = e.file_size(e1);
        if (!e1) total += size;
    }
    return total;
}

Removal removeTree(const fs::path& p) {
    Removal r;
    if (p.empty()) return r;
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec).lexically_normal();
    if (ec) return r;
    if (!abs.has_filename()) abs = abs.parent_path(); // trailing "/"
    if (!abs.has_filename() || abs == abs.root_path()) return r;
    const std::string name = abs.filename().string();

    Fd parent(::open(abs.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok()) {
        struct stat st;
        r.gone = ::lstat(abs.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        return r;
    }
    auto gone = [&] {
        struct stat st;
        return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    };
    if (gone()) {
        r.gone = true;
        return r;
    }
    const fs::path base = abs.parent_path();
    removeEntry(parent.get(), name.c_str(), false, base, r.mounts);
    if (!(r.gone = gone()) && r.mounts.empty()) {
        removeEntry(parent.get(), name.c_str(), true, base, r.mounts);
        r.gone = gone();
    }
    for (const fs::path& m : r.mounts) log::warn("files", "Left the mount point {} whole", pathToUtf8(m));
    return r;
}

bool removeAll(const fs::path& p) { return removeTree(p).gone; }

bool copyTree(const fs::path& src, const fs::path& dstDir, bool overwrite) {
    ensureDir(dstDir);
    Fd dst(::open(dstDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dst.ok()) return false;
    struct stat dstSt;
    if (::fstat(dst.get(), &dstSt) != 0) return false;

    // The two named paths themselves may be links; everything below them is
    // taken as it is.
    Fd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok()) return false;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return false;
    CopyRun run;
    run.overwrite = overwrite;
    run.skip = FileId{dstSt.st_dev, dstSt.st_ino};
    if (S_ISDIR(st.st_mode)) return copyDirContents(in.get(), dst.get(), run, {});
    if (!S_ISREG(st.st_mode)) return false;
    return copyRegular(in.get(), st, dst.get(), src.filename().c_str(), overwrite) == 0;
}

std::optional<CopyFailure> copyFolderChecked(const fs::path& src, const fs::path& dstDir,
                                             const std::function<bool(const std::string&)>& skipTop,
                                             const CancelToken* cancel) {
    Fd dst(::open(dstDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dst.ok()) return CopyFailure{errno, dstDir};
    struct stat dstSt;
    if (::fstat(dst.get(), &dstSt) != 0) return CopyFailure{errno, dstDir};
    Fd in(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!in.ok()) return CopyFailure{errno, src};
    CopyRun run;
    run.skip = FileId{dstSt.st_dev, dstSt.st_ino};
    run.stopAtFirst = true;
    run.cancel = cancel;
    run.skipTop = skipTop ? &skipTop : nullptr;
    if (copyDirContents(in.get(), dst.get(), run, {})) return std::nullopt;
    return CopyFailure{run.error, run.failed.empty() ? src : src / run.failed, run.modeRefused};
}

FileRead readFileChecked(const fs::path& p, std::uint64_t maxBytes) {
    FileRead r;
    auto unreadable = [&r](int e) {
        r.state = FileRead::State::Unreadable;
        r.error = e != 0 ? e : EIO;
        r.bytes.clear();
        return std::move(r);
    };
    InputFile in = InputFile::open(p, maxBytes);
    if (!in.ok()) {
        const std::error_code why = in.error();
        if (why == notRegularFile()) return unreadable(EINVAL);
        if (why == std::errc::no_such_file_or_directory || why == std::errc::not_a_directory) {
            // A dangling link names nothing, but it is there.
            struct stat lst;
            if (::lstat(p.c_str(), &lst) != 0 || S_ISDIR(lst.st_mode)) return r;
            return unreadable(ENOENT);
        }
        return unreadable(why.value());
    }
    std::optional<std::string> bytes = in.readRest();
    if (!bytes) return unreadable(errno);
    r.bytes = std::move(*bytes);
    r.state = FileRead::State::Read;
    return r;
}

std::optional<std::string> readFile(const fs::path& p, std::uint64_t maxBytes) {
    FileRead r = readFileChecked(p, maxBytes);
    if (!r.read()) return std::nullopt;
    return std::move(r.bytes);
}

MappedFile::MappedFile(const fs::path& p, std::uint64_t maxBytes) {
    const InputFile in = InputFile::open(p, maxBytes);
    if (!in.ok()) return;
    opened = true;
    if (in.size() == 0) return;
    // populated at once: one call instead of a fault per page
    void* m = ::mmap(nullptr, std::size_t(in.size()), PROT_READ, MAP_PRIVATE | MAP_POPULATE, in.fd(), 0);
    if (m == MAP_FAILED) {
        opened = false;
        return;
    }
    data = static_cast<const char*>(m);
    size = std::size_t(in.size());
}

MappedFile::~MappedFile() {
    if (data) ::munmap(const_cast<char*>(data), size);
}

fs::path finalLinkTarget(const fs::path& p) {
    fs::path cur = p;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st;
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
        std::error_code ec;
        const fs::path to = fs::read_symlink(cur, ec);
        if (ec) return cur;
        // Not normalised: ".." after a linked folder is the kernel's to resolve.
        cur = to.is_absolute() ? to : cur.parent_path() / to;
    }
    return {};
}

void removeStaleTemporaries(const fs::path& p) {
    const std::string leaf = p.filename().string();
    if (leaf.empty()) return;
    const fs::path parent = p.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return;
    auto names = listDir(dir.get());
    if (!names) return;
    for (const auto& n : *names) {
        const long pid = tmpOwner(n, leaf);
        if (pid <= 0) continue;
        // A live process may be saving right now; only a dead one's file goes.
        if (mayBeAlive(pid)) continue;
        struct stat st;
        if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir.get(), n.c_str(), 0);
    }
}

fs::path temporaryBeside(const fs::path& p) {
    return p.parent_path() /
           fitName(p.filename().native(), temporarySuffix());
}

int removeStaleTemporariesIn(const fs::path& dir) {
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.ok()) return 0;
    auto names = listDir(d.get());
    if (!names) return 0;
    int removed = 0;
    for (const auto& n : *names) {
        const long pid = anyTmpOwner(n);
        if (pid <= 0 || mayBeAlive(pid)) continue;
        struct stat st;
        if (::fstatat(d.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlinkat(d.get(), n.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

FilePtr openFile(const fs::path& p, const char* mode) {
    std::string m = mode ? mode : "r";
    m.push_back('e'); // close-on-exec
    return FilePtr(std::fopen(p.c_str(), m.c_str()));
}

FilePtr createFresh(const fs::path& p) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode) || ::unlink(p.c_str()) != 0) return nullptr;
        }
        const int fd = ::open(p.c_str(), flags, 0666);
        if (fd >= 0) {
            FilePtr f(::fdopen(fd, "wb"));
            if (!f) ::close(fd);
            return f;
        }
        if (errno != EEXIST) return nullptr;  // replanted meanwhile: try again
    }
    return nullptr;
}

bool allowsPrograms(const fs::path& p) {
    fs::path at = p.empty() ? fs::path(".") : p;
    struct statvfs vfs{};
    while (::statvfs(at.c_str(), &vfs) != 0) {
        if (errno != ENOENT || !at.has_relative_path() || at.parent_path() == at) return true;
        at = at.parent_path();
    }
    return (vfs.f_flag & ST_NOEXEC) == 0;
}

fs::path exePath() { return platform::exePath(); }

std::filesystem::path damagedName(const std::filesystem::path& file) {
    std::filesystem::path aside = file;
    aside += ".damaged";
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)) && n < 1000; ++n) {
        aside = file;
        aside += ".damaged." + std::to_string(n);
    }
    return aside;
}

} // namespace mc::util
