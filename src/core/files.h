#pragma once
// File-system helpers. None throws for a file-system failure: results say it.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mc::util {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool ensureDir(const std::filesystem::path& dir);
std::uint64_t directorySize(const std::filesystem::path& dir);
// Never follows symbolic links out of the tree: links are removed, not entered.
bool removeAll(const std::filesystem::path& p);
// Copies links as links; never copies what a link points to.
bool copyTree(const std::filesystem::path& src, const std::filesystem::path& dstDir, bool overwrite);
// Cap of readFile unless the caller gives another.
inline constexpr std::uint64_t kMaxWholeFileBytes = 64u << 20;
// The whole of a regular file; empty when it cannot be opened, is no regular
// file (a FIFO never blocks) or holds more than maxBytes.
std::optional<std::string> readFile(const std::filesystem::path& p, std::uint64_t maxBytes = kMaxWholeFileBytes);
// Writes to "<path>.tmp<pid>-<n>", flushes to disk, renames over the target and
// flushes the folder. Fails (the target untouched) when the rename fails.
// The file gets mode 0644 (less the umask).
bool writeFileAtomic(const std::filesystem::path& p, std::string_view data);
// Mode for files that may hold secrets (settings, profiles).
inline constexpr unsigned kPrivateFileMode = 0600;
// As above with the given permission bits, applied when the temporary file is
// created (never widened later), e.g. kPrivateFileMode. On failure *why (when
// given) is the system's error (ENOSPC for a full disk, EIO, ...).
bool writeFileAtomic(const std::filesystem::path& p, std::string_view data, unsigned mode,
                     std::error_code* why = nullptr);
// Removes the temporaries of p that a killed run of writeFileAtomic left
// (those of live processes stay). Called when a store loads its file.
void removeStaleTemporaries(const std::filesystem::path& p);
// A name beside file that nothing holds yet, for keeping a damaged file the
// user may still recover: "<name>.damaged", else "<name>.damaged.2", ...
std::filesystem::path damagedName(const std::filesystem::path& file);
// A part file of target that is this download's own: "<name>.part<pid>-<n>"
// beside it (the name cut when it would be too long). Two downloads of one
// target never write, delete or move each other's half file.
std::filesystem::path partPathFor(const std::filesystem::path& target);
// Removes the part files in dir that dead processes left (those of live
// processes, this one included, stay).
void removeStaleParts(const std::filesystem::path& dir);
// fopen with close-on-exec; mode as for fopen ("rb", "wb", "ab").
FilePtr openFile(const std::filesystem::path& p, const char* mode);
// A new empty file at p for writing ("wb"): whatever stands there (a file or
// a planted link, never a folder) is removed first and the file is created
// with O_EXCL | O_NOFOLLOW, so nothing is ever written through a link.
FilePtr createFresh(const std::filesystem::path& p);

std::string pathToUtf8(const std::filesystem::path& p);
std::filesystem::path utf8ToPath(std::string_view s);
std::filesystem::path exePath();

} // namespace mc::util
