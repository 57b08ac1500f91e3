#include "core/net/download_flusher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/files/flush.h"
#include "core/base/thread_pool.h"
#include "core/files/util.h"

namespace fs = std::filesystem;

namespace mc::downloads {

namespace {

void failWrite(Transfer& t, int err) {
    if (!t.writeFailed.load()) t.writeErrno = err ? err : EIO;
    t.writeFailed = true;
    t.verdict = Verdict::WriteError;
}

bool contains(const std::vector<dev_t>& devices, dev_t dev) {
    return std::find(devices.begin(), devices.end(), dev) != devices.end();
}

// The folders, one syncfs per file system where many are to be flushed.
void flushFolders(std::vector<fs::path>& folders) {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<dev_t> synced, tried;
    const bool wholeFileSystem = folders.size() >= kSyncFileSystemFrom;
    for (const fs::path& folder : folders) {
        struct stat st{};
        const bool known = wholeFileSystem && ::stat(folder.c_str(), &st) == 0;
        if (known && contains(synced, st.st_dev)) continue;
        if (known && !contains(tried, st.st_dev)) {
            tried.push_back(st.st_dev);
            if (util::syncFileSystemOf(folder)) {
                synced.push_back(st.st_dev);
                continue;
            }
        }
        // ENOENT: a folder named before it was made that never was
        if (!util::syncFolder(folder) && errno != ENOENT)
            log::warn("download", "Cannot flush the folder {}: {}", util::pathToUtf8(folder), std::strerror(errno));
    }
}

} // namespace

void startWriteback(Transfer& t) noexcept {
    if (std::FILE* f = t.part.stream()) ::sync_file_range(::fileno(f), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void flushAndMove(const std::vector<Transfer*>& files, const std::vector<fs::path>& newFolders,
                  bool moveNone) noexcept {
    try {
        std::vector<fs::path> folders;
        folders.reserve(files.size() + newFolders.size());
        // The data first. Where many files wait, one syncfs of their file
        // system; a file system refusing it has each file flushed instead,
        // which also names the file a failed write back belongs to.
        std::vector<dev_t> synced, tried;
        const bool wholeFileSystem = files.size() >= kSyncFileSystemFrom;
        for (Transfer* t : files) {
            const int fd = t->part.stream() ? ::fileno(t->part.stream()) : -1;
            if (fd < 0) {
                failWrite(*t, EBADF);
                continue;
            }
            struct stat st{};
            const bool known = wholeFileSystem && ::fstat(fd, &st) == 0;
            if (known && contains(synced, st.st_dev)) continue;
            if (known && !contains(tried, st.st_dev)) {
                tried.push_back(st.st_dev);
                if (::syncfs(fd) == 0) {
                    synced.push_back(st.st_dev);
                    continue;
                }
            }
            if (::fdatasync(fd) != 0) failWrite(*t, errno);
        }
        for (Transfer* t : files)
            if (!t->part.closeStream()) failWrite(*t, errno);
        // Then their names, each only over flushed data.
        for (Transfer* t : files) {
            if (t->writeFailed.load()) continue;
            if (moveNone) {
                t->verdict = Verdict::WriteError;
                continue;
            }
            if (t->part.moveTo(t->item.target, t->renameError)) {
                t->verdict = Verdict::Moved;
                folders.push_back(t->item.target.parent_path());
            } else {
                t->verdict = Verdict::RenameFailed;
            }
        }
        if (moveNone) return;
        // A new folder's name is kept by its parent; flushed with the round
        // it was handed over with, before any file in it counts as done.
        for (const fs::path& made : newFolders) folders.push_back(made.parent_path());
        if (!folders.empty()) flushFolders(folders);
    } catch (...) {
        // Only an allocation fails here: nothing more is moved, and what
        // was is flushed the plain way.
        bool moved = false;
        for (Transfer* t : files) {
            if (t->part.stream()) t->part.closeStream();
            if (t->verdict == Verdict::Moved)
                moved = true;
            else
                failWrite(*t, ENOMEM);
        }
        if (moved) ::sync();
    }
}

void Flusher::reserve(std::size_t n) {
    std::lock_guard lock(mutex);
    waiting.reserve(n);
    current.reserve(n);
}

void Flusher::madeFolders(const std::vector<fs::path>& folders) {
    if (folders.empty()) return;
    std::lock_guard lock(mutex);
    newFolders.insert(newFolders.end(), folders.begin(), folders.end());
}

void Flusher::hand(Transfer& t) noexcept {
    bool start = false;
    {
        std::lock_guard lock(mutex);
        waiting.push_back(&t);  // never reallocates: reserve
        if (!running) running = start = true;
    }
    if (start) launch();
}

void Flusher::discardAndWait() noexcept {
    std::unique_lock lock(mutex);
    discard = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !running; });
}

void Flusher::launch() noexcept {
    try {
        ThreadPool::instance().enqueue([this] { rounds(); });
    } catch (...) {
        rounds();
    }
}

void Flusher::rounds() noexcept {
    std::vector<fs::path> folders;
    for (;;) {
        bool moveNone = false;
        {
            std::unique_lock lock(mutex);
            if (!waiting.empty()) cv.wait_until(lock, lastRound + kRoundSpacing, [&] { return discard; });
            if (waiting.empty()) {
                running = false;
                cv.notify_all();
                return;
            }
            lastRound = Clock::now();
            current.swap(waiting);  // both reserved: no allocation
            folders.swap(newFolders);
            moveNone = discard;
        }
        flushAndMove(current, folders, moveNone);
        folders.clear();
        for (Transfer* t : current) back(*t);
        current.clear();
    }
}

} // namespace mc::downloads
