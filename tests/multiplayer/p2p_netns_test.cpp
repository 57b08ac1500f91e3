// Two meshes on the real WebRTC stack across network namespaces, with the path
// between them made bad. Alice hosts a stand-in LAN world in the test's own
// namespace, beside the signalling server; Bob's whole mesh (signalling,
// proxies, WebRTC) lives in a second namespace joined by a veth pair, which
// carries the direct link. Bob reaches the signalling server through a router
// of the test that can hold the bytes, so the signalling path can go silent
// too without the TCP link closing.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files/settings.h"
#include "core/net/net.h"
#include "multiplayer/p2p_mesh_impl.h"
#include "multiplayer/p2p_test_support.h"
#include "multiplayer/p2p_webrtc.h"
#include "support/emulated_path.h"
#include "support/fake_signal_server.h"
#include "support/fixture_server.h"
#include "support/netns.h"
#include "support/second_netns.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using mc::p2p::Mesh;
using mc::p2p::PeerStatus;
using mc::test::readStream;
using mc::test::sendStream;
using mc::test::streamByte;

// Bounds only keep a broken run from hanging; passing waits end at once.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return mc::test::waitUntil(pred, timeout);
}

PeerStatus rowOf(const Mesh& m, const std::string& name) {
    for (auto& p : m.peers())
        if (p.name == name) return p;
    return PeerStatus{};
}

// Moves the bytes of every connection made to `listener` on to 127.0.0.1:port
// (the upstream sockets open in the namespace the router was made in), both
// ways; hold(true) keeps them where they are, as a path that went silent.
class Router {
public:
    Router(int listener, int port) : listener(listener), port(port) {
        acceptor = std::thread([this] { acceptLoop(); });
    }
    ~Router() {
        stop = true;
        mc::net::shutdownBoth(listener);
        acceptor.join();
        {
            std::lock_guard lock(mutex);
            for (int s : socks) mc::net::shutdownBoth(s);
        }
        for (auto& t : pipes) t.join();
        for (int s : socks) mc::net::closeSocket(s);
        mc::net::closeSocket(listener);
    }
    void hold(bool on) { held = on; }
    // Ends every connection carried so far, both ways (as a network that went
    // away resets them); new ones are taken as before.
    void cut() {
        std::lock_guard lock(mutex);
        for (int s : socks) mc::net::shutdownBoth(s);
    }

private:
    void acceptLoop() {
        for (;;) {
            int in = mc::net::accept(listener);
            if (in < 0) return;
            int out = mc::net::connectTcp("127.0.0.1", port, 3000);
            std::lock_guard lock(mutex);
            socks.push_back(in);
            if (out < 0) {
                mc::net::shutdownBoth(in);
                continue;
            }
            socks.push_back(out);
            pipes.emplace_back([this, in, out] { pipe(in, out); });
        }
    }
    void pipe(int a, int b) {
        char buf[65536];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!stop) {
            if (held) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                int n = mc::net::recvSome(fds[i].fd, buf, sizeof buf, 0);
                if (n == -2) continue;
                if (n <= 0 || !mc::net::sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) {
                    mc::net::shutdownBoth(a);
                    mc::net::shutdownBoth(b);
                    return;
                }
            }
        }
    }
    int listener, port;
    std::atomic<bool> stop{false}, held{false};
    std::mutex mutex;
    std::vector<int> socks;
    std::vector<std::thread> pipes;
    std::thread acceptor;
};

// The stand-in LAN world: a connection that starts with "BULK" is read as a
// test stream (counted and checked), any other is echoed.
class StandInWorld {
public:
    struct Bulk {
        std::atomic<std::size_t> bytes{0};
        std::atomic<bool> inOrder{true}, ended{false};
    };
    explicit StandInWorld(const std::string& address = "127.0.0.1") {
        listener = mc::net::listenTcp(address, 0, &port);
        acceptor = std::thread([this] {
            for (;;) {
                int s = mc::net::accept(listener);
                if (s < 0) return;
                std::lock_guard lock(mutex);
                socks.push_back(s);
                workers.emplace_back([this, s] { serve(s); });
            }
        });
    }
    ~StandInWorld() {
        mc::net::shutdownBoth(listener);
        acceptor.join();
        {
            std::lock_guard lock(mutex);
            for (int s : socks) mc::net::shutdownBoth(s);
        }
        for (auto& w : workers) w.join();
        for (int s : socks) mc::net::closeSocket(s);
        mc::net::closeSocket(listener);
    }
    // The bulk connection number i, once it began.
    Bulk* bulk(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < bulks.size() ? bulks[i].get() : nullptr;
    }
    int port = 0;

private:
    void serve(int s) {
        std::string buf(65536, '\0');
        int n = mc::net::recvSome(s, buf.data(), 4, 30000);
        if (n <= 0) return;
        if (std::string_view(buf.data(), static_cast<std::size_t>(n)) == "BULK") {
            auto b = std::make_shared<Bulk>();
            {
                std::lock_guard lock(mutex);
                bulks.push_back(b);
            }
            std::size_t at = 0;
            for (;;) {
                int got = mc::net::recvSome(s, buf.data(), static_cast<int>(buf.size()), -1);
                if (got <= 0) break;
                for (int i = 0; i < got; ++i)
                    if (buf[static_cast<std::size_t>(i)] != streamByte(at + static_cast<std::size_t>(i))) b->inOrder = false;
                at += static_cast<std::size_t>(got);
                b->bytes = at;
            }
            b->ended = true;
            return;
        }
        while (n > 0 && mc::net::sendAll(s, buf.data(), static_cast<std::size_t>(n)))
            n = mc::net::recvSome(s, buf.data(), static_cast<int>(buf.size()), -1);
    }
    int listener = -1;
    std::mutex mutex;
    std::vector<int> socks;
    std::vector<std::thread> workers;
    std::vector<std::shared_ptr<Bulk>> bulks;
    std::thread acceptor;
};

