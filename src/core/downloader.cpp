#include "core/downloader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "core/hash.h"
#include "core/http_curl.h"
#include "core/http.h"
#include "core/log.h"
#include "core/part_file.h"
#include "core/text.h"
#include "core/thread_pool.h"
#include "core/thread_rules.h"
#include "core/util.h"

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

namespace {

constexpr int kMaxErrors = 20;
constexpr long kConnectTimeoutSec = 15;
constexpr long kMaxRedirects = 10;
// Sockets of a batch to one host at once, over all its sessions (HostBudget).
// One session may take nearly all: a fixed split would hold up the small files
// queued behind a slow one on plain HTTP.
constexpr long kHostConnections = 8;
// For the whole batch, shared out among its sessions.
constexpr long kTotalConnections = 24;
// One thread moving bytes off the sockets (and through TLS) is the limit of a
// large batch: from this many transfers on, the batch is split among
// up to kNetworkThreads sessions, each with its own multi handle and disk side.
constexpr std::size_t kSplitFrom = 64;
constexpr unsigned kNetworkThreads = 3;
constexpr int kPollMs = 100;
constexpr auto kReportEvery = std::chrono::milliseconds(120);
// Received bytes travel to the disk side in blocks of this size. libcurl's
// receive buffer stays at its default (16 KiB): it is made and dropped for
// every transfer, and larger ones kept faulting in fresh heap pages.
constexpr std::size_t kBlock = 64 * 1024;
// The network side hands blocks over at least every kFlushBlocks, and waits
// while kMaxQueuedBytes are queued and not yet written.
constexpr std::size_t kFlushBlocks = 16;
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

struct Block {
    std::unique_ptr<char[]> data;  // kBlock bytes
    std::size_t size = 0;
};

Block takeBlock(Block& b) {
    Block out{std::move(b.data), b.size};
    b.size = 0;
    return out;
}

enum class State { Queued, Running, Closing, Done, Failed };

// A session's share of the batch: how many transfers it runs at once and the
// connections its multi handle may open.
struct SessionLimits {
    int parallel = 1;
    long hostConnections = kHostConnections;
    long totalConnections = kTotalConnections;
};

// What a session has moved, published for the thread that reports progress.
struct ProgressSlot {
    std::atomic<std::uint64_t> bytes{0};      // completed transfers + bytes of running ones
    std::atomic<std::uint64_t> doneFiles{0};  // settled transfers
};

// What the part files of items without a size hold together, within one
// batch: it stays at the cap of one such item, however many run at once.
struct UnsizedRoom {
    std::uint64_t cap = 0;
    std::uint64_t held = 0;  // bytes accepted into those part files
    int waiting = 0;         // transfers paused until there is room
    // The transfer others were stopped for: until it ends, no stopped one
    // starts again only to be stopped once more.
    const void* preemptedFor = nullptr;
};

// How an attempt ended, judged by the disk side once the file is closed.
enum class Verdict { Moved, TransferError, WriteError, WrongSize, TooLarge, WrongSha1, RenameFailed };

class DiskSide;
class DownloadSession;

struct Transfer {
    DownloadItem item;
    std::size_t urlIndex = 0;
    int attempts = 0;  // failures on the current URL
    // Why the item's own address (the first URL) failed: the failure shown at
    // the end, so a fall-back mirror's 404 does not hide the real fault.
    std::string ownFailure;
    std::size_t lane = 0;
    DiskSide* disk = nullptr;
    DownloadSession* session = nullptr;
    State state = State::Queued;
    // HostBudget's number for the host it is queued and started for: its
    // address's, or the one a socket was refused for after a redirect.
    int host = -1;

    // Network side (the calling thread).
    CURL* easy = nullptr;
    std::uint64_t received = 0;  // bytes of the current attempt
    std::uint64_t limit = 0;     // the item's size, else the cap of unknown sizes
    bool tooLarge = false;       // passed the limit: stopped at once
    UnsizedRoom* room = nullptr;  // items without a size only
    std::uint64_t wanted = 0;     // bytes held back while paused for room
    bool pausedForRoom = false;
    bool paused = false;          // this attempt paused at least once
    bool discarding = false;      // being dropped: bytes still handed over go nowhere
    bool preempted = false;       // stopped to make room: starts again later
    int refusedHost = -1;         // a socket to this host was refused: no free slot
    bool noSlot = false;          // ended for want of a slot: starts again later
    bool forbidReuse = false;     // its connection closes when it ends
    std::uint64_t startOrder = 0;  // older attempts have lower numbers
    Block staged;                // received, not yet handed to the disk side
    CURLcode code = CURLE_OK;
    std::string codeText;  // the user's text for code, read while the handle was there
    long status = 0;

