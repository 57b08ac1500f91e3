#pragma once
// Durable downloads without a flush per file on the receiving side: the files
// a disk side finished while the last round ran are flushed together (one
// syncfs per file system where many wait), only then moved into place, and
// their folders flushed once each before any of them counts as done.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/net/download_transfer.h"

namespace mc::downloads {

// From this many files (or folders) in a round, one syncfs of their file
// system is cheaper than a flush of each: its one journal commit covers them
// all, where each fdatasync of a new file commits again.
constexpr std::size_t kSyncFileSystemFrom = 2;
// Rounds start at least this far apart, so more files share one: every
// flush commits the journal, and a commit holds up the writes of the files
// still arriving. A single file waits for none.
constexpr std::chrono::milliseconds kRoundSpacing{30};

// Has the file's pages written back now, without waiting: the round's flush
// then mostly waits for writes already under way.
void startWriteback(Transfer& t) noexcept;

// Each file arrives judged whole, its stream still open. Flushes their data,
// closes them, moves each into place (none when moveNone: a cancelled batch),
// then flushes the folders the moves and newFolders (folders made for the
// batch) changed. Sets each verdict: Moved, WriteError or RenameFailed.
void flushAndMove(const std::vector<Transfer*>& files, const std::vector<std::filesystem::path>& newFolders,
                  bool moveNone) noexcept;

// The one flusher of a durable batch, for all its sessions: a folder one
// session made may hold another's files, and its name is flushed in the
// first round after it was made, whoever's files that round moves.
class Flusher {
public:
    // back takes each file back to its disk side once moved or failed.
    explicit Flusher(void (*back)(Transfer&) noexcept) : back(back) {}
    ~Flusher() { discardAndWait(); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Room for every transfer of the batch, so hand never allocates.
    void reserve(std::size_t n);
    // Folders about to be made for the batch (before they are made: a file
    // another session then puts in one comes later).
    void madeFolders(const std::vector<std::filesystem::path>& folders);
    // A closed file judged whole, its stream open; it goes back (to its disk
    // side) once moved or failed. From a pool worker.
    void hand(Transfer& t) noexcept;
    // Nothing more is moved; waits until no round runs.
    void discardAndWait() noexcept;

private:
    void launch() noexcept;
    void rounds() noexcept;

    void (*const back)(Transfer&) noexcept;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Transfer*> waiting;
    std::vector<Transfer*> current;
    std::vector<std::filesystem::path> newFolders;
    bool running = false;
    bool discard = false;
    Clock::time_point lastRound;
};

} // namespace mc::downloads