// Alice (here) hosts the world; Bob's mesh runs in the second namespace.
struct Across {
    mc::test::SecondNetns there;
    mc::test::TempDataDir data;
    std::unique_ptr<mc::test::FakeSignalServer> server;
    std::unique_ptr<Router> router;
    StandInWorld world;
    Mesh a, b;
    std::string aliceProxy;

    // Ready: both members see each other; tune runs before they connect.
    bool start(const std::function<void()>& tune = {}) {
        if (!there.ready()) return false;
        mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
        mc::Settings::instance().set("p2p_stun_servers", nlohmann::json::array());
        server = std::make_unique<mc::test::FakeSignalServer>(5001);
        if (!server->started()) return false;
        int listener = -1;
        there.run([&] { listener = mc::net::listenTcp("127.0.0.1", 5001); });
        if (listener < 0) return false;
        router = std::make_unique<Router>(listener, 5001);
        a.setRtcFactory(mc::p2p::makeWebRtcFactory());
        there.run([&] { b.setRtcFactory(mc::p2p::makeWebRtcFactory()); });
        if (tune) tune();
        a.setLanPort(world.port);
        a.connect("net-1", "Друзья", "token-a", "alice");
        if (!waitUntil([&] { return a.state() == 2; }, 30s)) return false;
        // Bob's threads are started from the second namespace and stay in it.
        there.run([&] { b.connect("net-1", "Друзья", "token-b", "bob"); });
        if (!waitUntil([&] { return b.state() == 2 && rowOf(b, "alice").hasLan && !rowOf(a, "bob").id.empty(); },
                       30s))
            return false;
        aliceProxy = rowOf(b, "alice").proxyAddress;
        return true;
    }
    // Each heard the other say it resumes connections: new ones carry offsets.
    bool resuming() {
        for (Mesh* m : {&a, &b}) {
            std::lock_guard lock(m->impl->mutex);
            if (m->impl->peers.empty()) return false;
            for (auto& [id, p] : m->impl->peers)
                if (!p->resumes) return false;
        }
        return true;
    }
    bool direct() {
        return rowOf(a, "bob").link == "WebRTC (напрямую)" && rowOf(b, "alice").link == "WebRTC (напрямую)";
    }
    // A game client on Bob's machine joining Alice's world.
    int join() {
        int s = -1;
        there.run([&] {
            auto colon = aliceProxy.rfind(':');
            s = mc::net::connectTcp(aliceProxy.substr(0, colon), std::stoi(aliceProxy.substr(colon + 1)), 3000);
        });
        return s;
    }
    ~Across() {
        a.disconnect();
        b.disconnect();
        router.reset();
    }
};

// Under ThreadSanitizer a transfer moves about a hundredth of the bytes a
// second it moves otherwise: the bulk rows send a sixteenth, which makes the
// same point within their bounds.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kBulkShare = 16;
// a few pings over so short and slow a transfer say nothing of their share:
// there the ping row checks the threads alone
constexpr bool kPingsTimed = false;
#else
constexpr std::size_t kBulkShare = 1;
constexpr bool kPingsTimed = true;
#endif

bool echoes(int sock, const std::string& text) {
    if (!mc::net::sendAll(sock, text.data(), text.size())) return false;
    std::string got(text.size(), '\0');
    for (std::size_t done = 0; done < got.size();) {
        int n = mc::net::recvSome(sock, got.data() + done, static_cast<int>(got.size() - done), 10000);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return got == text;
}

// Sends the "BULK" stream on a thread of its own until n bytes or a failure.
struct BulkSender {
    BulkSender(int sock, std::size_t n) : sock(sock) {
        thread = std::thread([this, n] {
            ok = mc::net::sendAll(this->sock, "BULK", 4) && sendStream(this->sock, 0, n);
            done = true;
        });
    }
    ~BulkSender() {
        mc::net::shutdownBoth(sock);
        thread.join();
        mc::net::closeSocket(sock);
    }
    int sock;
    std::atomic<bool> ok{false}, done{false};
    std::thread thread;
};

// Until the member's path is back, only the relay carries its bytes, and the
// card says so; no ICE over TCP is offered, and the direct link comes once UDP does.
TEST(P2pAcrossNamespaces, WithUdpBlockedMembersGoThroughTheRelayAndDirectOnceItIsBack) {
    OLVANE_IN_OWN_NETNS();
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    net.there.hold(true);
    ASSERT_TRUE(net.start());
    EXPECT_TRUE(waitUntil([&] {
        return rowOf(net.a, "bob").link == "Через сервер (relay)" && rowOf(net.b, "alice").link == "Через сервер (relay)";
    }, 60s)) << rowOf(net.a, "bob").link << " / " << rowOf(net.b, "alice").link;
    int game = net.join();
    ASSERT_GE(game, 0);
    long relayed = net.server->relayed();
    EXPECT_TRUE(echoes(game, "through the relay"));
    EXPECT_GT(net.server->relayed(), relayed);
    for (auto& m : net.server->received()) {
        if (m.value("type", "") == "webrtc_ice") {
            EXPECT_EQ(m.dump().find(" tcp "), std::string::npos) << m.dump();
        }
    }

    net.there.hold(false);
    EXPECT_TRUE(waitUntil([&] { return net.direct(); }, 120s))
        << rowOf(net.a, "bob").link << " / " << rowOf(net.b, "alice").link;
    // The relayed connection goes on in order; a new one goes direct. The old
    // one's acknowledgements may still cross the relay, so only data counts.
    EXPECT_TRUE(echoes(game, "still in order"));
    int direct = net.join();
    relayed = net.server->relayedData();
    EXPECT_TRUE(echoes(direct, "direct again"));
    EXPECT_EQ(net.server->relayedData(), relayed);
    mc::net::closeSocket(direct);
    mc::net::closeSocket(game);
}

// A member of the one-channel protocol (one channel, which it takes every
// channel for) and one with lanes: whichever offers, both hear each other's
// pings, and every game connection is answered; no lane is opened.
void oneChannelMemberIsHeard(bool aliceOld) {
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    ASSERT_TRUE(net.start([&] { (aliceOld ? net.a : net.b).impl->offersLanes = false; }));
    ASSERT_TRUE(waitUntil([&] { return net.direct(); }, 60s));
    std::vector<int> games;
    for (int i = 0; i < 4; ++i) {
        games.push_back(net.join());
        ASSERT_GE(games.back(), 0);
    }
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < games.size(); ++i)
            EXPECT_TRUE(echoes(games[i], "game " + std::to_string(i))) << "connection " << i;
    EXPECT_TRUE(waitUntil([&] { return rowOf(net.a, "bob").rttMs >= 0 && rowOf(net.b, "alice").rttMs >= 0; }, 30s));
    EXPECT_TRUE(net.direct());
    for (Mesh* m : {&net.a, &net.b}) {
        std::lock_guard lock(m->impl->mutex);
        for (auto& [id, p] : m->impl->peers) {
            std::lock_guard link(p->linkLock);
            for (auto& lane : p->lanes) EXPECT_FALSE(lane);
        }
    }
    for (int g : games) mc::net::closeSocket(g);
}

