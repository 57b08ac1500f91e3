#include "core/files/held.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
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
#include "core/files/flush.h"
#include "core/files/paths.h"
#include "core/files/put_in_place.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

// A record: "<kind>\t<path>\0<token>\0<folder dev> <folder ino>\0<extra>\0",
// then "<dev> <ino>\n" once the thing is made. An older form, with the kind
// in lower case, is "<kind>\t<path>\0" and the identity.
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

struct Record {
    char kind = 0;  // kFolder, kFile, kRewritten, kAside or kBelow
    fs::path path;
    std::string token;
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool folderKnown = false;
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
        r.folderKnown = parseIdentity(std::string((*fields)[2]) + "\n", r.folderDev, r.folderIno, '\n');
        const std::string_view extra = (*fields)[3];
        if (r.kind == kAside) {
            const auto slash = extra.find('/');
            if (slash == std::string_view::npos) return std::nullopt;
            r.original = std::string(extra.substr(0, slash));
            r.replacement = std::string(extra.substr(slash + 1));
            if (r.original.empty() || r.replacement.empty()) return std::nullopt;
        }
    }
    r.identified = parseIdentity(std::string(fields->back()), r.dev, r.ino, '\n');
    return r;
}

bool exists(int dirFd, const std::string& name) {
    struct stat st{};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Deep enough for any archive we extract (their names nest at most 256 levels).
constexpr int kMaxBelowDepth = 300;

// Removes the regular files below the folder dirFd/leaf whose names hold
// token, on that folder's device alone and never through a link; the number removed.
int removeNamedBelow(int parentFd, const std::string& leaf, dev_t dev, const std::string& token, int depth = 0) {
    if (depth > kMaxBelowDepth) return 0;
    const int fd = ::openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat self{};
    if (::fstat(fd, &self) != 0 || self.st_dev != dev) return 0;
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
    for (const std::string& n : names) {
        struct stat st{};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) removed += removeNamedBelow(fd, n, dev, token, depth + 1);
        else if (S_ISREG(st.st_mode) && n.find(token) != std::string::npos && ::unlinkat(fd, n.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

// Removes (or, put aside, puts back) what a dead process's record names,
// when it is the recorded thing in the recorded folder; the number of
// entries removed.
int removeRecorded(const Record& r) {
    const fs::path folder = r.path.parent_path();
    const std::string leaf = r.path.filename().native();
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;  // gone with its folder
    struct DirCloser {
        int fd;
        ~DirCloser() { ::close(fd); }
    } closer{dirFd};
    struct stat dst{};
    if (r.folderKnown && (::fstat(dirFd, &dst) != 0 || dst.st_dev != r.folderDev || dst.st_ino != r.folderIno)) {
        log::info("files", "Left alone {}: its folder is not the one our record names", pathToUtf8(r.path));
        return 0;
    }
    // the verified folder itself, whatever its path now leads to (its path
    // where /proc is not mounted)
    const fs::path byFd = fs::path("/proc/self/fd") / std::to_string(dirFd);
    const fs::path here = ::access(byFd.c_str(), F_OK) == 0 ? byFd : folder;
    struct stat st{};
    const bool there = ::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // ours: the recorded thing, or a name only this record could have made
    const bool same = there && (r.identified ? st.st_dev == r.dev && st.st_ino == r.ino
                                             : r.token.size() >= kTokenLength && leaf.find(r.token) != std::string::npos);
    int removed = 0;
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
        for (const std::string& n : found)
            if (::unlinkat(dirFd, n.c_str(), 0) == 0) ++removed;
        if (there && S_ISREG(st.st_mode) && ::unlinkat(dirFd, leaf.c_str(), 0) == 0) ++removed;
        return removed;
    }
    if (!there) return 0;  // gone, or published
    if (r.kind == kBelow) {
        // the folder itself is never ours: only names that carry the token
        if (!S_ISDIR(st.st_mode) || !r.identified || st.st_dev != r.dev || st.st_ino != r.ino ||
            r.token.size() < kTokenLength) {
            log::info("files", "Left alone {}: not the folder our record names", pathToUtf8(r.path));
            return 0;
        }
        return removeNamedBelow(dirFd, leaf, st.st_dev, r.token);
    }
    const bool rightKind = r.kind == kFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!rightKind || !same) {
        log::info("files", "Left alone {}: not the {} our record names", pathToUtf8(r.path),
                  r.kind == kFolder ? "folder" : "file");
        return 0;
    }
    if (r.kind == kFolder) return removeAll(here / leaf) ? 1 : 0;
    if (r.kind == kAside && !exists(dirFd, r.replacement) && !exists(dirFd, r.original)) {
        // the replacement never came: the file goes back to its name
        if (putInPlace(here / leaf, here / r.original) == 0) {
            log::info("files", "Put back {} from {}", pathToUtf8(folder / r.original), pathToUtf8(r.path));
            return 0;
        }
    }
    return ::unlinkat(dirFd, leaf.c_str(), 0) == 0 ? 1 : 0;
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

// Each record with the judgement of its lock: f(name, fd, held). The fd is
// open and, when not held, locked by us until f returns.
template <class F>
void eachRecord(F&& f) {
    if (paths::dataDir().empty()) return;
    const fs::path dir = heldRecordsDir();
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().native());
    for (const std::string& name : names) {
        const fs::path p = dir / name;
        const int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        // Taken: a living process holds it. Any other failure (a file system
        // without locks) proves nothing: never judged dead.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) f(name, p, fd, true);
            ::close(fd);
            continue;
        }
        f(name, p, fd, false);
        ::close(fd);
    }
}

} // namespace

