#include "core/files/held.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/file_names.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/put_in_place.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

// A record: "<kind>\t<path>\0<token>\0<folder>\0<extra>\0", then "<dev> <ino>\n"
// once the thing is made. <folder> is the real path of the folder it is made
// in; records of an earlier version hold "<dev> <ino>" there instead. The
// oldest form, with the kind in lower case, is "<kind>\t<path>\0" and the
// identity. Device and inode numbers decide nothing where a token does: a
// drive's device number changes across reboots and FAT-like drivers make up
// inode numbers per mount.
constexpr char kFolder = 'D', kFile = 'F', kRewritten = 'Z', kAside = 'A', kBelow = 'B';
constexpr char kOldFolder = 'd', kOldFile = 'f', kOldRewritten = 'z';
constexpr std::size_t kRecordMax = 16 * 1024;
// libzip's own temporary beside the file it writes: "<name>.XXXXXX".
constexpr std::size_t kLibrarySuffix = 6;
constexpr std::size_t kTokenLength = 12;

std::atomic<std::uint32_t> recordCounter{0};

bool writeAllTo(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> readAllFrom(int fd) {
    std::string out;
    char buf[4096];
    while (out.size() <= kRecordMax) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Device and inode numbers the sweep reads, moved by a test as a remount
// that numbers the drive and its files anew would.
std::atomic<std::uint64_t> devShift{0}, inoShift{0};

int statSeen(int dirFd, const char* name, struct stat& st) {
    const int rc = name ? ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) : ::fstat(dirFd, &st);
    if (rc == 0) {
        st.st_dev = static_cast<dev_t>(st.st_dev + devShift.load());
        st.st_ino = static_cast<ino_t>(st.st_ino + inoShift.load());
    }
    return rc;
}

struct Record {
    char kind = 0;  // kFolder, kFile, kRewritten, kAside or kBelow
    fs::path path;
    std::string token;
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
    fs::path folderReal;  // the real path of its folder when recorded
    bool folderKnown = false;  // or, in an earlier version's record, its numbers
    dev_t folderDev = 0;
    ino_t folderIno = 0;
    std::string original, replacement;  // leaves beside a thing put aside
};

bool parseIdentity(const std::string& text, dev_t& dev, ino_t& ino, char last) {
    unsigned long long d = 0, i = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%llu %llu%c", &d, &i, &end) != 3 || end != last) return false;
    dev = static_cast<dev_t>(d);
    ino = static_cast<ino_t>(i);
    return true;
}

// The fields of text up to n NULs, and what follows them.
std::optional<std::vector<std::string_view>> splitFields(std::string_view text, std::size_t n) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto nul = text.find('\0');
        if (nul == std::string_view::npos) return std::nullopt;
        out.push_back(text.substr(0, nul));
        text.remove_prefix(nul + 1);
    }
    out.push_back(text);
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isTokenChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); }

// The random part the oldest records' names carry ("<ms>_<5 letters>"),
// which those records never wrote down; empty when the name has none.
std::string oldRandomPart(const std::string& leaf) {
    for (std::size_t at = leaf.find('_'); at != std::string::npos; at = leaf.find('_', at + 1)) {
        std::size_t digits = 0;
        while (digits < at && isDigit(leaf[at - 1 - digits])) ++digits;
        if (digits < 10 || at + 5 >= leaf.size()) continue;
        if (std::all_of(leaf.begin() + at + 1, leaf.begin() + at + 6, isTokenChar))
            return leaf.substr(at - digits, digits + 6);
    }
    return {};
}

