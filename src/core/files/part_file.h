#pragma once
// Part files of downloads: "<name>.part<pid>-<n>-<random>" beside the target
// (the name cut to fit the limit), held under an advisory lock (flock) for as
// long as the download writes it. A
// part file whose lock can be taken is nobody's download, whichever process,
// pid namespace or container made it; only such files are ever removed. A
// record of ours names it too (HeldTemporary), so the next start removes it
// wherever it was left (a killed mod update's folder included).

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/files/files.h"
#include "core/files/held.h"

namespace mc::util {

class PartFile {
public:
    PartFile() = default;
    // What is flushed to the disk, and when.
    enum class Flush {
        // its record before it is made; its data before moveTo's rename,
        // and the folder after
        Each,
        // its record only: a later syncfs covers the data before anything
        // vouches for it (a staging folder's publish, a completion marker)
        Later,
        // nothing: checked by size and hash at every use, so what a power
        // cut leaves is fetched again, and the download of its target then
        // takes (removeDeadParts) the part file a lost record leaves
        CheckedAtUse,
    };
    // A fresh part file beside target, locked, open for writing; !ok() when
    // none could be made, with error() saying why. Never reuses or writes
    // through anything already at a name.
    static PartFile create(const std::filesystem::path& target, Flush flush = Flush::Each);
    // Lets the lock go; the file stays unless moved or discarded, and so does
    // its record, for the next start.
    ~PartFile();
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool ok() const { return lockFd_ >= 0; }
    // The errno of a failed create (ENOSPC, EROFS, ENOTDIR, ...); 0 when ok().
    int error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    // Null once closed.
    std::FILE* stream() const { return stream_.get(); }
    // Closes the stream, keeping the lock; false when the close failed.
    bool closeStream() noexcept;
    // Moves the file onto target (replacing it atomically) while still
    // locked, then lets the lock go.
    bool moveTo(const std::filesystem::path& target, std::error_code& ec) noexcept;
    // Removes the file from the folder it was made in (wherever a rename of a
    // folder above has taken it, never what its old path names now), and
    // lets the lock go.
    void discard() noexcept;

private:
    void release() noexcept;

    std::filesystem::path path_;
    FilePtr stream_;
    int lockFd_ = -1;
    int dirFd_ = -1;  // the folder it was made in
    int error_ = 0;
    Flush flush_ = Flush::Each;
    HeldTemporary held_;
};

// Removes, in dir, the part files nobody writes of the targets named by
// leaves (their file names): only names of the exact form above (without the
// random part too), or the "<name>.part" an older version used, and only when their lock can be
// taken. Everything else, links and a user's look-alike names included,
// stays.
void removeDeadParts(const std::filesystem::path& dir, const std::vector<std::string>& leaves);

} // namespace mc::util
