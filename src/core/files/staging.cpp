#include "core/files/staging.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/file_names.h"
#include "core/files/files.h"
#include "core/files/flush.h"
#include "core/files/paths.h"
#include "core/files/put_in_place.h"
#include "core/files/things.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

constexpr std::string_view kPartialMark = ".olvane-partial.tmp";
std::atomic<unsigned> partialCounter{0};
// libzip's own temporary beside the file it writes: "<name>.XXXXXX".
constexpr std::size_t kLibrarySuffix = 6;

fs::path exportRecords() { return paths::tempDir() / "exports"; }

} // namespace

StagingDir::StagingDir(const fs::path& parent) {
    // The parent made before the record: a record written in vain costs
    // flushes. Never an instance's or a world's folder that is gone; the
    // folders made are flushed with the publish's syncfs.
    std::error_code ec;
    bool parentMade = false;
    if (!fs::is_directory(parent, ec)) {
        parentMade = true;
        if (!ensureDirInThing(parent, false)) {
            err = errno;
            return;
        }
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string token = HeldTemporary::freshToken();
        dir = parent / (std::string(kStagingPrefix) + token);
        held = HeldTemporary(dir, HeldTemporary::Kind::Folder, token);
        if (::mkdir(dir.c_str(), 0755) == 0) {
            held.made();
            // what is built inside is flushed by publish()'s syncfs
            held.coverInside();
            fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            err = 0;
            return;
        }
        err = errno;
        held.drop();
        if (err == ENOENT && !parentMade) {
            parentMade = true;
            // gone meanwhile: made once more, as above
            if (!ensureDirInThing(parent, false)) {
                err = errno;
                break;
            }
            continue;
        }
        if (err != EEXIST) break;
    }
    dir.clear();
}

namespace {

bool sameFolder(int fd, const fs::path& p) {
    struct stat mine{}, there{};
    return fd >= 0 && ::fstat(fd, &mine) == 0 && ::lstat(p.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
           mine.st_ino == there.st_ino;
}

// Where the folder open at fd stands now; empty when it was removed.
fs::path whereNow(int fd) {
    std::error_code ec;
    const fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || !sameFolder(fd, now)) return {};
    return now;
}

} // namespace

bool StagingDir::intact() const { return !dir.empty() && !done && sameFolder(fd, dir); }

StagingDir::~StagingDir() {
    if (done || dir.empty()) {
        if (fd >= 0) ::close(fd);
        return;
    }
    // A folder above renamed meanwhile took the staging folder along: it goes
    // from there, not left behind where no record names it.
    fs::path at = sameFolder(fd, dir) ? dir : whereNow(fd);
    if (fd >= 0) ::close(fd);
    if (at.empty()) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(dir, ec))) held.drop();  // removed with what held it
        return;
    }
    if (at != dir) log::info("files", "Staging folder moved to {} meanwhile; removed there", pathToUtf8(at));
    if (!removeAll(at)) {
        log::warn("files", "Cannot remove the staging folder {}", pathToUtf8(at));
        held.abandon();  // the next start tries again
    } else {
        held.drop();
    }
}

int StagingDir::publish(const fs::path& dest) {
    if (dir.empty()) return err ? err : ENOENT;
    if (done) return EALREADY;
    if (!intact()) return ENOENT;
    // Everything built inside reaches the disk before the rename makes it
    // listed: one flush of the file system for the many files of the road.
    if (!syncFileSystemOf(dir)) return errno ? errno : EIO;
    if (const int rc = putInPlace(dir, dest); rc != 0) return rc;
    done = true;
    held.drop();
    syncFolder(dest.parent_path());
    return 0;
}

bool isStagingName(std::string_view name) {
    return name.size() > kStagingPrefix.size() && name.substr(0, kStagingPrefix.size()) == kStagingPrefix;
}

std::string visibleName(std::string_view name) {
    std::string out = sanitizeFileName(name);
    const auto start = out.find_first_not_of(". ");
    out.erase(0, start == std::string::npos ? out.size() : start);
    return out.empty() ? "unnamed" : out;
}

int removeStagingIn(const fs::path& dir) {
    std::error_code ec;
    fs::path here = fs::absolute(dir, ec).lexically_normal();
    if (!here.has_filename()) here = here.parent_path();  // a trailing "/"
    const int removed = removeUnheldTemporaries([&](const fs::path& parent) { return parent == here; });
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (isStagingName(it->path().filename().native()))
            log::info("files", "Left alone {}: a running launcher holds it, or no record of ours names it",
                      pathToUtf8(it->path()));
    return removed;
}

namespace {

// The name of an archive's temporary beside target; libzip's own temporary
// of it adds ".XXXXXX", which must fit as well.
std::string partialName(const fs::path& target, std::string_view token) {
    return fitName("." + target.filename().native(),
                   std::string(kPartialMark) + std::to_string(::getpid()) + "-" +
                       std::to_string(partialCounter.fetch_add(1)) + "-" + std::string(token),
                   kMaxNameBytes - 1 - kLibrarySuffix);
}

} // namespace

fs::path partialBeside(const fs::path& target) {
    return target.parent_path() / partialName(target, HeldTemporary::freshToken());
}

HeldTemporary holdPartialBeside(const fs::path& target) {
    const std::string token = HeldTemporary::freshToken();
    return HeldTemporary(target.parent_path() / partialName(target, token), HeldTemporary::Kind::FileRewritten, token);
}

ExportRecord::ExportRecord(const fs::path&) {}

ExportRecord::~ExportRecord() = default;

int removeUnfinishedExports() {
    // Records of an earlier version, which judged the folder the user chose
    // by names: dropped unjudged once nobody holds them.
    std::error_code ec;
    std::vector<fs::path> records;
    for (fs::directory_iterator it(exportRecords(), ec), end; !ec && it != end; it.increment(ec))
        records.push_back(it->path());
    for (const fs::path& rec : records) {
        const int fd = ::open(rec.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove(rec, ec);
        ::close(fd);
    }
    ::rmdir(exportRecords().c_str());
    return 0;
}

} // namespace mc::util
