// The session: connect, the signalling link and its reconnects, leaving, and
// what the networks page reads.

#include "multiplayer/p2p_mesh.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"
#include "multiplayer/p2p_webrtc.h"
#include "online/backend_url.h"
#include "platform/network_watch.h"

namespace mc::p2p {

namespace {
std::string hostStatus(const std::optional<int>& port) {
    return port ? "Вы хост (порт " + std::to_string(*port) + ")" : "В сети. Ожидание LAN-игр…";
}

// Whether the signalling server's host takes a TCP connection on its port.
bool serverAnswers() {
    const std::string url = backend::p2pSignalUrl();
    const bool tls = url.rfind("wss://", 0) == 0;
    const auto from = url.find("://");
    if (from == std::string::npos) return false;
    std::string host = url.substr(from + 3, url.find('/', from + 3) - (from + 3));
    int port = tls ? 443 : 80;
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        try {
            port = std::stoi(host.substr(colon + 1));
        } catch (...) {
            return false;
        }
        host.resize(colon);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const net::Socket s = net::connectTcp(host, port, 1000);
    if (s == net::kInvalidSocket) return false;
    net::closeSocket(s);
    return true;
}
} // namespace

Mesh::Impl::Impl(Mesh* o) : rng(std::random_device{}()), owner(o) {
    pumpWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    probeServer = serverAnswers;
    sleepFor = [this](int ms) {
        // Woken only by its time or by a stop (stopTick), so an idle session
        // costs two wake-ups a second.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock lock(tickMutex);
        while (running && std::chrono::steady_clock::now() < end) {
            tickCv.wait_until(lock, end);
            ++tickWakeups;
        }
    };
}

void Mesh::Impl::stopTick() {
    running = false;
    // under the sleep's lock, so a sleep about to begin sees the stop
    std::lock_guard lock(tickMutex);
    tickCv.notify_all();
}

Mesh::Impl::~Impl() {
    stopPump();
    ::close(pumpWake);
}

void Mesh::Impl::startHelper(std::function<void()> body) {
    {
        std::lock_guard lock(threadsMutex);
        ++helperThreads;
    }
    std::thread([this, body = std::move(body)] {
        body();
        std::lock_guard lock(threadsMutex);
        --helperThreads;
        threadsCv.notify_all();
    }).detach();
}

void Mesh::Impl::waitHelpers() {
    std::unique_lock lock(threadsMutex);
    threadsCv.wait(lock, [this] { return helperThreads == 0; });
}

void Mesh::Impl::raise(const std::string& event) {
    if (owner->onEvent) owner->onEvent(event);
    wakeMainThread();
}

std::shared_ptr<WsClient> Mesh::Impl::wsRef() {
    std::lock_guard lock(wsMutex);
    return ws;
}

bool Mesh::Impl::sendText(const nlohmann::json& message) {
    auto w = wsRef();
    if (!w) return false;
    return w->send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Mesh::Mesh() : impl(std::make_unique<Impl>(this)) {}

Mesh::~Mesh() {
    disconnect();
    if (impl->leaver.joinable()) impl->leaver.join();
}

Mesh& Mesh::instance() {
    static Mesh& mesh = []() -> Mesh& {
        static Mesh m;
        // The program's mesh links directly where it can; without WebRTC it
        // still works over the relay.
        m.impl->startRtcOnUse = true;
        return m;
    }();
    return mesh;
}

std::shared_ptr<rtc::Factory> Mesh::Impl::factory() {
    {
        std::lock_guard lock(mutex);
        if (rtcFactory || !startRtcOnUse) return rtcFactory;
    }
    // made outside the mesh lock: the library's start takes a while
    std::call_once(rtcStarted, [this] {
        std::shared_ptr<rtc::Factory> made;
        try {
            made = makeWebRtcFactory();
        } catch (const std::exception& e) {
            log::warn("p2p", "WebRTC unavailable, relay only: {}", e.what());
        }
        std::lock_guard lock(mutex);
        if (!rtcFactory) rtcFactory = std::move(made);
    });
    std::lock_guard lock(mutex);
    return rtcFactory;
}

void Mesh::setRtcFactory(std::shared_ptr<rtc::Factory> factory) {
    std::lock_guard lock(impl->mutex);
    impl->rtcFactory = std::move(factory);
}

void Mesh::connect(const std::string& networkId, const std::string& networkName, const std::string& userToken,
                   const std::string& username) {
    disconnect();
    auto* d = impl.get();
    // The new session starts once the old one is gone whole: none of its
    // threads can call in any more.
    if (d->leaver.joinable()) d->leaver.join();
    net::init();
    std::string id;
    {
        std::lock_guard lock(d->mutex);
        d->networkId = networkId;
        d->networkName = networkName;
        d->userToken = userToken;
        d->username = username;
        d->peerId = makePeerId(username, d->rng);
        id = d->peerId;
        d->state = 1;
        d->status = kStatusConnecting;
        d->reconnects = 0;
        d->reconnectAt.reset();
        d->ownIds = {id};
        d->probeUsed = d->probedAttempt = false;
        d->attemptAt.reset();
        d->serverWasUnreachable = false;
        if (!d->networkChanged) {
            auto watch = std::make_shared<platform::NetworkWatch>();
            d->networkChanged = [watch] { return watch->changed(); };
        }
        d->mayReconnect = true;
        d->linkWasUp = false;
    }
    d->running = true;
    auto ws = d->makeLink();
    {
        std::lock_guard lock(d->wsMutex);
        d->ws = ws;
    }
    // The client itself refuses ws:// to anything but loopback, so the token
    // in "init" travels only over TLS or on this machine.
    ws->open(backend::p2pSignalUrl());
    d->tickThread = std::thread([d] { d->tickLoop(); });
    log::info("p2p", "Connecting to network {} as {}", networkId, id);
}

std::chrono::milliseconds reconnectPause(int attempt) {
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxReconnectPause);
    if (attempt >= 6) return longest;
    return std::min(longest, std::chrono::milliseconds(1000L << std::max(attempt, 0)));
}

std::shared_ptr<WsClient> Mesh::Impl::makeLink() {
    auto ws = std::make_shared<WsClient>();
    Impl* d = this;
    const WsClient* self = ws.get();
    ws->silenceLimit = signalSilenceLimit;
    ws->onOpen = [d] { d->sendInit(); };
    ws->onMessage = [d](const std::string& text) { d->onSignal(text); };
    ws->onBinary = [d](const std::string& bytes) { d->onRelayFrame(bytes); };
    ws->onClose = [d, self](const std::string& reason) { d->linkLost(self, reason); };
    return ws;
}

void Mesh::Impl::linkLost(const WsClient* link, const std::string& reason) {
    if (!running) return;
    {
        // a link already replaced or given up says nothing of the current one
        std::lock_guard lock(wsMutex);
        if (ws.get() != link) return;
    }
    log::warn("p2p", "Signaling closed: {}", reason);
    std::map<std::string, std::shared_ptr<Peer>> gone;
    std::map<std::uint32_t, std::shared_ptr<Conn>> ended;
    bool first, retry, wasUp;
    std::chrono::milliseconds pause{0};
    {
        std::lock_guard lock(mutex);
        if (leaving || !running) return;
        // Without the server nobody reaches anybody through it, and members
        // come back with the next "connected": none is shown meanwhile, but
        // those whose connections resume, which wait for them (or go on over
        // a direct link that still carries them).
        const auto t = now();
        for (auto it = peers.begin(); it != peers.end();) {
            if (holdsResumable(it->first)) {
                if (!it->second->unlistedSince) it->second->unlistedSince = t;
                ++it;
            } else {
                gone.insert(*it);
                it = peers.erase(it);
            }
        }
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->second->resumable && peers.count(it->second->peerId)) {
                ++it;
            } else {
                ended.insert(*it);
                it = conns.erase(it);
            }
        }
        first = reconnects == 0;
        retry = mayReconnect;
        wasUp = linkWasUp;
        const int attempt = reconnects++;
        state = 1;
        status = !retry ? kStatusLinkEnded : wasUp ? kStatusReconnecting : kStatusNoServer;
        attemptAt.reset();
        if (retry) {
            pause = reconnectPauseFor(attempt);
            reconnectAt = now() + pause;
        }
    }
    for (auto& [id, conn] : ended) endConn(*conn);
    if (!ended.empty()) wakePump();
    for (auto& [id, peer] : gone) dropPeer(peer);
    if (retry) log::info("p2p", "Reconnecting in {} ms", pause.count());
    // once per loss, not for every attempt that fails after it; libcurl's
    // English reason stays in the log line above
    if (first) raise(wasUp ? "error:Соединение с сервером сетей потеряно" : "error:Не удалось подключиться к серверу сетей");
    wakeMainThread();
}

