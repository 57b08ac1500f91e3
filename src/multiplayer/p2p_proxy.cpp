// Local TCP proxies of the members and the proxied connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/base/log.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

namespace {
using nlohmann::json;
constexpr const char* kLanGroup = "224.0.2.60";
constexpr std::uint16_t kLanPort = 4445;
constexpr auto kWorldConnectTimeout = std::chrono::seconds(3);

// Bytes the socket took at once (maybe 0); -1 when it failed.
long sendNow(net::Socket s, const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::send(s, data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1;
        }
    }
    return static_cast<long>(done);
}

void takeFront(Backlog& b, std::size_t n) {
    b.size -= n;
    while (n > 0) {
        std::size_t left = b.pieces.front().size() - b.frontTaken;
        if (n < left) {
            b.frontTaken += n;
            return;
        }
        n -= left;
        b.pieces.pop_front();
        b.frontTaken = 0;
    }
}

// Writes the backlog's pieces, many at a time, as far as the socket takes
// them; the bytes written (maybe 0), or -1 when the socket failed.
long sendBacklog(net::Socket s, Backlog& b) {
    constexpr std::size_t kPiecesAtOnce = 64;
    std::size_t done = 0;
    while (b.size > 0) {
        iovec iov[kPiecesAtOnce];
        std::size_t count = 0, from = b.frontTaken;
        for (auto it = b.pieces.begin(); it != b.pieces.end() && count < kPiecesAtOnce; ++it, from = 0)
            iov[count++] = iovec{it->data() + from, it->size() - from};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t w = ::sendmsg(s, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            takeFront(b, static_cast<std::size_t>(w));
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1;
        }
    }
    return static_cast<long>(done);
}

void append(Backlog& b, const char* data, std::size_t n) {
    // A game's many small frames join the last piece instead of adding one each.
    if (!b.pieces.empty() && b.pieces.back().size() + n <= kMaxDataFrame)
        b.pieces.back().append(data, n);
    else
        b.pieces.emplace_back(data, n);
    b.size += n;
}

// Bytes that left the backlog leave the pools too.
void givePools(Conn& conn, std::size_t n) {
    if (conn.pool) conn.pool->fetch_sub(n);
    if (conn.peerPool) conn.peerPool->fetch_sub(n);
}

// Room for n more bytes in the pools, taken; false (nothing taken) when either is full.
bool takePools(Conn& conn, std::size_t n) {
    if (conn.peerPool && conn.peerPool->fetch_add(n) + n > kMaxBacklogPerPeer) {
        conn.peerPool->fetch_sub(n);
        return false;
    }
    if (conn.pool && conn.pool->fetch_add(n) + n > kMaxBacklogTotal) {
        conn.pool->fetch_sub(n);
        if (conn.peerPool) conn.peerPool->fetch_sub(n);
        return false;
    }
    return true;
}

void releaseBacklog(Conn& conn) {
    givePools(conn, conn.backlog.size);
    conn.backlog = Backlog{};
}
} // namespace

Conn::~Conn() {
    releaseBacklog(*this);
    net::closeSocket(sock);
}

bool flushConn(Conn& conn, SteadyClock::time_point now) {
    if (conn.connecting || conn.backlog.size == 0) return true;
    long w = sendBacklog(conn.sock, conn.backlog);
    if (w < 0) return false;
    if (w > 0) {
        conn.progressAt = now;
        givePools(conn, static_cast<std::size_t>(w));
    }
    return true;
}

bool writeConn(Conn& conn, const char* data, std::size_t n, SteadyClock::time_point now, bool* waiting) {
    std::lock_guard lock(conn.writeLock);
    return writeConnLocked(conn, data, n, now, waiting);
}

bool writeConnLocked(Conn& conn, const char* data, std::size_t n, SteadyClock::time_point now, bool* waiting) {
    if (conn.closed) return false;
    // What waits goes first; the socket may have room again before the pump sees it.
    if (!flushConn(conn, now)) return false;
    if (!conn.connecting && conn.backlog.size == 0) {
        long w = sendNow(conn.sock, data, n);
        if (w < 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    if (n > 0) {
        if (conn.backlog.size + n > kMaxConnBacklog) return false;
        if (!takePools(conn, n)) return false;
        // The wait for the socket begins.
        if (conn.backlog.size == 0) conn.progressAt = now;
        append(conn.backlog, data, n);
    }
    if (waiting) *waiting = conn.backlog.size > 0;
    return true;
}

bool endConn(Conn& conn) {
    if (conn.closed.exchange(true)) return false;
    {
        // No write comes after this: writers look at closed under the same lock.
        std::lock_guard lock(conn.writeLock);
        releaseBacklog(conn);
    }
    // Wakes the pump; the socket itself closes with the last reference.
    net::shutdownBoth(conn.sock);
    return true;
}

std::size_t Mesh::Impl::connsOf(const std::string& id) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& [k, c] : conns) n += c->peerId == id;
    return n;
}

