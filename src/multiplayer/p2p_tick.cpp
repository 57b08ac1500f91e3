// The maintenance tick: pings every 2 s, LAN announcements every 1.5 s.

#include <algorithm>

#include "core/base/system.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

void Mesh::Impl::tickLoop() {
    long count = 0;
    while (running) {
        sleepFor(500);
        if (!running) return;
        reconnectIfDue();
        tick(++count);
    }
}

void Mesh::Impl::tick(long count) {
    std::vector<std::shared_ptr<Peer>> snapshot;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, p] : peers) snapshot.push_back(p);
    }
    TickActions todo = tickActions(count);
    if (todo.ping)
        for (auto& p : snapshot) sendControl(p, {{"type", "ping"}, {"time", util::nowMs()}});
    if (todo.announce)
        for (auto& p : snapshot) announce(p);
}

void Mesh::Impl::announce(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mutex);
    auto it = peers.find(peer->id);
    if (it == peers.end() || it->second != peer || !peer->hasLan || peer->proxyPort == 0) return;
    // Through a real interface the datagram must come from its address (see startProxy).
    bool viaInterface = peer->lanProxyPort != 0;
    const std::string& host = viaInterface ? peer->lanHost : peer->proxyHost;
    int port = viaInterface ? peer->lanProxyPort : peer->proxyPort;
    if (peer->lanSocket == net::kInvalidSocket) peer->lanSocket = net::openMulticastSender(host);
    if (peer->lanSocket == net::kInvalidSocket) return;
    // A bracket in the name could end the title early and name another port.
    std::string name = peer->name;
    std::replace(name.begin(), name.end(), '[', '(');
    std::replace(name.begin(), name.end(), ']', ')');
    std::string payload = "[MOTD]P2P: " + name + "[/MOTD][AD]" + std::to_string(port) + "[/AD]";
    net::sendTo(peer->lanSocket, "224.0.2.60", 4445, payload.data(), static_cast<int>(payload.size()));
}

} // namespace mc::p2p
