// Connections that outlive their path: offsets, acknowledgements, the resend
// window, and the move of a connection between the direct link and the relay.

#include <algorithm>

#include "core/base/log.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

namespace {
constexpr int kLookAgainMs = 250;
constexpr auto kHeldRecently = std::chrono::milliseconds(250);

std::size_t unackedBytes(const Conn& conn) {
    return static_cast<std::size_t>(conn.sentAt - conn.unackedBase);
}

// Lets go of what the member acknowledged; true when that was anything.
bool dropAcked(Conn& conn) {
    const std::uint64_t acked = std::min(conn.ackedAt.load(), conn.sentAt);
    if (acked <= conn.unackedBase) return false;
    while (!conn.unacked.empty() && conn.unackedBase + conn.unacked.front().size() <= acked) {
        conn.unackedBase += conn.unacked.front().size();
        conn.unacked.pop_front();
    }
    if (acked > conn.unackedBase) {
        conn.unacked.front().erase(0, static_cast<std::size_t>(acked - conn.unackedBase));
        conn.unackedBase = acked;
    }
    return true;
}
} // namespace

namespace {
void blend(double& measure, double value) {
    // a quarter of the new value: one retransmission's delay is no verdict
    measure = measure > 0 ? measure + (value - measure) / 4 : value;
}

// Takes this round's measures of the connection's path into the member's.
void measurePath(Conn& conn, Peer& peer, SteadyClock::time_point t) {
    auto& rate = peer.pathRate[conn.direct ? 1 : 0];
    auto& rtt = peer.pathRttMs[conn.direct ? 1 : 0];
    if (conn.probeUntil != 0 && conn.unackedBase >= conn.probeUntil) {
        blend(rtt, std::chrono::duration<double, std::milli>(t - conn.probeAt).count());
        conn.probeUntil = 0;
    }
    // The path is the limit while the window stays half full, or while the
    // channel held the socket back (a slow path fills its bounded channel
    // long before the window).
    const bool held = conn.direct && t - conn.heldAt < kHeldRecently;
    if (unackedBytes(conn) < kResendWindow / 2 && !held) {
        conn.rateFrom.reset();
        return;
    }
    if (!conn.rateFrom) {
        conn.rateFrom = t;
        conn.rateBase = conn.unackedBase;
    } else if (t - *conn.rateFrom >= kRateSpan) {
        blend(rate, static_cast<double>(conn.unackedBase - conn.rateBase) /
                        std::chrono::duration<double>(t - *conn.rateFrom).count());
        conn.rateFrom = t;
        conn.rateBase = conn.unackedBase;
    }
}

// The direct link delivers less than the relay did.
bool directWorse(const Peer& peer) {
    const auto& rate = peer.pathRate;
    const auto& rtt = peer.pathRttMs;
    if (rate[0] > 0 && rate[1] > 0 && rate[1] < rate[0] / 2) return true;
    return rtt[0] > 0 && rtt[1] > 0 && rtt[1] > rtt[0] + static_cast<double>(kSlowerBy.count());
}
} // namespace

bool Mesh::Impl::laneHoldsOthers(Peer& peer, int lane) {
    if (lane <= 0) return false;
    std::lock_guard link(peer.linkLock);
    const auto& channel = peer.lanes[static_cast<std::size_t>(lane - 1)];
    return channel && channel->queuedAmount() > 0;
}

bool Mesh::Impl::seqHasRoom(const Conn& conn) {
    return !conn.localEnded && unackedBytes(conn) < kResendWindow;
}

bool Mesh::Impl::directCarries(const Peer& peer) {
    if (!peer.dcOpen) return false;
    const std::int64_t t = clockTicks(now());
    if (peer.directDoubtUntil.load() > t) return false;
    const std::int64_t heard = peer.heardDirectAt.load();
    return heard != 0 && t - heard <= std::chrono::nanoseconds(kDirectStallAfter).count();
}