TEST(P2pAcrossNamespaces, AOneChannelMemberJoiningOneWithLanesIsHeard) {
    OLVANE_IN_OWN_NETNS();
    oneChannelMemberIsHeard(false);
}

TEST(P2pAcrossNamespaces, AOneWithLanesJoiningAOneChannelMemberIsHeard) {
    OLVANE_IN_OWN_NETNS();
    oneChannelMemberIsHeard(true);
}

// Two members with lanes open them once both said so, and use them.
TEST(P2pAcrossNamespaces, MembersWithLanesAgreeOnThem) {
    OLVANE_IN_OWN_NETNS();
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    ASSERT_TRUE(net.start());
    ASSERT_TRUE(waitUntil([&] { return net.direct(); }, 60s));
    auto lanesOpen = [](Mesh& m) {
        std::lock_guard lock(m.impl->mutex);
        for (auto& [id, p] : m.impl->peers)
            for (auto& open : p->laneOpen)
                if (!open) return false;
        return !m.impl->peers.empty();
    };
    EXPECT_TRUE(waitUntil([&] { return lanesOpen(net.a) && lanesOpen(net.b); }, 30s));
    std::vector<int> games;
    for (int i = 0; i < 4; ++i) {
        games.push_back(net.join());
        ASSERT_GE(games.back(), 0);
        EXPECT_TRUE(echoes(games.back(), "game " + std::to_string(i)));
    }
    for (int g : games) mc::net::closeSocket(g);
}

// Both paths go silent: within the time-out Alice's row for Bob reads "Нет
// связи" and Bob's card "Переподключение…"; once the path is back so are they.
TEST(P2pAcrossNamespaces, ALinkDownIsShownWithinTheTimeOutAndComesBack) {
    OLVANE_IN_OWN_NETNS();
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    ASSERT_TRUE(net.start());
    ASSERT_TRUE(waitUntil([&] { return net.direct(); }, 60s));
    ASSERT_TRUE(waitUntil([&] { return rowOf(net.a, "bob").rttMs >= 0; }, 30s));
    net.there.hold(true);
    net.router->hold(true);
    // kSilentAfter and a tick or two.
    EXPECT_TRUE(waitUntil([&] {
        auto row = rowOf(net.a, "bob");
        return row.link == "Нет связи" && row.silentMs >= 5000;
    }, 15s)) << rowOf(net.a, "bob").link;
    EXPECT_TRUE(waitUntil([&] {
        auto card = net.b.snapshot();
        return card.state == 1 && card.status == "Переподключение…" && rowOf(net.b, "alice").link == "Нет связи";
    }, 15s)) << net.b.snapshot().status;
    net.there.hold(false);
    net.router->hold(false);
    EXPECT_TRUE(waitUntil([&] { return net.b.state() == 2 && net.direct(); }, 60s))
        << net.b.snapshot().status << " / " << rowOf(net.a, "bob").link << " / " << rowOf(net.b, "alice").link;
    EXPECT_EQ(rowOf(net.a, "bob").silentMs, -1);
}

// A game's connection: 64 bytes every 250 ms, each echoed back; what comes
// back is checked against what went, byte for byte, in order.
class Chatter {
public:
    Chatter(int sock, bool owns) : sock(sock), owns(owns) {
        writer = std::thread([this] {
            std::string m(64, '\0');
            while (!stop) {
                const std::size_t at = sent;
                for (std::size_t i = 0; i < m.size(); ++i) m[i] = streamByte(at + i);
                if (!mc::net::sendAll(this->sock, m.data(), m.size())) {
                    failed = true;
                    return;
                }
                sent = at + m.size();
                std::this_thread::sleep_for(250ms);
            }
        });
        reader = std::thread([this] {
            std::string buf(4096, '\0');
            for (;;) {
                int n = mc::net::recvSome(this->sock, buf.data(), static_cast<int>(buf.size()), -1);
                if (n <= 0) {
                    if (!closing) failed = true;
                    return;
                }
                for (int i = 0; i < n; ++i)
                    if (buf[static_cast<std::size_t>(i)] != streamByte(got + static_cast<std::size_t>(i))) inOrder = false;
                got += static_cast<std::size_t>(n);
            }
        });
    }
    ~Chatter() {
        stop = true;
        closing = true;
        mc::net::shutdownBoth(sock);
        if (writer.joinable()) writer.join();
        reader.join();
        if (owns) mc::net::closeSocket(sock);
    }
    // Stops writing; true once every byte written came back (and the connection is still open).
    bool settle(std::chrono::milliseconds bound) {
        stop = true;
        if (writer.joinable()) writer.join();
        return waitUntil([&] { return got.load() == sent.load() || failed; }, bound) && !failed;
    }
    // After settle: one more message goes and comes back.
    bool oneMore() {
        std::string m(64, '\0');
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = streamByte(sent + i);
        if (!mc::net::sendAll(sock, m.data(), m.size())) return false;
        sent += m.size();
        return settle(10s);
    }
    int sock;
    bool owns;
    std::atomic<bool> stop{false}, closing{false}, failed{false}, inOrder{true};
    std::atomic<std::size_t> sent{0}, got{0};
    std::thread writer, reader;
};

