#include "core/net/download_disk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/files/util.h"
#include "core/net/download_flusher.h"

namespace fs = std::filesystem;

namespace mc {

bool isFileValid(const fs::path& path, std::int64_t size, const std::string& sha1, bool verifyHashes) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    if (size >= 0) {
        auto actual = fs::file_size(path, ec);
        if (ec || actual != static_cast<std::uintmax_t>(size)) return false;
        if (!verifyHashes || sha1.empty()) return true;
    } else if (sha1.empty()) {
        return true;
    }
    auto digest = hash::sha1File(path);
    return digest && *digest == util::toLower(sha1);
}

} // namespace mc

namespace mc::downloads {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares without allocating: it runs on a pool worker that must not throw.
bool digestEquals(const std::array<unsigned char, 20>& digest, std::string_view hex) {
    if (hex.size() != 40) return false;
    for (std::size_t i = 0; i < 20; ++i)
        if (hexValue(hex[2 * i]) != digest[i] >> 4 || hexValue(hex[2 * i + 1]) != (digest[i] & 15)) return false;
    return true;
}

// Size and SHA-1 of a closed part file: Moved when it may be moved into place.
Verdict check(Transfer& t, bool closed) noexcept {
    // The status first: the size cap may fire on an error page before libcurl
    // looks at the status, and a missing file is not a damaged one.
    if (t.status >= 400) return Verdict::TransferError;
    if (t.tooLarge || t.code == CURLE_FILESIZE_EXCEEDED)
        return t.item.size >= 0 ? Verdict::WrongSize : Verdict::TooLarge;
    if (t.code != CURLE_OK) return Verdict::TransferError;
    if (!closed || t.writeFailed.load()) return Verdict::WriteError;
    if (t.item.size >= 0 && t.received != static_cast<std::uint64_t>(t.item.size)) return Verdict::WrongSize;
    if (!t.item.sha1.empty() && !digestEquals(t.sha.finish(), t.item.sha1)) return Verdict::WrongSha1;
    return Verdict::Moved;
}

// The check, then the move into place. Only the part file and the target are
// touched; everything else is read.
Verdict judge(Transfer& t, bool closed) noexcept {
    if (const Verdict v = check(t, closed); v != Verdict::Moved) return v;
    // rename replaces an old target atomically: it never goes missing.
    return t.part.moveTo(t.item.target, t.renameError) ? Verdict::Moved : Verdict::RenameFailed;
}

// Waits for every submitted validity task, also when unwinding: the tasks
// reference the caller's locals.
struct TaskGroup {
    std::vector<std::future<void>> futures;
    ~TaskGroup() {
        for (auto& f : futures)
            if (f.valid()) f.wait();
    }
};

} // namespace

Block DiskSide::newBlock() {
    if (mine.empty()) {
        std::lock_guard lock(mutex);
        mine.swap(spare);  // all at once: one lock per many blocks
    }
    if (mine.empty()) return Block{std::make_unique_for_overwrite<char[]>(kBlock), 0};
    Block b = std::move(mine.back());
    mine.pop_back();
    b.size = 0;
    return b;
}

void DiskSide::write(Transfer& t, Block b) {
    pending.push_back(Work{&t, std::move(b), false});
    if (pending.size() >= kFlushBlocks) flush();
}

void DiskSide::flush() {
    if (pending.empty()) return;
    std::vector<std::size_t> start;
    {
        std::unique_lock lock(mutex);
        // Back-pressure: the network side never runs far ahead of the disk.
        waitLocked(lock, [&] { return discard || queuedBytes < kMaxQueuedBytes; });
        for (auto& w : pending) {
            const std::size_t index = w.t->lane;
            queuedBytes += w.block.size;
            lanes[index].queue.push_back(std::move(w));
            if (!lanes[index].active) {
                lanes[index].active = true;
                start.push_back(index);
            }
        }
        pending.clear();
    }
    for (std::size_t i = 0; i < start.size(); ++i) {
        const std::size_t index = start[i];
        try {
            ThreadPool::instance().enqueue([this, index] { drain(index); });
        } catch (...) {
            std::lock_guard lock(mutex);
            for (std::size_t j = i; j < start.size(); ++j) lanes[start[j]].active = false;
            throw;
        }
    }
}

void DiskSide::reserveClosed(std::size_t n) {
    std::lock_guard lock(mutex);
    closed.reserve(n);
    taken.reserve(n);
}

void DiskSide::flushed(Transfer& t) noexcept {
    std::lock_guard lock(mutex);
    closed.push_back(&t);  // never reallocates: reserveClosed
    --atFlusher;
    if (waiters) cv.notify_all();
}

