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

#include "core/jobs.h"

namespace mc::util {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool ensureDir(const std::filesystem::path& dir);
// A thing's root folder: the data folder, an instance's (instances/<id>) or a
// world's (<game folder>/saves/<name>). Only the road that creates the thing
// makes it; a late write into a deleted thing must not bring it back.
bool isThingRoot(const std::filesystem::path& dir);
// Makes dir and its missing parents like ensureDir, but never a thing's root
// nor anything below a missing one: false with errno ENOENT then, nothing
// made. So mods/ or saves/ are made only inside an instance that exists.
bool ensureDirInThing(const std::filesystem::path& dir);
std::uint64_t directorySize(const std::filesystem::path& dir);
// Never follows symbolic links out of the tree: links are removed, not entered.
bool removeAll(const std::filesystem::path& p);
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
// The error of a FIFO, device, socket or folder standing where a regular file
// was to be read.
std::error_code notRegularFile();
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
// Writes to "<path>.tmp<pid>-<n>-<random>" (fitted to the name limit, and
// held: recorded before it is made, so the next start removes it whatever
// store's write was killed), flushes to disk, renames over the target and
// flushes the folder. Fails (the target untouched) when the rename fails;
// errno then says why. Missing folders on the way are made by
// ensureDirInThing: a write into a deleted instance or world fails (ENOENT)
// rather than making it again. The file gets mode 0644 (less the umask).
bool writeFileAtomic(const std::filesystem::path& p, std::string_view data);
// Mode for files that may hold secrets (settings, profiles).
inline constexpr unsigned kPrivateFileMode = 0600;
// As above with the given permission bits, applied when the temporary file is
// created (never widened later), e.g. kPrivateFileMode. On failure *why (when
// given) is the system's error (ENOSPC for a full disk, EIO, ...).
bool writeFileAtomic(const std::filesystem::path& p, std::string_view data, unsigned mode,
                     std::error_code* why = nullptr);
// Where a chain of symbolic links at p ends (p itself when it is no link);
// empty after 40 links (a loop).
std::filesystem::path finalLinkTarget(const std::filesystem::path& p);
// writeFileAtomic for a file the user may have linked elsewhere (a game
// folder's options.txt or servers.dat shared between instances): when p is a
// link, the file it names is replaced, built beside it in its own folder, so
// a shared file stays shared. The target's folder must exist (it is never
// made); an existing target keeps its permission bits.
bool writeFileAtomicThroughLink(const std::filesystem::path& p, std::string_view data,
                                std::error_code* why = nullptr);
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

std::string pathToUtf8(const std::filesystem::path& p);
std::filesystem::path utf8ToPath(std::string_view s);
std::filesystem::path exePath();

} // namespace mc::util