bool Mesh::Impl::roomForConn(const std::string& peerId) {
    return !leaving && conns.size() < kMaxConns && connsOf(peerId) < kMaxConnsPerPeer;
}

bool Mesh::Impl::allowNewConn(Peer& peer) {
    auto t = now();
    if (!peer.connAllowanceAt) {
        peer.connAllowance = newConnBurst;
    } else if (t > *peer.connAllowanceAt) {
        double secs = std::chrono::duration<double>(t - *peer.connAllowanceAt).count();
        peer.connAllowance = std::min(newConnBurst, peer.connAllowance + secs * newConnsPerSecond);
    }
    peer.connAllowanceAt = t;
    if (peer.connAllowance >= 1) {
        peer.connAllowance -= 1;
        if (peer.connsRefusedFast > 1)
            log::warn("p2p", "Refused {} new connections from {} in all: opened too fast", peer.connsRefusedFast,
                      peer.name);
        peer.connsRefusedFast = 0;
        return true;
    }
    // A member opening and closing ids in a loop would otherwise make the
    // world accept thousands of connections a second; one line per flood.
    if (peer.connsRefusedFast++ == 0)
        log::warn("p2p", "{} opens connections faster than {} a second; refusing new ones", peer.name,
                  newConnsPerSecond);
    return false;
}

void Mesh::Impl::rememberClosed(Peer& peer, std::uint32_t id) {
    if (!peer.closedIds.insert(id).second) return;
    peer.closedOrder.push_back(id);
    if (peer.closedOrder.size() > kClosedIdsKept) {
        peer.closedIds.erase(peer.closedOrder.front());
        peer.closedOrder.pop_front();
    }
}

void Mesh::Impl::registerConn(const std::shared_ptr<Conn>& conn) {
    conns.emplace(conn->id, conn);
    if (!pumpThread.joinable()) startPump();
    wakePump();
}

void Mesh::Impl::startProxy(const std::shared_ptr<Peer>& peer) {
    std::string error;
    int port = 0;
    net::Socket s = net::listenTcp(peer->proxyHost, 25565, &port, &error);
    if (s == net::kInvalidSocket) s = net::listenTcp(peer->proxyHost, 0, &port, &error);
    if (s == net::kInvalidSocket) {
        peer->proxyHost = "127.0.0.1";
        s = net::listenTcp(peer->proxyHost, 0, &port, &error);
    }
    if (s == net::kInvalidSocket) {
        log::warn("p2p", "proxy listen failed: {}", error);
        return;
    }
    peer->proxySocket = s;
    peer->proxyPort = port;
    log::info("p2p", "Proxy for {} on {}:{}", peer->name, peer->proxyHost, port);
    std::weak_ptr<Peer> weak = peer;
    startHelper([this, weak, s] { acceptLoop(weak, s, false); });

    // Multicast routed through a real interface is dropped by the kernel when
    // its source is a 127.x address, so the game would never see the
    // announcement. Then the announcement comes from that interface's address
    // (and still never leaves the machine) and the proxy listens there too,
    // for clients on this machine only.
    std::string source = net::sourceAddressFor(kLanGroup, kLanPort);
    if (!source.empty() && source.rfind("127.", 0) != 0) {
        int lanPort = 0;
        net::Socket ls = net::listenTcp(source, 0, &lanPort, &error);
        if (ls != net::kInvalidSocket) {
            peer->lanHost = source;
            peer->lanProxySocket = ls;
            peer->lanProxyPort = lanPort;
            startHelper([this, weak, ls] { acceptLoop(weak, ls, true); });
        }
    }
}

void Mesh::Impl::acceptLoop(std::weak_ptr<Peer> weak, net::Socket listener, bool localOnly) {
    // Anyone on the network can knock on the interface's port: the first
    // refusal is logged, the rest only counted.
    long refused = 0;
    for (;;) {
        net::Socket s = net::accept(listener);
        if (s == net::kInvalidSocket) break;
        auto peer = weak.lock();
        if (!peer || !running) {
            net::closeSocket(s);
            continue;  // the listener is shut down next; accept then fails
        }
        if (localOnly) {
            std::string from = net::peerAddress(s);
            if (!net::isLocalAddress(from)) {
                if (refused++ == 0) log::warn("p2p", "Refused proxy connection from {}", from);
                net::closeSocket(s);
                continue;
            }
        }
        net::setNoDelay(s);
        auto conn = std::make_shared<Conn>();
        conn->peerId = peer->id;
        conn->sock = s;
        conn->direct = peer->dcOpen.load();
        conn->resumable = offersResume && peer->resumes;
        conn->pool = backlogPool;
        conn->peerPool = peer->backlogBytes;
        std::lock_guard lock(mutex);
        if (!roomForConn(peer->id)) continue;  // closed with conn
        std::uint32_t id;
        do id = static_cast<std::uint32_t>(rng());
        while (id == 0 || conns.count(id));
        conn->id = id;
        registerConn(conn);
    }
    if (refused > 1) log::warn("p2p", "Refused {} proxy connections from other machines in all", refused);
    // Only this thread closes the listener; others shut it down to wake us.
    net::closeSocket(listener);
}

