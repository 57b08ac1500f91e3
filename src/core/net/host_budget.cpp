/*
 * Counts a batch's open sockets per host under one mutex. hostKey and idOf turn a URL into an
 * index, take claims a slot or lists the waiter, and give frees one and wakes those listed.
 * Indexes go unchecked, so they must come from idOf.
 */
#include "core/net/host_budget.h"

#include <algorithm>

#include <curl/curl.h>

#include "core/base/text.h"

namespace mc::downloads {

int HostBudget::idOf(const std::string& key) {
    std::lock_guard lock(mutex);
    auto [it, added] = ids.try_emplace(key, static_cast<int>(open.size()));
    if (added) {
        open.push_back(0);
        waiting.emplace_back().reserve(sessions);  // take never allocates
    }
    return it->second;
}

bool HostBudget::take(int host, HostWaiter* waiter) noexcept {
    std::lock_guard lock(mutex);
    auto i = static_cast<std::size_t>(host);
    if (open[i] < kHostConnections) {
        ++open[i];
        return true;
    }
    auto& w = waiting[i];
    // A waiter is listed once per host, however many of its transfers are refused.
    if (std::find(w.begin(), w.end(), waiter) == w.end() && w.size() < w.capacity()) w.push_back(waiter);
    return false;
}

void HostBudget::give(int host) noexcept {
    std::lock_guard lock(mutex);
    auto i = static_cast<std::size_t>(host);
    --open[i];
    // All are woken for one slot; losers list themselves again through take. The mutex is held, so
    // wake must not call back into the budget.
    for (HostWaiter* w : waiting[i]) w->wake();
    waiting[i].clear();
}

void HostBudget::leave(HostWaiter* waiter) noexcept {
    std::lock_guard lock(mutex);
    for (auto& w : waiting) w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
}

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

} // namespace mc::downloads