    // Disk side while Running/Closing; read by the network side once closed.
    util::PartFile part;
    hash::Sha1 sha;
    std::atomic<bool> writeFailed{false};
    Verdict verdict = Verdict::TransferError;
    std::error_code renameError;
};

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

// Size and SHA-1 of a closed part file, then the move into place. Only the
// part file and the target are touched; everything else is read.
Verdict judge(Transfer& t, bool closed) noexcept {
    // The status first: the size cap may fire on an error page before libcurl
    // looks at the status, and a missing file is not a damaged one.
    if (t.status >= 400) return Verdict::TransferError;
    if (t.tooLarge || t.code == CURLE_FILESIZE_EXCEEDED)
        return t.item.size >= 0 ? Verdict::WrongSize : Verdict::TooLarge;
    if (t.code != CURLE_OK) return Verdict::TransferError;
    if (!closed || t.writeFailed.load()) return Verdict::WriteError;
    if (t.item.size >= 0 && t.received != static_cast<std::uint64_t>(t.item.size)) return Verdict::WrongSize;
    if (!t.item.sha1.empty() && !digestEquals(t.sha.finish(), t.item.sha1)) return Verdict::WrongSha1;
    // rename replaces an old target atomically: it never goes missing.
    return t.part.moveTo(t.item.target, t.renameError) ? Verdict::Moved : Verdict::RenameFailed;
}

bool isHttps(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

// Writes and hashes received bytes on pool workers, so the calling thread only
// moves bytes off the sockets. Each transfer belongs to one lane; a lane's
// work is done in order by at most one worker at a time, which keeps every
// file's bytes (and its running SHA-1) in arrival order. The calling thread
// collects work while libcurl runs and hands it over in one batch per turn
// of its loop, so workers are woken once per batch, not once per block.
class DiskSide {
public:
    explicit DiskSide(std::size_t laneCount) : lanes(laneCount) {}
    ~DiskSide() { discardAndWait(); }
    DiskSide(const DiskSide&) = delete;
    DiskSide& operator=(const DiskSide&) = delete;

    std::size_t laneCount() const { return lanes.size(); }

    Block newBlock() {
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

    // Appends a full block to the transfer's file (at the next flush; one
    // turn of libcurl can read many megabytes, so a large batch goes at once).
    void write(Transfer& t, Block b) {
        pending.push_back(Work{&t, std::move(b), false});
        if (pending.size() >= kFlushBlocks) flush();
    }
    // Appends the last bytes, closes the file and hands the transfer back
    // through takeClosed.
    void close(Transfer& t, Block b) { pending.push_back(Work{&t, std::move(b), true}); }

    // Hands the collected work to the lanes; waits while too much is queued.
    void flush() {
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

    // Room for every transfer, so a worker never allocates to report one.
    void reserveClosed(std::size_t n) {
        std::lock_guard lock(mutex);
        closed.reserve(n);
        taken.reserve(n);
    }

    // The transfers whose files were closed since the last call.
    const std::vector<Transfer*>& takeClosed() {
        taken.clear();
        std::lock_guard lock(mutex);
        taken.swap(closed);
        return taken;
    }

    // For the calling thread when it has nothing else to wait for.
    void waitClosed(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        ++waiters;
        cv.wait_for(lock, timeout, [&] { return !closed.empty() || woken; });
        woken = false;
        --waiters;
    }

    // Ends a waitClosed now or the next one at once; from any thread.
    void wake() {
        std::lock_guard lock(mutex);
        woken = true;
        cv.notify_all();
    }

    // Drops what is queued and waits until no worker runs for this side.
    void discardAndWait() {
        pending.clear();
        std::unique_lock lock(mutex);
        discard = true;
        waitLocked(lock, [&] {
            return std::none_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.active; });
        });
    }

private:
    struct Work {
        Transfer* t = nullptr;
        Block block;
        bool close = false;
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
    void drain(std::size_t index) noexcept {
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
                process(w, skip);
                bytes += w.block.size;
            }
            std::lock_guard lock(mutex);
            queuedBytes -= bytes;
            for (auto& w : batch) {
                if (w.block.data) {
                    try {
                        spare.push_back(std::move(w.block));
                    } catch (...) {  // the block is simply freed
                    }
                }
                if (w.close) closed.push_back(w.t);  // never reallocates: reserveClosed
            }
            batch.clear();
            if (waiters) cv.notify_all();
        }
    }

    static void process(Work& w, bool skip) noexcept {
        Transfer& t = *w.t;
        if (!skip && w.block.size && !t.writeFailed.load()) {
            if (!t.part.stream() || std::fwrite(w.block.data.get(), 1, w.block.size, t.part.stream()) != w.block.size)
                t.writeFailed = true;
            else
                t.sha.update(w.block.data.get(), w.block.size);
        }
        if (w.close) {
            const bool closed = t.part.closeStream();
            // Once discarding, nothing more is moved into place.
            t.verdict = skip ? Verdict::WriteError : judge(t, closed);
        }
    }

    // The calling thread's, not under the mutex.
    std::vector<Work> pending;
    std::vector<Transfer*> taken;
    std::vector<Block> mine;

    std::mutex mutex;
    std::condition_variable cv;  // queue shrank, lane went idle, file closed
    int waiters = 0;
    std::vector<Lane> lanes;
    std::vector<Block> spare;
    std::vector<Transfer*> closed;
    std::size_t queuedBytes = 0;
    bool discard = false;
    bool woken = false;
};

// Waits for every submitted validity task, also when unwinding: the tasks
// reference the caller's locals.
struct TaskGroup {
    std::vector<std::future<void>> futures;
    ~TaskGroup() {
        for (auto& f : futures)
            if (f.valid()) f.wait();
    }
};

// Clears needsTransfer[i] for the items already valid on disk.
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
                if (isFileValid(it.target, it.size, it.sha1, verifyHashes)) needsTransfer[i] = 0;
            }
        }));
    }
    for (auto& f : group.futures) f.wait();
    for (auto& f : group.futures) f.get();  // first exception in submission order
}

