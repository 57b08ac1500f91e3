#include "support/target_acts.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace mc::test {

namespace fs = std::filesystem;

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
    case Act::Removed:
        fs::remove_all(target, ec);
        break;
    case Act::Renamed:
        fs::rename(target, renamedTo(target), ec);
        break;
    case Act::MadeFile: {
        fs::remove_all(target, ec);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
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