void Mesh::Impl::reconnectIfDue() {
    std::string id, network;
    {
        std::lock_guard lock(mutex);
        if (!reconnectAt || now() < *reconnectAt || leaving || !running) return;
        // an attempt the probe brought forward leaves the next wait without one
        probeUsed = std::exchange(probedAttempt, false);
        reconnectAt.reset();
        attemptAt = now();
        // a new name: the server may still hold the old link's
        peerId = makePeerId(username, rng);
        id = peerId;
        ownIds.insert(id);
        network = networkId;
    }
    auto fresh = makeLink();
    std::shared_ptr<WsClient> old;
    {
        // disconnect takes the link under this lock after running is false:
        // it either finds the new link open or this sees the end
        std::lock_guard lock(wsMutex);
        if (!running) return;
        old = std::exchange(ws, fresh);
        fresh->open(backend::p2pSignalUrl());
    }
    log::info("p2p", "Reconnecting to network {} as {}", network, id);
    // its one close has been reported; this only ends its thread
    if (old) old->close();
}

void Mesh::Impl::probeIfWaiting(long count) {
    // read every tick, so a change long past is not taken for a new one
    const bool changed = networkChanged && networkChanged();
    bool stuck;
    {
        std::lock_guard lock(mutex);
        if (leaving || !running) return;
        // an attempt still connecting long after it began: its packets may
        // have gone out while the network was away, and its connect waits
        // for the kernel's slow retries
        stuck = !reconnectAt && attemptAt && state == 1 && now() - *attemptAt > kProbeAfter;
        if (!reconnectAt && !stuck) return;
        if (!changed && !stuck && (probeUsed || *reconnectAt - now() <= kProbeAfter)) return;
    }
    bool back = changed;
    if (!back) {
        // every 2 s (4 ticks)
        if (count % 4 != 0 || !probeServer) return;
        const bool answers = probeServer();
        std::lock_guard lock(mutex);
        if (!answers) {
            serverWasUnreachable = true;
            return;
        }
        // A stuck attempt to a server that answers all along is left to
        // finish: only a network that came back replaces it.
        back = std::exchange(serverWasUnreachable, false);
        if (!back && stuck) return;
    }
    std::lock_guard lock(mutex);
    if (leaving || !running) return;
    if (back) {
        // the pause grew while nothing could be reached: it starts again
        reconnects = 0;
        serverWasUnreachable = false;
    }
    if (reconnectAt) {
        if (changed)
            log::info("p2p", "Network changed; reconnecting now");
        else
            log::info("p2p", "Signaling server reachable again; reconnecting now");
        // a probe that found a server answering all along is used once per wait
        if (!back) probeUsed = probedAttempt = true;
        reconnectAt = now();
    } else if (state == 1 && attemptAt) {
        log::info("p2p", "Network is back; starting the connection to the signaling server again");
        reconnectAt = now();
    }
}

