#pragma once
// The connections one download batch may open to each host, over all its
// sessions.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/net/download_transfer.h"

namespace mc::downloads {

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
    int idOf(const std::string& key);

    // False when every slot of the host is taken: waiter is woken once one frees.
    bool take(int host, HostWaiter* waiter) noexcept;

    void give(int host) noexcept;

    // Before the waiter goes: nobody wakes it any more.
    void leave(HostWaiter* waiter) noexcept;

private:
    const std::size_t sessions;
    std::mutex mutex;
    std::unordered_map<std::string, int> ids;
    std::vector<long> open;
    std::vector<std::vector<HostWaiter*>> waiting;
};

// "host:port" of a URL, as libcurl tells its connections apart; empty when
// it does not parse.
std::string hostKey(const std::string& url);

} // namespace mc::downloads