// Woken when a host it waits for may have a free slot; from any thread, with
// the budget's lock held.
class HostWaiter {
public:
    virtual void wake() noexcept = 0;

protected:
    ~HostWaiter() = default;
};

// The sockets one batch has open to each host (name and port), over all its
// sessions: never more than kHostConnections. A slot is taken as libcurl opens
// a socket and given back as it closes it, so a connection kept alive between
// transfers counts as much as a busy one, and the streams HTTP/2 multiplexes
// on one connection count once.
class HostBudget {
public:
    explicit HostBudget(std::size_t sessions) : sessions(sessions) {}

    // The same number for a host in every session.
    int idOf(const std::string& key) {
        std::lock_guard lock(mutex);
        auto [it, added] = ids.try_emplace(key, static_cast<int>(open.size()));
        if (added) {
            open.push_back(0);
            waiting.emplace_back().reserve(sessions);  // take never allocates
        }
        return it->second;
    }

    // False when every slot of the host is taken: waiter is woken once one frees.
    bool take(int host, HostWaiter* waiter) noexcept {
        std::lock_guard lock(mutex);
        auto i = static_cast<std::size_t>(host);
        if (open[i] < kHostConnections) {
            ++open[i];
            return true;
        }
        auto& w = waiting[i];
        if (std::find(w.begin(), w.end(), waiter) == w.end() && w.size() < w.capacity()) w.push_back(waiter);
        return false;
    }

    void give(int host) noexcept {
        std::lock_guard lock(mutex);
        auto i = static_cast<std::size_t>(host);
        --open[i];
        for (HostWaiter* w : waiting[i]) w->wake();
        waiting[i].clear();
    }

    // Before the waiter goes: nobody wakes it any more.
    void leave(HostWaiter* waiter) noexcept {
        std::lock_guard lock(mutex);
        for (auto& w : waiting) w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
    }

private:
    const std::size_t sessions;
    std::mutex mutex;
    std::unordered_map<std::string, int> ids;
    std::vector<long> open;
    std::vector<std::vector<HostWaiter*>> waiting;
};

// "host:port" of a URL, as libcurl tells its connections apart; empty when
// it does not parse.
std::string hostKey(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string key;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        key = util::toLower(host) + ":" + port;
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return key;
}

std::size_t diskLanes() {
    const unsigned hw = util::hardwareConcurrency();
    return std::clamp<std::size_t>(hw > 1 ? hw - 1 : 1, 1, 4);
}

// Sessions for a large batch: one per two cores, up to kNetworkThreads, and
// never more than transfers may run at once.
std::size_t networkThreads(int maxParallel) {
    const unsigned byCores = std::clamp(util::hardwareConcurrency() / 2, 1u, kNetworkThreads);
    return std::min<std::size_t>(byCores, static_cast<std::size_t>(std::max(1, maxParallel)));
}

class DownloadSession final : public HostWaiter {
public:
    DownloadSession(DownloadResult& result, const DownloadOptions& options, const SessionLimits& limits,
                    ProgressSlot& slot, const std::atomic<bool>& abandoned, HostBudget& budget)
        : result(result),
          options(options),
          limits(limits),
          maxParallel(std::max(1, limits.parallel)),
          slot(slot),
          abandoned(abandoned),
          budget(budget),
          disk(diskLanes()) {
        room.cap = options.maxUnknownSize;
    }

    ~DownloadSession() {
        stopWaking();
        // Normal end, cancellation or an exception: nothing running survives,
        // and no part file of an unfinished transfer stays on disk.
        for (auto& t : owned) {
            if (t->easy) {
                if (t->pausedForRoom) dropHeldBytes(*t);
                curl_multi_remove_handle(multi, t->easy);
                curl_easy_cleanup(t->easy);
                t->easy = nullptr;
            }
        }
        disk.discardAndWait();
        for (auto& t : owned) {
            if (t->state != State::Running && t->state != State::Closing) continue;
            t->part.discard();
        }
        for (CURL* easy : idleHandles) curl_easy_cleanup(easy);
        closeConnections();
    }

    DownloadSession(const DownloadSession&) = delete;
    DownloadSession& operator=(const DownloadSession&) = delete;

    void enqueue(DownloadItem item) {
        auto t = std::make_unique<Transfer>();
        t->item = std::move(item);
        t->limit = t->item.size >= 0 ? static_cast<std::uint64_t>(t->item.size) : options.maxUnknownSize;
        if (t->item.size < 0) t->room = &room;
        t->lane = owned.size() % disk.laneCount();
        t->disk = &disk;
        t->session = this;
        t->host = hostIdOf(t->item.urls.empty() ? std::string() : t->item.urls.front());
        pushQueue(*t, false);
        owned.push_back(std::move(t));
    }

    // A host the session waits for may have a free slot again.
    void wake() noexcept override {
        std::lock_guard lock(wakeMutex);
        woken = true;
        if (wakeTarget) curl_multi_wakeup(wakeTarget);
        disk.wake();
    }

