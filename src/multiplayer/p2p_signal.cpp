// The signalling protocol: messages from the server, "init", LAN
// announcements to the server and the WebRTC negotiation.

#include "core/base/log.h"
#include "core/base/main_thread.h"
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

// A name or title the server sends, shown on screen, logged and put into LAN
// announcements: one short line of UTF-8, else def.
std::string label(std::string s, const char* def) {
    bool plain = s.size() <= kMaxPeerIdBytes;  // UTF-8 already: the JSON parser checks
    for (unsigned char c : s) plain = plain && c >= 0x20 && c != 0x7F;
    return plain ? s : std::string(def);
}
std::string label(const json& o, const char* key, const char* def) {
    return label(str(o, key, def), def);
}

// Candidates kept for a connection without its remote description yet.
constexpr std::size_t kMaxPendingCandidates = 64;
} // namespace

bool Mesh::Impl::isOwnId(const std::string& id) {
    std::lock_guard lock(mutex);
    return id == peerId || ownIds.count(id) != 0;
}

void Mesh::Impl::sendSignal(const json& message) {
    sendText(message);
}

void Mesh::Impl::sayResumes(const std::shared_ptr<Peer>& peer) {
    // Also said on the open channel; here for members the relay alone reaches.
    // A member of an older build reads a "sys" notice for its fields only.
    if (offersResume) sendControl(peer, {{"type", "sys"}, {"msg", "resume"}, {"resume", 1}});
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
    if (f) onPeerMessage(std::string(f->peerId), f->frame.data(), f->frame.size(), true);
}

void Mesh::Impl::onSignal(const std::string& text) {
    // Anything the server sends, however malformed, ends here: no exception
    // leaves and every lock below is scoped.
    try {
        // A session being left takes nothing more from its server.
        if (leaving) return;
        auto parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return;
        const json& msg = parsed;
        std::string type = str(msg, "type", "");
        if (type == "sys") {
            std::string m = str(msg, "msg", "");
            if (m == "connected") {
                bool hosting;
                {
                    std::lock_guard lock(mutex);
                    if (leaving) return;
                    state = 2;
                    status = hostStatusText(lanPort);
                    reconnects = 0;
                    probeUsed = probedAttempt = false;
                    linkWasUp = true;
                    hosting = lanPort.has_value();
                }
                auto list = msg.find("peer_list");
                if (list != msg.end() && list->is_array()) {
                    // However long the list, this thread is back to other
                    // messages (and a leave) once the table is full.
                    std::size_t skipped = 0;
                    for (const auto& e : *list) {
                        if (leaving) break;
                        std::string id = e.is_object() ? str(e, "peer_id", "") : std::string();
                        // the server may list us too, or our session before a reconnect
                        if (isOwnId(id)) continue;
                        if (id.empty() || id.size() > kMaxPeerIdBytes) {
                            ++skipped;
                            continue;
                        }
                        // (a member whose connections waited for us, or that came back itself meanwhile)
                        auto peer = joinPeer(id, label(e, "username", "?"));
                        if (!peer) break;
                        sayResumes(peer);
                    }
                    if (skipped > 0) log::warn("p2p", "Peer list: {} entries without a usable id ignored", skipped);
                }
                // What the relay held while the server was away is gone with that link.
                rewindAll();
                if (hosting) broadcastLan();
                wakeMainThread();
            } else if (m == "auth_failed" || m == "kicked") {
                {
                    // the server will not take this session back
                    std::lock_guard lock(mutex);
                    mayReconnect = false;
                }
                raise(m);
            }
        } else if (type == "peer_joined") {
            std::string id = str(msg, "peer_id", "");
            if (isOwnId(id)) return;
            // The account back after an outage, under a new id: its old session
            // is gone, though the server may not have said so yet; its
            // connections go on with the new one.
            auto peer = joinPeer(id, label(msg, "username", "?"));
            if (!peer) return;
            sayResumes(peer);
            bool fresh, hosting;
            {
                std::lock_guard lock(mutex);
                fresh = !peer->pc;
                hosting = lanPort.has_value();
            }
            if (fresh) {
                if (auto pc = makePc(peer)) {
                    openChannels(peer, pc);
                    adoptPc(peer, pc);
                    openLanes(peer);
                }
            }
            if (hosting) broadcastLan();
        } else if (type == "peer_left") {
            unlistPeer(str(msg, "peer_id", ""));
        } else if (type == "lan_broadcast") {
            auto peer = findPeer(str(msg, "peer_id", ""));
            if (!peer) return;
            {
                std::lock_guard lock(mutex);
                auto port = msg.find("port");
                peer->hasLan = port != msg.end() && !port->is_null();
                peer->motd = label(msg, "motd", "LAN");
            }
            wakeMainThread();
        } else if (type == "admin_transferred") {
            raise("admin:" + label(msg, "new_admin", ""));
        } else if (type == "webrtc_offer" || type == "webrtc_answer" || type == "webrtc_ice") {
            handleRtcSignal(type, msg);
        }
    } catch (const std::exception& e) {
        log::warn("p2p", "Signaling message dropped: {}", e.what());
    } catch (...) {
    }
}

