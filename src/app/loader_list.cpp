/*
 * Turns a loader and game version pair into combo labels without blocking the caller.
 * loaderListState looks the key up in the shared cache; on a miss it marks the key as requested
 * and queues fetchList on the thread pool. fetchList stores a list or a failure record, clears the
 * mark and wakes the main thread, so a later lookup finds the outcome. A key whose fetch failed is
 * fetched again only through retryLoaderVersions.
 */
#include "app/loader_list.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "install/mod_loaders.h"

namespace mc::common {

namespace {

// The count grows with each failed fetch of a key, and a success erases the record, so it counts
// failures in a row.
struct Failure {
    std::string error;
    int count = 0;
    std::int64_t atMs = 0;
};

struct LoaderLists {
    std::mutex mutex;
    // Entries are written once and never changed or removed, so a returned
    // pointer stays valid and is read without the lock. Only answers are
    // kept: a failed fetch is no list of "no versions".
    std::map<std::string, std::vector<std::string>> lists;
    // True from the moment a fetch is queued until its outcome is stored; this keeps two fetches
    // of one key from overlapping.
    std::map<std::string, bool> requested;
    std::map<std::string, Failure> failures;  // the last fetch of the key failed
};

LoaderLists& cache() {
    static auto* c = new LoaderLists;  // pool tasks may still finish at exit
    return *c;
}

void fetchList(const std::string& key, const std::string& loaderId, const std::string& gameVersion) {
    std::optional<std::vector<std::string>> labels;
    std::string error;
    try {
        labels = loaderVersionLabels(loaders::listVersions(parseLoaderType(loaderId), gameVersion));
    } catch (...) {
        error = userMessage(std::current_exception());
        log::write(log::Warn, "ui", "loader list: " + technicalMessage(std::current_exception()));
    }
    auto& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (labels) {
            c.lists[key] = std::move(*labels);
            c.failures.erase(key);
        } else {
            // operator[] makes a zeroed record on the first failure, so two failures give a count
            // of 1, then 2.
            Failure& f = c.failures[key];
            f.error = std::move(error);
            ++f.count;
            f.atMs = util::nowMs();
        }
        // Cleared under the same lock that stores the outcome. Were it cleared earlier, a lookup
        // in between could find neither list nor mark and queue a second fetch.
        c.requested[key] = false;
    }
    wakeMainThread();
}

// Under the lock: queues the fetch of key unless one runs; true when queued.
bool markRequested(LoaderLists& c, const std::string& key) {
    bool& mark = c.requested[key];
    if (mark) return false;
    mark = true;
    return true;
}

void enqueueFetch(const std::string& key, const std::string& loaderId, const std::string& gameVersion) {
    ThreadPool::instance().enqueue([key, loaderId, gameVersion] { fetchList(key, loaderId, gameVersion); });
}

} // namespace

std::string loaderListKey(const std::string& loaderId, const std::string& gameVersion) {
    return loaderId + "|" + gameVersion;
}

std::string loaderVersionLabel(const loaders::LoaderVersion& v) {
    std::string label = v.version;
    if (v.recommended) label += "  ★";
    if (!v.stable) label += "  (beta)";
    return label;
}

std::vector<std::string> loaderVersionLabels(const std::vector<loaders::LoaderVersion>& list) {
    std::vector<std::string> labels{kAutoLoaderVersion};
    labels.reserve(list.size() + 1);
    for (const auto& v : list) labels.push_back(loaderVersionLabel(v));
    return labels;
}

// find gives npos for a label without a space and substr then keeps it whole, so "0.15.7  ★" and
// "0.15.7" both give "0.15.7".
std::string loaderVersionOfLabel(const std::string& label) { return label.substr(0, label.find(' ')); }

const std::vector<std::string>* loaderVersions(const std::string& loaderId, const std::string& gameVersion) {
    return loaderListState(loaderId, gameVersion).labels;
}

LoaderListState loaderListState(const std::string& loaderId, const std::string& gameVersion) {
    LoaderListState out;
    if (loaderId == "vanilla" || gameVersion.empty()) return out;
    const std::string key = loaderListKey(loaderId, gameVersion);
    auto& c = cache();
    bool start = false;
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.lists.find(key); it != c.lists.end()) {
            out.labels = &it->second;
            return out;
        }
        if (auto it = c.failures.find(key); it != c.failures.end()) {
            out.error = it->second.error;
            out.failures = it->second.count;
            out.lastFailureMs = it->second.atMs;
            // True here means a retry is under way; the old error is still reported until
            // fetchList replaces or erases it.
            out.loading = c.requested[key];
            return out;  // asked again only by a retry
        }
        start = markRequested(c, key);
        out.loading = true;
    }
    if (start) enqueueFetch(key, loaderId, gameVersion);
    return out;
}

void retryLoaderVersions(const std::string& loaderId, const std::string& gameVersion) {
    if (loaderId == "vanilla" || gameVersion.empty()) return;
    const std::string key = loaderListKey(loaderId, gameVersion);
    auto& c = cache();
    {
        std::lock_guard lock(c.mutex);
        // markRequested must stay last: it sets the mark, and returning after that without
        // queueing would leave the key blocked.
        if (c.lists.count(key) || !c.failures.count(key) || !markRequested(c, key)) return;
    }
    enqueueFetch(key, loaderId, gameVersion);
}

std::string loaderListFailureText(const std::string& loaderLabel, const std::string& error) {
    return "Не удалось получить список версий " + loaderLabel + (error.empty() ? std::string() : ": " + error);
}

} // namespace mc::common
