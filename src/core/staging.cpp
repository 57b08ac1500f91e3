#include "core/staging.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <vector>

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

// Whether a process of that id may still be running.
bool mayBeAlive(long pid) {
    return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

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
    if (!removeAll(dir)) log::warn("files", "Cannot remove the staging folder {}", pathToUtf8(dir));
}

int StagingDir::publish(const fs::path& dest) {
    if (dir.empty()) return err ? err : ENOENT;
    if (done) return EALREADY;
    if (const int rc = putInPlace(dir, dest); rc != 0) return rc;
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

fs::path partialBeside(const fs::path& target) {
    return target.parent_path() / ("." + target.filename().native() + std::string(kPartialMark) +
                                   std::to_string(::getpid()) + "-" + std::to_string(exportCounter.fetch_add(1)));
}

ExportRecord::ExportRecord(const fs::path& target) {
    const fs::path dir = exportRecords();
    ensureDir(dir);
    const fs::path file = dir / (std::to_string(::getpid()) + "-" + std::to_string(exportCounter.fetch_add(1)));
    std::error_code ec;
    const fs::path absolute = fs::absolute(target, ec);
    if (writeFileAtomic(file, (ec ? target : absolute).native()))
        record = file;
    else
        log::warn("files", "Cannot record the export to {}", pathToUtf8(target));
}

ExportRecord::~ExportRecord() {
    std::error_code ec;
    if (!record.empty()) fs::remove(record, ec);
}

int removeUnfinishedExports() {
    int removed = 0;
    std::error_code ec;
    std::vector<fs::path> records;
    for (fs::directory_iterator it(exportRecords(), ec), end; !ec && it != end; it.increment(ec))
        records.push_back(it->path());
    for (const fs::path& rec : records) {
        const std::string name = rec.filename().native();
        const auto dash = name.find('-');
        const long pid = dash == std::string::npos ? 0 : std::atol(name.substr(0, dash).c_str());
        if (pid > 0 && mayBeAlive(pid)) continue;
        const auto text = readFile(rec);
        if (pid > 0 && text && !text->empty()) {
            const fs::path target(*text);
            // the writer's temporary and the one libzip makes beside it
            const std::string prefix =
                "." + target.filename().native() + std::string(kPartialMark) + std::to_string(pid) + "-";
            std::vector<fs::path> found;
            std::error_code dec;
            for (fs::directory_iterator it(target.parent_path(), dec), end; !dec && it != end; it.increment(dec)) {
                std::error_code sec;
                if (startsWith(it->path().filename().native(), prefix) && !fs::is_directory(it->symlink_status(sec)))
                    found.push_back(it->path());
            }
            for (const fs::path& p : found)
                if (fs::remove(p, dec)) ++removed;
        }
        fs::remove(rec, ec);
    }
    return removed;
}

} // namespace mc::util
