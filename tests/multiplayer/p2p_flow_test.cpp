// Bursts far larger than any buffer on the way, through two meshes (relay or
// direct), into a local side that does not read for a while: the sending side
// is paused instead of the connection cut, and every byte arrives in order
// once it reads. Runs in a network namespace of its own, with the signalling
// server on 127.0.0.1:5001.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/settings.h"
#include "core/net/net.h"
#include "multiplayer/p2p_mesh_impl.h"
#include "multiplayer/p2p_test_support.h"
#include "support/fake_rtc.h"
#include "support/fake_signal_server.h"
#include "support/netns.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using mc::p2p::Mesh;
using mc::test::readStream;
using mc::test::waitUntil;

// Whether the mesh's one connection was paused by the member.
bool pausedByMember(Mesh& m) {
    std::lock_guard lock(m.impl->mutex);
    for (auto& [id, c] : m.impl->conns)
        if (c->pausedByPeer) return true;
    return false;
}

std::size_t connCount(Mesh& m) {
    std::lock_guard lock(m.impl->mutex);
    return m.impl->conns.size();
}

struct Case {
    const char* name;
    bool direct;
    bool toWorld;  // else the world sends to the game
};

TEST(P2pFlow, ABurstIntoASideThatDoesNotReadPausesTheSenderAndArrivesWhole) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    mc::test::FakeSignalServer server(5001);
    ASSERT_TRUE(server.started());
    // Past the backlog bound of one connection: only a pause gets it through.
    constexpr std::size_t kBurst = mc::p2p::kMaxConnBacklog + 8 * 1024 * 1024;
    const Case cases[] = {
        {"relay, into the world", false, true},
        {"relay, into the game", false, false},
        {"direct, into the world", true, true},
        {"direct, into the game", true, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A network of its own: the last round's members may still be leaving.
        const std::string net = "net-" + std::to_string(++round);
        mc::test::HoldingWorld world;
        auto rtc = std::make_shared<mc::test::FakeRtc>();
        Mesh a, b;
        if (c.direct) {
            rtc->allowLinks(true);
            a.setRtcFactory(rtc);
            b.setRtcFactory(rtc);
        }
        a.setLanPort(world.port);
        a.connect(net, "Net", "token-a", "alice");
        b.connect(net, "Net", "token-b", "bob");
        std::string proxy;
        ASSERT_TRUE(waitUntil(
            [&] {
                for (auto& p : b.peers())
                    if (p.name == "alice" && !p.proxyAddress.empty() &&
                        (!c.direct || p.link == mc::p2p::kStatusDirect))
                        proxy = p.proxyAddress;
                return !proxy.empty();
            },
            30s));
        auto colon = proxy.rfind(':');
        int game = mc::net::connectTcp(proxy.substr(0, colon), std::stoi(proxy.substr(colon + 1)), 3000);
        ASSERT_GE(game, 0);

        // The side that sends pushes the whole burst at once; the other side
        // reads nothing until the sender's mesh was asked to pause.
        int to = -1;
        Mesh* sendingMesh = nullptr;
        std::thread push;
        std::atomic<bool> pushed{false};
        if (c.toWorld) {
            sendingMesh = &b;
            push = std::thread([&] { pushed = mc::test::sendStream(game, 0, kBurst); });
            to = world.sock(0);
        } else {
            // The game's first byte opens the world's connection.
            ASSERT_TRUE(mc::net::sendAll(game, "h", 1));
            int from = world.sock(0);
            ASSERT_GE(from, 0);
            char h = 0;
            ASSERT_EQ(mc::net::recvSome(from, &h, 1, 30000), 1);
            sendingMesh = &a;
            push = std::thread([&, from] { pushed = mc::test::sendStream(from, 0, kBurst); });
            to = game;
        }
        ASSERT_GE(to, 0);
        bool paused = waitUntil([&] { return pausedByMember(*sendingMesh); }, 60s);
        EXPECT_TRUE(paused) << "the sender was never asked to pause";
        EXPECT_TRUE(readStream(to, 0, kBurst));
        if (!paused) world.dropAll();
        push.join();
        EXPECT_TRUE(pushed);
        EXPECT_TRUE(waitUntil([&] { return !pausedByMember(*sendingMesh); }));

        // Closing ends both sides, and nothing waits any more.
        mc::net::closeSocket(game);
        EXPECT_TRUE(waitUntil([&] { return connCount(a) == 0 && connCount(b) == 0; }, 30s));
        EXPECT_EQ(a.impl->backlogPool->load(), 0u);
        EXPECT_EQ(b.impl->backlogPool->load(), 0u);
        EXPECT_EQ(data.readLog().find("takes no more bytes"), std::string::npos);
        a.disconnect();
        b.disconnect();
    }
}

} // namespace