// Returns at once: the signalling thread may be busy with a long message, a
// send may wait for a slow server, so all that is ended on a thread of its own.
void Mesh::disconnect() {
    auto* d = impl.get();
    bool wasRunning = d->running.exchange(false);
    d->stopTick();
    Impl::Left left;
    {
        std::lock_guard lock(d->wsMutex);
        left.ws = std::move(d->ws);
        d->ws.reset();
    }
    {
        std::lock_guard lock(d->mutex);
        d->state = 0;
        d->status.clear();
        d->networkId.clear();
        d->reconnectAt.reset();
        // Nothing can have come in since a leave still under way began.
        if (d->leaving) return;
        d->leaving = true;
        left.tick = std::move(d->tickThread);
        left.peers = std::exchange(d->peers, {});
        left.conns = std::exchange(d->conns, {});
    }
    // A leaver found not leaving has finished.
    if (d->leaver.joinable()) d->leaver.join();
    d->leaver = std::thread([d, left = std::move(left)]() mutable { d->leave(std::move(left)); });
    if (wasRunning) log::info("p2p", "Disconnected");
}

void Mesh::Impl::leave(Left left) {
    // Ends the receive thread: no signalling callback runs after this.
    if (left.ws) left.ws->close();
    left.ws.reset();
    // Its sends gave up with the socket's close.
    if (left.tick.joinable()) left.tick.join();
    for (auto& [id, peer] : left.peers) dropPeer(peer);
    for (auto& [id, conn] : left.conns) endConn(*conn);
    // Accept threads end once their listeners are shut down.
    waitHelpers();
    stopPump();
    std::lock_guard lock(mutex);
    leaving = false;
}

