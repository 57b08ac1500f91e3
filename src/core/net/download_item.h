#pragma once
// What a download batch is asked for and what it tells: the items, the
// options, progress and result, shared by the downloader's parts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/cancel.h"
#include "core/files/part_file.h"

namespace mc {

struct DownloadItem {
    std::vector<std::string> urls;   // tried in order
    std::filesystem::path target;    // folders are created when needed
    std::string sha1;                // 40 hex digits in either case; empty = not tested
    std::int64_t size = -1;          // negative = not given
    bool executable = false;         // carried for the caller; not used here
    bool verifyHash = false;         // a present file is hashed even where the batch checks sizes only
};

struct DownloadProgress {
    std::uint64_t downloadedBytes = 0;  // completed transfers + bytes of running ones
    std::uint64_t totalBytes = 0;       // sum of the positive sizes of queued items
    std::uint64_t doneFiles = 0;        // settled transfers, successful or failed
    std::uint64_t totalFiles = 0;       // items that need a transfer
    double bytesPerSecond = 0;          // average since the transfer phase began
};

// The most an item of unknown size may grow to unless the caller says otherwise.
inline constexpr std::uint64_t kDefaultUnknownSizeCap = 1ull << 30;

struct DownloadOptions {
    int maxParallel = 16;  // values below 1 count as 1
    bool verifyHashes = false;
    // Bytes an item without a size may have: a transfer passing it stops and
    // the item fails (its part file removed). Items with a size stop at it.
    // The part files of all items without a size in one call also hold no
    // more than this together: a transfer that would pass it pauses, and the
    // youngest one holding bytes starts over later, so the oldest goes on.
    std::uint64_t maxUnknownSize = kDefaultUnknownSizeCap;
    // Called on the thread that called downloadAll, at most every 120 ms.
    std::function<void(const DownloadProgress&)> onProgress;
    const CancelToken* cancel = nullptr;
    // When set, the folder everything lands in belongs to something (an
    // instance): folders are made below it, never it again once removed; a
    // transfer that finds it gone fails.
    std::filesystem::path within;
    // Each file flushed before its rename (and its folder after): what a
    // power cut leaves is then the old file or the whole new one. Another
    // choice only where the caller says beside the call what stands for it
    // (util::PartFile::Flush).
    util::PartFile::Flush flush = util::PartFile::Flush::Each;
};

struct DownloadResult {
    std::int64_t downloaded = 0;
    std::int64_t upToDate = 0;
    std::int64_t failed = 0;
    // First 20 failures: "<file name>: <reason>".
    std::vector<std::string> errors;
    // The first failure on our own side rather than the service's: the errno
    // of a part file, a write or a move into place the disk refused (ENOSPC,
    // EROFS, EIO, EACCES, ENOTDIR, ...), or ENOENT once the folder `within`
    // names is gone (ownerGone). 0 when none. Such an item is not tried again
    // from another address: the disk would refuse it all the same.
    int localError = 0;
    bool ownerGone = false;
    std::filesystem::path localPath;  // the target it was for
};

// Whether the file at path is a regular file matching the expected size and,
// when asked (or when no size is given), the expected SHA-1.
bool isFileValid(const std::filesystem::path& path, std::int64_t size,
                 const std::string& sha1, bool verifyHashes);

} // namespace mc
