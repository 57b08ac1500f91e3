// Peer frames: choosing the path when sending, dispatching received frames.

#include <cstdint>
#include <limits>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

namespace {
using nlohmann::json;

// The open lane (1..kLanes) that holds the least, taken in turn among equals
// so idle connections spread; 0 (dc) when none is open. linkLock held.
int quietestLane(Peer& peer) {
    const unsigned first = peer.nextLane.fetch_add(1);
    int best = 0;
    std::size_t least = 0;
    for (unsigned k = 0; k < Peer::kLanes; ++k) {
        const auto at = static_cast<std::size_t>((first + k) % Peer::kLanes);
        if (!peer.lanes[at] || !peer.laneOpen[at]) continue;
        const std::size_t held = peer.lanes[at]->queuedAmount();
        if (best == 0 || held < least) {
            best = static_cast<int>(at) + 1;
            least = held;
        }
    }
    return best;
}

// A connection's channel: chosen at its first direct frame and kept (so its
// bytes never overtake each other), the lane that holds the least when one is
// open (dc else); a connection that starts anew with nothing unacknowledged
// may choose again (see sendSeq).
std::shared_ptr<rtc::DataChannel> channelOf(Peer& peer, Conn* conn) {
    std::lock_guard link(peer.linkLock);
    if (!conn) return peer.dcOpen ? peer.dc : nullptr;
    int lane = conn->lane.load();
    if (lane < 0) {
        conn->lane.compare_exchange_strong(lane, quietestLane(peer));
        lane = conn->lane.load();
    }
    if (lane == 0) return peer.dcOpen ? peer.dc : nullptr;
    const auto at = static_cast<std::size_t>(lane - 1);
    return peer.dcOpen && peer.laneOpen[at] ? peer.lanes[at] : nullptr;
}

bool sendOnChannel(Peer& peer, std::string_view frame, Conn* conn = nullptr) {
    std::shared_ptr<rtc::DataChannel> dc = channelOf(peer, conn);
    if (!dc) return false;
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

bool Mesh::Impl::sendOnPath(const std::shared_ptr<Peer>& peer, bool direct, std::string_view frame, Conn* conn) {
    if (!peer) return false;
    if (direct) return sendOnChannel(*peer, frame, conn);
    auto w = wsRef();
    return w && w->sendBinary(relayHead(peer->id), frame);
}

void Mesh::Impl::sendControl(const std::shared_ptr<Peer>& peer, const json& message) {
    sendToPeer(peer, controlFrame(message));
}

void Mesh::Impl::onPeerMessage(const std::string& sender, const char* data, std::size_t n, bool viaRelay) {
    if (auto peer = findPeer(sender)) peer->heardAt = clockTicks(now());
    if (n == 0) return;
    try {
        auto kind = static_cast<unsigned char>(data[0]);
        if (kind == kDataTag) {
            if (n < 5) return;
            std::uint32_t id = 0;
            for (int i = 0; i < 4; ++i) id |= std::uint32_t(static_cast<unsigned char>(data[1 + i])) << (8 * i);
            onConnData(sender, id, data + 5, n - 5);
        } else if ((kind == kSeqDataTag || kind == kAckTag) && offersResume) {
            auto head = parseSeqHead(std::string_view(data, n));
            if (!head) return;
            if (kind == kAckTag) onConnAck(sender, head->connId, head->offset);
            else onSeqData(sender, head->connId, head->offset, data + kSeqDataHeader, n - kSeqDataHeader, viaRelay);
        } else if (kind == kControlTag) {
            onControl(sender, json::parse(data + 1, data + n));
        } else if (kind == '{') {
            onControl(sender, json::parse(data, data + n));
        }
    } catch (...) {
        // Malformed frames are dropped without a word.
    }
}

// Every number below comes from a peer: read only when it fits its type, and
// a message with one that does not is dropped.
void Mesh::Impl::onControl(const std::string& sender, const json& message) {
    std::string type = message.value("type", std::string());
    auto peer = findPeer(sender);
    // A present field must be a number T can hold; absent gives def.
    auto field = [&]<class T>(const char* key, T def) -> std::optional<T> {
        const json* v = jsonutil::find(message, key);
        return v ? jsonutil::number<T>(*v) : std::optional<T>(def);
    };
    if (type == "ping") {
        auto time = field("time", std::int64_t(0));
        if (peer && time) sendControl(peer, {{"type", "pong"}, {"time", *time}});
    } else if (type == "pong") {
        if (!peer) return;
        const std::int64_t now = util::nowMs();
        auto time = field("time", now);
        if (!time) return;
        // Our own pings carry our clock: a time from the future reads as 0, one
        // older than a round trip can be is no answer to any of them.
        constexpr std::int64_t kLongest = std::numeric_limits<std::int32_t>::max();
        std::int64_t rtt = 0;
        if (*time < now && (__builtin_sub_overflow(now, *time, &rtt) || rtt > kLongest)) return;
        peer->rttMs = static_cast<std::int32_t>(rtt);
        wakeMainThread();
    } else if (type == "close-conn" || type == "pause-conn" || type == "resume-conn") {
        auto id = field("id", std::uint32_t(0));
        if (!id) return;
        std::shared_ptr<Conn> own;
        {
            std::lock_guard lock(mutex);
            auto it = conns.find(*id);
            if (it != conns.end() && it->second->peerId == sender) own = it->second;
        }
        if (!own) return;
        if (type == "close-conn") {
            closeConn(*id, false, own.get());
        } else {
            // The member's side of it reads slowly: its bytes wait here, in
            // this machine's socket, until it asks for more. A notice that an
            // earlier one overtook on another path changes nothing.
            if (own->resumable) {
                auto n = field("n", std::uint32_t(0));
                if (!n) return;
                std::lock_guard order(own->writeLock);
                if (*n <= own->flowTaken) return;
                own->flowTaken = *n;
                own->pausedByPeer = type == "pause-conn";
            } else {
                own->pausedByPeer = type == "pause-conn";
            }
            wakePump();
        }
    } else if (type == "sys") {
        // The member resumes connections: new ones carry offsets from now on.
        if (auto resume = field("resume", 0); peer && resume && *resume >= 1 && offersResume) peer->resumes = true;
        // The member takes lanes: the connection this side offered opens them.
        auto lanes = field("lanes", 0);
        if (!peer || !lanes || *lanes < 1 || !offersLanes) return;
        peer->takesLanes = true;
        openLanes(peer);
    } else if (type == "data") {
        auto id = field("id", std::uint32_t(0));
        if (!id) return;
        std::string bytes = util::base64Decode(message.value("payload", std::string()));
        onConnData(sender, *id, bytes.data(), bytes.size());
    }
}

} // namespace mc::p2p
