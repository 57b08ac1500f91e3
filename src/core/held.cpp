/*
 * Keeps a small record file for each temporary file or folder, so that a later run can remove what
 * a killed process left. The record stays open and locked with flock as long as its HeldTemporary
 * lives, and the kernel drops that lock when the process dies. The lock therefore tells a live
 * maker from a dead one, with no process id to test. The constructor writes the path, made() adds
 * the device and inode once the thing exists, and drop() ends the record. removeUnheldTemporaries
 * acts on unlocked records, heldTemporaries lists the locked ones, and both walk them through
 * eachRecord.
 */
#include "core/held.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

// A record: "<kind>\t<path>\0", then "<dev> <ino>\n" once the thing is made.
constexpr char kFolder = 'd', kFile = 'f', kRewritten = 'z';
constexpr std::size_t kRecordMax = 16 * 1024;
// libzip's own temporary beside the file it writes: "<name>.XXXXXX".
constexpr std::size_t kLibrarySuffix = 6;

std::atomic<std::uint32_t> recordCounter{0};

// Writes at the descriptor's own offset and goes on after short writes, so the line from made()
// lands right behind the text the constructor wrote.
bool writeAllTo(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads with pread from offset 0, which leaves the descriptor's offset alone. A record longer than
// kRecordMax counts as unreadable, not as cut short.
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
    char kind = 0;
    fs::path path;
    // Stays false when the maker died before made() or its line is incomplete; a folder or plain
    // file is then never removed.
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

std::optional<Record> parseRecord(std::string_view text) {
    const auto nul = text.find('\0');
    // The shortest record accepted is "d", a tab, "/" and the NUL at index 3; a NUL at index 2
    // would mean an empty path.
    if (text.size() < 3 || text[1] != '\t' || nul == std::string_view::npos || nul < 3) return std::nullopt;
    Record r;
    r.kind = text[0];
    if (r.kind != kFolder && r.kind != kFile && r.kind != kRewritten) return std::nullopt;
    r.path = fs::path(std::string(text.substr(2, nul - 2)));
    if (!r.path.is_absolute()) return std::nullopt;
    const std::string rest(text.substr(nul + 1));
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    // The newline proves that the line was written whole: "2049 123" cut from "2049 12345\n" would
    // still scan as two numbers, but without the third conversion it is not trusted.
    if (std::sscanf(rest.c_str(), "%llu %llu%c", &dev, &ino, &end) == 3 && end == '\n') {
        r.identified = true;
        r.dev = static_cast<dev_t>(dev);
        r.ino = static_cast<ino_t>(ino);
    }
    return r;
}

// Removes what a dead process's record names, when it is the recorded thing;
// the number of entries removed.
int removeRecorded(const Record& r) {
    struct stat st{};
    if (::lstat(r.path.c_str(), &st) != 0) return 0;  // gone, or published
    // Another thing may have taken the path since the maker died. Device and inode together must
    // match before a folder or plain file is deleted.
    const bool same = r.identified && st.st_dev == r.dev && st.st_ino == r.ino;
    if (r.kind == kFolder) {
        if (!S_ISDIR(st.st_mode) || !same) {
            log::info("files", "Left alone {}: not the folder our record names", pathToUtf8(r.path));
            return 0;
        }
        return removeAll(r.path) ? 1 : 0;
    }
    int removed = 0;
    // This kind is not compared with the recorded inode, since a rename over the path gives it a
    // new one; the name alone decides.
    if (r.kind == kRewritten) {
        // the library's temporaries of it, and the file, whatever rename made it
        const std::string leaf = r.path.filename().native();
        std::error_code ec;
        std::vector<fs::path> found;
        for (fs::directory_iterator it(r.path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string n = it->path().filename().native();
            std::error_code sec;
            // For the leaf "a.zip" this takes regular files with names of 5 + 1 + 6 = 12
            // characters, such as "a.zip.Ab12Cd". They are collected first and unlinked after the
            // walk, so the folder does not change under the iterator.
            if (n.size() == leaf.size() + 1 + kLibrarySuffix && n.compare(0, leaf.size(), leaf) == 0 &&
                n[leaf.size()] == '.' && it->symlink_status(sec).type() == fs::file_type::regular)
                found.push_back(it->path());
        }
        for (const fs::path& p : found)
            if (::unlink(p.c_str()) == 0) ++removed;
        if (S_ISREG(st.st_mode) && ::unlink(r.path.c_str()) == 0) ++removed;
        return removed;
    }
    if (!S_ISREG(st.st_mode) || !same) {
        log::info("files", "Left alone {}: not the file our record names", pathToUtf8(r.path));
        return 0;
    }
    return ::unlink(r.path.c_str()) == 0 ? 1 : 0;
}

// Each record with the judgement of its lock: f(name, fd, held). The fd is
// open and, when not held, locked by us until f returns.
template <class F>
void eachRecord(F&& f) {
    if (paths::dataDir().empty()) return;
    const fs::path dir = heldRecordsDir();
    // The names are read in full before any callback runs, because callbacks unlink records in
    // this same folder.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().native());
    for (const std::string& name : names) {
        const fs::path p = dir / name;
        // O_NOFOLLOW refuses a symlink put in a record's place, and O_NONBLOCK keeps the open from
        // waiting on a special file, which the fstat below then passes over.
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
            // flock locks belong to an open file, not to a process, so a record held by this very
            // process also ends up here through the second descriptor.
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

// Call it before the thing is made, then made() once it exists. The members are set only after the
// record has its final name; a failure earlier is at most logged, and the object then holds no
// record.
HeldTemporary::HeldTemporary(const fs::path& path, Kind kind) {
    if (paths::dataDir().empty()) return;
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec).lexically_normal();
    if (ec || abs.empty()) return;
    const fs::path dir = heldRecordsDir();
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(recordCounter.fetch_add(1)) + "-" +
                           randomString();
    // Made under a hidden name, locked, written, then named: the sweep never
    // sees a record of ours unlocked and half-written.
    const fs::path fresh = dir / ("." + id);
    int fd = -1;
    // the folder goes with its last record: made again when another drop took it meanwhile
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        ensureDir(dir);
        // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
        // descriptor and keep the record held after this process has died.
        fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only ENOENT can mean that the folder vanished between ensureDir and open, so any other
        // error ends the attempts at once.
        if (fd < 0 && errno != ENOENT) break;
    }
    if (fd < 0) {
        log::warn("files", "Cannot record the temporary {}: {}", pathToUtf8(abs), std::strerror(errno));
        return;
    }
    std::string text(1, kind == Kind::Folder ? kFolder : kind == Kind::File ? kFile : kRewritten);
    text += '\t';
    text += abs.native();
    // The NUL ends the path because a file name may hold tabs and newlines but never a NUL.
    text.push_back('\0');
    const fs::path named = dir / id;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAllTo(fd, text) || ::rename(fresh.c_str(), named.c_str()) != 0) {
        log::warn("files", "Cannot record the temporary {}: {}", pathToUtf8(abs), std::strerror(errno));
        ::unlink(fresh.c_str());
        ::close(fd);
        return;
    }
    // The descriptor stays open from here on, since closing it would release the lock. The rename
    // did not disturb the lock, which follows the file and not its name.
    fd_ = fd;
    record_ = named;
    path_ = abs;
}

HeldTemporary::~HeldTemporary() { drop(); }

HeldTemporary::HeldTemporary(HeldTemporary&& other) noexcept
    : path_(std::move(other.path_)), record_(std::move(other.record_)), fd_(other.fd_) {
    // Leaves the source without a record, so its destructor neither unlinks nor closes what moved
    // here.
    other.fd_ = -1;
}

HeldTemporary& HeldTemporary::operator=(HeldTemporary&& other) noexcept {
    if (this != &other) {
        // The old record goes first; overwriting fd_ would leave it locked until the process
        // exits.
        drop();
        path_ = std::move(other.path_);
        record_ = std::move(other.record_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Needs the thing to stand at path_ already. If lstat fails, the record stays unidentified, and a
// later sweep leaves a folder or plain file alone.
void HeldTemporary::made() {
    if (fd_ < 0) return;
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) return;
    const std::string id = std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                           std::to_string(static_cast<unsigned long long>(st.st_ino)) + "\n";
    if (!writeAllTo(fd_, id)) log::warn("files", "Cannot record the temporary {}", pathToUtf8(path_));
}

// Ends the record only; the thing itself is not touched. A second call does nothing, as fd_ is
// then -1. The rmdir simply fails while other records remain.
void HeldTemporary::drop() noexcept {
    if (fd_ < 0) return;
    // unlinked while still locked: no sweep judges it meanwhile
    ::unlink(record_.c_str());
    ::close(fd_);
    fd_ = -1;
    ::rmdir(record_.parent_path().c_str());  // the last one leaves no folder behind
}

// Releases the lock but leaves the record in place, so a sweep sees it as a dead process's and
// removes the thing.
void HeldTemporary::abandon() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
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
        // The filter is given the folder that holds the thing. A refused record is kept, so a
        // later sweep with another filter can still act on it.
        if (rec && within && !within(rec->path.parent_path())) return;
        // The record is dropped whatever removeRecorded returns, so a thing left alone now is not
        // looked at again by later sweeps.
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
        // A dot-name is a record still being written, whose path may not be complete yet.
        if (!held || name.front() == '.') return;
        const auto text = readAllFrom(fd);
        if (const auto rec = text ? parseRecord(*text) : std::nullopt) out.push_back(rec->path);
    });
    return out;
}

} // namespace mc::util
