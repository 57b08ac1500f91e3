// The pump: one thread that polls the sockets of every proxied connection,
// sends what the local side wrote on to the member, writes out the backlogs,
// asks members to pause connections whose local side reads slowly, and sees
// connections to the LAN world through.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/base/log.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"

namespace mc::p2p {

namespace {
using Clock = SteadyClock;
constexpr int kChannelRecheckMs = 5;

int msUntil(Clock::time_point t, Clock::time_point now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60'000));
}

int lower(int timeoutMs, int ms) {
    return timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
}
} // namespace

std::size_t channelBound(double bytesPerSecond) {
    const double share = bytesPerSecond * std::chrono::duration<double>(kChannelQueueTime).count();
    if (!(share > static_cast<double>(kChannelQueueFloor))) return kChannelQueueFloor;
    return std::min(kChannelQueueCeiling, static_cast<std::size_t>(share));
}

void Mesh::Impl::startPump() {
    pumpStop = false;
    pumpThread = std::thread([this] { pumpLoop(); });
}

void Mesh::Impl::wakePump() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(pumpWake, &one, sizeof one);
}

void Mesh::Impl::stopPump() {
    std::thread pump;
    {
        std::lock_guard lock(mutex);
        pump = std::move(pumpThread);
    }
    if (!pump.joinable()) return;
    pumpStop = true;
    wakePump();
    pump.join();
}

bool Mesh::Impl::channelHasRoom(Conn& conn, const std::shared_ptr<Peer>& peer, int& timeoutMs) {
    // a full resend window waits for an acknowledgement, which wakes the pump
    if (conn.resumable && !seqHasRoom(conn)) return false;
    // its member is between two sessions (see joinPeer): nothing to send it on yet
    if (conn.resumable && !peer) return false;
    if (!conn.direct || !peer) return true;
    std::shared_ptr<rtc::DataChannel> dc;
    {
        std::lock_guard link(peer->linkLock);
        const int lane = conn.lane.load();
        // not sent yet: whichever it gets is read for its first frame
        if (lane > 0) dc = peer->lanes[static_cast<std::size_t>(lane - 1)];
        else if (lane == 0) dc = peer->dc;
    }
    // A channel that is gone ends the connection on the next read.
    if (!dc || !peer->dcOpen || dc->queuedAmount() <= channelBound(dc->sendRate())) return true;
    // However long the channel stays full, the connection waits: a slow path is not a dead one.
    conn.heldAt = now();
    timeoutMs = lower(timeoutMs, kChannelRecheckMs);
    return false;
}

void Mesh::Impl::askFlow(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Peer>& peer, std::size_t queued) {
    const char* type = nullptr;
    if (!conn->pauseAsked && queued >= kPauseConnAt) {
        conn->pauseAsked = true;
        type = "pause-conn";
    } else if (conn->pauseAsked && queued <= kResumeConnAt) {
        conn->pauseAsked = false;
        type = "resume-conn";
    }
    if (!type || !peer) return;
    // On the connection's own path, like its bytes, so a pause and the next
    // go-on arrive in the order they were asked.
    nlohmann::json message = {{"type", type}, {"id", conn->id}};
    if (conn->resumable) message["n"] = ++conn->flowAsked;
    std::string notice = controlFrame(message);
    if (!sendOnPath(peer, conn->direct, notice, conn.get()) && conn->direct) sendToPeer(peer, notice);
}

void Mesh::Impl::pumpRead(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Peer>& peer, char* buf) {
    // A bulk transfer moves several frames before the next poll; a pause or a
    // full channel is seen by the next round.
    constexpr int kFramesAtOnce = 8;
    int ignored = -1;
    for (int i = 0; i < kFramesAtOnce && !conn->pausedByPeer; ++i) {
        if (i > 0 && !channelHasRoom(*conn, peer, ignored)) return;
        // Read straight behind the frame's header: one frame per read, no copy.
        const std::size_t head = conn->resumable ? kSeqDataHeader : kDataHeader;
        const std::size_t most = kMaxDataFrame - head;
        ssize_t n = ::recv(conn->sock, buf + head, most, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n == 0 && peer && conn->resumable) {
            // closed once the member has the last bytes (tendSeq)
            conn->localEnded = true;
            return;
        }
        if (n <= 0 || !peer) {
            closeConn(conn->id, true, conn.get());
            return;
        }
        if (conn->resumable) {
            sendSeq(conn, peer, buf, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < most || !seqHasRoom(*conn)) return;
            continue;
        }
        putDataHeader(buf, conn->id);
        std::string_view frame(buf, kDataHeader + static_cast<std::size_t>(n));
        // A direct connection whose channel is gone cannot move to the relay
        // without its bytes overtaking each other: it ends instead.
        if (!sendOnPath(peer, conn->direct, frame, conn.get())) {
            if (conn->direct) closeConn(conn->id, true, conn.get());
            return;
        }
        // Less than a whole frame: the socket is empty for now.
        if (static_cast<std::size_t>(n) < kMaxDataPayload) return;
    }
}