std::optional<Record> parseRecord(std::string_view text) {
    if (text.size() < 3 || text[1] != '\t') return std::nullopt;
    Record r;
    const char kind = text[0];
    const bool old = kind == kOldFolder || kind == kOldFile || kind == kOldRewritten;
    if (!old && kind != kFolder && kind != kFile && kind != kRewritten && kind != kAside && kind != kBelow)
        return std::nullopt;
    r.kind = kind == kOldFolder ? kFolder : kind == kOldFile ? kFile : kind == kOldRewritten ? kRewritten : kind;
    const auto fields = splitFields(text.substr(2), old ? 1 : 4);
    if (!fields || (*fields)[0].empty()) return std::nullopt;
    r.path = fs::path(std::string((*fields)[0]));
    if (!r.path.is_absolute() || !r.path.has_filename()) return std::nullopt;
    if (!old) {
        r.token = std::string((*fields)[1]);
        const std::string folder((*fields)[2]);
        if (!folder.empty() && folder.front() == '/') r.folderReal = folder;
        else r.folderKnown = parseIdentity(folder + "\n", r.folderDev, r.folderIno, '\n');
        const std::string_view extra = (*fields)[3];
        if (r.kind == kAside) {
            const auto slash = extra.find('/');
            if (slash == std::string_view::npos) return std::nullopt;
            r.original = std::string(extra.substr(0, slash));
            r.replacement = std::string(extra.substr(slash + 1));
            if (r.original.empty() || r.replacement.empty()) return std::nullopt;
        }
    } else {
        r.token = oldRandomPart(r.path.filename().native());
    }
    r.identified = parseIdentity(std::string(fields->back()), r.dev, r.ino, '\n');
    return r;
}

bool exists(int dirFd, const std::string& name) {
    struct stat st{};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isUnder(const fs::path& p, const fs::path& root) {
    if (root.empty() || !root.has_filename()) return false;
    auto r = root.begin();
    for (auto it = p.begin(); r != root.end(); ++it, ++r)
        if (it == p.end() || *it != *r) return false;
    return true;
}

// A random part of ours: a token, or the oldest records' "<ms>_<5 letters>".
bool shapedToken(std::string_view token) {
    return token.size() >= kTokenLength &&
           std::all_of(token.begin(), token.end(), [](char c) { return isTokenChar(c) || c == '_'; });
}

// Whether a record may name its path: inside the data folder (its temp is
// there too), or one of the two temporaries we make beside a file of the
// user's choosing, by the name that only such a temporary has: an archive's
// (an export, with libzip's own beside it) and the location file's.
bool mayName(const Record& r) {
    if (r.path != r.path.lexically_normal()) return false;
    std::error_code ec;
    const fs::path data = fs::absolute(paths::dataDir(), ec).lexically_normal();
    if (!ec && isUnder(r.path, data) && r.path != data) return true;
    const std::string leaf = r.path.filename().native();
    const bool ownToken = shapedToken(r.token) && leaf.size() > r.token.size() &&
                          leaf.compare(leaf.size() - r.token.size(), r.token.size(), r.token) == 0;
    if (r.kind == kRewritten && ownToken && leaf.front() == '.' && leaf.find(".olvane-partial.tmp") != std::string::npos)
        return true;
    const fs::path location = paths::locationFile();
    return r.kind == kFile && ownToken && r.path.parent_path() == location.parent_path() &&
           startsWith(leaf, location.filename().native() + ".");
}

// The real path of the folder open at fd; empty when it cannot be told.
fs::path realPathOf(int fd, const fs::path& fallback) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && p.is_absolute()) return p;
    char buf[PATH_MAX];
    return ::realpath(fallback.c_str(), buf) ? fs::path(buf) : fs::path();
}

// Deep enough for any archive we extract (their names nest at most 256 levels).
constexpr int kMaxBelowDepth = 300;

