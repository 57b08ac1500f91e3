// Local TCP proxies of the members and the proxied connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/log.h"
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
} // namespace

Conn::~Conn() {
    net::closeSocket(sock);
}

bool flushConn(Conn& conn) {
    if (conn.connecting || conn.backlogFrom == conn.backlog.size()) return true;
    long w = sendNow(conn.sock, conn.backlog.data() + conn.backlogFrom, conn.backlog.size() - conn.backlogFrom);
    if (w < 0) return false;
    conn.backlogFrom += static_cast<std::size_t>(w);
    if (conn.backlogFrom == conn.backlog.size()) {
        conn.backlog.clear();
        conn.backlogFrom = 0;
    }
    return true;
}

bool writeConn(Conn& conn, const char* data, std::size_t n, bool* waiting) {
    std::lock_guard lock(conn.writeLock);
    if (conn.closed) return false;
    if (!conn.connecting && conn.backlogFrom == conn.backlog.size()) {
        long w = sendNow(conn.sock, data, n);
        if (w < 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    if (n > 0) {
        if (conn.backlog.size() - conn.backlogFrom + n > kMaxConnBacklog) return false;
        // The taken front goes before the buffer grows.
        if (conn.backlogFrom > 0) {
            conn.backlog.erase(0, conn.backlogFrom);
            conn.backlogFrom = 0;
        }
        conn.backlog.append(data, n);
    }
    if (waiting) *waiting = conn.backlogFrom < conn.backlog.size();
    return true;
}

bool endConn(Conn& conn) {
    if (conn.closed.exchange(true)) return false;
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
        conn->direct = peer->dcOpen;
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
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Peer> refusedPeer;
    std::optional<int> port;
    std::string error;
    {
        // Looking up and opening under one lock: the first frames of one id may
        // arrive on two threads at once (channel and relay), and only one opens.
        std::lock_guard lock(mutex);
        auto it = conns.find(id);
        if (it != conns.end()) {
            conn = it->second;
        } else {
            port = lanPort;
            if (!port) return;
            // Only members introduced by the server may open connections to our world.
            auto p = peers.find(sender);
            if (p == peers.end() || leaving) return;
            if (!roomForConn(sender)) {
                refusedPeer = p->second;
            } else {
                conn = openToWorld(sender, id, *port, error);
                if (!conn) refusedPeer = p->second;
            }
        }
    }
    if (refusedPeer) {
        if (!error.empty()) log::warn("p2p", "cannot reach local LAN world on {}: {}", *port, error);
        sendControl(refusedPeer, {{"type", "close-conn"}, {"id", id}});
        return;
    }
    if (conn->peerId != sender || n == 0) return;
    bool waiting = false;
    if (!writeConn(*conn, data, n, &waiting)) {
        if (!conn->closed) log::warn("p2p", "Connection {} on this machine takes no more bytes; closing it", id);
        closeConn(id, true, conn.get());
    } else if (waiting) {
        wakePump();
    }
}

std::shared_ptr<Conn> Mesh::Impl::openToWorld(const std::string& sender, std::uint32_t id, int port,
                                              std::string& error) {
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
    conn->connectBy = std::chrono::steady_clock::now() + kWorldConnectTimeout;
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
    conn->direct = peer->dcOpen;
    registerConn(conn);
    return conn;
}

void Mesh::Impl::closeConn(std::uint32_t id, bool notifyPeer, const Conn* only) {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(mutex);
        auto it = conns.find(id);
        // A closed connection's id may be taken again by a new one meanwhile.
        if (it == conns.end() || (only && it->second.get() != only)) return;
        conn = it->second;
        conns.erase(it);
    }
    if (!endConn(*conn)) return;
    wakePump();
    if (!notifyPeer) return;
    auto peer = findPeer(conn->peerId);
    if (!peer) return;
    // The notice follows the connection's last bytes on the same path.
    std::string notice = controlFrame({{"type", "close-conn"}, {"id", id}});
    if (!sendOnPath(peer, conn->direct, notice) && conn->direct) sendToPeer(peer, notice);
}

} // namespace mc::p2p