void Mesh::Impl::pumpLoop() {
    std::unique_ptr<char[]> buf(new char[kMaxDataFrame]);
    struct Entry {
        std::shared_ptr<Conn> conn;
        std::shared_ptr<Peer> peer;
        bool connecting = false;
    };
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    std::size_t round = 0;
    while (!pumpStop) {
        entries.clear();
        {
            std::lock_guard lock(mutex);
            for (auto& [id, c] : conns) {
                auto p = peers.find(c->peerId);
                entries.push_back({c, p == peers.end() ? nullptr : p->second});
            }
        }
        // Each round starts with another connection, so one that always has
        // bytes never takes a shared channel's room first every time.
        if (!entries.empty()) std::rotate(entries.begin(), entries.begin() + (round++ % entries.size()), entries.end());
        auto now = this->now();
        int timeoutMs = -1;
        fds.assign(1, pollfd{pumpWake, POLLIN, 0});
        for (auto& e : entries) {
            std::size_t queued;
            Clock::time_point progressAt;
            {
                std::lock_guard lock(e.conn->writeLock);
                e.connecting = e.conn->connecting;
                queued = e.conn->backlog.size;
                progressAt = e.conn->progressAt;
            }
            short events = 0;
            if (!e.conn->closed) askFlow(e.conn, e.peer, queued);
            if (e.conn->resumable && !e.connecting) {
                const int ms = tendSeq(e.conn, e.peer);
                if (ms >= 0) timeoutMs = lower(timeoutMs, ms);
            }
            if (e.connecting) {
                events = POLLOUT;
                timeoutMs = lower(timeoutMs, msUntil(e.conn->connectBy, now));
            } else if (queued > 0 && now - progressAt >= kConnStallLimit) {
                // Held back long enough: the local side took nothing all this time.
                if (!e.conn->closed)
                    log::warn("p2p", "Connection {} on this machine took no bytes for {} s; closing it", e.conn->id,
                              std::chrono::duration_cast<std::chrono::seconds>(kConnStallLimit).count());
                closeConn(e.conn->id, true, e.conn.get());
            } else {
                // A connection the member paused is not read: its local side waits.
                if (!e.conn->pausedByPeer && channelHasRoom(*e.conn, e.peer, timeoutMs)) events |= POLLIN;
                if (queued > 0) {
                    events |= POLLOUT;
                    timeoutMs = lower(timeoutMs, msUntil(progressAt + kConnStallLimit, now));
                }
            }
            // (a socket that ended is not watched while its last bytes wait for the member)
            fds.push_back(pollfd{e.conn->localEnded ? -1 : e.conn->sock, events, 0});
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
            log::warn("p2p", "Proxy poll failed: {}", std::error_code(errno, std::system_category()).message());
            return;
        }
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(pumpWake, &count, sizeof count);
        }
        now = this->now();
        for (std::size_t i = 0; i < entries.size() && !pumpStop; ++i) {
            auto& e = entries[i];
            short ready = fds[i + 1].revents;
            if (e.conn->closed) continue;
            if (e.connecting) {
                int err = 0;
                if (ready) {
                    socklen_t len = sizeof err;
                    if (::getsockopt(e.conn->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                } else if (now >= e.conn->connectBy) {
                    err = ETIMEDOUT;
                } else {
                    continue;
                }
                if (err != 0) {
                    log::warn("p2p", "cannot reach local LAN world on {}: {}", e.conn->worldPort,
                              std::error_code(err, std::system_category()).message());
                    closeConn(e.conn->id, true, e.conn.get());
                    continue;
                }
                std::lock_guard lock(e.conn->writeLock);
                e.conn->connecting = false;
                // What came meanwhile goes out on the next round; its wait starts now.
                e.conn->progressAt = now;
                continue;
            }
            if (ready & POLLOUT) {
                bool ok;
                {
                    std::lock_guard lock(e.conn->writeLock);
                    ok = flushConn(*e.conn, now);
                }
                if (!ok) {
                    closeConn(e.conn->id, true, e.conn.get());
                    continue;
                }
            }
            if (ready & (POLLIN | POLLHUP | POLLERR)) pumpRead(e.conn, e.peer, buf.get());
        }
    }
}

} // namespace mc::p2p