fs::path heldRecordsDir() { return paths::tempDir() / "held"; }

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
    const fs::path dir = heldRecordsDir();
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(recordCounter.fetch_add(1)) + "-" +
                           freshToken();
    // Made under a hidden name, locked, written, then named: the sweep never
    // sees a record of ours unlocked and half-written.
    const fs::path fresh = dir / ("." + id);
    int fd = -1;
    // the folder goes with its last record: made again when another drop took it meanwhile
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        if (attempt > 0 || ::access(dir.c_str(), F_OK) != 0) {
            ensureDir(dir);
            if (flushed_) syncFolder(dir.parent_path());
        }
        fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != ENOENT) break;
    }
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
    if (struct stat st{}; ::stat(abs.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        text += std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                std::to_string(static_cast<unsigned long long>(st.st_ino));
    text.push_back('\0');
    text += extra;
    text.push_back('\0');
    const fs::path named = dir / id;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAllTo(fd, text) || (flushed_ && ::fdatasync(fd) != 0) ||
        ::rename(fresh.c_str(), named.c_str()) != 0) {
        log::warn("files", "Cannot record the temporary {}: {}", pathToUtf8(abs), std::strerror(errno));
        ::unlink(fresh.c_str());
        ::close(fd);
        return;
    }
    if (flushed_) syncFolder(dir);
    fd_ = fd;
    record_ = named;
}

HeldTemporary::~HeldTemporary() { drop(); }

HeldTemporary::HeldTemporary(HeldTemporary&& other) noexcept
    : path_(std::move(other.path_)), flushed_(other.flushed_), record_(std::move(other.record_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.path_.clear();
}

HeldTemporary& HeldTemporary::operator=(HeldTemporary&& other) noexcept {
    if (this != &other) {
        drop();
        path_ = std::move(other.path_);
        flushed_ = other.flushed_;
        record_ = std::move(other.record_);
        fd_ = other.fd_;
        other.fd_ = -1;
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
    if (!writeAllTo(fd_, id) || (flushed_ && ::fdatasync(fd_) != 0))
        log::warn("files", "Cannot record the temporary {}", pathToUtf8(path_));
}

void HeldTemporary::drop() noexcept {
    if (fd_ < 0) return;
    // Often dropped on a failure's way out: the caller's errno still says why.
    const int saved = errno;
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
    ::close(fd_);
    fd_ = -1;
    errno = saved;
}

int removeUnheldTemporaries(const std::function<bool(const fs::path&)>& within) {
    int removed = 0;
    eachRecord([&](const std::string& name, const fs::path& p, int fd, bool held) {
        if (held) return;
        // its maker died before it named anything
        if (name.front() == '.') {
            ::unlink(p.c_str());
            return;
        }
        const auto text = readAllFrom(fd);
        const auto rec = text ? parseRecord(*text) : std::nullopt;
        if (rec && within && !within(rec->path.parent_path())) return;
        if (rec) removed += removeRecorded(*rec);
        else log::warn("files", "Dropped the unreadable record {}", pathToUtf8(p));
        ::unlink(p.c_str());
    });
    if (!paths::dataDir().empty()) ::rmdir(heldRecordsDir().c_str());
    return removed;
}

std::vector<fs::path> heldTemporaries() {
    std::vector<fs::path> out;
    eachRecord([&](const std::string& name, const fs::path&, int fd, bool held) {
        if (!held || name.front() == '.') return;
        const auto text = readAllFrom(fd);
        if (const auto rec = text ? parseRecord(*text) : std::nullopt) out.push_back(rec->path);
    });
    return out;
}

} // namespace mc::util
