// Local TCP proxies of the members and the proxied connections.

#include <chrono>
#include <thread>

#include "core/log.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

namespace {
using nlohmann::json;
constexpr std::size_t kChannelHighWater = 4 * 1024 * 1024;
constexpr const char* kLanGroup = "224.0.2.60";
constexpr std::uint16_t kLanPort = 4445;
} // namespace

Conn::~Conn() {
    net::closeSocket(sock);
}

bool writeConn(Conn& conn, const char* data, std::size_t n) {
    std::lock_guard lock(conn.writeLock);
    if (conn.closed) return false;
    return net::sendAll(conn.sock, data, n);
}

std::size_t Mesh::Impl::connsOf(const std::string& id) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& [k, c] : conns) n += c->peerId == id;
    return n;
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
        if (connsOf(peer->id) >= kMaxConnsPerPeer) {
            net::closeSocket(s);
            continue;
        }
        net::setNoDelay(s);
        auto conn = std::make_shared<Conn>();
        conn->peerId = peer->id;
        conn->sock = s;
        conn->direct = peer->dcOpen;
        {
            std::lock_guard lock(mutex);
            std::uint32_t id;
            do id = static_cast<std::uint32_t>(rng());
            while (id == 0 || conns.count(id) || opening.count(id));
            conn->id = id;
            conns.emplace(id, conn);
        }
        startReader(conn);
    }
    if (refused > 1) log::warn("p2p", "Refused {} proxy connections from other machines in all", refused);
    // Only this thread closes the listener; others shut it down to wake us.
    net::closeSocket(listener);
}

void Mesh::Impl::startReader(const std::shared_ptr<Conn>& conn) {
    startHelper([this, conn] { readerLoop(conn); });
}

void Mesh::Impl::readerLoop(const std::shared_ptr<Conn>& conn) {
    // Read straight behind the frame's header: one frame per read, no copy.
    std::unique_ptr<char[]> buf(new char[kMaxDataFrame]);
    putDataHeader(buf.get(), conn->id);
    for (;;) {
        int n = net::recvSome(conn->sock, buf.get() + kDataHeader, static_cast<int>(kMaxDataPayload), -1);
        if (n <= 0) break;
        auto peer = findPeer(conn->peerId);
        if (!peer) break;
        std::string_view frame(buf.get(), kDataHeader + static_cast<std::size_t>(n));
        if (conn->direct) {
            std::shared_ptr<rtc::DataChannel> dc;
            {
                std::lock_guard link(peer->linkLock);
                dc = peer->dc;
            }
            for (int i = 0; i < 400 && dc && peer->dcOpen && dc->bufferedAmount() > kChannelHighWater; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            dc.reset();
            // A direct connection whose channel is gone cannot move to the relay
            // without its bytes overtaking each other: it ends instead.
            if (!sendOnPath(peer, true, frame)) break;
        } else {
            sendOnPath(peer, false, frame);
        }
    }
    if (!conn->closed) closeConn(conn->id, true);
}

void Mesh::Impl::onConnData(const std::string& sender, std::uint32_t id, const char* data, std::size_t n) {
    std::shared_ptr<Conn> conn;
    std::optional<int> port;
    {
        std::unique_lock lock(mutex);
        // The first frames of one id may arrive on two threads at once (channel
        // and relay): the later one waits for the connection the first opens.
        openingCv.wait(lock, [&] { return opening.count(id) == 0; });
        auto it = conns.find(id);
        if (it != conns.end()) conn = it->second;
        port = lanPort;
        if (!conn && port) opening.insert(id);
    }
    if (!conn) {
        if (!port) return;
        conn = openToWorld(sender, id, *port);
        {
            std::lock_guard lock(mutex);
            opening.erase(id);
        }
        openingCv.notify_all();
        if (!conn) return;
    }
    if (conn->peerId != sender || n == 0) return;
    if (!writeConn(*conn, data, n)) closeConn(id, true);
}

std::shared_ptr<Conn> Mesh::Impl::openToWorld(const std::string& sender, std::uint32_t id, int port) {
    // Only members introduced by the server may open connections to our world.
    auto peer = findPeer(sender);
    if (!peer) return nullptr;
    if (connsOf(sender) >= kMaxConnsPerPeer) {
        sendControl(peer, {{"type", "close-conn"}, {"id", id}});
        return nullptr;
    }
    std::string error;
    net::Socket s = net::connectTcp("127.0.0.1", port, 3000, &error);
    if (s == net::kInvalidSocket) {
        log::warn("p2p", "cannot reach local LAN world on {}: {}", port, error);
        sendControl(peer, {{"type", "close-conn"}, {"id", id}});
        return nullptr;
    }
    net::setNoDelay(s);
    auto conn = std::make_shared<Conn>();
    conn->id = id;
    conn->peerId = sender;
    conn->sock = s;
    conn->direct = peer->dcOpen;
    {
        std::lock_guard lock(mutex);
        conns.emplace(id, conn);
    }
    startReader(conn);
    return conn;
}

void Mesh::Impl::closeConn(std::uint32_t id, bool notifyPeer) {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(mutex);
        auto it = conns.find(id);
        if (it == conns.end()) return;
        conn = it->second;
        conns.erase(it);
    }
    if (conn->closed.exchange(true)) return;
    // Wakes the reader and any writer; the socket itself closes with the last reference.
    net::shutdownBoth(conn->sock);
    if (!notifyPeer) return;
    auto peer = findPeer(conn->peerId);
    if (!peer) return;
    // The notice follows the connection's last bytes on the same path.
    std::string notice = controlFrame({{"type", "close-conn"}, {"id", id}});
    if (!sendOnPath(peer, conn->direct, notice) && conn->direct) sendToPeer(peer, notice);
}

} // namespace mc::p2p