const std::vector<Transfer*>& DiskSide::takeClosed() {
    taken.clear();
    std::lock_guard lock(mutex);
    taken.swap(closed);
    return taken;
}

void DiskSide::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    ++waiters;
    cv.wait_for(lock, timeout, [&] { return !closed.empty() || woken; });
    woken = false;
    --waiters;
}

void DiskSide::wake() {
    std::lock_guard lock(mutex);
    woken = true;
    cv.notify_all();
}

void DiskSide::discardAndWait() {
    pending.clear();
    std::unique_lock lock(mutex);
    discard = true;
    waitLocked(lock, [&] {
        return std::none_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.active; });
    });
    if (flusher && atFlusher > 0) {
        lock.unlock();
        flusher->discardAndWait();
    }
}

void DiskSide::drain(std::size_t index) noexcept {
    std::vector<Work> batch;  // swapped with the lane's queue, never allocates here
    for (;;) {
        bool skip;
        {
            std::lock_guard lock(mutex);
            Lane& lane = lanes[index];
            if (lane.queue.empty()) {
                lane.active = false;
                if (waiters) cv.notify_all();
                return;
            }
            batch.swap(lane.queue);
            skip = discard;
        }
        std::size_t bytes = 0;
        for (auto& w : batch) {
            w.toFlusher = process(w, skip);
            bytes += w.block.size;
        }
        int handed = 0;
        for (auto& w : batch)
            if (w.toFlusher) ++handed;
        {
            std::lock_guard lock(mutex);
            atFlusher += handed;
        }
        for (auto& w : batch)
            if (w.toFlusher) flusher->hand(*w.t);
        std::lock_guard lock(mutex);
        queuedBytes -= bytes;
        for (auto& w : batch) {
            if (w.block.data) {
                try {
                    spare.push_back(std::move(w.block));
                } catch (...) {  // the block is simply freed
                }
            }
            if (w.close && !w.toFlusher) closed.push_back(w.t);  // never reallocates: reserveClosed
        }
        batch.clear();
        if (waiters) cv.notify_all();
    }
}

bool DiskSide::process(Work& w, bool skip) noexcept {
    Transfer& t = *w.t;
    if (!skip && w.block.size && !t.writeFailed.load()) {
        if (!t.part.stream() || std::fwrite(w.block.data.get(), 1, w.block.size, t.part.stream()) != w.block.size) {
            t.writeErrno = errno ? errno : EIO;
            t.writeFailed = true;
        }
        else
            t.sha.update(w.block.data.get(), w.block.size);
    }
    if (!w.close) return false;
    if (flusher && !skip) {
        // Whole and right: flushed, closed and moved by the flusher.
        if (const Verdict v = check(t, true); v == Verdict::Moved) {
            startWriteback(t);
            return true;
        } else {
            if (!t.part.closeStream() && t.writeErrno == 0) t.writeErrno = errno ? errno : EIO;
            t.verdict = v;
            return false;
        }
    }
    const bool closed = t.part.closeStream();
    if (!closed && t.writeErrno == 0) t.writeErrno = errno ? errno : EIO;
    // Once discarding, nothing more is moved into place.
    t.verdict = skip ? Verdict::WriteError : judge(t, closed);
    return false;
}

std::size_t diskLanes() {
    const unsigned hw = util::hardwareConcurrency();
    return std::clamp<std::size_t>(hw > 1 ? hw - 1 : 1, 1, 4);
}

void testExisting(const std::vector<DownloadItem>& items, std::vector<unsigned char>& needsTransfer,
                  bool verifyHashes) {
    const std::size_t n = items.size();
    if (n == 0) return;
    std::size_t cap = verifyHashes ? std::max(1u, util::hardwareConcurrency()) : 8;
    std::size_t k = std::min(n / 64 + 1, cap);
    std::atomic<std::size_t> next{0};
    TaskGroup group;
    group.futures.reserve(k);
    for (std::size_t t = 0; t < k; ++t) {
        group.futures.push_back(ThreadPool::instance().submit([&] {
            for (;;) {
                std::size_t i = next.fetch_add(1);
                if (i >= n) return;
                const auto& it = items[i];
                if (isFileValid(it.target, it.size, it.sha1, verifyHashes || it.verifyHash)) needsTransfer[i] = 0;
            }
        }));
    }
    for (auto& f : group.futures) f.wait();
    for (auto& f : group.futures) f.get();  // first exception in submission order
}

} // namespace mc::downloads
