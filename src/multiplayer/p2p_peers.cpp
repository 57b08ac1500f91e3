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

// A setting that is not an array gives the defaults, while an empty array, or one without strings,
// gives no servers at all. Entries of another type are skipped one by one.
std::vector<std::string> stunServers() {
    auto v = Settings::instance().get("p2p_stun_servers");
    if (!v.is_array()) return kDefaultStun;
    std::vector<std::string> out;
    for (auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}
} // namespace

// Lookup and insertion share one hold of mutex, so two threads naming the same id get the same
// record. A known id returns before the checks below, even while leaving, and its stored name
// stays as it was. Callers must expect null.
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
    peer->linkStartedAt = now();
    // A new record counts as just heard, so silence is measured from its creation and not from the
    // clock's zero.
    peer->heardAt = clockTicks(peer->linkStartedAt);
    peers.emplace(id, peer);
    startProxy(peer);
    return peer;
}

// The returned pointer keeps the record alive after the lock is gone, even if removePeer takes it
// out of the map meanwhile.
std::shared_ptr<Peer> Mesh::Impl::findPeer(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
}

// The record and its connections leave the maps under one lock, so no other thread finds one
// without the other. They are ended after the lock is released, as dropPeer takes mutex itself. An
// unknown id does nothing.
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

// Walks conns without locking: the caller holds mutex.
bool Mesh::Impl::holdsResumable(const std::string& peerId) {
    for (auto& [id, c] : conns)
        if (c->peerId == peerId && c->resumable && !c->closed) return true;
    return false;
}

// Handles a member that comes back under a new id for the same account: its open resumable
// connections move to the new id, the others end with the old record. A return under the same id
// keeps its record and only stops the wait begun by unlistPeer.
std::shared_ptr<Peer> Mesh::Impl::joinPeer(const std::string& id, const std::string& name) {
    std::vector<std::string> old;
    std::vector<std::shared_ptr<Conn>> moved;
    {
        std::lock_guard lock(mutex);
        const std::string account = userNameOfPeerId(id);
        for (auto& [known, p] : peers) {
            if (known == id || userNameOfPeerId(known) != account) continue;
            old.push_back(known);
            for (auto& [cid, c] : conns) {
                if (c->peerId != known || !c->resumable || c->closed) continue;
                // The same program at the other end, with its connections (a
                // restarted one refuses bytes past an id's start: they close).
                c->peerId = id;
                c->rewind = true;
                moved.push_back(c);
            }
        }
    }
    // The old records go first, so the new one may take their proxy's address.
    for (auto& o : old) {
        log::info("p2p", "{} rejoined as {}; its old session {} goes, {} connection(s) go on", userNameOfPeerId(id),
                  id, o, moved.size());
        // Ends only the connections still under the old id. The moved ones were given the new id
        // above, which is why that has to happen before this call.
        removePeer(o);
    }
    auto peer = getOrCreatePeer(id, name);
    if (!peer) {
        // The moved connections now name an id without a record, so nothing could carry them on.
        for (auto& c : moved) closeConn(c->id, false, c.get());
        return nullptr;
    }
    {
        std::lock_guard lock(mutex);
        // An existing record may have been waiting since unlistPeer; without this, forgetUnlisted
        // would still count that wait against a member who is back.
        peer->unlistedSince.reset();
    }
    // The pump is woken only now, when the id in the moved connections leads to a record again.
    if (!moved.empty()) wakePump();
    return peer;
}

// Without an open resumable connection the record goes at once; with one it stays, marked with the
// time, until joinPeer clears the mark or forgetUnlisted removes it.
void Mesh::Impl::unlistPeer(const std::string& id) {
    {
        std::lock_guard lock(mutex);
        auto it = peers.find(id);
        if (it == peers.end()) return;
        if (holdsResumable(id)) {
            // Only the first call sets the time, so being unlisted repeatedly does not prolong the
            // wait.
            if (!it->second->unlistedSince) {
                it->second->unlistedSince = now();
                log::info("p2p", "{} left the server; its connections wait for it", it->second->name);
            }
            return;
        }
    }
    removePeer(id);
}