    // onTurn, when set, runs on this thread at every turn of the loop.
    void run(const std::function<void()>& onTurn) {
        for (const auto& t : owned)
            leavesByDir[t->item.target.parent_path().native()].push_back(t->item.target.filename().native());
        disk.reserveClosed(owned.size());
        if (queue.empty()) return;
        throwIfCancelled();

        openMulti();
        lastReport = Clock::now();

        fill();
        // Queued transfers left with nothing running wait for a slot.
        while (running > 0 || closing > 0 || !queue.empty()) {
            throwIfCancelled();
            int still = 0;
            curl_multi_perform(multi, &still);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                CURLcode code = msg->data.result;
                transferEnded(easy, code);  // msg is invalid from here on
            }
            disk.flush();
            for (Transfer* t : disk.takeClosed()) {
                --closing;
                decide(*t);
            }
            if (woken.exchange(false)) std::replace(tries.begin(), tries.end(), 0, 1);
            settleRoom();
            fill();
            if (Clock::now() - lastReport > kReportEvery) {
                publish(true);
                lastReport = Clock::now();
            }
            if (onTurn) onTurn();
            if (running == 0 && closing == 0 && queue.empty()) break;
            // Waiting for slots with nothing to do: the connections kept
            // alive here hold slots another session may be waiting for.
            if (running == 0 && closing == 0 && !sockets.empty()) {
                closeConnections();
                openMulti();
            }
            if (woken.load()) continue;
            // Closed files are picked up at the next turn; only when nothing
            // is on the network does the loop wait for them instead.
            if (running > 0 || closing == 0)
                curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
            else
                disk.waitClosed(std::chrono::milliseconds(kPollMs));
        }

        publish(false);
        // Its slots go to the sessions still running.
        stopWaking();
        closeConnections();
    }

