// Peer frames: choosing the path when sending, dispatching received frames.

#include "core/log.h"
#include "core/main_thread.h"
#include "core/system.h"
#include "core/text.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

namespace {
using nlohmann::json;

bool sendOnChannel(Peer& peer, std::string_view frame) {
    std::shared_ptr<rtc::DataChannel> dc;
    {
        std::lock_guard link(peer.linkLock);
        dc = peer.dc;
    }
    if (!dc || !peer.dcOpen) return false;
    try {
        dc->send(std::string(frame));
        return true;
    } catch (const std::exception& e) {
        log::warn("p2p", "DataChannel send failed: {}", e.what());
        return false;
    }
}
} // namespace

void Mesh::Impl::sendToPeer(const std::shared_ptr<Peer>& peer, const std::string& frame) {
    if (!peer) return;
    if (sendOnChannel(*peer, frame)) return;
    if (auto w = wsRef()) w->sendBinary(relayHead(peer->id), frame);
}

bool Mesh::Impl::sendOnPath(const std::shared_ptr<Peer>& peer, bool direct, std::string_view frame) {
    if (!peer) return false;
    if (direct) return sendOnChannel(*peer, frame);
    auto w = wsRef();
    return w && w->sendBinary(relayHead(peer->id), frame);
}

void Mesh::Impl::sendControl(const std::shared_ptr<Peer>& peer, const json& message) {
    sendToPeer(peer, controlFrame(message));
}

void Mesh::Impl::onPeerMessage(const std::string& sender, const char* data, std::size_t n) {
    if (n == 0) return;
    try {
        auto kind = static_cast<unsigned char>(data[0]);
        if (kind == kDataTag) {
            if (n < 5) return;
            std::uint32_t id = 0;
            for (int i = 0; i < 4; ++i) id |= std::uint32_t(static_cast<unsigned char>(data[1 + i])) << (8 * i);
            onConnData(sender, id, data + 5, n - 5);
        } else if (kind == kControlTag) {
            onControl(sender, json::parse(data + 1, data + n));
        } else if (kind == '{') {
            onControl(sender, json::parse(data, data + n));
        }
    } catch (...) {
        // Malformed frames are dropped without a word.
    }
}

void Mesh::Impl::onControl(const std::string& sender, const json& message) {
    std::string type = message.value("type", std::string());
    auto peer = findPeer(sender);
    if (type == "ping") {
        if (peer) sendControl(peer, {{"type", "pong"}, {"time", message.value("time", std::int64_t(0))}});
    } else if (type == "pong") {
        if (!peer) return;
        std::int64_t now = util::nowMs();
        std::int64_t rtt = now - message.value("time", now);
        if (rtt < 0) rtt = 0;
        peer->rttMs = static_cast<std::int32_t>(static_cast<std::uint32_t>(rtt));
        wakeMainThread();
    } else if (type == "close-conn") {
        auto id = message.value("id", std::uint32_t(0));
        bool own = false;
        {
            std::lock_guard lock(mutex);
            auto it = conns.find(id);
            own = it != conns.end() && it->second->peerId == sender;
        }
        if (own) closeConn(id, false);
    } else if (type == "data") {
        std::string bytes = util::base64Decode(message.value("payload", std::string()));
        onConnData(sender, message.value("id", std::uint32_t(0)), bytes.data(), bytes.size());
    }
}

} // namespace mc::p2p