// Ids are gathered first and removed after the lock, because removePeer takes mutex and erases
// from the map walked here.
void Mesh::Impl::forgetUnlisted() {
    const auto t = now();
    std::vector<std::string> gone;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, p] : peers) {
            if (!p->unlistedSince) continue;
            const auto heard = SteadyClock::time_point(std::chrono::nanoseconds(p->heardAt.load()));
            // A record with nothing left to resume goes at once. Otherwise both waits must have
            // run out: with a patience of 60 s, a member unlisted 90 s ago but heard 10 s ago
            // stays, and one last heard 70 s ago goes.
            if (!holdsResumable(id) || (t - *p->unlistedSince > resumePatience && t - heard > resumePatience))
                gone.push_back(id);
        }
    }
    for (auto& id : gone) {
        log::info("p2p", "{} did not come back; its record goes", id);
        removePeer(id);
    }
}

void Mesh::Impl::rewindAll() {
    {
        std::lock_guard lock(mutex);
        for (auto& [id, c] : conns)
            if (c->resumable) c->rewind = true;
    }
    wakePump();
}

// Handles are collected under the locks and closed outside them.
void Mesh::Impl::dropPeer(const std::shared_ptr<Peer>& peer) {
    net::Socket lan = net::kInvalidSocket, proxy, lanProxy;
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mutex);
        if (peer->connsRefusedFast > 1)
            log::warn("p2p", "Refused {} new connections from {} in all: opened too fast", peer->connsRefusedFast,
                      peer->name);
        peer->connsRefusedFast = 0;
        // Swapping leaves the invalid value in the record, so a second call cannot close the same
        // socket again. The two proxy sockets are only copied, since their accept threads still
        // own them.
        std::swap(lan, peer->lanSocket);
        proxy = peer->proxySocket;
        lanProxy = peer->lanProxySocket;
        pc = peer->pc;
    }
    // The accept threads own their listeners and close them once woken.
    if (proxy != net::kInvalidSocket) net::shutdownBoth(proxy);
    if (lanProxy != net::kInvalidSocket) net::shutdownBoth(lanProxy);
    if (lan != net::kInvalidSocket) net::closeSocket(lan);
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    {
        std::lock_guard link(peer->linkLock);
        channels = takeLanes(*peer);
        channels.push_back(peer->dc);
    }
    for (auto& dc : channels) silenceAndClose(dc);
    silenceAndClose(pc);
    wakeMainThread();
}

// The new connection is not stored in the record here; the caller has to adopt it. Null means
// there is no factory.
std::shared_ptr<rtc::PeerConnection> Mesh::Impl::makePc(const std::shared_ptr<Peer>& peer) {
    std::shared_ptr<rtc::Factory> factory = this->factory();
    if (!factory) return nullptr;
    rtc::Configuration config;
    for (auto& url : stunServers()) config.iceServers.push_back({url});
    auto pc = factory->create(config);
    std::string id = peer->id;
    // The callbacks hold the record weakly: the record owns the connection, so a strong pointer in
    // them would keep both alive for good.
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
    // Disconnected passes (the library finds the path again, or fails); only
    // a failed or closed connection ends the channel's connections.
    const rtc::PeerConnection* self = pc.get();
    // self serves only for comparison in directLost, which ignores the end of a connection that is
    // no longer the current one.
    pc->onStateChange([this, weak, self](rtc::State s) {
        auto p = weak.lock();
        if (!p) return;
        if (s == rtc::State::Failed || s == rtc::State::Closed) directLost(p, self);
        wakeMainThread();
    });
    pc->onDataChannel([this, weak](std::shared_ptr<rtc::DataChannel> channel) {
        if (auto p = weak.lock()) setupDc(p, std::move(channel));
    });
    return pc;
}

namespace {
constexpr std::string_view kChannelLabel = "minecraft";

// "minecraft-<n>" names the lane n - 1; anything else is dc.
int laneOfLabel(const std::string& label) {
    const std::string prefix = std::string(kChannelLabel) + "-";
    // Exactly one digit may follow the prefix: "minecraft-1" has 11 characters and gives lane 0,
    // while "minecraft-0" and "minecraft-10" give -1.
    if (label.size() != prefix.size() + 1 || label.rfind(prefix, 0) != 0) return -1;
    const int n = label.back() - '0';
    return n >= 1 && n <= Peer::kLanes ? n - 1 : -1;
}
} // namespace

