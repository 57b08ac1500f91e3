#pragma once
// File-system helpers. None throws for a file-system failure: results say it.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
std::optional<std::string> readFile(const std::filesystem::path& p);
// Writes to "<path>.tmpN", flushes to disk, renames over the target.
// The file gets mode 0644 (less the umask).
bool writeFileAtomic(const std::filesystem::path& p, std::string_view data);
// Mode for files that may hold secrets (settings, profiles).
inline constexpr unsigned kPrivateFileMode = 0600;
// As above with the given permission bits, applied when the temporary file is
// created (never widened later), e.g. kPrivateFileMode.
bool writeFileAtomic(const std::filesystem::path& p, std::string_view data, unsigned mode);
// fopen with close-on-exec; mode as for fopen ("rb", "wb", "ab").
FilePtr openFile(const std::filesystem::path& p, const char* mode);

std::string pathToUtf8(const std::filesystem::path& p);
std::filesystem::path utf8ToPath(std::string_view s);
std::filesystem::path exePath();

} // namespace mc::util
