#pragma once
// Reading one content archive: hashes and the metadata of its descriptor.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mods/local_file.h"

namespace mc::mods {

// Descriptor entries larger than this (declared or inflated) are not read.
inline constexpr std::uint64_t kMaxDescriptorBytes = 1u << 20;
// Stored descriptions are cut to this many bytes on a character boundary.
inline constexpr std::size_t kMaxCachedDescBytes = 400;

// Archives larger than this are not read (the largest mods are a few hundred
// megabytes).
inline constexpr std::uint64_t kMaxArchiveBytes = 4ull << 30;

// Fills sha1, fp and the metadata of rec and stores its cache entry under key
// (cache and changed guarded by mutex). An unreadable file gets neither, but
// rec.unreadable says why; a FIFO or device swapped in is refused at once.
void readArchiveMeta(LocalFile& rec, nlohmann::json& cache, std::mutex& mutex, bool& changed,
                     const std::string& key);

// The value of one key of a mods.toml text, line by line: for text the TOML
// library refuses. A key counts at the start of its line, outside multi-line
// strings; basic strings have their escapes read.
std::string tomlValue(std::string_view text, std::string_view key);

struct FileHashes {
    std::string sha1;
    std::uint32_t fingerprint = 0;
};
// SHA-1 and CurseForge fingerprint of a file, read in chunks (never whole);
// empty when it cannot be read, *why then says why.
std::optional<FileHashes> hashFile(const std::filesystem::path& p, std::error_code* why = nullptr);

// s cut to at most maxBytes without splitting a UTF-8 character.
std::string cutUtf8(std::string_view s, std::size_t maxBytes);

} // namespace mc::mods
