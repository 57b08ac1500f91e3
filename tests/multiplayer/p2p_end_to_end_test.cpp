// Two meshes in one process, in a network namespace of their own, with the
// fake signalling server on 127.0.0.1:5001 and the in-process WebRTC fake.

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/settings.h"
#include "core/net/net.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh.h"
#include "multiplayer/p2p_webrtc.h"
#include "support/fake_rtc.h"
#include "support/fake_signal_server.h"
#include "support/fixture_server.h"
#include "support/lan_listener.h"
#include "support/netns.h"
#include "support/second_netns.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using mc::p2p::Mesh;
using mc::p2p::PeerStatus;

// Waits for events end at once; the bound only keeps a broken run from hanging.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

std::optional<PeerStatus> peerNamed(const Mesh& m, const std::string& name) {
    for (auto& p : m.peers())
        if (p.name == name) return p;
    return std::nullopt;
}

// A LAN world stand-in: echoes every byte on every connection.
class EchoServer {
public:
    EchoServer() {
        listener = mc::net::listenTcp("127.0.0.1", 0, &port);
        thread = std::thread([this] {
            for (;;) {
                int s = mc::net::accept(listener);
                if (s < 0) break;
                ++accepted;
                workers.emplace_back([s] {
                    char buf[65536];
                    for (;;) {
                        int n = mc::net::recvSome(s, buf, sizeof buf, -1);
                        if (n <= 0 || !mc::net::sendAll(s, buf, static_cast<std::size_t>(n))) break;
                    }
                    mc::net::closeSocket(s);
                });
            }
        });
    }
    ~EchoServer() {
        mc::net::shutdownBoth(listener);
        thread.join();
        for (auto& w : workers) w.join();
        mc::net::closeSocket(listener);
    }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    int listener = -1;
    std::thread thread;
    std::vector<std::thread> workers;
};

// Sends text and reads the same number of bytes back.
std::string roundTrip(int sock, const std::string& text) {
    if (!mc::net::sendAll(sock, text.data(), text.size())) return "<send failed>";
    std::string got;
    char buf[4096];
    while (got.size() < text.size()) {
        int n = mc::net::recvSome(sock, buf, sizeof buf, 5000);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

int connectTo(const std::string& address) {
    auto colon = address.rfind(':');
    return mc::net::connectTcp(address.substr(0, colon), std::stoi(address.substr(colon + 1)), 3000);
}

TEST(P2pEndToEnd, RelayThenDirectWithLanAnnouncementsAndCleanDisconnect) {
    if (!mc::test::inOwnNetns()) {
        int rc = mc::test::rerunInOwnNetns();
        if (rc == -1) GTEST_SKIP() << "unshare is not available";
        EXPECT_EQ(rc, 0);
        return;
    }
    using mc::test::runProgram;
    ASSERT_EQ(runProgram({"ip", "link", "set", "lo", "up"}), 0);
    // A real interface that multicast leaves through, as on a player's machine.
    ASSERT_EQ(runProgram({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}), 0);
    ASSERT_EQ(runProgram({"ip", "addr", "add", "10.77.0.1/24", "dev", "v0"}), 0);
    ASSERT_EQ(runProgram({"ip", "link", "set", "v0", "up"}), 0);
    ASSERT_EQ(runProgram({"ip", "link", "set", "v1", "up"}), 0);
    ASSERT_EQ(runProgram({"ip", "route", "add", "224.0.0.0/4", "dev", "v0"}), 0);

    mc::test::TempDataDir data;
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    mc::test::FakeSignalServer server(5001);
    ASSERT_TRUE(server.started());
    EchoServer world;
    mc::test::LanListener game;
    ASSERT_TRUE(game.bound && game.joined);
    int threadsBefore = mc::test::threadCount();

    auto rtc = std::make_shared<mc::test::FakeRtc>();
    {
        Mesh a, b;
        a.setRtcFactory(rtc);
        b.setRtcFactory(rtc);
        a.setLanPort(world.port);
        a.connect("net-1", "Друзья", "token-a", "alice");
        ASSERT_TRUE(waitUntil([&] { return a.state() == 2; }));
        EXPECT_EQ(a.statusText(), "Вы хост (порт " + std::to_string(world.port) + ")");
        b.connect("net-1", "Друзья", "token-b", "bob");
        ASSERT_TRUE(waitUntil([&] { return b.state() == 2 && peerNamed(a, "bob").has_value(); }));
        EXPECT_EQ(b.statusText(), "В сети. Ожидание LAN-игр…");
        // A's announcement and A's offer travel independently; once both are
        // in, the link is negotiated but not yet open: still on the relay.
        ASSERT_TRUE(waitUntil([&] {
            auto p = peerNamed(b, "alice");
            return p && p->hasLan && p->link == "Подключение…";
        }));
        auto alice = *peerNamed(b, "alice");
        EXPECT_EQ(alice.motd, "alice Server");
        EXPECT_EQ(alice.proxyAddress, mc::p2p::loopbackAddressFor("alice") + ":25565");

        // Through the relay.
        int viaRelay = connectTo(alice.proxyAddress);
        ASSERT_GE(viaRelay, 0);
        EXPECT_EQ(roundTrip(viaRelay, "hello through the relay"), "hello through the relay");
        EXPECT_GT(server.relayed(), 0);

        // The channel opens: both sides show the direct link and new
        // connections stay off the relay.
        rtc->allowLinks(true);
        ASSERT_TRUE(waitUntil([&] {
            auto p = peerNamed(b, "alice"), q = peerNamed(a, "bob");
            return p && q && p->link == "WebRTC (напрямую)" && q->link == "WebRTC (напрямую)";
        }));
        long relayedBefore = server.relayedData();
        int direct = connectTo(alice.proxyAddress);
        ASSERT_GE(direct, 0);
        std::string big(200000, 'x');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(roundTrip(direct, big), big);
        // None of its bytes went through the relay (a late acknowledgement of
        // the relayed connection's bytes may).
        EXPECT_EQ(server.relayedData(), relayedBefore);
        // The relayed connection resumes: it may move to the direct link, from
        // its last acknowledged byte, and its bytes stay in order.
        EXPECT_EQ(roundTrip(viaRelay, "still in order"), "still in order");

        // Pings every 2 s give a round-trip time within 3 s.
        EXPECT_TRUE(waitUntil([&] { auto p = peerNamed(b, "alice"); return p && p->rttMs >= 0; }, 3s));

        // The game on B's machine sees A's world and joins it where announced.
        auto ad = game.next("P2P: alice", 4s);
        ASSERT_TRUE(ad.has_value());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ad->first, m, std::regex(R"(\[MOTD\]P2P: alice\[/MOTD\]\[AD\](\d+)\[/AD\])")));
        EXPECT_EQ(ad->second, "10.77.0.1");
        int joined = mc::net::connectTcp(ad->second, std::stoi(m[1].str()), 3000);
        ASSERT_GE(joined, 0);
        EXPECT_EQ(roundTrip(joined, "joined from the LAN list"), "joined from the LAN list");

        mc::net::closeSocket(joined);
        mc::net::closeSocket(direct);
        mc::net::closeSocket(viaRelay);
        a.disconnect();
        b.disconnect();
        EXPECT_EQ(a.state(), 0);
        EXPECT_EQ(a.networkName(), "Друзья");
        EXPECT_EQ(a.lanPort(), world.port);
    }
    rtc.reset();
    EXPECT_TRUE(waitUntil([&] { return mc::test::threadCount() <= threadsBefore; }, 30s))
        << mc::test::threadCount() << " threads, " << threadsBefore << " before";
}

