#include "core/files/part_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files/file_names.h"
#include "core/files/flush.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

constexpr std::string_view kPartTag = ".part";
constexpr std::size_t kNameMax = 255;

std::atomic<std::uint32_t> partCounter{0};

// "<leaf>.part<pid>-<n>-<token>"; a long leaf is cut (fitName) rather than
// made too long to create.
fs::path partPathFor(const fs::path& target, std::string_view token) {
    const std::string suffix = std::string(kPartTag) + std::to_string(::getpid()) + "-" +
                               std::to_string(partCounter.fetch_add(1)) + "-" + std::string(token);
    return target.parent_path() / fitName(target.filename().native(), suffix, kNameMax);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool allDigits(std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool allAlnum(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// A stem fitName cut: "<start>~<8 hex>", its start that of a wanted leaf.
bool isCutOf(std::string_view prefix, std::string_view leaf) {
    const auto tilde = prefix.rfind('~');
    if (tilde == std::string_view::npos || prefix.size() - tilde != 9) return false;
    return leaf.size() > tilde && leaf.substr(0, tilde) == prefix.substr(0, tilde);
}

// Whether name is a part file of one of leaves: "<leaf>.part<digits>-<digits>",
// with "-<token>" or without (the leaf cut when the whole would pass the name
// limit) or "<leaf>.part".
bool isPartOf(std::string_view name, const std::unordered_set<std::string_view>& leaves) {
    const auto at = name.rfind(kPartTag);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view prefix = name.substr(0, at);
    const std::string_view rest = name.substr(at + kPartTag.size());
    if (rest.empty()) return leaves.count(prefix) > 0;
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || !allDigits(rest.substr(0, dash))) return false;
    std::string_view counter = rest.substr(dash + 1);
    if (const auto second = counter.find('-'); second != std::string_view::npos) {
        if (!allAlnum(counter.substr(second + 1))) return false;
        counter = counter.substr(0, second);
    }
    if (!allDigits(counter)) return false;
    if (leaves.count(prefix)) return true;
    if (name.size() + 4 <= kNameMax) return false;  // cut to the limit, on a character's boundary
    for (std::string_view leaf : leaves)
        if ((leaf.size() > prefix.size() && leaf.substr(0, prefix.size()) == prefix) || isCutOf(prefix, leaf))
            return true;
    return false;
}

// Removes name below dirFd when it is a regular file whose lock can be
// taken: then no download holds it.
void removeIfDead(int dirFd, const char* name) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat mine{}, there{};
    if (::fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(mine, there))
        ::unlinkat(dirFd, name, 0);
    ::close(fd);
}

} // namespace

PartFile PartFile::create(const fs::path& target, Flush flush) {
    PartFile part;
    const fs::path parent = target.parent_path();
    const int dirFd = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        part.error_ = errno;
        return part;
    }
    part.error_ = EEXIST;
    part.flush_ = flush;
    // Another process may own a name (the same pid in another pid namespace),
    // or a cleaner may take a fresh file before it is locked: then the next name.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string token = HeldTemporary::freshToken();
        const fs::path p = partPathFor(target, token);
        HeldTemporary held(p, HeldTemporary::Kind::File, token, flush != Flush::CheckedAtUse);
        const int fd = ::openat(dirFd, p.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            part.error_ = errno;
            ::close(dirFd);
            return part;
        }
        // A file system without locks leaves the file unlocked: no cleaner
        // can lock it either, so none removes it.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat mine{}, there{};
        if (taken || ::fstat(fd, &mine) != 0 ||
            ::fstatat(dirFd, p.filename().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(mine, there)) {
            ::close(fd);
            continue;
        }
        // The stream has a descriptor of its own: closing it keeps the lock,
        // which belongs to the open file both share.
        const int streamFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        std::FILE* f = streamFd >= 0 ? ::fdopen(streamFd, "wb") : nullptr;
        if (!f) {
            part.error_ = errno ? errno : ENOMEM;
            if (streamFd >= 0) ::close(streamFd);
            ::unlinkat(dirFd, p.filename().c_str(), 0);
            ::close(fd);
            ::close(dirFd);
            return part;
        }
        held.made();
        part.path_ = p;
        part.stream_.reset(f);
        part.lockFd_ = fd;
        part.dirFd_ = dirFd;
        part.error_ = 0;
        part.held_ = std::move(held);
        return part;
    }
    ::close(dirFd);
    return part;
}

PartFile::~PartFile() { release(); }

PartFile::PartFile(PartFile&& other) noexcept
    : path_(std::move(other.path_)), stream_(std::move(other.stream_)), lockFd_(other.lockFd_),
      dirFd_(other.dirFd_), error_(other.error_), flush_(other.flush_), held_(std::move(other.held_)) {
    other.lockFd_ = -1;
    other.dirFd_ = -1;
}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        stream_ = std::move(other.stream_);
        lockFd_ = other.lockFd_;
        other.lockFd_ = -1;
        dirFd_ = other.dirFd_;
        other.dirFd_ = -1;
        error_ = other.error_;
        flush_ = other.flush_;
        held_ = std::move(other.held_);
    }
    return *this;
}

void PartFile::release() noexcept {
    stream_.reset();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    if (dirFd_ >= 0) ::close(dirFd_);
    dirFd_ = -1;
    held_.abandon();
}

bool PartFile::closeStream() noexcept {
    std::FILE* f = stream_.release();
    return f && std::fclose(f) == 0;
}

bool PartFile::moveTo(const fs::path& target, std::error_code& ec) noexcept {
    ec.clear();
    if (!ok()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    // By its path, when that still names this file: a part file whose folder
    // was renamed away never reaches a target its old path names, nor does
    // another file now at that path.
    struct stat mine{}, there{};
    if (::fstat(lockFd_, &mine) != 0 || ::lstat(path_.c_str(), &there) != 0) {
        // ENOTDIR when a file now stands where its folder was
        ec = std::error_code(errno == ENOTDIR ? ENOTDIR : ENOENT, std::generic_category());
        return false;
    }
    if (!sameFile(mine, there)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    // the data on the disk before its name says it is whole
    if (flush_ == Flush::Each && ((stream_ && std::fflush(stream_.get()) != 0) || ::fdatasync(lockFd_) != 0)) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    held_.drop();
    release();
    if (flush_ == Flush::Each) syncFolder(target.parent_path());
    return true;
}

void PartFile::discard() noexcept {
    if (ok()) {
        const fs::path leaf = path_.filename();
        struct stat mine{}, there{};
        if (::fstat(lockFd_, &mine) == 0 && ::fstatat(dirFd_, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(mine, there))
            ::unlinkat(dirFd_, leaf.c_str(), 0);
    }
    held_.drop();
    release();
}

void removeDeadParts(const fs::path& dir, const std::vector<std::string>& leaves) {
    if (leaves.empty()) return;
    const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    std::unordered_set<std::string_view> wanted(leaves.begin(), leaves.end());
    std::vector<std::string> candidates;
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
        while (dirent* e = ::readdir(d))
            if (isPartOf(e->d_name, wanted)) candidates.emplace_back(e->d_name);
        ::closedir(d);
    } else if (listFd >= 0) {
        ::close(listFd);
    }
    for (const auto& name : candidates) removeIfDead(dirFd, name.c_str());
    ::close(dirFd);
}

} // namespace mc::util