// The direct path goes silent under a transfer and a game's chatter: once the
// channel is given up, both go on through the relay from their last
// acknowledged byte; nothing ends, nothing is lost or doubled.
TEST(P2pAcrossNamespaces, AChannelLostWithBytesInFlightGoesOnOverTheRelay) {
    OLVANE_IN_OWN_NETNS();
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    ASSERT_TRUE(net.start([&] {
        net.a.impl->directSilenceLimit = 3s;
        net.b.impl->directSilenceLimit = 3s;
    }));
    ASSERT_TRUE(waitUntil([&] { return net.direct() && net.resuming(); }, 60s));
    ASSERT_TRUE(waitUntil([&] { return rowOf(net.b, "alice").rttMs >= 0; }, 30s));
    int game = net.join();
    ASSERT_GE(game, 0);
    Chatter chat(game, true);
    ASSERT_TRUE(waitUntil([&] { return chat.got > 0; }, 10s));
    int transfer = net.join();
    ASSERT_GE(transfer, 0);
    constexpr std::size_t kTotal = (32u << 20) / kBulkShare;
    BulkSender sender(transfer, kTotal);
    ASSERT_TRUE(waitUntil([&] { auto* b = net.world.bulk(0); return b && b->bytes > kTotal / 64; }, 30s));
    auto* bulk = net.world.bulk(0);
    net.there.hold(true);
    const std::size_t atCut = bulk->bytes;
    const long relayedAtCut = net.server->relayed();
    // (a transfer that ended before the cut would show nothing)
    ASSERT_LT(atCut, kTotal / 2);
    EXPECT_TRUE(waitUntil([&] { return rowOf(net.b, "alice").link == "Через сервер (relay)"; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return bulk->bytes == kTotal || bulk->ended; }, 180s)) << bulk->bytes << " of " << kTotal;
    EXPECT_EQ(bulk->bytes, kTotal);
    EXPECT_TRUE(sender.ok);
    EXPECT_TRUE(bulk->inOrder);
    EXPECT_FALSE(bulk->ended);
    EXPECT_TRUE(chat.settle(60s)) << chat.got << " of " << chat.sent;
    EXPECT_TRUE(chat.inOrder);
    EXPECT_TRUE(chat.oneMore()) << "the game's connection ended";
    EXPECT_GT(net.server->relayed(), relayedAtCut);
    std::cout << (atCut >> 10) << " KiB of " << (kTotal >> 10) << " KiB before the cut; "
              << net.server->relayed() - relayedAtCut << " frames relayed after it\n";
    net.there.hold(false);
}

// With a member of the older protocol (no offsets) the channel's loss still
// ends both ends of the game's connection (none hangs with bytes lost), and
// what arrived is the stream's start, in order.
TEST(P2pAcrossNamespaces, AChannelLostWithAnOlderMemberClosesBothEnds) {
    OLVANE_IN_OWN_NETNS();
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    ASSERT_TRUE(net.start([&] {
        net.a.impl->directSilenceLimit = 3s;
        net.b.impl->directSilenceLimit = 3s;
        net.a.impl->offersResume = false;
    }));
    ASSERT_TRUE(waitUntil([&] { return net.direct(); }, 60s));
    int game = net.join();
    ASSERT_GE(game, 0);
    BulkSender sender(game, std::size_t(1) << 40);
    ASSERT_TRUE(waitUntil([&] { auto* b = net.world.bulk(0); return b && b->bytes > 1u << 20; }, 30s));
    net.there.hold(true);
    auto* bulk = net.world.bulk(0);
    EXPECT_TRUE(waitUntil([&] { return bulk->ended.load(); }, 30s)) << "the world's end stays open";
    EXPECT_TRUE(waitUntil([&] { return sender.done.load(); }, 30s)) << "the game's end stays open";
    EXPECT_FALSE(sender.ok);
    EXPECT_TRUE(bulk->inOrder);
    EXPECT_TRUE(waitUntil([&] { return rowOf(net.b, "alice").link == "Через сервер (relay)"; }, 10s));
    net.there.hold(false);
}

// Ten seconds of silence on both paths under a transfer end nothing: the
// channel fills, the game's socket is no longer read, and once the path is
// back every byte arrives in order.
TEST(P2pAcrossNamespaces, ATenSecondPauseEndsNoConnection) {
    OLVANE_IN_OWN_NETNS();
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    ASSERT_TRUE(net.start());
    ASSERT_TRUE(waitUntil([&] { return net.direct(); }, 60s));
    int game = net.join();
    ASSERT_GE(game, 0);
    constexpr std::size_t kTotal = (64u << 20) / kBulkShare;
    BulkSender sender(game, kTotal);
    ASSERT_TRUE(waitUntil([&] { auto* b = net.world.bulk(0); return b && b->bytes > 1u << 20; }, 30s));
    auto* bulk = net.world.bulk(0);
    net.there.hold(true);
    net.router->hold(true);
    std::this_thread::sleep_for(10s);
    EXPECT_FALSE(bulk->ended);
    net.there.hold(false);
    net.router->hold(false);
    EXPECT_TRUE(waitUntil([&] { return bulk->bytes == kTotal; }, 120s)) << bulk->bytes << " of " << kTotal;
    EXPECT_TRUE(sender.ok);
    EXPECT_TRUE(bulk->inOrder);
    EXPECT_FALSE(bulk->ended);
    EXPECT_TRUE(net.direct());
}