// Removes the regular files below the folder dirFd/leaf whose names hold
// token, on that folder's mount alone (the kernel's word: a subvolume or an
// overlay's layer is no other mount) and never through a link; the number
// removed, or -1 when one could not be removed.
int removeNamedBelow(int parentFd, const std::string& leaf, const WalkMount& walk, const std::string& token,
                     int depth = 0) {
    if (depth > kMaxBelowDepth) return 0;
    const int fd = ::openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    const Fd closer(fd);
    struct stat self{};
    if (statSeen(fd, nullptr, self) != 0 || otherMount(fd, "", walk)) return 0;
    std::vector<std::string> names;
    if (const int listFd = ::dup(fd); listFd >= 0) {
        DIR* d = ::fdopendir(listFd);
        if (!d) {
            ::close(listFd);
            return 0;
        }
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
    }
    int removed = 0;
    bool failed = false;
    for (const std::string& n : names) {
        struct stat st{};
        if (statSeen(fd, n.c_str(), st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int below = removeNamedBelow(fd, n, walk, token, depth + 1);
            if (below < 0) failed = true;
            else removed += below;
        } else if (S_ISREG(st.st_mode) && n.find(token) != std::string::npos) {
            if (::unlinkat(fd, n.c_str(), 0) == 0) ++removed;
            else if (errno != ENOENT) failed = true;
        }
    }
    return failed ? -1 : removed;
}

// What the sweep made of a record: the entries removed, and whether the
// record stays for the next start (what it names is ours and still there).
struct Judged {
    int removed = 0;
    bool keep = false;
};

Judged keptBecause(const Record& r, const char* what) {
    log::warn("files", "Kept the record of {}: {}: {}", pathToUtf8(r.path), what, std::strerror(errno));
    return {0, true};
}

// Removes (or, put aside, puts back) what a dead process's record names,
// when it is ours: in the recorded folder, with the record's token in its
// name (or, without one, the recorded thing).
Judged removeRecorded(const Record& r) {
    const fs::path folder = r.path.parent_path();
    const std::string leaf = r.path.filename().native();
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};  // gone with its folder
        return keptBecause(r, "its folder cannot be opened");
    }
    const Fd closer(dirFd);
    const bool named = shapedToken(r.token) && leaf.find(r.token) != std::string::npos;
    if (!r.folderReal.empty()) {
        // a folder moved away and another (a link elsewhere) put at its path is never swept through
        if (realPathOf(dirFd, folder) != r.folderReal) {
            log::info("files", "Left alone {}: its folder is not the one our record names", pathToUtf8(r.path));
            return {};
        }
    } else if (struct stat dst{}; r.folderKnown && !named &&
                                  (statSeen(dirFd, nullptr, dst) != 0 || dst.st_dev != r.folderDev ||
                                   dst.st_ino != r.folderIno)) {
        log::info("files", "Left alone {}: its folder is not the one our record names", pathToUtf8(r.path));
        return {};
    }
    // the verified folder itself, whatever its path now leads to (its path
    // where /proc is not mounted)
    const fs::path byFd = fs::path("/proc/self/fd") / std::to_string(dirFd);
    const fs::path here = ::access(byFd.c_str(), F_OK) == 0 ? byFd : folder;
    struct stat st{};
    const bool there = statSeen(dirFd, leaf.c_str(), st) == 0;
    // ours: a name only this record could have made, else (a record without
    // a token) the recorded thing
    const bool same = there && (named || (r.identified && st.st_dev == r.dev && st.st_ino == r.ino));
    Judged j;
    if (r.kind == kRewritten) {
        // the library's temporaries of it, and the file, whatever rename made it
        std::error_code ec;
        std::vector<std::string> found;
        for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string n = it->path().filename().native();
            std::error_code sec;
            if (n.size() == leaf.size() + 1 + kLibrarySuffix && n.compare(0, leaf.size(), leaf) == 0 &&
                n[leaf.size()] == '.' && it->symlink_status(sec).type() == fs::file_type::regular)
                found.push_back(n);
        }
        if (there && S_ISREG(st.st_mode)) found.push_back(leaf);
        for (const std::string& n : found) {
            if (::unlinkat(dirFd, n.c_str(), 0) == 0) ++j.removed;
            else if (errno != ENOENT) j.keep = true;
        }
        if (j.keep) keptBecause(r, "cannot remove it");
        return j;
    }
    if (!there) return {};  // gone, or published
    if (r.kind == kBelow) {
        // the folder itself is never ours: only names that carry the token
        if (!S_ISDIR(st.st_mode) || !shapedToken(r.token)) {
            log::info("files", "Left alone {}: not the folder our record names", pathToUtf8(r.path));
            return {};
        }
        j.removed = removeNamedBelow(dirFd, leaf, mountOf(dirFd), r.token);
        if (j.removed < 0) return keptBecause(r, "cannot remove what is below it");
        return j;
    }
    const bool rightKind = r.kind == kFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!rightKind || !same) {
        log::info("files", "Left alone {}: not the {} our record names", pathToUtf8(r.path),
                  r.kind == kFolder ? "folder" : "file");
        return {};
    }
    if (r.kind == kFolder) {
        if (removeAll(here / leaf)) return {1, false};
        return keptBecause(r, "cannot remove it");
    }
    if (r.kind == kAside && !exists(dirFd, r.replacement) && !exists(dirFd, r.original)) {
        // the replacement never came: the file goes back to its name
        if (const int rc = putInPlace(here / leaf, here / r.original); rc == 0) {
            log::info("files", "Put back {} from {}", pathToUtf8(folder / r.original), pathToUtf8(r.path));
            return {};
        } else if (rc != EEXIST) {
            errno = rc;
            return keptBecause(r, "cannot put it back");
        }
    }
    if (::unlinkat(dirFd, leaf.c_str(), 0) == 0) return {1, false};
    if (errno == ENOENT) return {};
    return keptBecause(r, "cannot remove it");
}

