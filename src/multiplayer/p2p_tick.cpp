// The maintenance tick: pings every 2 s, LAN announcements every 1.5 s.

#include <algorithm>

#include "core/base/log.h"
#include "core/base/system.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

// Each round sleeps 500 ms first and then checks running again, so a stop during the sleep starts
// no further work.
void Mesh::Impl::tickLoop() {
    long count = 0;
    while (running) {
        sleepFor(500);
        if (!running) return;
        // The count goes up only at the end of the round, so count + 1 is the number tick gets in
        // this same round.
        probeIfWaiting(count + 1);
        reconnectIfDue();
        watchLinks();
        forgetUnlisted();
        tick(++count);
    }
}

void Mesh::Impl::tick(long count) {
    // Sending works on a copy, so the mesh lock is not held meanwhile; announce takes that lock
    // itself. The shared pointers keep a peer alive even if it leaves the table.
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

namespace {
// Doubles the first pause once per earlier retry: 0 gives the first pause, 2 gives four times it,
// up to the longest. The loop stops at the limit, so a large count cannot overflow.
SteadyClock::duration retryPause(int retries) {
    SteadyClock::duration pause = kDirectRetryFirst;
    for (int i = 0; i < retries && pause < kDirectRetryLongest; ++i) pause *= 2;
    return std::min<SteadyClock::duration>(pause, kDirectRetryLongest);
}
} // namespace

void Mesh::Impl::watchLinks() {
    const auto t = now();
    std::vector<std::shared_ptr<Peer>> all;
    std::string self;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, p] : peers) all.push_back(p);
        self = peerId;
    }
    for (auto& p : all) {
        // Zero means no time is recorded yet, so such a link is not judged silent.
        const std::int64_t heard = p->heardDirectAt.load();
        if (p->dcOpen && heard != 0 &&
            t - SteadyClock::time_point(std::chrono::nanoseconds(heard)) > directSilenceLimit) {
            log::warn("p2p", "Direct link to {} brought nothing for {} ms", p->name, directSilenceLimit.count());
            directLost(p, nullptr);
        }
        std::shared_ptr<rtc::PeerConnection> pc;
        std::vector<std::shared_ptr<rtc::DataChannel>> channels;
        bool retry = false;
        {
            std::lock_guard lock(mutex);
            auto it = peers.find(p->id);
            // Since the copy was made the peer may have left, or another object may have taken its
            // id.
            if (it == peers.end() || it->second != p) continue;
            if (p->failedPc) {
                // (a new offer may have replaced the failed connection already)
                if (p->pc.get() == p->failedPc) {
                    // Moved out under the lock but closed after it is released. linkLock is taken
                    // inside the mesh lock, the same order as in handleRtcSignal.
                    pc = std::move(p->pc);
                    p->pc.reset();
                    p->offeredPc = nullptr;
                    std::lock_guard link(p->linkLock);
                    channels = takeLanes(*p);
                    channels.push_back(std::move(p->dc));
                    p->dc.reset();
                }
                p->failedPc = nullptr;
                // A replacement connection needs no retry.
                if (!p->pc) p->directRetryAt = t + retryPause(p->directRetries++);
            }
            if (p->pc && !p->dcOpen && t - p->linkStartedAt >= kDirectSetupLimit) {
                // the bytes go through the relay meanwhile
                std::lock_guard link(p->linkLock);
                if (p->status == kStatusConnecting) p->status = kStatusRelay;
            }
            // One side offers, so two offers never cross.
            if (!p->pc && p->directRetryAt && t >= *p->directRetryAt && self < p->id) {
                retry = true;
                // The next attempt is booked before this one runs, so one that yields no
                // connection is followed by another after the next pause.
                p->directRetryAt = t + retryPause(p->directRetries++);
            }
        }
        for (auto& dc : channels) silenceAndClose(dc);
        silenceAndClose(pc);
        if (retry) retryDirect(p);
    }
}

void Mesh::Impl::announce(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mutex);
    auto it = peers.find(peer->id);
    if (it == peers.end() || it->second != peer || !peer->hasLan || peer->proxyPort == 0) return;
    // Through a real interface the datagram must come from its address (see startProxy).
    bool viaInterface = peer->lanProxyPort != 0;
    const std::string& host = viaInterface ? peer->lanHost : peer->proxyHost;
    int port = viaInterface ? peer->lanProxyPort : peer->proxyPort;
    // Opened on first use and kept; after a failure the next announcement tries again.
    if (peer->lanSocket == net::kInvalidSocket) peer->lanSocket = net::openMulticastSender(host);
    if (peer->lanSocket == net::kInvalidSocket) return;
    // A bracket in the name could end the title early and name another port.
    std::string name = peer->name;
    std::replace(name.begin(), name.end(), '[', '(');
    std::replace(name.begin(), name.end(), ']', ')');
    // Name "Al[x]" with port 5000 gives "[MOTD]P2P: Al(x)[/MOTD][AD]5000[/AD]".
    std::string payload = "[MOTD]P2P: " + name + "[/MOTD][AD]" + std::to_string(port) + "[/AD]";
    net::sendTo(peer->lanSocket, "224.0.2.60", 4445, payload.data(), static_cast<int>(payload.size()));
}

} // namespace mc::p2p