// A plain TCP connection across the same link, for reference: an echo
// server here, its client in the second namespace.
struct TcpBeside {
    explicit TcpBeside(Across& net) {
        listener = mc::net::listenTcp(net.there.hereAddress, 0, &port);
        server = std::thread([this] {
            int s = mc::net::accept(listener);
            if (s < 0) return;
            served = s;
            char buf[4096];
            for (int n; (n = mc::net::recvSome(s, buf, sizeof buf, -1)) > 0;)
                if (!mc::net::sendAll(s, buf, static_cast<std::size_t>(n))) break;
        });
        net.there.run([&] { client = mc::net::connectTcp(net.there.hereAddress, port, 3000); });
    }
    ~TcpBeside() {
        mc::net::shutdownBoth(listener);
        if (client >= 0) mc::net::shutdownBoth(client);
        if (served >= 0) mc::net::shutdownBoth(served);
        server.join();
        mc::net::closeSocket(listener);
        if (client >= 0) mc::net::closeSocket(client);
        if (served >= 0) mc::net::closeSocket(served);
    }
    int listener = -1, port = 0, client = -1;
    std::atomic<int> served{-1};
    std::thread server;
};

// Twenty seconds of silence on every path, with a game's small messages and a
// transfer running: no connection ends, like a plain TCP connection across
// the same link, and once the path is back every byte arrives in order.
TEST(P2pAcrossNamespaces, ATwentySecondOutageEndsNoConnectionLikePlainTcp) {
    OLVANE_IN_OWN_NETNS();
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    ASSERT_TRUE(net.start());
    ASSERT_TRUE(waitUntil([&] { return net.direct(); }, 60s));
    TcpBeside tcp(net);
    ASSERT_GE(tcp.client, 0);
    ASSERT_TRUE(echoes(tcp.client, "tcp"));
    int game = net.join();
    ASSERT_GE(game, 0);
    ASSERT_TRUE(echoes(game, "game"));
    int transfer = net.join();
    ASSERT_GE(transfer, 0);
    constexpr std::size_t kTotal = (16u << 20) / kBulkShare;
    BulkSender sender(transfer, kTotal);
    // under way before the cable goes: a sixteenth of it (the whole is smaller under ThreadSanitizer)
    ASSERT_TRUE(waitUntil([&] { auto* b = net.world.bulk(0); return b && b->bytes > kTotal / 16; }, 30s));
    auto* bulk = net.world.bulk(0);
    // The cable is out: packets vanish without a word to their senders (a
    // queue that refuses them would tell TCP, which then gives up).
    auto link = [&](const char* state) {
        mc::test::runProgram({"ip", "link", "set", mc::test::SecondNetns::kHereLink, state});
        net.there.run([&] { mc::test::runProgram({"ip", "link", "set", mc::test::SecondNetns::kThereLink, state}); });
    };
    link("down");
    net.router->hold(true);
    // the game keeps writing meanwhile, as it does
    const std::string tick(64, 'g');
    for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(mc::net::sendAll(game, tick.data(), tick.size()));
        ASSERT_TRUE(mc::net::sendAll(tcp.client, tick.data(), tick.size()));
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_FALSE(bulk->ended);
    link("up");
    net.router->hold(false);
    // what the game and the TCP client wrote comes back, in order, then more
    auto drain = [](int sock, std::size_t n) {
        std::string got(n, '\0');
        for (std::size_t done = 0; done < n;) {
            int k = mc::net::recvSome(sock, got.data() + done, static_cast<int>(n - done), 120000);
            if (k <= 0) return false;
            done += static_cast<std::size_t>(k);
        }
        return got == std::string(n, 'g');
    };
    EXPECT_TRUE(drain(tcp.client, 80 * tick.size())) << "plain TCP";
    EXPECT_TRUE(drain(game, 80 * tick.size())) << "the game's connection";
    EXPECT_TRUE(echoes(game, "after"));
    EXPECT_TRUE(waitUntil([&] { return bulk->bytes == kTotal; }, 120s)) << bulk->bytes << " of " << kTotal;
    EXPECT_TRUE(sender.ok);
    EXPECT_TRUE(bulk->inOrder);
    EXPECT_FALSE(bulk->ended);
    mc::net::closeSocket(game);
}

