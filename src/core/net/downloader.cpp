#include "core/net/downloader.h"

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

#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/thread_rules.h"
#include "core/net/download_disk.h"
#include "core/net/download_flusher.h"
#include "core/net/download_session.h"

namespace fs = std::filesystem;

namespace mc {


namespace {

using namespace downloads;

// Sessions for a large batch: one per two cores, up to kNetworkThreads, and
// never more than transfers may run at once.
std::size_t networkThreads(int maxParallel) {
    const unsigned byCores = std::clamp(util::hardwareConcurrency() / 2, 1u, kNetworkThreads);
    return std::min<std::size_t>(byCores, static_cast<std::size_t>(std::max(1, maxParallel)));
}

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
    // Outlives the sessions: their disk sides wait for it.
    std::unique_ptr<Flusher> flusher;
    if (options.flush == util::PartFile::Flush::Each) {
        flusher = std::make_unique<Flusher>([](Transfer& t) noexcept { t.disk->flushed(t); });
        flusher->reserve(toTransfer);
    }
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
                std::make_unique<DownloadSession>(results[k], options, limits, slots[k], abandoned, budget, flusher.get()));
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
        if (r.localError != 0 && result.localError == 0) {
            result.localError = r.localError;
            result.ownerGone = r.ownerGone;
            result.localPath = r.localPath;
        }
        for (auto& e : r.errors)
            if (result.errors.size() < static_cast<std::size_t>(kMaxErrors)) result.errors.push_back(std::move(e));
    }
    if (options.onProgress) report(false);
    if (result.downloaded || result.failed)
        log::info("download", "Done: {} downloaded, {} failed", result.downloaded, result.failed);
    return result;
}

} // namespace mc