void Mesh::Impl::onConnData(const std::string& sender, std::uint32_t id, const char* data, std::size_t n) {
    auto conn = connForData(sender, id, false);
    // (bytes without offsets would put a resumable connection's count out of step)
    if (!conn || conn->resumable || n == 0) return;
    bool waiting = false;
    if (!writeConn(*conn, data, n, now(), &waiting)) {
        if (!conn->closed) log::warn("p2p", "Connection {} on this machine takes no more bytes; closing it", id);
        closeConn(id, true, conn.get());
    } else if (waiting) {
        wakePump();
    }
}

std::shared_ptr<Conn> Mesh::Impl::connForData(const std::string& sender, std::uint32_t id, bool resumable,
                                              std::uint64_t offset) {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Peer> refusedPeer;
    std::optional<int> port;
    std::string error;
    {
        // Looking up and opening under one lock: the first frames of one id may
        // arrive on two threads at once (channel and relay), and only one opens.
        std::lock_guard lock(mutex);
        auto it = conns.find(id);
        // (the member is the one that has it; a rejoin changes it under this lock)
        if (it != conns.end()) return it->second->peerId == sender ? it->second : nullptr;
        // Only members introduced by the server may open connections.
        auto p = peers.find(sender);
        if (p == peers.end() || leaving) return nullptr;
        // Late bytes of a connection that ended: never a new one.
        if (p->second->closedIds.count(id)) return nullptr;
        port = lanPort;
        if (!port) return nullptr;
        if (resumable && offset > 0) {
            // The middle of a connection this side never had (this program
            // started anew meanwhile): no world connection, the member's end closes.
            refusedPeer = p->second;
        } else {
            if (!roomForConn(sender) || !allowNewConn(*p->second)) {
                refusedPeer = p->second;
            } else {
                conn = openToWorld(sender, id, *port, error, resumable);
                if (!conn) refusedPeer = p->second;
            }
        }
        if (refusedPeer) rememberClosed(*refusedPeer, id);
    }
    if (refusedPeer) {
        if (!error.empty()) log::warn("p2p", "cannot reach local LAN world on {}: {}", *port, error);
        sendControl(refusedPeer, {{"type", "close-conn"}, {"id", id}});
        return nullptr;
    }
    return conn;
}

std::shared_ptr<Conn> Mesh::Impl::openToWorld(const std::string& sender, std::uint32_t id, int port,
                                              std::string& error, bool resumable) {
    // Never waits: the pump sees the connection through.
    net::Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s == net::kInvalidSocket) {
        error = std::error_code(errno, std::system_category()).message();
        return nullptr;
    }
    net::setNoDelay(s);
    auto conn = std::make_shared<Conn>();
    conn->id = id;
    conn->peerId = sender;
    conn->sock = s;
    conn->worldPort = port;
    conn->resumable = resumable;
    conn->pool = backlogPool;
    // Bytes that come before the connection is made wait for it in the backlog.
    conn->connectBy = now() + kWorldConnectTimeout;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            error = std::error_code(errno, std::system_category()).message();
            return nullptr;  // the socket closes with conn
        }
        conn->connecting = true;
    }
    auto peer = peers.at(sender);
    conn->direct = peer->dcOpen.load();
    conn->peerPool = peer->backlogBytes;
    registerConn(conn);
    return conn;
}

void Mesh::Impl::closeConn(std::uint32_t id, bool notifyPeer, const Conn* only) {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex);
        auto it = conns.find(id);
        // A closed connection's id may be taken again by a new one meanwhile.
        if (it == conns.end() || (only && it->second.get() != only)) return;
        conn = it->second;
        conns.erase(it);
        auto p = peers.find(conn->peerId);
        if (p != peers.end()) {
            rememberClosed(*p->second, id);
            peer = p->second;
        }
    }
    if (!endConn(*conn)) return;
    wakePump();
    if (!notifyPeer || !peer) return;
    // The notice follows the connection's last bytes on the same path.
    std::string notice = controlFrame({{"type", "close-conn"}, {"id", id}});
    if (!sendOnPath(peer, conn->direct, notice, conn.get()) && conn->direct) sendToPeer(peer, notice);
}

} // namespace mc::p2p