// An outage of every path (the cable out, the signalling server's link held)
// with a game's chatter, a transfer and a plain TCP connection's chatter
// running: once it is over nothing ended, no byte is lost or doubled, and the
// order holds, on the mesh's connections as on the plain TCP one. Within the
// outage the direct link is still open (libdatachannel waits 60 s), so the
// connections first move to the relay, held too, and back.
// cutSignalling: the signalling link is reset too as the outage begins (the
// server drops the member, which comes back under a new id once it is over).
void outageLosesNothing(std::chrono::seconds outage, bool relayToo, bool cutSignalling = false) {
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    ASSERT_TRUE(net.start());
    ASSERT_TRUE(waitUntil([&] { return net.direct() && net.resuming(); }, 60s));
    ASSERT_TRUE(waitUntil([&] { return rowOf(net.b, "alice").rttMs >= 0; }, 30s));
    TcpBeside tcp(net);
    ASSERT_GE(tcp.client, 0);
    int game = net.join();
    ASSERT_GE(game, 0);
    Chatter chat(game, true), tcpChat(tcp.client, false);
    ASSERT_TRUE(waitUntil([&] { return chat.got > 0 && tcpChat.got > 0; }, 10s));
    int transfer = net.join();
    ASSERT_GE(transfer, 0);
    constexpr std::size_t kTotal = (8u << 20) / kBulkShare;
    BulkSender sender(transfer, kTotal);
    ASSERT_TRUE(waitUntil([&] { auto* b = net.world.bulk(0); return b && b->bytes > kTotal / 16; }, 30s));
    auto* bulk = net.world.bulk(0);
    auto link = [&](const char* state) {
        mc::test::runProgram({"ip", "link", "set", mc::test::SecondNetns::kHereLink, state});
        net.there.run([&] { mc::test::runProgram({"ip", "link", "set", mc::test::SecondNetns::kThereLink, state}); });
    };
    const std::string bobBefore = rowOf(net.a, "bob").id;
    link("down");
    if (relayToo) net.router->hold(true);
    if (cutSignalling) net.router->cut();
    const std::size_t chatAtCut = chat.got, tcpAtCut = tcpChat.got;
    std::this_thread::sleep_for(outage);
    const std::size_t chatDuring = chat.got - chatAtCut, tcpDuring = tcpChat.got - tcpAtCut;
    EXPECT_FALSE(bulk->ended);
    EXPECT_FALSE(chat.failed);
    link("up");
    if (relayToo) net.router->hold(false);
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(chat.settle(180s)) << "the game's connection: " << chat.got << " of " << chat.sent;
    const auto chatMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
    EXPECT_TRUE(tcpChat.settle(180s)) << "plain TCP: " << tcpChat.got << " of " << tcpChat.sent;
    const auto tcpMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
    EXPECT_TRUE(chat.inOrder);
    EXPECT_TRUE(tcpChat.inOrder);
    EXPECT_TRUE(chat.oneMore()) << "the game's connection ended";
    EXPECT_TRUE(tcpChat.oneMore()) << "the plain TCP connection ended";
    EXPECT_TRUE(waitUntil([&] { return bulk->bytes == kTotal || bulk->ended; }, 180s)) << bulk->bytes << " of " << kTotal;
    EXPECT_EQ(bulk->bytes, kTotal);
    EXPECT_TRUE(sender.ok);
    EXPECT_TRUE(bulk->inOrder);
    EXPECT_FALSE(bulk->ended);
    if (cutSignalling) {
        // Bob came back under a new id, and each lists the other once, itself never
        const auto rows = net.a.peers();
        EXPECT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows.size() == 1 && rows[0].id != bobBefore && rows[0].name == "bob") << "the old session stayed";
        EXPECT_EQ(net.b.peers().size(), 1u);
        EXPECT_EQ(rowOf(net.b, "bob").id, "");
    }
    std::cout << outage.count() << " s outage" << (relayToo ? " of every path" : " of the direct path")
              << (cutSignalling ? " (signalling reset)" : "")
              << ": echoed during it " << chatDuring << " B (plain TCP " << tcpDuring << " B); all back "
              << chatMs.count() << " ms after it (plain TCP " << tcpMs.count() << " ms)\n";
    if (!relayToo) {
        EXPECT_GT(chatDuring, 0u) << "the relay carried nothing meanwhile";
    }
    // what the meshes said of their links, for a failure
    if (::testing::Test::HasFailure()) {
        std::istringstream log(net.data.readLog());
        for (std::string line; std::getline(log, line);)
            if (line.find("p2p") != std::string::npos) std::cout << line << "\n";
    }
}

TEST(P2pAcrossNamespaces, AFiveSecondOutageOfEveryPathLosesNoByte) {
    OLVANE_IN_OWN_NETNS();
    outageLosesNothing(5s, true);
}

// The whole patience: every path gone for 60 s, the signalling link reset
// with it, so the server drops Bob, who comes back under a new id. Alice's
// record of him waits with its connections and the new session takes them
// over; both go on from the last acknowledged byte over whichever path is
// back first. Plain TCP across the same cable is measured beside them.
TEST(P2pAcrossNamespaces, ASixtySecondOutageOfEveryPathWithARejoinLosesNoByte) {
    OLVANE_IN_OWN_NETNS();
    outageLosesNothing(60s, true, true);
}

// Past the WebRTC library's own patience the direct link fails; the relay
// carries the connections meanwhile, and a new direct link takes them back.
TEST(P2pAcrossNamespaces, ASixtySecondOutageOfTheDirectPathLosesNoByte) {
    OLVANE_IN_OWN_NETNS();
    outageLosesNothing(60s, false);
}