// Only this thread (the signalling receive thread) negotiates, so the mesh
// lock is held just to read and swap fields: no WebRTC operation is called
// under a lock of ours, and the implementation may block in any of them or
// call back from any thread.
void Mesh::Impl::handleRtcSignal(const std::string& type, const json& msg) {
    std::string source = str(msg, "source_peer", "");
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(mutex);
        if (source == peerId) return;
    }
    peer = findPeer(source);
    if (!peer) peer = getOrCreatePeer(source, label(userNameOfPeerId(source), "?"));
    if (!peer) return;
    auto current = [&] {
        std::lock_guard lock(mutex);
        return peer->pc;
    };
    try {
        std::shared_ptr<rtc::PeerConnection> pc;
        if (type == "webrtc_offer") {
            auto sdp = msg.find("sdp");
            if (sdp != msg.end() && sdp->is_string()) {
                const std::string& s = sdp->get_ref<const std::string&>();
                if (s.rfind("RELAY:", 0) == 0) onPeerMessage(source, s.data() + 6, s.size() - 6);
                return;
            }
            // The old connection is silenced before its channel is taken, so it
            // can neither hand over a channel nor report a state any more.
            if (auto old = current()) {
                old->resetCallbacks();
                std::vector<std::shared_ptr<rtc::DataChannel>> oldChannels;
                {
                    std::lock_guard lock(mutex);
                    peer->pc.reset();
                    peer->offeredPc = nullptr;
                    std::lock_guard link(peer->linkLock);
                    oldChannels = takeLanes(*peer);
                    oldChannels.push_back(std::move(peer->dc));
                    peer->dc.reset();
                    // the relay carries the bytes until the new channel opens
                    peer->status = kStatusRelay;
                }
                peer->dcOpen = false;
                for (auto& c : oldChannels)
                    if (c) c->resetCallbacks();
                old->close();
                // what was on the old channel is gone with it
                endDirectConns(peer->id);
            }
            pc = makePc(peer);
            if (!pc) return;
            adoptPc(peer, pc);
            const json& d = msg.at("sdp");
            pc->setRemoteDescription({d.value("sdp", std::string()), d.value("type", std::string("offer"))});
        } else if (type == "webrtc_answer") {
            pc = current();
            if (!pc) return;
            const json& d = msg.at("sdp");
            pc->setRemoteDescription({d.value("sdp", std::string()), d.value("type", std::string("answer"))});
        } else {
            const json& c = msg.at("candidate");
            std::string cand = c.value("candidate", std::string());
            auto midIt = c.find("sdpMid");
            std::string mid = midIt != c.end() && midIt->is_string() ? midIt->get<std::string>() : "0";
            pc = current();
            if (pc && pc->hasRemoteDescription()) {
                pc->addRemoteCandidate({cand, mid});
            } else {
                std::lock_guard lock(mutex);
                if (peer->pendingCandidates.size() < kMaxPendingCandidates) peer->pendingCandidates.emplace_back(cand, mid);
            }
            return;
        }
        std::vector<std::pair<std::string, std::string>> pending;
        {
            std::lock_guard lock(mutex);
            pending = std::exchange(peer->pendingCandidates, {});
        }
        for (auto& [cand, mid] : pending) {
            try {
                pc->addRemoteCandidate({cand, mid});
            } catch (...) {
            }
        }
    } catch (const std::exception& e) {
        log::warn("p2p", "WebRTC signaling error: {}", e.what());
    }
}

void Mesh::Impl::adoptPc(const std::shared_ptr<Peer>& peer, const std::shared_ptr<rtc::PeerConnection>& pc) {
    {
        std::lock_guard lock(mutex);
        auto it = peers.find(peer->id);
        if (it != peers.end() && it->second == peer) {
            peer->pc = pc;
            return;
        }
    }
    // The member left meanwhile: nobody else would close this connection.
    pc->resetCallbacks();
    try {
        pc->close();
    } catch (...) {
    }
}

} // namespace mc::p2p
