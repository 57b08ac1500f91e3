/*
 * Provokes storage failures on purpose by changing mounts, process limits or file flags. The
 * mounting classes do their work in the constructor and record either success or the reason for
 * failure, and their destructors undo only a mount that succeeded. FileSizeLimit acts on the whole
 * process instead, so overlapping instances must end in reverse order. setImmutable has no scope:
 * the flag stays until a call with on false clears it.
 */
#include "support/full_disk.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace mc::test {

SmallDisk::SmallDisk(const std::filesystem::path& d, std::size_t bytes) : dir(d) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted = true;
    else reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    // A lazy detach works even while files below dir are still open.
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
}

ReadOnlyFolder::ReadOnlyFolder(const std::filesystem::path& d) : dir(d) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        reason = std::string("cannot bind the folder: ") + std::strerror(errno);
        return;
    }
    mounted = true;
    // Linux ignores MS_RDONLY on the first bind, so a second call must remount it read-only.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        reason = std::string("cannot make the folder read-only: ") + std::strerror(errno);
        ::umount2(dir.c_str(), MNT_DETACH);
        // Cleared so that the destructor does not detach some other mount at this path.
        mounted = false;
    }
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
}

UnreadableFile::UnreadableFile(const std::filesystem::path& path) : file(path) {
    // A bind needs an existing target; without O_TRUNC, present content is kept.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    const std::string mem = "/proc/" + std::to_string(::getpid()) + "/mem";
    if (::mount(mem.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0) mounted = true;
    else reason = std::string("cannot bind a failing file: ") + std::strerror(errno);
}

UnreadableFile::~UnreadableFile() {
    if (mounted) ::umount2(file.c_str(), MNT_DETACH);
}

FileSizeLimit::FileSizeLimit(std::size_t bytes) {
    // Ignored before the limit drops, because the signal's default action would end the process.
    savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lim = saved;
    // Only the soft limit moves, so restoring it needs no privilege.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
}

std::string setImmutable(const std::filesystem::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
    int flags = 0;
    std::string why;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        why = std::string("no file flags here: ") + std::strerror(errno);
    } else {
        // Changes one bit of the flags just read, so the file's other attributes survive.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            why = std::string("the file system refuses the immutable flag: ") + std::strerror(errno);
    }
    ::close(fd);
    return why;
}

} // namespace mc::test