char kindLetter(HeldTemporary::Kind kind) {
    switch (kind) {
    case HeldTemporary::Kind::Folder: return kFolder;
    case HeldTemporary::Kind::File: return kFile;
    case HeldTemporary::Kind::FileRewritten: return kRewritten;
    case HeldTemporary::Kind::PutAside: return kAside;
    case HeldTemporary::Kind::FilesBelow: return kBelow;
    }
    return kFile;
}

// The folders held with coverInside(): the sweep removes each whole, so
// what is made inside one (an extraction's files) needs no flushed record of
// its own. Its owner flushes the file system before it publishes it.
std::mutex& coveringMutex() {
    static std::mutex m;
    return m;
}
std::multiset<fs::path>& coveringFolders() {
    static std::multiset<fs::path> folders;
    return folders;
}

bool insideCoveringFolder(const fs::path& p) {
    std::lock_guard lock(coveringMutex());
    for (const fs::path& folder : coveringFolders())
        if (isUnder(p, folder)) return true;
    return false;
}

// ---- the folders of the records

constexpr std::string_view kRecordsName = "held";

// "held", or "held-<token>": one we make when another user (or anything not
// ours) took "held" first.
bool isRecordsName(std::string_view name) {
    if (name == kRecordsName) return true;
    if (name.size() != kRecordsName.size() + 1 + kTokenLength || name.substr(0, kRecordsName.size()) != kRecordsName ||
        name[kRecordsName.size()] != '-')
        return false;
    return shapedToken(name.substr(kRecordsName.size() + 1));
}

std::mutex& foldersMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// The name of the folder records go in now (under foldersMutex): "held",
// unless that one proved not ours in this data folder.
std::string& writingName() {
    static auto* name = new std::string(kRecordsName);
    static auto* forData = new fs::path;
    if (*forData != paths::dataDir()) {
        *forData = paths::dataDir();
        *name = kRecordsName;
    }
    return *name;
}
// Folders said not to be ours already: one log line each.
std::set<fs::path>& toldForeign() {
    static auto* told = new std::set<fs::path>;
    return *told;
}

void tellForeign(const fs::path& p, const std::string& why) {
    {
        std::lock_guard lock(foldersMutex());
        if (!toldForeign().insert(p).second) return;
    }
    log::warn("files", "Left alone {}: not a folder of records of ours ({}); none of it is believed or removed",
              pathToUtf8(p), why);
}

