#pragma once
// File-system helpers. None throws for a file-system failure: results say it.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include <unistd.h>

#include "core/base/cancel.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/flush.h"

namespace mc::util {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A file descriptor closed when this goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void release() { fd_ = -1; }
    // Closes now and tells whether the close succeeded (late write errors show here).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes all of data to fd; false with errno set when a write fails.
bool writeAll(int fd, std::string_view data);
// A suffix that no other temporary of this process has: ".tmp<pid>-<n>".
std::string temporarySuffix();
// The permission bits of files we create unless a caller asks for others.
inline constexpr unsigned kDefaultFileMode = 0644;

bool ensureDir(const std::filesystem::path& dir);
// Counts nothing on another mount than dir's own.
std::uint64_t directorySize(const std::filesystem::path& dir);
// The mount a walk starts on, as the kernel names it. A device number names
// none: on an overlay whose layers lie on two file systems every regular file
// reports its layer's device, and a btrfs subvolume has its own device
// without being a mount.
struct WalkMount {
    std::uint64_t id = 0;  // statx's mount id; 0 where the kernel gives none
    dev_t dev = 0;         // all a kernel without mount ids (before 5.8) leaves
};
// The mount of the open file (a folder a walk starts at).
WalkMount mountOf(int fd);
// Whether what stands at name below the folder dirFd (no link followed) is
// on another mount than walk's: another mount id, or a mount root (a bind
// mount of the same file system). An empty name: dirFd itself.
bool otherMount(int dirFd, const char* name, const WalkMount& walk);
// Whether p (no link followed) is a mount point: another mount than its parent's.
bool isMountPoint(const std::filesystem::path& p);
// What a removal did: whether p is gone, and the mounts below it (or p
// itself) that it left whole, never entered.
struct Removal {
    bool gone = false;
    std::vector<std::filesystem::path> mounts;
};
// Never follows symbolic links out of the tree: links are removed, not
// entered. Never crosses into another mount: a folder mounted inside (or p
// itself, when it is a mount point) stays whole and is named in the result.
Removal removeTree(const std::filesystem::path& p);
bool removeAll(const std::filesystem::path& p);
// "<path> — точка монтирования, не удалена"
std::string mountLeftText(const std::filesystem::path& mount);
// Copies links as links; never copies what a link points to.
bool copyTree(const std::filesystem::path& src, const std::filesystem::path& dstDir, bool overwrite);
// Where a checked copy stopped: the errno and the entry (below the source).
struct CopyFailure {
    int error = 0;
    std::filesystem::path path;
    // The copy was written but its permission bits could not be set (a FUSE
    // layer or a FAT drive refusing chmod): no failure to read the source.
    bool mode = false;
};
// Copies the contents of the folder src into the folder dstDir as copyTree
// does (links as links, never followed; sockets, pipes and devices left out),
// but stops at the first entry that cannot be read or written and says which
// and why. Top-level names skipTop accepts are left out. Checks cancel between
// entries (throws CancelledError); what was copied stays for the caller.
std::optional<CopyFailure> copyFolderChecked(const std::filesystem::path& src, const std::filesystem::path& dstDir,
                                             const std::function<bool(const std::string&)>& skipTop,
                                             const CancelToken* cancel);
// Cap of readFile unless the caller gives another.
inline constexpr std::uint64_t kMaxWholeFileBytes = 64u << 20;
// No bound but the size the file had when it was opened (archives, whose
// reader never asks past that size).
inline constexpr std::uint64_t kNoSizeBound = ~std::uint64_t(0);
// A file someone else may have swapped (a player's skin, a mod, a world's or
// a store's file), opened for reading the one way that can neither hang nor
// read without end: the open never blocks (a FIFO with no writer), what was
// opened is checked with fstat, and anything but a regular file is refused at
// once with notRegularFile(). Links are followed, so it is what a link names
// that must be a regular file: a link to /dev/zero is refused. A file larger
// than the bound is refused (EFBIG), and reads stop there should it grow.
class InputFile {
public:
    InputFile() = default;
    static InputFile open(const std::filesystem::path& p, std::uint64_t maxBytes = kMaxWholeFileBytes);
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Why the open failed: the system's error (ENOENT, EACCES, ...),
    // notRegularFile(), or EFBIG for a file past the bound.
    std::error_code error() const { return error_; }
    std::uint64_t size() const { return size_; }  // at the open
    std::uint64_t bound() const { return bound_; }
    // Up to n bytes from the current position: their count, 0 at the end, -1
    // with errno on failure (EFBIG once more than the bound was read).
    long read(void* buf, std::size_t n);
    // The rest of the file from the current position, within the bound;
    // empty with errno set when a read fails.
    std::optional<std::string> readRest();
    // The same, but no more than n bytes (a header, a head of the file).
    std::optional<std::string> readUpTo(std::size_t n);
    // Back to the start (a second pass counts from zero again).
    bool rewind();
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t bound_ = 0;
    std::uint64_t done_ = 0;
    std::error_code error_;
};
// What a whole-file read met: the bytes (maybe none), nothing at the path, or
// something there that could not be read (no permission, an I/O error, no
// regular file (EINVAL), past the cap); opened as InputFile. Stores tell the
// last two apart: an absent file is a first start, an unreadable one must not
// be written over.
struct FileRead {
    enum class State { Read, Absent, Unreadable };
    State state = State::Absent;
    std::string bytes;
    int error = 0;  // errno of an unreadable file
    bool read() const { return state == State::Read; }
    bool absent() const { return state == State::Absent; }
    bool unreadable() const { return state == State::Unreadable; }
};
FileRead readFileChecked(const std::filesystem::path& p, std::uint64_t maxBytes = kMaxWholeFileBytes);
// The whole of a regular file; empty when it cannot be opened, is no regular
// file (a FIFO never blocks) or holds more than maxBytes. Where absent and
// unreadable differ, readFileChecked says which.
std::optional<std::string> readFile(const std::filesystem::path& p, std::uint64_t maxBytes = kMaxWholeFileBytes);
// A regular file mapped read-only for as long as this lives: a large file
// read once costs no buffer, no copy and a page fault per page. Empty when
// readFile would be. The file must not shrink meanwhile (our own files are
// replaced by rename, never cut in place).
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& p, std::uint64_t maxBytes = kMaxWholeFileBytes);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::optional<std::string_view> view() const {
        return opened ? std::optional<std::string_view>(std::string_view(data, size)) : std::nullopt;
    }