void Mesh::Impl::sendSeq(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Peer>& peer, char* frame,
                         std::size_t n) {
    const std::uint64_t at = conn->sentAt;
    if (conn->sentAt == conn->unackedBase) {
        // a burst into an empty window: its acknowledgement times the path
        conn->ackProgressAt = conn->probeAt = now();
        conn->probeUntil = conn->sentAt + n;
        // The member has every byte sent so far, so no lane holds any of
        // them: a connection that sends little leaves a lane where another
        // one's bulk queues (its frames would wait behind it) for the quietest.
        if (conn->direct && laneHoldsOthers(*peer, conn->lane.load())) conn->lane = -1;
    }
    // Small reads join the last piece, so a resend of a game's chatter takes few frames.
    const char* payload = frame + kSeqDataHeader;
    if (!conn->unacked.empty() && conn->unacked.back().size() + n <= kMaxSeqDataPayload)
        conn->unacked.back().append(payload, n);
    else
        conn->unacked.emplace_back(payload, n);
    conn->sentAt += n;
    conn->sentTotal = conn->sentAt;
    // a resend is due anyway: this piece goes with it, in order
    if (conn->rewind) return;
    putSeqDataHeader(frame, conn->id, at);
    if (!sendOnPath(peer, conn->direct, std::string_view(frame, kSeqDataHeader + n), conn.get()))
        conn->rewind = true;
}

int Mesh::Impl::tendSeq(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Peer>& peer) {
    if (!conn->resumable || conn->closed) return -1;
    const auto t = now();
    const bool moved = dropAcked(*conn);
    const bool pending = conn->sentAt > conn->unackedBase;
    if (moved || !pending) conn->ackProgressAt = t;
    if (!peer) return -1;
    if (pending && t - conn->ackProgressAt > resumePatience) {
        log::warn("p2p", "Connection {}: no path delivered its bytes for {} ms; closing it", conn->id,
                  resumePatience.count());
        closeConn(conn->id, true, conn.get());
        return -1;
    }
    // Its socket ended and the member has every byte: only now is it closed.
    if (conn->localEnded && !pending) {
        closeConn(conn->id, true, conn.get());
        return -1;
    }
    measurePath(*conn, *peer, t);
    bool wantDirect = directCarries(*peer);
    if (wantDirect && conn->direct && pending && t - conn->ackProgressAt > kDirectStallAfter) {
        // bytes go in and nothing comes back: the relay carries them meanwhile
        peer->directDoubtUntil = clockTicks(t + kDirectDoubtFor);
        log::info("p2p", "Direct link to {} acknowledges nothing; connections go through the relay", peer->name);
        wantDirect = false;
    } else if (wantDirect && conn->direct && directWorse(*peer)) {
        peer->directDoubtUntil = clockTicks(t + kDirectDoubtFor);
        log::info("p2p", "Direct link to {} delivers less than the relay ({:.0f} against {:.0f} KiB/s, {:.0f} against {:.0f} ms); connections go through the relay",
                  peer->name, peer->pathRate[1] / 1024, peer->pathRate[0] / 1024, peer->pathRttMs[1], peer->pathRttMs[0]);
        wantDirect = false;
    }
    if (wantDirect && conn->direct && conn->rateFrom && peer->pathRate[1] > 0 && peer->pathRate[0] == 0 &&
        triesRelay && !peer->relayTried) {
        // the direct link holds this connection back, and what the relay
        // would deliver is not known: measured on this connection for a while
        peer->relayTried = true;
        conn->relayTrialUntil = t + kRelayTrialFor;
        conn->relayTrialFrom = t;
        conn->relayTrialBase = conn->unackedBase;
        log::info("p2p", "Direct link to {} delivers {:.0f} KiB/s; trying the relay for a connection", peer->name,
                  peer->pathRate[1] / 1024);
    }
    if (t < conn->relayTrialUntil) {
        wantDirect = false;
    } else if (conn->relayTrialFrom) {
        // What the relay delivered meanwhile is at least its rate (the
        // connection may have had no more to send): with it the two compare.
        const double seconds = std::chrono::duration<double>(t - *conn->relayTrialFrom).count();
        const double delivered = static_cast<double>(conn->unackedBase - conn->relayTrialBase) / seconds;
        conn->relayTrialFrom.reset();
        if (delivered > peer->pathRate[0]) peer->pathRate[0] = delivered;
        if (wantDirect && directWorse(*peer)) {
            peer->directDoubtUntil = clockTicks(t + kDirectDoubtFor);
            log::info("p2p", "Direct link to {} delivers less than the relay ({:.0f} against {:.0f} KiB/s); connections go through the relay",
                      peer->name, peer->pathRate[1] / 1024, peer->pathRate[0] / 1024);
            wantDirect = false;
        }
    }
    if (wantDirect != conn->direct) {
        // a link taken again is measured anew, not by what made it doubted
        if (wantDirect) peer->pathRate[1] = peer->pathRttMs[1] = 0;
        conn->rateFrom.reset();
        conn->probeUntil = 0;
        conn->direct = wantDirect;
        // a new link has new channels: the first frame picks one
        if (wantDirect) conn->lane = -1;
        conn->rewind = true;
        conn->ackProgressAt = t;
    }
    if (conn->rewind.exchange(false)) {
        // What was not acknowledged goes again, in order, on the path now taken;
        // the member drops what it has already.
        std::uint64_t at = conn->unackedBase;
        for (const auto& piece : conn->unacked) {
            if (!sendOnPath(peer, conn->direct, seqDataFrame(conn->id, at, piece), conn.get())) {
                conn->rewind = true;
                if (conn->direct) {
                    conn->direct = false;
                    conn->lane = -1;
                }
                break;
            }
            at += piece.size();
        }
    }
    if (conn->rewind || pending || (!conn->direct && peer->dcOpen)) return kLookAgainMs;
    return -1;
}