// Opens name in the folder parent as a folder of records of ours: a real
// folder, never a link, ours, that nobody else may enter (0700), judged
// through its descriptor. One an earlier version made with the usual mode
// (writable by us alone) is made 0700 first; the mode is read back, as a
// drive that keeps no modes may accept a chmod and ignore it. -1 otherwise,
// with why (empty when there is none).
int openRecordsFolder(int parent, const std::string& name, std::string& why) {
    why.clear();
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) why = "a link or not a folder";
        else if (errno != ENOENT) why = std::strerror(errno);
        return -1;
    }
    Fd dir(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "not a folder";
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        why = "owned by user " + std::to_string(st.st_uid);
        return -1;
    }
    if ((st.st_mode & 0777) != 0700) {
        const bool earlier = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (!earlier || ::fchmod(fd, 0700) != 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 0777) != 0700) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
            why = std::string("mode ") + mode;
            return -1;
        }
    }
    dir.release();
    return fd;
}

// The data folder's temp, open (made when missing); -1 without one.
int openTemp(bool make) {
    if (paths::dataDir().empty()) return -1;
    const fs::path temp = paths::tempDir();
    int fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make && ensureDir(temp))
        fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// The folder new records go in, open and checked, and its path: "held", made
// 0700 when missing; when that one is not ours, a folder of our own beside
// it. -1 when none can be had.
int openWritingFolder(fs::path& where, bool flushed) {
    const Fd temp(openTemp(true));
    if (!temp.ok()) return -1;
    std::lock_guard lock(foldersMutex());
    std::string& name = writingName();
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path p = paths::tempDir() / name;
        std::string why;
        if (const int fd = openRecordsFolder(temp.get(), name, why); fd >= 0) {
            where = p;
            return fd;
        }
        if (why.empty()) {
            if (::mkdirat(temp.get(), name.c_str(), 0700) == 0) {
                if (flushed) ::fsync(temp.get());
                // made by us: made 0700 whatever the umask or a set-group bit gave it
                if (const int fd = ::openat(temp.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    fd >= 0) {
                    ::fchmod(fd, 0700);
                    ::close(fd);
                }
                continue;
            }
            if (errno == EEXIST) continue;  // made meanwhile: judged again
            return -1;
        }
        if (toldForeign().insert(p).second)
            log::warn("files", "Left alone {}: not a folder of records of ours ({}); none of it is believed or removed",
                      pathToUtf8(p), why);
        name = std::string(kRecordsName) + "-" + HeldTemporary::freshToken();
    }
    return -1;
}

// Each record in each folder of records of ours, with the judgement of its
// lock: f(folder fd, name, path, fd, held). The fd is open and, when not
// held, locked by us until f returns. With sweep, a folder of ours left
// empty goes.
template <class F>
void eachRecord(F&& f, bool sweep) {
    const Fd temp(openTemp(false));
    if (!temp.ok()) return;
    std::vector<std::string> folders;
    if (const int listFd = ::dup(temp.get()); listFd >= 0) {
        if (DIR* d = ::fdopendir(listFd)) {
            while (const dirent* e = ::readdir(d))
                if (isRecordsName(e->d_name)) folders.emplace_back(e->d_name);
            ::closedir(d);
        } else {
            ::close(listFd);
        }
    }
    for (const std::string& folder : folders) {
        const fs::path dir = paths::tempDir() / folder;
        std::string why;
        const Fd dirFd(openRecordsFolder(temp.get(), folder, why));
        if (!dirFd.ok()) {
            if (!why.empty()) tellForeign(dir, why);
            continue;
        }
        std::vector<std::string> names;
        if (const int listFd = ::dup(dirFd.get()); listFd >= 0) {
            if (DIR* d = ::fdopendir(listFd)) {
                while (const dirent* e = ::readdir(d)) {
                    const std::string_view n = e->d_name;
                    if (n != "." && n != "..") names.emplace_back(n);
                }
                ::closedir(d);
            } else {
                ::close(listFd);
            }
        }
        for (const std::string& name : names) {
            const int fd = ::openat(dirFd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            const Fd closer(fd);
            struct stat st{};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
            // Taken: a living process holds it. Any other failure (a file
            // system without locks) proves nothing: never judged dead.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) f(dirFd.get(), name, dir / name, fd, true);
                continue;
            }
            f(dirFd.get(), name, dir / name, fd, false);
        }
        if (sweep) ::unlinkat(temp.get(), folder.c_str(), AT_REMOVEDIR);  // only when empty
    }
}

} // namespace