// The same two meshes on the real WebRTC stack: B's WebRTC sockets live in a
// second namespace behind a veth pair, no STUN servers. The link goes direct
// on its own; when B's side of the link vanishes mid-transfer, both fall back
// to the relay.
TEST(P2pEndToEnd, RealWebRtcGoesDirectAndFallsBackToTheRelayWhenThePeerVanishes) {
    OLVANE_IN_OWN_NETNS();
    // A sanitizer may start a helper thread of its own with the first thread.
    std::thread([] {}).join();
    int threadsBefore = mc::test::threadCount();
    {
        mc::test::SecondNetns there;
        if (!there.ready()) GTEST_SKIP() << "no second network namespace here";
        mc::test::TempDataDir data;
        mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
        mc::Settings::instance().set("p2p_stun_servers", nlohmann::json::array());
        mc::test::FakeSignalServer server(5001);
        ASSERT_TRUE(server.started());
        EchoServer world;

        Mesh a, b;
        a.setRtcFactory(mc::p2p::makeWebRtcFactory());
        there.run([&] { b.setRtcFactory(mc::p2p::makeWebRtcFactory()); });
        a.setLanPort(world.port);
        a.connect("net-1", "Друзья", "token-a", "alice");
        ASSERT_TRUE(waitUntil([&] { return a.state() == 2; }));
        b.connect("net-1", "Друзья", "token-b", "bob");
        ASSERT_TRUE(waitUntil([&] {
            auto p = peerNamed(b, "alice"), q = peerNamed(a, "bob");
            return p && q && p->link == "WebRTC (напрямую)" && q->link == "WebRTC (напрямую)" && p->hasLan;
        }, 60s));

        // Traffic moves direct: the relay sees none of it.
        auto alice = *peerNamed(b, "alice");
        int direct = connectTo(alice.proxyAddress);
        ASSERT_GE(direct, 0);
        long relayedBefore = server.relayedData();
        std::string big(256 * 1024, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
        EXPECT_EQ(roundTrip(direct, big), big);
        EXPECT_EQ(server.relayedData(), relayedBefore);

        // B vanishes while bytes are moving.
        std::atomic<bool> stop{false};
        std::thread pump([&] {
            std::string block(65536, 'p');
            char buf[65536];
            while (!stop) {
                if (!mc::net::sendAll(direct, block.data(), block.size())) break;
                if (int n = mc::net::recvSome(direct, buf, sizeof buf, 200); n == 0 || n == -1) break;
            }
        });
        std::this_thread::sleep_for(200ms);
        there.cut();
        // The library's failure, or the channel's silence past its limit (60 s).
        EXPECT_TRUE(waitUntil([&] {
            auto q = peerNamed(a, "bob");
            return q && q->link == "Через сервер (relay)";
        }, 120s));
        stop = true;
        mc::net::shutdownBoth(direct);
        pump.join();
        mc::net::closeSocket(direct);

        // A new connection works again, now through the relay.
        ASSERT_TRUE(waitUntil([&] {
            auto p = peerNamed(b, "alice");
            return p && p->link == "Через сервер (relay)";
        }, 120s));
        int viaRelay = connectTo(alice.proxyAddress);
        ASSERT_GE(viaRelay, 0);
        long relayedNow = server.relayed();
        EXPECT_EQ(roundTrip(viaRelay, "back on the relay"), "back on the relay");
        EXPECT_GT(server.relayed(), relayedNow);
        mc::net::closeSocket(viaRelay);
        a.disconnect();
        b.disconnect();
    }
    // The library's threads and ours are gone with the meshes.
    EXPECT_TRUE(waitUntil([&] { return mc::test::threadCount() <= threadsBefore; }, 30s))
        << mc::test::threadCount() << " threads, " << threadsBefore << " before";
}

} // namespace