void Mesh::Impl::openChannels(const std::shared_ptr<Peer>& peer, const std::shared_ptr<rtc::PeerConnection>& pc) {
    {
        std::lock_guard lock(mutex);
        // Kept as an identity for openLanes to compare; a new connection also starts with its
        // lanes not yet offered.
        peer->offeredPc = pc.get();
        peer->lanesOffered = false;
    }
    setupDc(peer, pc->createDataChannel(std::string(kChannelLabel)));
}

// Called both when the member says it takes lanes and after retryDirect adopts a connection.
// Whichever call first finds all conditions met opens them.
void Mesh::Impl::openLanes(const std::shared_ptr<Peer>& peer) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mutex);
        // only on the connection this side offered: the other side opens none
        if (!offersLanes || !peer->takesLanes || !peer->pc || peer->pc.get() != peer->offeredPc ||
            peer->lanesOffered)
            return;
        // Set before the lock is released, so two callers cannot both create the lanes. It stays
        // set if creation fails, so this connection gets no second attempt.
        peer->lanesOffered = true;
        pc = peer->pc;
    }
    try {
        // Labels count from 1 and indexes from 0: n = 1 makes "minecraft-1" at index 0, the index
        // laneOfLabel gives the other end.
        for (int n = 1; n <= Peer::kLanes; ++n)
            if (auto lane = pc->createDataChannel(std::string(kChannelLabel) + "-" + std::to_string(n)))
                setupLane(peer, n - 1, std::move(lane));
    } catch (const std::exception& e) {
        log::warn("p2p", "Cannot open lanes to {}: {}", peer->name, e.what());
    }
}

void Mesh::Impl::setupLane(const std::shared_ptr<Peer>& peer, int lane, std::shared_ptr<rtc::DataChannel> channel) {
    const auto at = static_cast<std::size_t>(lane);
    std::shared_ptr<rtc::DataChannel> previous;
    {
        std::lock_guard link(peer->linkLock);
        previous = std::exchange(peer->lanes[at], channel);
        // Until onOpen fires, quietestLane passes over this lane and channelOf returns null for a
        // connection already bound to it.
        peer->laneOpen[at] = false;
    }
    if (previous) previous->resetCallbacks();
    std::weak_ptr<Peer> weak = peer;
    const rtc::DataChannel* ownChannel = channel.get();
    channel->onOpen([weak, at, ownChannel] {
        auto p = weak.lock();
        if (!p) return;
        std::lock_guard link(p->linkLock);
        // A lane replaced in the meantime must not mark its successor open.
        if (p->lanes[at].get() == ownChannel) p->laneOpen[at] = true;
    });
    // its connections' bytes are gone with it, as with dc
    channel->onClosed([this, weak, at, ownChannel] {
        auto p = weak.lock();
        if (!p) return;
        const rtc::PeerConnection* pc = nullptr;
        {
            // mutex is taken before linkLock, as in directLost; the reverse order could deadlock.
            std::lock_guard lock(mutex);
            std::lock_guard link(p->linkLock);
            if (p->lanes[at].get() != ownChannel) return;
            pc = p->pc.get();
        }
        // Losing one lane gives up the whole direct path, dc and the other lanes included.
        directLost(p, pc);
        wakeMainThread();
    });
    channel->onMessage([this, weak, id = peer->id](const std::string& bytes) {
        if (auto p = weak.lock()) p->heardDirectAt = clockTicks(now());
        onPeerMessage(id, bytes.data(), bytes.size());
    });
}

