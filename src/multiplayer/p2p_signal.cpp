// The signalling protocol: messages from the server, "init", LAN
// announcements to the server and the WebRTC negotiation.

#include "core/log.h"
#include "core/main_thread.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

namespace {
using nlohmann::json;

// Lenient string member: missing or not a string gives def.
std::string str(const json& o, const char* key, const char* def) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(def);
}
} // namespace

void Mesh::Impl::sendSignal(const json& message) {
    sendText(message);
}

void Mesh::Impl::sendInit() {
    // Written by connect before the socket was opened.
    sendSignal({{"type", "init"}, {"network_id", networkId}, {"user_token", userToken}, {"peer_id", peerId},
                {"username", username}});
}

void Mesh::Impl::broadcastLan() {
    std::optional<int> port;
    std::string name;
    {
        std::lock_guard lock(mutex);
        port = lanPort;
        name = username;
    }
    json m = {{"type", "lan_broadcast"}};
    if (port) {
        m["port"] = *port;
        m["motd"] = name + " Server";
    } else {
        m["port"] = nullptr;
        m["motd"] = "";
    }
    sendSignal(m);
}

void Mesh::Impl::onRelayFrame(const std::string& bytes) {
    auto f = parseRelayEnvelope(bytes);
    if (f) onPeerMessage(f->peerId, f->frame.data(), f->frame.size());
}

void Mesh::Impl::onSignal(const std::string& text) {
    // Anything the server sends, however malformed, ends here: no exception
    // leaves and every lock below is scoped.
    try {
        auto parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return;
        const json& msg = parsed;
        std::string type = str(msg, "type", "");
        if (type == "sys") {
            std::string m = str(msg, "msg", "");
            if (m == "connected") {
                bool hosting;
                std::string self;
                {
                    std::lock_guard lock(mutex);
                    state = 2;
                    status = hostStatusText(lanPort);
                    hosting = lanPort.has_value();
                    self = peerId;
                }
                auto list = msg.find("peer_list");
                if (list != msg.end() && list->is_array()) {
                    for (const auto& e : *list) {
                        if (!e.is_object()) continue;
                        std::string id = str(e, "peer_id", "");
                        if (id == self) continue;  // the server may list us too
                        getOrCreatePeer(id, str(e, "username", "?"));
                    }
                }
                if (hosting) broadcastLan();
                wakeMainThread();
            } else if (m == "auth_failed" || m == "kicked") {
                raise(m);
            }
        } else if (type == "peer_joined") {
            std::string id = str(msg, "peer_id", "");
            {
                std::lock_guard lock(mutex);
                if (id == peerId) return;
            }
            auto peer = getOrCreatePeer(id, str(msg, "username", "?"));
            if (!peer) return;
            std::shared_ptr<rtc::DataChannel> channel;
            {
                std::lock_guard lock(mutex);
                if (!peer->pc) {
                    peer->pc = makePc(peer);
                    if (peer->pc) {
                        channel = peer->pc->createDataChannel("minecraft");
                        setupDc(peer, channel);
                    }
                }
                if (lanPort) broadcastLan();
            }
            // channel is released here, after the mesh lock.
        } else if (type == "peer_left") {
            removePeer(str(msg, "peer_id", ""));
        } else if (type == "lan_broadcast") {
            auto peer = findPeer(str(msg, "peer_id", ""));
            if (!peer) return;
            {
                std::lock_guard lock(mutex);
                auto port = msg.find("port");
                peer->hasLan = port != msg.end() && !port->is_null();
                peer->motd = str(msg, "motd", "LAN");
            }
            wakeMainThread();
        } else if (type == "admin_transferred") {
            raise("admin:" + str(msg, "new_admin", ""));
        } else if (type == "webrtc_offer" || type == "webrtc_answer" || type == "webrtc_ice") {
            handleRtcSignal(type, msg);
        }
    } catch (const std::exception& e) {
        log::warn("p2p", "Signaling message dropped: {}", e.what());
    } catch (...) {
    }
}

void Mesh::Impl::handleRtcSignal(const std::string& type, const json& msg) {
    std::string source = str(msg, "source_peer", "");
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex);
        if (source == peerId) return;
    }
    peer = findPeer(source);
    if (!peer) peer = getOrCreatePeer(source, userNameOfPeerId(source));
    if (!peer) return;
    std::shared_ptr<rtc::DataChannel> oldChannel;
    std::shared_ptr<rtc::PeerConnection> oldPc;
    try {
        if (type == "webrtc_offer") {
            auto sdp = msg.find("sdp");
            if (sdp != msg.end() && sdp->is_string()) {
                const std::string& s = sdp->get_ref<const std::string&>();
                if (s.rfind("RELAY:", 0) == 0) onPeerMessage(source, s.data() + 6, s.size() - 6);
                return;
            }
        }
        std::lock_guard lock(mutex);
        if (type == "webrtc_offer") {
            if (peer->pc) {
                peer->pc->resetCallbacks();
                peer->pc->close();
                oldPc = std::move(peer->pc);
                {
                    std::lock_guard link(peer->linkLock);
                    oldChannel = std::move(peer->dc);
                    peer->dc.reset();
                }
                peer->dcOpen = false;
            }
            peer->pc = makePc(peer);
            if (!peer->pc) return;
            const json& d = msg.at("sdp");
            peer->pc->setRemoteDescription({d.value("sdp", std::string()), d.value("type", std::string("offer"))});
        } else if (type == "webrtc_answer") {
            if (!peer->pc) return;
            const json& d = msg.at("sdp");
            peer->pc->setRemoteDescription({d.value("sdp", std::string()), d.value("type", std::string("answer"))});
        } else {
            const json& c = msg.at("candidate");
            std::string cand = c.value("candidate", std::string());
            auto midIt = c.find("sdpMid");
            std::string mid = midIt != c.end() && midIt->is_string() ? midIt->get<std::string>() : "0";
            if (peer->pc && peer->pc->hasRemoteDescription())
                peer->pc->addRemoteCandidate({cand, mid});
            else
                peer->pendingCandidates.emplace_back(cand, mid);
            return;
        }
        for (auto& [cand, mid] : peer->pendingCandidates) {
            try {
                peer->pc->addRemoteCandidate({cand, mid});
            } catch (...) {
            }
        }
        peer->pendingCandidates.clear();
    } catch (const std::exception& e) {
        log::warn("p2p", "WebRTC signaling error: {}", e.what());
    }
    // oldChannel and oldPc are released here, after every lock.
}

} // namespace mc::p2p
