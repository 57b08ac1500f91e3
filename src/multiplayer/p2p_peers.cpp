// Member records, their WebRTC connection and data channel.

#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/files/settings.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

namespace {
// Public STUN services; no TURN: the relay through the signalling server takes its place.
const std::vector<std::string> kDefaultStun = {
    "stun:stun.l.google.com:19302",
    "stun:stun1.l.google.com:19302",
    "stun:stun2.l.google.com:19302",
    "stun:stun.cloudflare.com:3478",
};

std::vector<std::string> stunServers() {
    auto v = Settings::instance().get("p2p_stun_servers");
    if (!v.is_array()) return kDefaultStun;
    std::vector<std::string> out;
    for (auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}
} // namespace

std::shared_ptr<Peer> Mesh::Impl::getOrCreatePeer(const std::string& id, const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = peers.find(id);
    if (it != peers.end()) return it->second;
    // The signalling thread of a session being left may still name members.
    if (leaving) return nullptr;
    // The relay envelope holds the id's length in one byte; a server that lists
    // more members than any network has is not followed further.
    if (id.empty() || id.size() > kMaxPeerIdBytes || peers.size() >= kMaxPeers) {
        log::warn("p2p", "Ignoring peer (id of {} bytes, {} peers known)", id.size(), peers.size());
        return nullptr;
    }
    auto peer = std::make_shared<Peer>();
    peer->id = id;
    peer->name = name;
    peer->proxyHost = loopbackAddressFor(name);
    peers.emplace(id, peer);
    startProxy(peer);
    return peer;
}

std::shared_ptr<Peer> Mesh::Impl::findPeer(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
}

void Mesh::Impl::removePeer(const std::string& id) {
    std::shared_ptr<Peer> peer;
    std::vector<std::shared_ptr<Conn>> theirs;
    {
        std::lock_guard lock(mutex);
        auto it = peers.find(id);
        if (it == peers.end()) return;
        peer = it->second;
        peers.erase(it);
        for (auto c = conns.begin(); c != conns.end();) {
            if (c->second->peerId == id) {
                theirs.push_back(c->second);
                c = conns.erase(c);
            } else {
                ++c;
            }
        }
    }
    for (auto& c : theirs) endConn(*c);
    if (!theirs.empty()) wakePump();
    dropPeer(peer);
}

void Mesh::Impl::dropPeer(const std::shared_ptr<Peer>& peer) {
    net::Socket lan = net::kInvalidSocket, proxy, lanProxy;
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mutex);
        if (peer->connsRefusedFast > 1)
            log::warn("p2p", "Refused {} new connections from {} in all: opened too fast", peer->connsRefusedFast,
                      peer->name);
        peer->connsRefusedFast = 0;
        std::swap(lan, peer->lanSocket);
        proxy = peer->proxySocket;
        lanProxy = peer->lanProxySocket;
        pc = peer->pc;
    }
    // The accept threads own their listeners and close them once woken.
    if (proxy != net::kInvalidSocket) net::shutdownBoth(proxy);
    if (lanProxy != net::kInvalidSocket) net::shutdownBoth(lanProxy);
    if (lan != net::kInvalidSocket) net::closeSocket(lan);
    std::shared_ptr<rtc::DataChannel> dc;
    {
        std::lock_guard link(peer->linkLock);
        dc = peer->dc;
    }
    if (dc) {
        dc->resetCallbacks();
        try {
            dc->close();
        } catch (...) {
        }
    }
    if (pc) {
        pc->resetCallbacks();
        try {
            pc->close();
        } catch (...) {
        }
    }
    wakeMainThread();
}

std::shared_ptr<rtc::PeerConnection> Mesh::Impl::makePc(const std::shared_ptr<Peer>& peer) {
    std::shared_ptr<rtc::Factory> factory = this->factory();
    if (!factory) return nullptr;
    rtc::Configuration config;
    for (auto& url : stunServers()) config.iceServers.push_back({url});
    auto pc = factory->create(config);
    std::string id = peer->id;
    std::weak_ptr<Peer> weak = peer;
    pc->onLocalDescription([this, id](const rtc::Description& d) {
        sendSignal({{"type", d.type == "offer" ? "webrtc_offer" : "webrtc_answer"},
                    {"target_peer", id},
                    {"sdp", {{"type", d.type}, {"sdp", d.sdp}}}});
    });
    pc->onLocalCandidate([this, id](const rtc::Candidate& c) {
        sendSignal({{"type", "webrtc_ice"},
                    {"target_peer", id},
                    {"candidate", {{"candidate", c.candidate}, {"sdpMid", c.mid}, {"sdpMLineIndex", 0}}}});
    });
    pc->onStateChange([weak](rtc::State s) {
        auto p = weak.lock();
        if (!p) return;
        if (s == rtc::State::Disconnected || s == rtc::State::Failed) {
            p->dcOpen = false;
            std::lock_guard link(p->linkLock);
            p->status = kStatusRelay;
        }
        wakeMainThread();
    });
    pc->onDataChannel([this, weak](std::shared_ptr<rtc::DataChannel> channel) {
        if (auto p = weak.lock()) setupDc(p, std::move(channel));
    });
    return pc;
}

void Mesh::Impl::setupDc(const std::shared_ptr<Peer>& peer, std::shared_ptr<rtc::DataChannel> channel) {
    std::shared_ptr<rtc::DataChannel> previous;
    {
        std::lock_guard link(peer->linkLock);
        previous = std::exchange(peer->dc, channel);
    }
    previous.reset();
    std::weak_ptr<Peer> weak = peer;
    std::string id = peer->id;
    channel->onOpen([this, weak] {
        auto p = weak.lock();
        if (!p) return;
        p->dcOpen = true;
        {
            std::lock_guard link(p->linkLock);
            p->status = kStatusDirect;
        }
        sendControl(p, {{"type", "sys"}, {"msg", "datachannel_open"}});
        wakeMainThread();
    });
    channel->onClosed([weak] {
        auto p = weak.lock();
        if (!p) return;
        p->dcOpen = false;
        {
            std::lock_guard link(p->linkLock);
            p->status = kStatusRelay;
        }
        wakeMainThread();
    });
    channel->onMessage([this, id](const std::string& bytes) { onPeerMessage(id, bytes.data(), bytes.size()); });
}

} // namespace mc::p2p
