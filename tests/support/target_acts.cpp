#include "support/target_acts.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

namespace mc::test {

namespace fs = std::filesystem;

namespace {

// A name beside target that nothing of the job knows.
fs::path asideOf(const fs::path& target) {
    static std::atomic<unsigned> serial{0};
    return target.parent_path() /
           (".acted-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
}

// What was at target is already out of the job's reach: delete it to the
// end, even if a transfer that held it open puts a file in it meanwhile.
void deleteAside(const fs::path& aside) {
    std::error_code ec;
    for (int i = 0; i < 1000 && fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++i)
        fs::remove_all(aside, ec);
}

} // namespace

const char* actName(Act a) {
    switch (a) {
    case Act::Removed: return "removed";
    case Act::Renamed: return "renamed";
    case Act::MadeFile: return "made a file";
    case Act::DiskFull: return "disk full";
    case Act::ReadOnly: return "read-only";
    }
    return "?";
}

const char* momentName(Moment m) {
    switch (m) {
    case Moment::FirstAnswer: return "first answer";
    case Moment::HalfWay: return "half way";
    case Moment::BeforePublish: return "just before publish";
    }
    return "?";
}

TargetActs::TargetActs(const fs::path& disk, std::size_t bytes) : root(disk) {
    if (bytes > 0) small = std::make_unique<SmallDisk>(disk, bytes);
}

TargetActs::~TargetActs() { undoReadOnly(); }

fs::path TargetActs::renamedTo(const fs::path& target) const { return target.parent_path() / "moved-away"; }

void TargetActs::act(Act a, const fs::path& target) {
    std::error_code ec;
    switch (a) {
    // Each act is one step for the job, as a file manager's would be: an
    // "rm -rf" under the job, by contrast, is many (a transfer still writing
    // keeps the folder from going), which no row asks for.
    case Act::Removed: {
        // moved out of the way, then deleted (as a trash or a careful rm does)
        const fs::path aside = asideOf(target);
        fs::rename(target, aside, ec);
        if (!ec) deleteAside(aside);
        break;
    }
    case Act::Renamed:
        fs::rename(target, renamedTo(target), ec);
        break;
    case Act::MadeFile: {
        // the file made beside it, then swapped into the folder's place
        const fs::path file = asideOf(target);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) break;
        ::close(fd);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            deleteAside(file);
            break;
        }
        // no exchange on this file system: two renames, the folder missing between them
        const fs::path folder = asideOf(target);
        fs::rename(target, folder, ec);
        fs::rename(file, target, ec);
        deleteAside(folder);
        break;
    }
    case Act::DiskFull: {
        // every last page taken
        const int fd = ::open((root / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) break;
        std::string block(64 << 10, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        for (std::size_t n = 4096; n > 0; n /= 2)
            while (::write(fd, block.data(), n) > 0) {
            }
        ::close(fd);
        break;
    }
    case Act::ReadOnly:
        // A read-only view over the disk: new lookups through its path see it.
        if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            readOnly = true;
            ::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        }
        break;
    }
}

void TargetActs::undoReadOnly() {
    if (readOnly.exchange(false)) ::umount2(root.c_str(), MNT_DETACH);
}

} // namespace mc::test