// One connection moves 25 MB over a capped path while another exchanges small
// messages and the mesh pings: neither waits behind the bulk. Behind it, a
// ping waits for what is queued ahead of it on the shared channel (a tenth of
// the transfer's time or more here); beside it, a fortieth, however fast this
// machine moves the bytes. A lost packet's retransmission may still hold
// a single ping for seconds (a busy machine's receiving socket overflows), so
// nine pings in ten are held to the bound, not each one.
TEST(P2pAcrossNamespaces, APingIsNotStuckBehindAnotherConnectionsBulk) {
    OLVANE_IN_OWN_NETNS();
    Across net;
    if (!net.there.ready()) GTEST_SKIP() << "no second network namespace here";
    // (the relay here is this machine's loopback: the bulk is kept from
    // trying it, so it shares the capped link with the pings)
    ASSERT_TRUE(net.start([&] {
        net.a.impl->triesRelay = false;
        net.b.impl->triesRelay = false;
    }));
    ASSERT_TRUE(waitUntil([&] { return net.direct(); }, 60s));
    // 30 Mbit/s each way.
    auto cap = [](const char* link) {
        return mc::test::runProgram({"tc", "qdisc", "replace", "dev", link, "root", "tbf", "rate", "30mbit", "burst",
                                     "64kb", "latency", "20ms"});
    };
    ASSERT_EQ(cap(mc::test::SecondNetns::kHereLink), 0);
    int there = -1;
    net.there.run([&] { there = cap(mc::test::SecondNetns::kThereLink); });
    ASSERT_EQ(there, 0);

    int pinger = net.join();
    ASSERT_GE(pinger, 0);
    ASSERT_TRUE(echoes(pinger, "ping"));
    constexpr std::size_t kTotal = (25u << 20) / kBulkShare;
    int game = net.join();
    ASSERT_GE(game, 0);
    const auto bulkStart = std::chrono::steady_clock::now();
    BulkSender sender(game, kTotal);
    std::vector<long long> pings, rows;
    StandInWorld::Bulk* bulk = nullptr;
    const auto until = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < until) {
        if (!bulk) bulk = net.world.bulk(0);
        if (bulk && bulk->bytes == kTotal) break;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(echoes(pinger, "ping"));
        pings.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        rows.push_back(rowOf(net.b, "alice").rttMs);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(bulk && bulk->bytes == kTotal);
    EXPECT_TRUE(bulk->inOrder);
    const auto bulkMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - bulkStart).count();
    ASSERT_FALSE(pings.empty());
    auto ninthDecile = [](std::vector<long long> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() * 9 / 10];
    };
    const auto ping = ninthDecile(pings);
    const auto row = ninthDecile(rows);
    RecordProperty("ping_ninth_decile_ms", std::to_string(ping));
    std::cout << (kTotal >> 20) << " MB in " << bulkMs << " ms; " << pings.size() << " pings, nine in ten within "
              << ping << " ms (longest " << *std::max_element(pings.begin(), pings.end()) << " ms), rows within "
              << row << " ms\n";
    if (kPingsTimed) {
        EXPECT_LT(ping, bulkMs / 12);
        EXPECT_LT(row, bulkMs / 4);
    }
    mc::net::closeSocket(pinger);
}

// Rows on a path emulated in user space (emulated_path.h): the direct link
// crosses it, and plain TCP between the same two namespaces crosses it in the
// same row as the reference. The veth link is taken down, so nothing else
// joins the two.
struct EmulatedAcross {
    explicit EmulatedAcross(const mc::test::PathShape& shape) : path(net.there, shape), tcpWorld(path.hereAddress) {
        if (!path.ready()) return;
        mc::test::runProgram({"ip", "link", "set", mc::test::SecondNetns::kHereLink, "down"});
        net.there.run([] { mc::test::runProgram({"ip", "link", "set", mc::test::SecondNetns::kThereLink, "down"}); });
    }
    // A plain TCP connection from the second namespace to the reference world.
    int tcpJoin() {
        int s = -1;
        net.there.run([&] { s = mc::net::connectTcp(path.hereAddress, tcpWorld.port, 10000); });
        return s;
    }
    Across net;
    mc::test::EmulatedPath path;
    StandInWorld tcpWorld;
};

struct RoundTrips {
    std::vector<long long> ms;
    long long median() const {
        auto v = ms;
        std::sort(v.begin(), v.end());
        return v.empty() ? -1 : v[v.size() / 2];
    }
    long long worst() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
    // The round trip that share of them stay within.
    long long within(double share) const {
        auto v = ms;
        std::sort(v.begin(), v.end());
        return v.empty() ? -1 : v[std::min(v.size() - 1, static_cast<std::size_t>(share * static_cast<double>(v.size())))];
    }
};

// A game's traffic: 64 bytes every 250 ms, each echoed, until done() (or a
// failure); the round trip of each.
RoundTrips gameUntil(int sock, const std::function<bool()>& done, std::chrono::seconds limit) {
    RoundTrips out;
    const std::string tick(64, 'g');
    std::string got(tick.size(), '\0');
    const auto until = std::chrono::steady_clock::now() + limit;
    auto next = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() < until) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!mc::net::sendAll(sock, tick.data(), tick.size())) break;
        std::size_t have = 0;
        while (have < got.size()) {
            int n = mc::net::recvSome(sock, got.data() + have, static_cast<int>(got.size() - have), 120000);
            if (n <= 0) return out;
            have += static_cast<std::size_t>(n);
        }
        out.ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        next += 250ms;
        std::this_thread::sleep_until(std::max(next, std::chrono::steady_clock::now()));
    }
    return out;
}