void Mesh::Impl::onSeqData(const std::string& sender, std::uint32_t id, std::uint64_t offset, const char* data,
                           std::size_t n, bool viaRelay) {
    auto conn = connForData(sender, id, true, offset);
    if (!conn || !conn->resumable || n == 0) return;
    bool ok = true, waiting = false, ack = false;
    std::uint64_t ackAt = 0;
    {
        std::lock_guard lock(conn->writeLock);
        if (conn->closed) return;
        // Past a gap: the missing bytes come again from the acknowledged offset, these with them.
        if (offset > conn->recvAt) return;
        const std::uint64_t skip = conn->recvAt - offset;
        if (skip >= n) {
            // sent again after a change of path: the member learns where we are
            ack = true;
        } else {
            ok = writeConnLocked(*conn, data + skip, n - static_cast<std::size_t>(skip), now(), &waiting);
            conn->recvAt += n - skip;
            // at the end of each burst, and every kAckEvery bytes of a long one
            ack = ok && (n < kMaxSeqDataPayload || conn->recvAt - conn->ackSentAt >= kAckEvery);
        }
        if (ack) conn->ackSentAt = ackAt = conn->recvAt;
    }
    if (!ok) {
        if (!conn->closed) log::warn("p2p", "Connection {} on this machine takes no more bytes; closing it", id);
        closeConn(id, true, conn.get());
        return;
    }
    if (waiting) wakePump();
    if (!ack) return;
    auto peer = findPeer(sender);
    if (!peer) return;
    // by the path that delivered the bytes; on the control channel, never behind bulk
    const std::string frame = ackFrame(id, ackAt);
    if (viaRelay) sendOnPath(peer, false, frame);
    else sendToPeer(peer, frame);
}

void Mesh::Impl::onConnAck(const std::string& sender, std::uint32_t id, std::uint64_t offset) {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(mutex);
        auto it = conns.find(id);
        if (it == conns.end() || it->second->peerId != sender) return;
        conn = it->second;
    }
    // an offset past what was sent acknowledges nothing
    if (!conn->resumable || offset > conn->sentTotal.load()) return;
    std::uint64_t was = conn->ackedAt.load();
    while (was < offset && !conn->ackedAt.compare_exchange_weak(was, offset)) {
    }
    if (was < offset) wakePump();
}

} // namespace mc::p2p
