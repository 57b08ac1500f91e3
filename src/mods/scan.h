#pragma once
// Listing of a content folder with its metadata cache ".olvane_index.json".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mods/local_file.h"
#include "store/types.h"

namespace mc::mods {

// Seconds of the cache's file-time clock (epoch 2174-01-01) = Unix - this.
inline constexpr std::int64_t kFileClockOffset = 6437664000;
// The value of an unreadable time.
inline constexpr std::int64_t kUnknownFileTime = -9223372036;

// The archives of the kind's folder, sorted by display name. Files the cache
// cannot answer are read in parallel on the shared pool; the calling thread
// reads too, so a scan on a pool worker never waits on a queue it blocks.
// Throws the first reader failure after all readers finished. An absent
// folder has nothing; one that cannot be read, or is no folder, throws the
// Russian reason.
std::vector<LocalFile> scan(const std::filesystem::path& gameDir, store::Kind kind);

// Cache key: the file name without a ".disabled" suffix of any case.
std::string indexKey(const LocalFile& f);
// Last-write time of p on the file-time clock, kUnknownFileTime when unreadable.
std::int64_t fileClockTime(const std::filesystem::path& p);
// Compact form, members sorted, invalid UTF-8 replaced.
std::string dumpIndex(const nlohmann::json& cache);

// Read-modify-write of a folder's cache file: the file is read afresh under a
// process-wide lock, change() edits it, and it is written back atomically
// unless change() returns false. Concurrent scans and identifications thus
// never drop each other's entries.
void updateIndexFile(const std::filesystem::path& indexPath,
                     const std::function<bool(nlohmann::json& cache)>& change);

} // namespace mc::mods
