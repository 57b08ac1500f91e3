#pragma once
// The disk side of a download session: received bytes written and hashed on
// pool workers, each file judged and moved into place once it is closed; and
// the test of files already on the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/net/download_transfer.h"

namespace mc::downloads {

class Flusher;

// Writes and hashes received bytes on pool workers, so the calling thread only
// moves bytes off the sockets. Each transfer belongs to one lane; a lane's
// work is done in order by at most one worker at a time, which keeps every
// file's bytes (and its running SHA-1) in arrival order. The calling thread
// collects work while libcurl runs and hands it over in one batch per turn
// of its loop, so workers are woken once per batch, not once per block.
//
// A durable side hands each closed file that passed its checks to the
// batch's flusher instead of moving it at once: the files that came in
// meanwhile are flushed together, moved, and their folders flushed
// (flushAndMove), and only then handed back through takeClosed.
class DiskSide {
public:
    // flusher: the batch's, when its files are durable; else none.
    DiskSide(std::size_t laneCount, Flusher* flusher) : lanes(laneCount), flusher(flusher) {}
    ~DiskSide() { discardAndWait(); }
    DiskSide(const DiskSide&) = delete;
    DiskSide& operator=(const DiskSide&) = delete;

    std::size_t laneCount() const { return lanes.size(); }

    Block newBlock();

    // Appends a full block to the transfer's file (at the next flush; one
    // turn of libcurl can read many megabytes, so a large batch goes at once).
    void write(Transfer& t, Block b);
    // Appends the last bytes, closes the file and hands the transfer back
    // through takeClosed.
    void close(Transfer& t, Block b) { pending.push_back(Work{&t, std::move(b), true}); }

    // A file back from the flusher; from its worker.
    void flushed(Transfer& t) noexcept;

    // Hands the collected work to the lanes; waits while too much is queued.
    void flush();

    // Room for every transfer, so a worker never allocates to report one.
    void reserveClosed(std::size_t n);

    // The transfers whose files were closed since the last call.
    const std::vector<Transfer*>& takeClosed();

    // For the calling thread when it has nothing else to wait for.
    void waitClosed(std::chrono::milliseconds timeout);

    // Ends a waitClosed now or the next one at once; from any thread.
    void wake();

    // Drops what is queued and waits until no worker runs for this side
    // (files waiting for the flusher are then not moved).
    void discardAndWait();

private:
    struct Work {
        Transfer* t = nullptr;
        Block block;
        bool close = false;
        bool toFlusher = false;
    };
    struct Lane {
        std::vector<Work> queue;
        bool active = false;
    };

    template <class Pred>
    void waitLocked(std::unique_lock<std::mutex>& lock, Pred pred) {
        ++waiters;
        cv.wait(lock, pred);
        --waiters;
    }

    // Never throws: a lane left marked active would hold up the session forever.
    void drain(std::size_t index) noexcept;

    // Whether the closed file went to the flusher.
    bool process(Work& w, bool skip) noexcept;


    // The calling thread's, not under the mutex.
    std::vector<Work> pending;
    std::vector<Transfer*> taken;
    std::vector<Block> mine;

    std::mutex mutex;
    std::condition_variable cv;  // queue shrank, lane went idle, file closed
    int waiters = 0;
    std::vector<Lane> lanes;
    Flusher* const flusher;
    int atFlusher = 0;  // files handed to it and not back yet
    std::vector<Block> spare;
    std::vector<Transfer*> closed;
    std::size_t queuedBytes = 0;
    bool discard = false;
    bool woken = false;
};

// Lanes of a session's disk side: one per core but one, up to 4.
std::size_t diskLanes();

// Clears needsTransfer[i] for the items already valid on disk.
void testExisting(const std::vector<DownloadItem>& items, std::vector<unsigned char>& needsTransfer,
                  bool verifyHashes);

} // namespace mc::downloads
