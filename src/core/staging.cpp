/*
 * Keeps unfinished output under temporary names until it is complete, and clears away what a
 * stopped process left behind. A StagingDir makes a folder under the given parent; publish() moves
 * it to its destination, and otherwise the destructor removes it. Exports use partialBeside() for
 * the temporary name and an ExportRecord, a locked file holding the target's path.
 * removeUnfinishedExports() takes the records whose lock is free and derives from each the names
 * of the partial files to delete.
 */
#include "core/staging.h"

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

#include "core/file_names.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/put_in_place.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace mc::util {

namespace {

std::atomic<unsigned> exportCounter{0};

constexpr std::string_view kPartialMark = ".olvane-partial.tmp";

fs::path exportRecords() { return paths::tempDir() / "exports"; }

void syncFolder(const fs::path& dir) {
    // A bare destination such as "world" has an empty parent path, which means the current folder.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// Tries up to eight random names. A name already taken leads to another try, a missing parent is
// made once, and any other error ends the loop. On failure dir is left empty and err holds the
// errno; publish() and the destructor both test for that.
StagingDir::StagingDir(const fs::path& parent) {
    bool parentMade = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        dir = parent / (std::string(kStagingPrefix) + randomString());
        held = HeldTemporary(dir, HeldTemporary::Kind::Folder);
        if (::mkdir(dir.c_str(), 0755) == 0) {
            held.made();
            err = 0;
            return;
        }
        err = errno;
        held.drop();
        if (err == ENOENT && !parentMade) {
            parentMade = true;
            // never an instance's or a world's folder that is gone
            if (!ensureDirInThing(parent)) {
                err = errno;
                break;
            }
            continue;
        }
        if (err != EEXIST) break;
    }
    dir.clear();
}

StagingDir::~StagingDir() {
    if (done || dir.empty()) return;
    if (!removeAll(dir)) {
        log::warn("files", "Cannot remove the staging folder {}", pathToUtf8(dir));
        held.abandon();  // the next start tries again
    }
}

// Returns 0 or an errno. After a failed move done stays false, so the folder is still there for
// another destination, or for the destructor to remove.
int StagingDir::publish(const fs::path& dest) {
    if (dir.empty()) return err ? err : ENOENT;
    if (done) return EALREADY;
    if (const int rc = putInPlace(dir, dest); rc != 0) return rc;
    done = true;
    held.drop();
    // Synced after the move, since the new name is an entry of the parent folder.
    syncFolder(dest.parent_path());
    return 0;
}

bool isStagingName(std::string_view name) {
    // The bare prefix with nothing after it does not count.
    return name.size() > kStagingPrefix.size() && name.substr(0, kStagingPrefix.size()) == kStagingPrefix;
}

std::string visibleName(std::string_view name) {
    std::string out = sanitizeFileName(name);
    const auto start = out.find_first_not_of(". ");
    // If " .world" comes out of the sanitizing, start is 2 and "world" remains; a name of dots and
    // spaces alone is erased whole and becomes "unnamed".
    out.erase(0, start == std::string::npos ? out.size() : start);
    return out.empty() ? "unnamed" : out;
}

int removeStagingIn(const fs::path& dir) {
    std::error_code ec;
    // Brought to one absolute form without a trailing slash, because the parents are compared for
    // equality.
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

// "." + the target's name + the mark, shortened so that the process id, the
// counter and the ".XXXXXX" libzip adds still fit in a name.
std::string partialPrefix(const fs::path& target) {
    // removeUnfinishedExports() computes this prefix again from the recorded target, so the result
    // must depend on the target alone.
    return fitName("." + target.filename().native(), kPartialMark, kMaxNameBytes - 32);
}

} // namespace

fs::path partialBeside(const fs::path& target) {
    // For target "a.zip", process 4321 and counter 0 the name is
    // ".a.zip.olvane-partial.tmp4321-0".
    return target.parent_path() / (partialPrefix(target) + std::to_string(::getpid()) + "-" +
                                   std::to_string(exportCounter.fetch_add(1)));
}

ExportRecord::ExportRecord(const fs::path& target) {
    const fs::path dir = exportRecords();
    ensureDir(dir);
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(exportCounter.fetch_add(1));
    std::error_code ec;
    const fs::path absolute = fs::absolute(target, ec);
    // Stored as an absolute path, since a later sweep may run from another working folder.
    const std::string text = (ec ? target : absolute).native();
    // Locked before it is named and for as long as the export runs: the
    // sweep judges by the lock, never by a process id that may be reused.
    const fs::path fresh = dir / ("." + id), file = dir / id;
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The lock belongs to the open file and survives the rename. If a step fails, record stays
    // empty and the export has no record.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::rename(fresh.c_str(), file.c_str()) == 0) {
        record = file;
        lockFd = fd;
        return;
    }
    if (fd >= 0) {
        ::unlink(fresh.c_str());
        ::close(fd);
    }
    log::warn("files", "Cannot record the export to {}", pathToUtf8(target));
}

// The name goes before the close gives up the lock, so a finished export leaves no unlocked
// record.
ExportRecord::~ExportRecord() {
    if (record.empty()) return;
    ::unlink(record.c_str());
    ::close(lockFd);
}

int removeUnfinishedExports() {
    int removed = 0;
    std::error_code ec;
    // Listed first, because records are removed in the loop below.
    std::vector<fs::path> records;
    for (fs::directory_iterator it(exportRecords(), ec), end; !ec && it != end; it.increment(ec))
        records.push_back(it->path());
    for (const fs::path& rec : records) {
        const std::string name = rec.filename().native();
        const auto dash = name.find('-');
        // "4321-7" gives 4321. A name without a dash, or one starting with a dot, gives 0, and
        // then no target is searched.
        const long pid = dash == std::string::npos ? 0 : std::atol(name.substr(0, dash).c_str());
        // O_NONBLOCK keeps a FIFO in this folder from hanging the open.
        const int fd = ::open(rec.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Taken: its export runs. A file system without locks proves nothing.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // A leading dot marks a record that was not yet renamed, so its text may be cut short and
        // is not read.
        const auto text = name.front() == '.' ? std::optional<std::string>() : readFile(rec);
        if (pid > 0 && text && !text->empty()) {
            // The dash after the process id in the prefix keeps process 432 from matching files of
            // 4321. The counter is left out, as the record and the partial file each draw their
            // own.
            const fs::path target(*text);
            // the writer's temporary and the one libzip makes beside it
            const std::string prefix = partialPrefix(target) + std::to_string(pid) + "-";
            std::vector<fs::path> found;
            std::error_code dec;
            for (fs::directory_iterator it(target.parent_path(), dec), end; !dec && it != end; it.increment(dec)) {
                std::error_code sec;
                // symlink_status looks at the link itself, so a link to a folder is not taken for
                // a folder.
                if (startsWith(it->path().filename().native(), prefix) && !fs::is_directory(it->symlink_status(sec)))
                    found.push_back(it->path());
            }
            for (const fs::path& p : found)
                if (fs::remove(p, dec)) ++removed;
        }
        fs::remove(rec, ec);
        ::close(fd);
    }
    return removed;
}

} // namespace mc::util
