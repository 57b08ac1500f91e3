#pragma once
// Disks that run out of room, and files that cannot be deleted, for tests of
// what the program says then.

#include <filesystem>
#include <string>

#include <sys/resource.h>

namespace mc::test {

// A tmpfs of the given size mounted on dir (made when missing) while alive;
// needs root. ok() is false, with the reason in why(), when the mount failed.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& dir, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted; }
    const std::string& why() const { return reason; }

private:
    std::filesystem::path dir;
    bool mounted = false;
    std::string reason;
};

// dir (made when missing) bound read-only over itself while alive, as a disk
// mounted read-only: every write below it fails with EROFS, root's too.
// Needs root. ok() is false, with why(), when the mount failed.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& dir);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool ok() const { return mounted; }
    const std::string& why() const { return reason; }

private:
    std::filesystem::path dir;
    bool mounted = false;
    std::string reason;
};

// No file of this process may grow past bytes while alive (RLIMIT_FSIZE):
// writes past it fail with EFBIG, SIGXFSZ ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::size_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved{};
    void (*savedHandler)(int) = nullptr;
};

// A regular file at path (made when missing) whose reads fail with EIO while
// alive, as on a failing disk: the process's own memory file, read at offset
// 0, is bound over it. Needs root. ok() is false, with why(), when the mount failed.
class UnreadableFile {
public:
    explicit UnreadableFile(const std::filesystem::path& path);
    ~UnreadableFile();
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;
    bool ok() const { return mounted; }
    const std::string& why() const { return reason; }

private:
    std::filesystem::path file;
    bool mounted = false;
    std::string reason;
};

// Sets or clears the immutable flag (chattr +i); "" when done, else why not.
std::string setImmutable(const std::filesystem::path& file, bool on);

} // namespace mc::test