private:
    const char* data = nullptr;
    std::size_t size = 0;
    bool opened = false;
};
// Where a chain of symbolic links at p ends (p itself when it is no link);
// empty after 40 links (a loop).
std::filesystem::path finalLinkTarget(const std::filesystem::path& p);
// Removes the temporaries of p of the older "<p>.tmp<pid>-<n>" form that a
// killed run of writeFileAtomic left (those of live processes stay); the held
// ones are the start sweep's. Called when a store loads its file.
void removeStaleTemporaries(const std::filesystem::path& p);
// A name beside p of the form "<p>.tmp<pid>-<n>" (fitted to the name limit),
// for a file built there and renamed over p when complete; not held.
std::filesystem::path temporaryBeside(const std::filesystem::path& p);
// Removes every such temporary in dir that a dead process left, also with the
// ".XXXXXX" of a library's own temporary of it; the number removed.
int removeStaleTemporariesIn(const std::filesystem::path& dir);
// A name beside file that nothing holds yet, for keeping a damaged file the
// user may still recover: "<name>.damaged", else "<name>.damaged.2", ...
std::filesystem::path damagedName(const std::filesystem::path& file);
// fopen with close-on-exec; mode as for fopen ("rb", "wb", "ab").
FilePtr openFile(const std::filesystem::path& p, const char* mode);
// A new empty file at p for writing ("wb"): whatever stands there (a file or
// a planted link, never a folder) is removed first and the file is created
// with O_EXCL | O_NOFOLLOW, so nothing is ever written through a link.
FilePtr createFresh(const std::filesystem::path& p);

// Whether programs may be run from the file system that holds p (or, when p
// is not there yet, its nearest existing parent): false on a noexec mount.
// True when it cannot be told.
bool allowsPrograms(const std::filesystem::path& p);

std::filesystem::path exePath();

} // namespace mc::util
