// A download session's connections: every socket counted against the
// batch's host budget, easy handles reused between transfers.

#include "core/net/download_session.h"

#include <algorithm>

#include <unistd.h>

#include "core/base/log.h"
#include "core/net/http_curl.h"

namespace mc::downloads {

void DownloadSession::openMulti() {
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limits.hostConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, limits.totalConnections);
    // The pointer is published only after the options are set, and under the lock because a wake
    // may come from another thread.
    std::lock_guard lock(wakeMutex);
    wakeTarget = multi;
}

void DownloadSession::closeConnections() noexcept {
    {
        // Cleared before the cleanup, so no other thread finds a freed multi handle here.
        std::lock_guard lock(wakeMutex);
        wakeTarget = nullptr;
    }
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    // Sockets reported through onCloseSocket have already left the map, so each slot goes back
    // once, and only after its socket is closed.
    for (const auto& [fd, host] : sockets) budget.give(host);
    sockets.clear();
}

int DownloadSession::hostIdOf(const std::string& url) {
    const int id = budget.idOf(hostKey(url));
    // Ids are shared by all sessions, so one may skip ahead: id 4 in a session that knew only host
    // 0 grows the vectors from 1 to 5.
    const auto n = static_cast<std::size_t>(id) + 1;
    if (queuedOf.size() < n) queuedOf.resize(n, 0);
    if (runningOf.size() < n) runningOf.resize(n, 0);
    if (multiplexed.size() < n) multiplexed.resize(n, 0);
    if (tries.size() < n) tries.resize(n, -1);
    return id;
}

curl_socket_t DownloadSession::onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    return t->session->openSocket(*t, *addr);
}

curl_socket_t DownloadSession::openSocket(Transfer& t, const curl_sockaddr& addr) noexcept {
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
        // take has listed this session as a waiter; at 0, no further transfer to the host starts
        // until something raises the count.
        tries[static_cast<std::size_t>(host)] = 0;
        return CURL_SOCKET_BAD;
    }
    const curl_socket_t fd = http::openPrivateSocket(addr);
    if (fd == CURL_SOCKET_BAD) {
        budget.give(host);
        return CURL_SOCKET_BAD;
    }
    // Only a limited host gains a try: raising -1 would give 0, turning "no limit" into "none may
    // start".
    if (auto& n = tries[static_cast<std::size_t>(host)]; n >= 0) ++n;
    try {
        auto [it, added] = sockets.try_emplace(fd, host);
        if (!added) {  // a number closed without the callback
            // The system reuses descriptor numbers: if 12 is still listed for host 1 and now opens
            // for host 3, host 1 gets its slot back.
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

int DownloadSession::onCloseSocket(void* user, curl_socket_t fd) {
    auto* self = static_cast<DownloadSession*>(user);
    ::close(fd);
    // The slot is freed after the close, so the host's count never falls below its open sockets;
    // an unlisted descriptor holds no slot.
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
        const int host = it->second;
        self->sockets.erase(it);
        self->budget.give(host);
    }
    return 0;
}

void DownloadSession::closeWhenDone(Transfer& t) {
    if (t.forbidReuse || !t.easy) return;
    t.forbidReuse = true;
    curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
}

CURL* DownloadSession::takeHandle() {
    if (idleHandles.empty()) return curl_easy_init();
    CURL* easy = idleHandles.back();
    idleHandles.pop_back();
    return easy;
}

void DownloadSession::releaseHandle(CURL* easy) {
    curl_easy_reset(easy);
    try {
        // Growing the list can throw; the handle is then freed instead of leaking.
        idleHandles.push_back(easy);
    } catch (...) {
        curl_easy_cleanup(easy);
    }
}

} // namespace mc::downloads