fs::path heldRecordsDir() {
    std::lock_guard lock(foldersMutex());
    return paths::tempDir() / writingName();
}

void shiftIdentitiesForTests(std::uint64_t dev, std::uint64_t ino) {
    devShift = dev;
    inoShift = ino;
}

HeldTemporary::HeldTemporary(const fs::path& path, Kind kind) : HeldTemporary(path, kind, {}) {}

HeldTemporary::HeldTemporary(const fs::path& path, Kind kind, std::string_view token, bool flushed) {
    path_ = path;
    flushed_ = flushed;
    record(kind, token, {});
}

HeldTemporary HeldTemporary::fresh(const fs::path& folder, std::string_view stem, std::string_view tag, Kind kind) {
    const std::string token = freshToken();
    HeldTemporary held;
    held.path_ = folder / fitName(stem, std::string(tag) + token);
    held.record(kind, token, {});
    return held;
}

HeldTemporary HeldTemporary::putAside(const fs::path& original, const fs::path& replacement, std::string_view tag) {
    const std::string token = freshToken();
    HeldTemporary held;
    held.path_ = original.parent_path() / fitName("." + original.filename().native(), std::string(tag) + token);
    held.record(Kind::PutAside, token, original.filename().native() + "/" + replacement.filename().native());
    return held;
}

std::string HeldTemporary::freshToken() {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // seeded again in a forked child, which would repeat its parent's names
    thread_local std::mt19937_64 engine;
    thread_local pid_t seededFor = 0;
    if (seededFor != ::getpid()) {
        std::random_device rd;
        engine.seed((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid()));
        seededFor = ::getpid();
    }
    std::string out(kTokenLength, '0');
    for (char& c : out) c = kAlphabet[engine() % 36];
    return out;
}

void HeldTemporary::record(Kind kind, std::string_view token, std::string_view extra) {
    if (paths::dataDir().empty()) return;
    std::error_code ec;
    const fs::path abs = fs::absolute(path_, ec).lexically_normal();
    if (ec || abs.empty() || !abs.has_filename()) return;
    path_ = abs;
    if (flushed_ && insideCoveringFolder(abs)) flushed_ = false;
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(recordCounter.fetch_add(1)) + "-" +
                           freshToken();
    // Made under a hidden name, locked, written, then named: the sweep never
    // sees a record of ours unlocked and half-written.
    const std::string hidden = "." + id;
    fs::path dir;
    int dirFd = -1, fd = -1;
    // the folder goes with its last record: made again when another drop took it meanwhile
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        if (dirFd >= 0) ::close(dirFd);
        dirFd = openWritingFolder(dir, flushed_);
        if (dirFd < 0) break;
        fd = ::openat(dirFd, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != ENOENT) break;
    }
    const Fd folder(dirFd);
    if (fd < 0) {
        log::warn("files", "Cannot record the temporary {}: {}", pathToUtf8(abs), std::strerror(errno));
        return;
    }
    std::string text(1, kindLetter(kind));
    text += '\t';
    text += abs.native();
    text.push_back('\0');
    text += token;
    text.push_back('\0');
    // the folder it is made in, as it is now: never swept through another
    {
        char buf[PATH_MAX];
        if (::realpath(abs.parent_path().c_str(), buf)) text += buf;
    }
    text.push_back('\0');
    text += extra;
    text.push_back('\0');
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAllTo(fd, text) || (flushed_ && ::fdatasync(fd) != 0) ||
        ::renameat(dirFd, hidden.c_str(), dirFd, id.c_str()) != 0) {
        log::warn("files", "Cannot record the temporary {}: {}", pathToUtf8(abs), std::strerror(errno));
        ::unlinkat(dirFd, hidden.c_str(), 0);
        ::close(fd);
        return;
    }
    if (flushed_) ::fsync(dirFd);
    fd_ = fd;
    record_ = dir / id;
    named_ = shapedToken(token) && abs.filename().native().find(token) != std::string::npos;
    folder_ = kind == Kind::Folder;
}