private:
    void openMulti() {
        multi = curl_multi_init();
        if (!multi) throw std::runtime_error("curl_multi_init failed");
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limits.hostConnections);
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, limits.totalConnections);
        std::lock_guard lock(wakeMutex);
        wakeTarget = multi;
    }

    // Closes every connection (none may carry a transfer) and gives back the
    // slots of the sockets libcurl closed without telling.
    void closeConnections() noexcept {
        {
            std::lock_guard lock(wakeMutex);
            wakeTarget = nullptr;
        }
        if (multi) curl_multi_cleanup(multi);
        multi = nullptr;
        for (const auto& [fd, host] : sockets) budget.give(host);
        sockets.clear();
    }

    void stopWaking() noexcept {
        budget.leave(this);
        std::lock_guard lock(wakeMutex);
        wakeTarget = nullptr;
    }

    int hostIdOf(const std::string& url) {
        const int id = budget.idOf(hostKey(url));
        const auto n = static_cast<std::size_t>(id) + 1;
        if (queuedOf.size() < n) queuedOf.resize(n, 0);
        if (runningOf.size() < n) runningOf.resize(n, 0);
        if (multiplexed.size() < n) multiplexed.resize(n, 0);
        if (tries.size() < n) tries.resize(n, -1);
        return id;
    }

    void pushQueue(Transfer& t, bool front) {
        if (front)
            queue.push_front(&t);
        else
            queue.push_back(&t);
        ++queuedOf[static_cast<std::size_t>(t.host)];
    }

    // libcurl opens every socket of the session here. One to a host whose
    // slots are all taken is refused: the transfer ends and waits, queued,
    // until a slot frees.
    static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
        auto* t = static_cast<Transfer*>(user);
        return t->session->openSocket(*t, *addr);
    }

    curl_socket_t openSocket(Transfer& t, const curl_sockaddr& addr) noexcept {
        int host = t.host;
        try {
            char* url = nullptr;
            curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
            // After a redirect the socket may be for another host.
            if (url) host = hostIdOf(url);
        } catch (...) {
            return CURL_SOCKET_BAD;
        }
        if (!budget.take(host, this)) {
            t.refusedHost = host;
            tries[static_cast<std::size_t>(host)] = 0;
            return CURL_SOCKET_BAD;
        }
        const curl_socket_t fd = http::openPrivateSocket(addr);
        if (fd == CURL_SOCKET_BAD) {
            budget.give(host);
            return CURL_SOCKET_BAD;
        }
        if (auto& n = tries[static_cast<std::size_t>(host)]; n >= 0) ++n;
        try {
            auto [it, added] = sockets.try_emplace(fd, host);
            if (!added) {  // a number closed without the callback
                budget.give(it->second);
                it->second = host;
            }
        } catch (...) {
            ::close(fd);
            budget.give(host);
            return CURL_SOCKET_BAD;
        }
        return fd;
    }

    static int onCloseSocket(void* user, curl_socket_t fd) {
        auto* self = static_cast<DownloadSession*>(user);
        ::close(fd);
        if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
            const int host = it->second;
            self->sockets.erase(it);
            self->budget.give(host);
        }
        return 0;
    }

    // Transfers to a host the session has no more queued work for close
    // their connection when they end: kept alive, it would hold a slot.
    void closeWhenDone(Transfer& t) {
        if (t.forbidReuse || !t.easy) return;
        t.forbidReuse = true;
        curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
    }

    void throwIfCancelled() const {
        // Abandoned: another session of the batch failed, and the batch ends.
        if ((options.cancel && options.cancel->cancelled.load()) || abandoned.load()) throw CancelledError();
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (t->discarding) return n;
        if (t->writeFailed.load(std::memory_order_relaxed)) return 0;
        // Past the expected size (or the cap when none is known) the file is
        // wrong whatever follows: stop now rather than fill the disk.
        if (t->received + n > t->limit) {
            t->tooLarge = true;
            return 0;
        }
        // No room among the part files of unknown size: libcurl keeps these
        // bytes and hands them over again once the transfer goes on.
        if (t->room && t->room->held + n > t->room->cap) {
            if (!t->pausedForRoom) ++t->room->waiting;
            t->pausedForRoom = true;
            t->paused = true;
            t->wanted = n;
            return CURL_WRITEFUNC_PAUSE;
        }
        try {
            for (std::size_t done = 0; done < n;) {
                if (!t->staged.data) t->staged = t->disk->newBlock();
                const std::size_t k = std::min(n - done, kBlock - t->staged.size);
                std::memcpy(t->staged.data.get() + t->staged.size, data + done, k);
                t->staged.size += k;
                done += k;
                if (t->staged.size == kBlock) t->disk->write(*t, takeBlock(t->staged));
            }
        } catch (...) {
            return 0;  // libcurl ends the transfer with its write error
        }
        t->received += n;
        if (t->room) t->room->held += n;
        return n;
    }

    // Easy handles are reused: a handle is reset between transfers, so no
    // option carries over, but its buffers stay, which spares allocating and
    // touching fresh memory for every file.
    CURL* takeHandle() {
        if (idleHandles.empty()) return curl_easy_init();
        CURL* easy = idleHandles.back();
        idleHandles.pop_back();
        return easy;
    }

    void releaseHandle(CURL* easy) {
        curl_easy_reset(easy);
        try {
            idleHandles.push_back(easy);
        } catch (...) {
            curl_easy_cleanup(easy);
        }
    }

    // The folder the downloads belong to is still there (or none was named).
    bool ownerPresent() const {
        std::error_code ec;
        return options.within.empty() || fs::is_directory(options.within, ec);
    }

    // Starts the transfer on its current URL; false when no URL is left or
    // the part file cannot be opened.
    bool startTransfer(Transfer& t) {
        if (t.urlIndex >= t.item.urls.size()) return false;
        const fs::path parent = t.item.target.parent_path();
        if (!ownerPresent()) {
            t.ownFailure = "папка удалена";
            return false;
        }
        if (madeDirs.insert(parent.native()).second) {
            util::ensureDirInThing(parent);
            // What earlier downloads of this batch's targets left there and
            // nobody writes any more.
            if (auto it = leavesByDir.find(parent.native()); it != leavesByDir.end())
                util::removeDeadParts(parent, it->second);
        }
        t.part = util::PartFile::create(t.item.target, options.flush);
        if (!t.part.ok() && ownerPresent() && util::ensureDirInThing(parent))
            t.part = util::PartFile::create(t.item.target, options.flush);  // removed meanwhile?
        if (!t.part.ok()) return false;
        // Blocks arrive whole from the disk side: no second buffer in stdio.
        std::setvbuf(t.part.stream(), nullptr, _IONBF, 0);
        t.sha.init();
        t.received = 0;
        t.tooLarge = false;
        t.pausedForRoom = false;
        t.paused = false;
        t.discarding = false;
        t.preempted = false;
        t.refusedHost = -1;
        t.noSlot = false;
        t.forbidReuse = false;
        t.startOrder = ++starts;
        t.writeFailed = false;
        t.verdict = Verdict::TransferError;
        t.renameError.clear();

        CURL* easy = takeHandle();
        if (!easy) {
            t.part.discard();
            return false;
        }
        const std::string& url = t.item.urls[t.urlIndex];
        http::applyCommonOptions(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DownloadSession::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
        // A file asked for over TLS never continues in the clear.
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, http::redirectProtocolsFor(url));
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        // An announced length past the limit fails before the body.
        if (t.limit > 0 && t.limit <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
        // Waiting for a multiplexed connection only pays where HTTP/2 can be
        // negotiated; on plain HTTP libcurl would queue every transfer behind
        // the first connection instead of opening more.
        if (isHttps(url)) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &DownloadSession::onOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &DownloadSession::onCloseSocket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            releaseHandle(easy);
            t.part.discard();
            return false;
        }
        t.easy = easy;
        t.state = State::Running;
        ++running;
        ++runningOf[static_cast<std::size_t>(t.host)];
        if (queuedOf[static_cast<std::size_t>(t.host)] == 0) closeWhenDone(t);
        return true;
    }

    void fill() {
        bool drained = false;
        for (auto it = queue.begin(); it != queue.end() && running < maxParallel;) {
            Transfer* t = *it;
            // While a transfer waits for room, no other item of unknown size
            // starts and takes it.
            if (t->room && (room.waiting > 0 || room.preemptedFor)) break;
            // Its host has no free slot: the others go on meanwhile.
            const auto host = static_cast<std::size_t>(t->host);
            // Nor does it start while the session's connections to its host
            // are all busy (unless they multiplex): libcurl would hold it back
            // in a queue of its own, where it also holds up other hosts.
            if (tries[host] == 0 || (!multiplexed[host] && runningOf[host] >= limits.hostConnections)) {
                ++it;
                continue;
            }
            if (tries[host] > 0) --tries[host];
            it = queue.erase(it);
            if (--queuedOf[host] == 0) drained = true;
            if (!startTransfer(*t)) {
                if (tries[host] >= 0) ++tries[host];
                // never started: no finished transfer to count
                fail(*t, t->ownFailure.empty() ? "нет доступного источника" : t->ownFailure, false);
            }
        }
        if (!drained) return;
        for (auto& t : owned)
            if (t->state == State::Running && queuedOf[static_cast<std::size_t>(t->host)] == 0) closeWhenDone(*t);
    }

    // Records a failed item; one that had a transfer counts as done for the progress.
    void fail(Transfer& t, const std::string& why, bool countDone = true) {
        t.state = State::Failed;
        if (countDone) ++progress.doneFiles;
        ++result.failed;
        if (result.errors.size() < static_cast<std::size_t>(kMaxErrors))
            result.errors.push_back(util::pathToUtf8(t.item.target.filename()) + ": " + why);
        log::warn("download", "Failed {}: {}", util::pathToUtf8(t.item.target), why);
    }

    // libcurl is done with the attempt; the disk side still closes the file.
    void transferEnded(CURL* easy, CURLcode code) {
        Transfer* tp = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&tp));
        Transfer& t = *tp;
        t.status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
        t.code = code;
        t.codeText = code == CURLE_OK ? std::string() : http::transferErrorText(easy, code, 0);
        t.noSlot = code == CURLE_COULDNT_CONNECT && t.refusedHost >= 0;
        long version = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        if (version >= CURL_HTTP_VERSION_2_0) multiplexed[static_cast<std::size_t>(t.host)] = 1;
        stopAttempt(t);
    }

    // Takes the attempt off the network and has the disk side close its file.
    void stopAttempt(Transfer& t) {
        CURL* easy = t.easy;
        if (t.pausedForRoom) {
            t.pausedForRoom = false;
            --room.waiting;
            dropHeldBytes(t);
        }
        curl_multi_remove_handle(multi, easy);
        // A handle that held back paused bytes may still hand them to its
        // next transfer: it is not reused.
        if (t.paused)
            curl_easy_cleanup(easy);
        else
            releaseHandle(easy);
        t.easy = nullptr;
        --running;
        --runningOf[static_cast<std::size_t>(t.host)];
        t.state = State::Closing;
        ++closing;
        disk.close(t, takeBlock(t.staged));
    }

    // Outcome of an attempt whose file is closed: move into place, retry, or fail.
    void decide(Transfer& t) {
        // Its connection, kept alive, may serve one that waits.
        if (auto& n = tries[static_cast<std::size_t>(t.host)]; n >= 0 && !(t.noSlot && t.refusedHost == t.host)) ++n;
        if (t.room) t.room->held -= std::min(t.room->held, t.received);
        if (room.preemptedFor == &t) room.preemptedFor = nullptr;
        if (t.preempted || t.noSlot) {
            // Not a failure: the item starts over once there is room, or a
            // free slot for its host.
            if (t.noSlot) {
                log::debug("download", "{} waits for a free connection", util::pathToUtf8(t.item.target));
                t.host = t.refusedHost;
            }
            t.part.discard();
            t.state = State::Queued;
            pushQueue(t, true);
            return;
        }
        std::string why;
        switch (t.verdict) {
        case Verdict::Moved:
            t.state = State::Done;
            ++progress.doneFiles;
            ++result.downloaded;
            completedBytes += t.received;
            return;
        case Verdict::TransferError:
            why = t.status >= 400 || (t.code == CURLE_HTTP_RETURNED_ERROR && t.status > 0)
                      ? httpStatusMessage(static_cast<int>(t.status))
                      : t.codeText;
            log::debug("download", "{}: {} (HTTP {})", util::pathToUtf8(t.item.target), curl_easy_strerror(t.code),
                       t.status);
            break;
        case Verdict::WriteError: why = http::transferErrorText(CURLE_WRITE_ERROR); break;
        case Verdict::WrongSize: why = "неверный размер"; break;
        case Verdict::TooLarge: why = "файл больше допустимых " + util::formatSize(t.limit); break;
        case Verdict::WrongSha1: why = "контрольная сумма не совпала"; break;
        case Verdict::RenameFailed:
            log::debug("download", "rename: {}", t.renameError.message());
            why = "не удалось переместить файл на место";
            break;
        }

        t.part.discard();
        log::debug("download", "Attempt failed for {} from {}: {}", util::pathToUtf8(t.item.target),
                   http::redactUrl(t.item.urls[t.urlIndex]), why);
        if (t.urlIndex == 0) t.ownFailure = why;
        ++t.attempts;
        // Too large stays too large: the same address is not asked again.
        if (t.status == 403 || t.status == 404 || t.status == 410 || t.verdict == Verdict::TooLarge ||
            t.attempts >= 2) {
            ++t.urlIndex;
            t.attempts = 0;
            if (t.urlIndex < t.item.urls.size()) t.host = hostIdOf(t.item.urls[t.urlIndex]);
        }
        if (!startTransfer(t)) fail(t, t.ownFailure.empty() ? why : t.ownFailure);
    }

    // Transfers paused for room go on, oldest first, as soon as their bytes
    // fit. The oldest attempt holding bytes that does not fit stops the
    // youngest one holding bytes; any other that does not fit stops itself
    // and starts over later. So the oldest always moves on, nothing waits
    // paused on others (a paused stream can hold up its whole HTTP/2
    // connection), and the part files of unknown size together never pass
    // the cap.
    void settleRoom() {
        if (room.waiting == 0) return;
        std::vector<Transfer*> waiting;
        for (auto& t : owned)
            if (t->state == State::Running && t->pausedForRoom) waiting.push_back(t.get());
        std::sort(waiting.begin(), waiting.end(),
                  [](const Transfer* a, const Transfer* b) { return a->startOrder < b->startOrder; });
        for (Transfer* w : waiting) {
            if (w->state != State::Running || !w->pausedForRoom) continue;  // stopped meanwhile
            if (room.held + w->wanted <= room.cap) {
                w->pausedForRoom = false;
                --room.waiting;
                curl_easy_pause(w->easy, CURLPAUSE_CONT);  // may pause again at once
                continue;
            }
            Transfer* oldest = nullptr;
            Transfer* youngest = nullptr;
            for (auto& t : owned) {
                if (!t->room || t->state != State::Running || t->received == 0 || t.get() == w) continue;
                if (!oldest || t->startOrder < oldest->startOrder) oldest = t.get();
                if (!youngest || t->startOrder > youngest->startOrder) youngest = t.get();
            }
            if (oldest && oldest->startOrder < w->startOrder) {
                preempt(*w, *oldest);
            } else if (youngest) {
                preempt(*youngest, *w);
            }
            // else only finished files still hold the room: it frees at once
        }
    }

    // libcurl frees the bytes a paused transfer holds back only once they are
    // handed over: they are taken, and dropped, before the handle goes.
    static void dropHeldBytes(Transfer& t) {
        t.discarding = true;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }

    void preempt(Transfer& t, const Transfer& forWhom) {
        log::debug("download", "{} starts over later: files of unknown size hold {} bytes",
                   util::pathToUtf8(t.item.target), room.held);
        t.preempted = true;
        t.code = CURLE_ABORTED_BY_CALLBACK;
        room.preemptedFor = &forWhom;
        stopAttempt(t);
    }

    void publish(bool withRunning) {
        std::uint64_t bytes = completedBytes;
        if (withRunning)
            for (auto& t : owned)
                if (t->state == State::Running || t->state == State::Closing) bytes += t->received;
        slot.bytes.store(bytes, std::memory_order_relaxed);
        slot.doneFiles.store(progress.doneFiles, std::memory_order_relaxed);
    }

    DownloadResult& result;
    const DownloadOptions& options;
    const SessionLimits limits;
    const int maxParallel;
    ProgressSlot& slot;
    const std::atomic<bool>& abandoned;
    HostBudget& budget;
    std::unordered_map<curl_socket_t, int> sockets;  // open, with their host
    std::vector<int> queuedOf;    // queued transfers by host
    std::vector<int> runningOf;   // running transfers by host
    std::vector<char> multiplexed;  // hosts that answered over HTTP/2 or later
    // By host, once a socket to it was refused: how many more transfers may
    // start before one ends, gets a socket or the budget wakes the session
    // (each of which lets one more try). -1: no socket refused yet, no limit.
    std::vector<int> tries;
    std::atomic<bool> woken{false};
    std::mutex wakeMutex;
    CURLM* wakeTarget = nullptr;  // the multi handle a wake interrupts
    DownloadProgress progress;  // only doneFiles is kept here
    CURLM* multi = nullptr;
    std::deque<Transfer*> queue;
    std::vector<std::unique_ptr<Transfer>> owned;
    int running = 0;  // attempts libcurl is working on
    int closing = 0;  // attempts whose file the disk side is closing
    std::uint64_t completedBytes = 0;
    UnsizedRoom room;
    std::uint64_t starts = 0;  // attempts started, for their age
    std::unordered_set<std::string> madeDirs;  // folders ensured in this call
    std::unordered_map<std::string, std::vector<std::string>> leavesByDir;  // the targets' names by folder
    std::vector<CURL*> idleHandles;
    Clock::time_point lastReport;
    DiskSide disk;  // declared last: destroyed first, before the transfers it points to
};

} // namespace