int Mesh::state() const {
    return snapshot().state;
}

std::string Mesh::statusText() const {
    return snapshot().status;
}

Mesh::Snapshot Mesh::snapshot() const {
    // A server quiet past kSilentAfter (pinged meanwhile) is not reached now,
    // whatever the TCP link says: shown as a reconnect until it answers again
    // or the link is given up.
    auto link = impl->wsRef();
    auto quiet = link ? link->quietFor() : std::nullopt;
    std::lock_guard lock(impl->mutex);
    Snapshot s{impl->state, impl->status, impl->networkName, impl->lanPort};
    if (s.state == 2 && quiet && *quiet >= kSilentAfter) {
        s.state = 1;
        s.status = kStatusReconnecting;
    }
    return s;
}

std::string Mesh::networkId() const {
    std::lock_guard lock(impl->mutex);
    return impl->networkId;
}

std::string Mesh::networkName() const {
    std::lock_guard lock(impl->mutex);
    return impl->networkName;
}

std::optional<int> Mesh::lanPort() const {
    std::lock_guard lock(impl->mutex);
    return impl->lanPort;
}

void Mesh::setLanPort(std::optional<int> port) {
    {
        std::lock_guard lock(impl->mutex);
        if (impl->lanPort == port) return;
        impl->lanPort = port;
        if (impl->state == 2) impl->status = hostStatus(port);
    }
    if (impl->running) impl->broadcastLan();
    wakeMainThread();
}

void Mesh::kickUser(const std::string& username, const std::string& userToken) {
    impl->sendText({{"type", "kick_user"}, {"username", username}, {"user_token", userToken}});
}

void Mesh::transferAdmin(const std::string& newAdmin, const std::string& userToken) {
    impl->sendText({{"type", "admin_transferred"}, {"new_admin", newAdmin}, {"user_token", userToken}});
}

std::vector<PeerStatus> Mesh::peers() const {
    std::vector<PeerStatus> rows;
    const auto t = impl->now();
    std::lock_guard lock(impl->mutex);
    for (auto& [id, p] : impl->peers) {
        PeerStatus r;
        r.id = p->id;
        r.name = p->name;
        r.rttMs = p->rttMs.load();
        // The last round trip measured says nothing of a member that stopped answering.
        const std::int64_t heard = p->heardAt.load();
        const auto silent = t - SteadyClock::time_point(std::chrono::nanoseconds(heard));
        if (heard != 0 && silent >= kSilentAfter) {
            r.link = kStatusNoLink;
            r.silentMs = std::chrono::duration_cast<std::chrono::milliseconds>(silent).count();
        } else if (p->dcOpen) {
            r.link = kStatusDirect;
        } else if (p->pc) {
            std::lock_guard link(p->linkLock);
            r.link = p->status;
        } else {
            r.link = kStatusRelay;
        }
        if (p->proxyPort != 0) r.proxyAddress = p->proxyHost + ":" + std::to_string(p->proxyPort);
        r.hasLan = p->hasLan;
        r.motd = p->motd;
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string hostStatusText(const std::optional<int>& port) {
    return hostStatus(port);
}

} // namespace mc::p2p