HeldTemporary::~HeldTemporary() { drop(); }

HeldTemporary::HeldTemporary(HeldTemporary&& other) noexcept
    : path_(std::move(other.path_)), flushed_(other.flushed_), named_(other.named_), folder_(other.folder_),
      covering_(other.covering_),
      record_(std::move(other.record_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.covering_ = false;
    other.path_.clear();
}

HeldTemporary& HeldTemporary::operator=(HeldTemporary&& other) noexcept {
    if (this != &other) {
        drop();
        path_ = std::move(other.path_);
        flushed_ = other.flushed_;
        named_ = other.named_;
        folder_ = other.folder_;
        covering_ = other.covering_;
        record_ = std::move(other.record_);
        fd_ = other.fd_;
        other.fd_ = -1;
        other.covering_ = false;
        other.path_.clear();
    }
    return *this;
}

void HeldTemporary::made() {
    if (fd_ < 0) return;
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) return;
    const std::string id = std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                           std::to_string(static_cast<unsigned long long>(st.st_ino)) + "\n";
    // Where the token names it, the identity decides nothing: it may wait
    // for a later flush.
    if (!writeAllTo(fd_, id) || (flushed_ && !named_ && ::fdatasync(fd_) != 0))
        log::warn("files", "Cannot record the temporary {}", pathToUtf8(path_));
}

void HeldTemporary::coverInside() {
    // only a folder the sweep knows by its token alone, by a record on the disk
    if (fd_ < 0 || covering_ || !folder_ || !named_ || !flushed_) return;
    std::lock_guard lock(coveringMutex());
    coveringFolders().insert(path_);
    covering_ = true;
}

void HeldTemporary::uncover() noexcept {
    if (!covering_) return;
    covering_ = false;
    std::lock_guard lock(coveringMutex());
    if (auto it = coveringFolders().find(path_); it != coveringFolders().end()) coveringFolders().erase(it);
}

void HeldTemporary::drop() noexcept {
    if (fd_ < 0) return;
    // Often dropped on a failure's way out: the caller's errno still says why.
    const int saved = errno;
    uncover();
    // unlinked while still locked: no sweep judges it meanwhile
    ::unlink(record_.c_str());
    ::close(fd_);
    fd_ = -1;
    ::rmdir(record_.parent_path().c_str());  // the last one leaves no folder behind
    errno = saved;
}

void HeldTemporary::abandon() noexcept {
    if (fd_ < 0) return;
    const int saved = errno;
    uncover();
    ::close(fd_);
    fd_ = -1;
    errno = saved;
}

int removeUnheldTemporaries(const std::function<bool(const fs::path&)>& within) {
    int removed = 0;
    eachRecord(
        [&](int dirFd, const std::string& name, const fs::path& p, int fd, bool held) {
            if (held) return;
            // its maker died before it named anything
            if (name.front() == '.') {
                ::unlinkat(dirFd, name.c_str(), 0);
                return;
            }
            const auto text = readAllFrom(fd);
            const auto rec = text ? parseRecord(*text) : std::nullopt;
            if (rec && within && !within(rec->path.parent_path())) return;
            if (!rec) {
                log::warn("files", "Dropped the unreadable record {}", pathToUtf8(p));
            } else if (!mayName(*rec)) {
                log::warn("files", "Refused the record {}: it names {}, outside the data folder", pathToUtf8(p),
                          pathToUtf8(rec->path));
            } else {
                const Judged j = removeRecorded(*rec);
                removed += j.removed;
                if (j.keep) return;  // the next start tries again
            }
            ::unlinkat(dirFd, name.c_str(), 0);
        },
        true);
    return removed;
}

std::vector<fs::path> heldTemporaries() {
    std::vector<fs::path> out;
    eachRecord(
        [&](int, const std::string& name, const fs::path&, int fd, bool held) {
            if (!held || name.front() == '.') return;
            const auto text = readAllFrom(fd);
            if (const auto rec = text ? parseRecord(*text) : std::nullopt) out.push_back(rec->path);
        },
        false);
    return out;
}

} // namespace mc::util