DownloadResult downloadAll(std::vector<DownloadItem> items, const DownloadOptions& given) {
    checkMayWaitForPool("downloadAll");
    // Inside a job the job's token stops the batch even when none was handed over.
    DownloadOptions options = given;
    if (!options.cancel) options.cancel = currentCancelToken();
    // The first item naming a target wins; later ones count nowhere.
    {
        std::unordered_set<std::string> seen;
        seen.reserve(items.size());
        std::size_t kept = 0;
        for (auto& it : items) {
            if (!seen.insert(util::pathToUtf8(it.target)).second) continue;
            if (&items[kept] != &it) items[kept] = std::move(it);
            ++kept;
        }
        items.resize(kept);
    }

    std::vector<unsigned char> needsTransfer(items.size(), 1);
    testExisting(items, needsTransfer, options.verifyHashes);

    std::size_t toTransfer = 0;
    for (unsigned char n : needsTransfer) toTransfer += n;
    const std::size_t sessionCount = toTransfer >= kSplitFrom ? networkThreads(options.maxParallel) : 1;

    DownloadResult result;
    DownloadProgress progress;
    std::vector<DownloadResult> results(sessionCount);
    std::vector<ProgressSlot> slots(sessionCount);
    std::atomic<bool> abandoned{false};
    HostBudget budget(sessionCount);
    std::vector<std::unique_ptr<DownloadSession>> sessions;
    {
        const int parallel = std::max(1, options.maxParallel);
        const int count = static_cast<int>(sessionCount);
        for (int k = 0; k < count; ++k) {
            SessionLimits limits;
            limits.parallel = std::max(1, parallel / count + (k < parallel % count ? 1 : 0));
            limits.totalConnections = std::max(1L, kTotalConnections / count);
            // One connection of the session stays for other hosts: a host
            // whose answers are slow never holds up the rest of its share.
            limits.hostConnections = std::min(kHostConnections, std::max(1L, limits.totalConnections - 1));
            sessions.push_back(
                std::make_unique<DownloadSession>(results[k], options, limits, slots[k], abandoned, budget));
        }
    }
    // Items without a size all go to the first session (their room is one for
    // the batch); the others to whichever session has the fewest bytes so far.
    std::vector<std::uint64_t> bytesOf(sessionCount, 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!needsTransfer[i]) {
            ++result.upToDate;
            continue;
        }
        std::size_t k = 0;
        if (items[i].size >= 0)
            k = static_cast<std::size_t>(std::min_element(bytesOf.begin(), bytesOf.end()) - bytesOf.begin());
        // A small file still costs a request.
        bytesOf[k] += static_cast<std::uint64_t>(std::max<std::int64_t>(items[i].size, 0)) + 16 * 1024;
        if (items[i].size > 0) progress.totalBytes += static_cast<std::uint64_t>(items[i].size);
        ++progress.totalFiles;
        sessions[k]->enqueue(std::move(items[i]));
    }
    if (!items.empty())
        log::info("download", "{} files: {} up to date, {} to transfer", items.size(), result.upToDate,
                  items.size() - static_cast<std::size_t>(result.upToDate));

    const auto start = Clock::now();
    auto lastReport = start;
    auto report = [&](bool withRunning) {
        std::uint64_t bytes = 0, done = 0;
        for (auto& s : slots) {
            bytes += s.bytes.load(std::memory_order_relaxed);
            done += s.doneFiles.load(std::memory_order_relaxed);
        }
        progress.downloadedBytes = bytes;
        progress.doneFiles = done;
        if (withRunning) {
            double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            progress.bytesPerSecond = elapsed > 0.2 ? static_cast<double>(bytes) / elapsed : 0.0;
        }
        options.onProgress(progress);
    };
    std::function<void()> onTurn;
    if (options.onProgress)
        onTurn = [&] {
            if (Clock::now() - lastReport <= kReportEvery) return;
            report(true);
            lastReport = Clock::now();
        };

    // The first failure of any session ends the batch and is the one thrown.
    std::mutex mutex;
    std::condition_variable cv;
    std::exception_ptr firstError;
    std::size_t helpersDone = 0;
    auto runSession = [&](std::size_t k, const std::function<void()>& turn) {
        try {
            sessions[k]->run(turn);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!firstError) firstError = std::current_exception();
            abandoned = true;
        }
    };
    std::vector<std::thread> helpers;
    // Joined however this ends: the sessions they run live in this frame.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joinAll{helpers};
    for (std::size_t k = 1; k < sessionCount; ++k) {
        try {
            helpers.emplace_back([&, k] {
                runSession(k, nullptr);
                std::lock_guard lock(mutex);
                ++helpersDone;
                cv.notify_all();
            });
        } catch (...) {
            abandoned = true;
            throw;
        }
    }
    runSession(0, onTurn);
    {
        std::unique_lock lock(mutex);
        while (helpersDone < helpers.size()) {
            cv.wait_for(lock, kReportEvery);
            if (onTurn && !abandoned) {
                lock.unlock();
                onTurn();
                lock.lock();
            }
        }
    }
    for (auto& t : helpers) t.join();
    // Each session removes the part files of its unfinished transfers.
    sessions.clear();
    if (firstError) std::rethrow_exception(firstError);

    for (auto& r : results) {
        result.downloaded += r.downloaded;
        result.failed += r.failed;
        for (auto& e : r.errors)
            if (result.errors.size() < static_cast<std::size_t>(kMaxErrors)) result.errors.push_back(std::move(e));
    }
    if (options.onProgress) report(false);
    if (result.downloaded || result.failed)
        log::info("download", "Done: {} downloaded, {} failed", result.downloaded, result.failed);
    return result;
}

} // namespace mc