// Takes channels from both sides: those made by openChannels and those the other end opened. The
// label decides whether one is a lane.
void Mesh::Impl::setupDc(const std::shared_ptr<Peer>& peer, std::shared_ptr<rtc::DataChannel> channel) {
    if (!channel) return;
    // (a build without lanes takes any channel for its only one)
    if (const int lane = offersLanes ? laneOfLabel(channel->label()) : -1; lane >= 0) {
        setupLane(peer, lane, std::move(channel));
        return;
    }
    std::shared_ptr<rtc::DataChannel> previous;
    {
        std::lock_guard link(peer->linkLock);
        previous = std::exchange(peer->dc, channel);
    }
    // Dropped outside linkLock, since this may be the last reference and destroy the channel.
    previous.reset();
    std::weak_ptr<Peer> weak = peer;
    std::string id = peer->id;
    channel->onOpen([this, weak] {
        auto p = weak.lock();
        if (!p) return;
        p->heardDirectAt = clockTicks(now());
        {
            std::lock_guard lock(mutex);
            p->directRetries = 0;
            p->directRetryAt.reset();
        }
        // Must come before sendControl below: while dcOpen is false, channelOf returns null and
        // the message would take the relay.
        p->dcOpen = true;
        {
            std::lock_guard link(p->linkLock);
            p->status = kStatusDirect;
        }
        // Lanes are offered here; a member of the one-channel protocol ignores the field.
        nlohmann::json open = {{"type", "sys"}, {"msg", "datachannel_open"}};
        if (offersLanes) open["lanes"] = Peer::kLanes;
        if (offersResume) open["resume"] = 1;
        sendControl(p, open);
        wakeMainThread();
    });
    const rtc::DataChannel* ownChannel = channel.get();
    channel->onClosed([this, weak, ownChannel] {
        auto p = weak.lock();
        if (!p) return;
        const rtc::PeerConnection* pc = nullptr;
        {
            std::lock_guard lock(mutex);
            std::lock_guard link(p->linkLock);
            // a channel already replaced says nothing of the current one
            if (p->dc.get() != ownChannel) return;
            // Read under the same lock as the check, so directLost can tell if the connection was
            // replaced after the lock was released.
            pc = p->pc.get();
        }
        directLost(p, pc);
        wakeMainThread();
    });
    channel->onMessage([this, weak, id](const std::string& bytes) {
        if (auto p = weak.lock()) p->heardDirectAt = clockTicks(now());
        onPeerMessage(id, bytes.data(), bytes.size());
    });
}

// One loss can arrive several times, from the state change and from each channel that closes.
void Mesh::Impl::directLost(const std::shared_ptr<Peer>& peer, const rtc::PeerConnection* pc) {
    {
        std::lock_guard lock(mutex);
        if (pc && peer->pc.get() != pc) return;
        if (peer->pc) peer->failedPc = peer->pc.get();
        std::lock_guard link(peer->linkLock);
        peer->status = kStatusRelay;
    }
    // The exchange lets only the first report log. From here channelOf returns null, so control
    // messages fall back to the relay.
    if (peer->dcOpen.exchange(false)) log::info("p2p", "Direct link to {} lost; going on through the relay", peer->name);
    // Their bytes on the channel are gone: the game sees a disconnect, not a
    // hang, unless the connection goes on through the relay from its last
    // acknowledged byte.
    endDirectConns(peer->id);
    wakePump();
}

void Mesh::Impl::endDirectConns(const std::string& peerId) {
    std::vector<std::shared_ptr<Conn>> direct;
    {
        std::lock_guard lock(mutex);
        // Connections already on the relay are untouched, and resumable ones stay open to go on
        // there.
        for (auto& [id, c] : conns)
            if (c->peerId == peerId && c->direct && !c->resumable) direct.push_back(c);
    }
    // The notices go through the relay now (the channel is not open).
    for (auto& c : direct) closeConn(c->id, true, c.get());
}

void Mesh::Impl::retryDirect(const std::shared_ptr<Peer>& peer) {
    auto pc = makePc(peer);
    if (!pc) return;
    log::info("p2p", "Trying a direct link to {} again", peer->name);
    {
        std::lock_guard lock(mutex);
        peer->linkStartedAt = now();
    }
    try {
        openChannels(peer, pc);
    } catch (const std::exception& e) {
        log::warn("p2p", "WebRTC signaling error: {}", e.what());
    }
    // Adopted even when opening the channel threw. openLanes has to follow, because it does
    // nothing until the record's connection is the one offered.
    adoptPc(peer, pc);
    openLanes(peer);
}

} // namespace mc::p2p