// A game beside a transfer of n bytes on another connection of the same
// world: its round trips while the transfer runs, and the transfer's time.
struct Beside {
    RoundTrips game;
    long long transferMs = -1;
};
Beside gameBesideTransfer(StandInWorld& world, std::size_t bulkIndex, const std::function<int()>& join,
                          std::size_t n) {
    Beside out;
    int game = join();
    if (game < 0 || !echoes(game, "hello")) return out;
    int transfer = join();
    if (transfer < 0) return out;
    const auto start = std::chrono::steady_clock::now();
    {
        BulkSender sender(transfer, n);
        auto arrived = [&] {
            auto* b = world.bulk(bulkIndex);
            return b && b->bytes == n;
        };
        out.game = gameUntil(game, arrived, 600s);
        if (waitUntil(arrived, 600s) && world.bulk(bulkIndex)->inOrder)
            out.transferMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
    mc::net::closeSocket(game);
    return out;
}

// 150 ms ± 50 ms each way, packets in order: a game's round trip beside a
// transfer on another connection of the same member stays within twice plain
// TCP's beside plain TCP's transfer on the same path, for the median and for
// nine round trips in ten. The longest one is printed, not held to TCP's: on
// a busy machine a few in a run took one to three and a half seconds, the
// transfer's bytes held as long (the whole association waits for a resend,
// as when a receiving socket that overflows loses a packet the emulator
// carried; past 4 s the connections would go to the relay).
TEST(P2pAcrossEmulatedPaths, AGameBesideATransferOnALongJitteryPathWaitsLikeOverTcp) {
    OLVANE_IN_OWN_NETNS();
    mc::test::PathShape shape;
    shape.delay = 150ms;
    shape.jitter = 50ms;
    shape.seed = 7;
    EmulatedAcross row(shape);
    if (!row.net.there.ready() || !row.path.ready()) GTEST_SKIP() << "no second namespace or TUN device here";
    // The relay here is this machine's loopback, faster than any path: the
    // transfer is kept from trying it, so it shares the game's path.
    ASSERT_TRUE(row.net.start([&] {
        row.net.a.impl->triesRelay = false;
        row.net.b.impl->triesRelay = false;
    }));
    ASSERT_TRUE(waitUntil([&] { return row.net.direct(); }, 60s));
    // long enough for some eighty round trips beside it: a few that meet a
    // stall of the association (below) leave nine in ten to the path
    constexpr std::size_t kTotal = (16u << 20) / kBulkShare;
    Beside tcp = gameBesideTransfer(row.tcpWorld, 0, [&] { return row.tcpJoin(); }, kTotal);
    Beside mesh = gameBesideTransfer(row.net.world, 0, [&] { return row.net.join(); }, kTotal);
    std::cout << "game beside a " << (kTotal >> 10) << " KB transfer at 150 ms ± 50 ms: TCP median "
              << tcp.game.median() << " ms, 9 in 10 within " << tcp.game.within(0.9) << " ms, worst "
              << tcp.game.worst() << " ms, transfer " << tcp.transferMs << " ms; direct median "
              << mesh.game.median() << " ms, 9 in 10 within " << mesh.game.within(0.9) << " ms, worst "
              << mesh.game.worst() << " ms, transfer " << mesh.transferMs << " ms (" << mesh.game.ms.size()
              << " round trips; " << row.path.carried() << " packets carried, " << row.path.dropped()
              << " dropped)\n";
    std::cout << "direct round trips:";
    for (auto ms : mesh.game.ms) std::cout << " " << ms;
    std::cout << "\n";
    ASSERT_GT(tcp.transferMs, 0);
    ASSERT_GT(mesh.transferMs, 0);
    ASSERT_FALSE(mesh.game.ms.empty());
    EXPECT_TRUE(row.net.direct());
    if (kPingsTimed) {
        EXPECT_LE(mesh.game.median(), 2 * tcp.game.median());
        EXPECT_LE(mesh.game.within(0.9), 2 * tcp.game.within(0.9));
    }
}

// A slow path and a lossy one: a transfer over the path the mesh chose
// (direct, or the relay when the direct link gives up) completes; on the slow
// one in about the time plain TCP takes on the same path. At 30 % loss both
// vary too much from run to run (TCP took 10 s to 66 s, the direct link 7 s
// to 50 s for the same 256 KB) for a ratio to say anything: the times are
// printed.
TEST(P2pAcrossEmulatedPaths, ATransferOverASlowOrLossyPathTakesAboutWhatTcpTakes) {
    OLVANE_IN_OWN_NETNS();
    struct Case {
        const char* name;
        mc::test::PathShape shape;
        std::size_t bytes;
        bool timed;  // held to twice TCP's time
    };
    auto slow = [] {
        mc::test::PathShape p;
        p.delay = 20ms;
        p.bitsPerSecond = 1e6;
        p.queue = 200ms;
        return p;
    }();
    auto lossy = [] {
        mc::test::PathShape p;
        p.delay = 20ms;
        p.loss = 0.3;
        p.seed = 11;
        return p;
    }();
    const Case cases[] = {{"1 Mbit", slow, (1u << 20) / kBulkShare, true},
                          {"30 % loss", lossy, (256u << 10) / kBulkShare, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedAcross row(c.shape);
        if (!row.net.there.ready() || !row.path.ready()) GTEST_SKIP() << "no second namespace or TUN device here";
        ASSERT_TRUE(row.net.start());
        // the direct link, or the relay once the first negotiation gave up
        waitUntil([&] { return row.net.direct(); }, 30s);
        const bool direct = row.net.direct();
        Beside tcp = gameBesideTransfer(row.tcpWorld, 0, [&] { return row.tcpJoin(); }, c.bytes);
        const long relayedBefore = row.net.server->relayed();
        Beside mesh = gameBesideTransfer(row.net.world, 0, [&] { return row.net.join(); }, c.bytes);
        const long relayed = row.net.server->relayed() - relayedBefore;
        std::cout << c.name << ": " << (c.bytes >> 10) << " KB over TCP in " << tcp.transferMs << " ms (game median "
                  << tcp.game.median() << " ms, worst " << tcp.game.worst() << " ms), "
                  << (direct ? "direct" : "relay") << " in " << mesh.transferMs << " ms (game median "
                  << mesh.game.median() << " ms, worst " << mesh.game.worst() << " ms), " << relayed
                  << " frames relayed meanwhile\n";
        ASSERT_GT(tcp.transferMs, 0);
        ASSERT_GT(mesh.transferMs, 0);
        if (kPingsTimed && c.timed) {
            EXPECT_LE(mesh.transferMs, 2 * std::max(tcp.transferMs, 2000LL));
            // The relay here (this machine's loopback) delivers far more than
            // the 1 Mbit link: measured by a trial, it takes the transfer over.
            if (direct) EXPECT_GE(relayed, 10);
        }
    }
}

} // namespace
