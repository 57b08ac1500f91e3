#include "app/loader_list.h"

#include <exception>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/main_thread.h"
#include "core/thread_pool.h"
#include "install/mod_loaders.h"

namespace mc::common {

namespace {

struct LoaderLists {
    std::mutex mutex;
    // Entries are written once and never changed or removed, so a returned
    // pointer stays valid and is read without the lock.
    std::map<std::string, std::vector<std::string>> lists;
    std::map<std::string, bool> requested;
};

LoaderLists& cache() {
    static auto* c = new LoaderLists;  // pool tasks may still finish at exit
    return *c;
}

void fetchList(const std::string& key, const std::string& loaderId, const std::string& gameVersion) {
    std::vector<std::string> labels;
    try {
        labels = loaderVersionLabels(loaders::listVersions(parseLoaderType(loaderId), gameVersion));
    } catch (const std::exception& e) {
        log::write(log::Warn, "ui", "loader list: " + std::string(e.what()));
        labels = {kAutoLoaderVersion};
    }
    auto& c = cache();
    {
        std::lock_guard lock(c.mutex);
        c.lists[key] = std::move(labels);
        c.requested[key] = false;
    }
    wakeMainThread();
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

std::string loaderVersionOfLabel(const std::string& label) { return label.substr(0, label.find(' ')); }

const std::vector<std::string>* loaderVersions(const std::string& loaderId, const std::string& gameVersion) {
    if (loaderId == "vanilla" || gameVersion.empty()) return nullptr;
    const std::string key = loaderListKey(loaderId, gameVersion);
    auto& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.lists.find(key); it != c.lists.end()) return &it->second;
        bool& mark = c.requested[key];
        if (mark) return nullptr;
        mark = true;
    }
    ThreadPool::instance().enqueue([key, loaderId, gameVersion] { fetchList(key, loaderId, gameVersion); });
    return nullptr;
}

} // namespace mc::common
