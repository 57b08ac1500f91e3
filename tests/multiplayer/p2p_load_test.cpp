// A hosting mesh under members and servers that push too much: floods of new
// connection ids, a LAN world that stops reading, a huge member list and a
// signalling thread held up. Each test runs in a network namespace of its
// own, with the signalling server on 127.0.0.1:5001 and members made by hand.

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/settings.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"
#include "multiplayer/p2p_test_support.h"
#include "multiplayer/ws_client.h"
#include "support/fake_signal_server.h"
#include "support/netns.h"
#include "support/test_env.h"
#include "support/ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using mc::p2p::Mesh;
using nlohmann::json;

using mc::test::openDescriptors;
using mc::test::waitUntil;

// A member of the network made by hand: its own signalling socket, sending
// whatever peer frames the test wants, noting the close notices and pongs it
// gets back.
class HandMember {
public:
    explicit HandMember(const std::string& user) : peerId(user + "_zzzzzz") {
        ws.onOpen = [this, user] {
            ws.send(json{{"type", "init"},
                         {"network_id", "net-1"},
                         {"user_token", "token-" + user},
                         {"peer_id", peerId},
                         {"username", user}}
                        .dump());
        };
        ws.onMessage = [](const std::string&) {};
        ws.onBinary = [this](const std::string& bytes) {
            auto f = mc::p2p::parseRelayEnvelope(bytes);
            if (!f || f->frame.empty() || f->frame[0] != '\0') return;
            auto j = json::parse(f->frame.substr(1), nullptr, false);
            if (!j.is_object()) return;
            std::lock_guard lock(mutex);
            if (j.value("type", "") == "close-conn") closed.push_back(j.value("id", 0u));
            if (j.value("type", "") == "pause-conn") ++pauses;
            if (j.value("type", "") == "pong") ++pongs;
        };
        ws.onClose = [](const std::string&) {};
        ws.open("ws://127.0.0.1:5001");
    }
    bool send(const std::string& to, std::string_view frame) { return ws.sendBinary(mc::p2p::relayHead(to), frame); }
    std::vector<std::uint32_t> closedIds() {
        std::lock_guard lock(mutex);
        return closed;
    }
    int pongCount() {
        std::lock_guard lock(mutex);
        return pongs;
    }
    int pauseCount() {
        std::lock_guard lock(mutex);
        return pauses;
    }

    const std::string peerId;

private:
    std::mutex mutex;
    std::vector<std::uint32_t> closed;
    int pongs = 0, pauses = 0;
    mc::p2p::WsClient ws;  // last: closed before the rest goes
};

// The host's network: the signalling server, a hosting mesh without WebRTC and
// a LAN world that holds every connection without reading.
struct HostedNetwork {
    HostedNetwork() {
        mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
        host.impl->now = clock.fn();
        host.setLanPort(world.port);
        host.connect("net-1", "Net", "token-host", "host");
    }
    bool up() { return server.started() && waitUntil([&] { return host.state() == 2; }); }
    std::string hostId() { return host.impl->peerId; }

    mc::test::TempDataDir data;
    mc::test::FakeSignalServer server{5001};
    mc::test::HoldingWorld world;
    mc::test::StillClock clock;  // the host's; outlives it
    Mesh host;
};

TEST(P2pLoad, NewConnectionIdsFromEveryMemberStayWithinBoundsAndSavesKeepWorking) {
    OLVANE_IN_OWN_NETNS();
    // As many descriptors as a desktop session gives by default.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    HostedNetwork net;
    ASSERT_TRUE(net.up());
    std::vector<std::unique_ptr<HandMember>> members;
    for (int m = 0; m < 8; ++m) members.push_back(std::make_unique<HandMember>("m" + std::to_string(m)));
    ASSERT_TRUE(waitUntil([&] { return net.host.peers().size() == members.size(); }));
    std::thread([] {}).join();
    const int fdsBefore = openDescriptors(), threadsBefore = mc::test::threadCount();

    // Every member opens 256 connections at once.
    constexpr std::uint32_t kEach = 256;
    const std::string hostId = net.hostId();
    for (std::uint32_t k = 0; k < kEach; ++k)
        for (std::uint32_t m = 0; m < members.size(); ++m)
            ASSERT_TRUE(members[m]->send(hostId, mc::p2p::dataFrame((m + 1) * 1000 + k, "x")));
    auto answered = [&] {
        std::size_t n = static_cast<std::size_t>(net.world.accepted.load());
        for (auto& m : members) n += m->closedIds().size();
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return answered() >= kEach * members.size(); }, 60s))
        << answered() << " of " << kEach * members.size() << " connections answered";

    // At the peak, every connection the mesh allows held open by the world:
    EXPECT_EQ(net.world.accepted, int(mc::p2p::kMaxConns));
    for (auto& m : members) EXPECT_GE(m->closedIds().size(), kEach - mc::p2p::kMaxConnsPerPeer) << m->peerId;
    // each costs its two sockets (both ends live here), and no thread;
    EXPECT_LE(openDescriptors(), fdsBefore + 2 * int(mc::p2p::kMaxConns) + 16);
    EXPECT_LE(mc::test::threadCount(), threadsBefore + 1);
    // and saving a file still works.
    std::string world(256 * 1024, 'w');
    std::filesystem::path save = net.data / "saves" / "world" / "level.dat";
    EXPECT_EQ(mc::test::errorOf([&] { mc::test::writeTextFile(save, world); }), "(no error)");
    EXPECT_EQ(std::filesystem::file_size(save), world.size());
    net.host.disconnect();
}

TEST(P2pLoad, AWorldThatStopsReadingCostsItsConnectionAndLeavingReturnsAtOnce) {
    OLVANE_IN_OWN_NETNS();
    HostedNetwork net;
    ASSERT_TRUE(net.up());
    HandMember bob("bob");
    ASSERT_TRUE(waitUntil([&] { return net.host.peers().size() == 1; }));
    const std::string hostId = net.hostId();

    // Bob pushes one connection's bytes at a world that never reads, as an
    // honest member does: until asked to pause (or told the connection is gone).
    std::atomic<bool> stop{false};
    std::thread push([&] {
        const std::string frame = mc::p2p::dataFrame(7, std::string(mc::p2p::kMaxDataPayload, 'b'));
        for (int i = 0; i < 2000 && !stop && bob.closedIds().empty() && bob.pauseCount() == 0; ++i)
            if (!bob.send(hostId, frame)) break;
    });
    bool paused = waitUntil([&] { return bob.pauseCount() > 0; }, 60s);
    if (!paused) {
        // The old way: stuck writing to the world; let everything go to end the test.
        stop = true;
        net.world.dropAll();
        push.join();
        FAIL() << "the host's signalling thread is stuck writing to its world";
    }
    // Held back, not cut, until the world has taken nothing for 30 s.
    EXPECT_TRUE(bob.closedIds().empty());
    bool told = waitUntil(
        [&] {
            net.clock.advance(31s);
            net.host.impl->wakePump();
            return !bob.closedIds().empty();
        },
        30s);
    EXPECT_TRUE(told);
    // (Bytes still on their way may open id 7 anew, and fill that one too.)
    for (auto id : bob.closedIds()) EXPECT_EQ(id, 7u);
    // The host still answers everything else, with its world as stalled as before.
    ASSERT_TRUE(bob.send(hostId, mc::p2p::controlFrame({{"type", "ping"}, {"time", 1}})));
    EXPECT_TRUE(waitUntil([&] { return bob.pongCount() > 0; }, 10s));

    // Leaving, from the window's thread: back while the world still reads nothing.
    std::atomic<bool> left{false};
    std::thread leave([&] {
        net.host.disconnect();
        left = true;
    });
    bool back = waitUntil([&] { return left.load(); }, 20s);
    EXPECT_TRUE(back) << "leaving waited for the stalled world";
    EXPECT_EQ(net.host.state(), 0);
    if (!back) net.world.dropAll();
    leave.join();
    push.join();
}

// The server sends a member list far past any network's size, then a verdict
// whose handler (the page's, posting to the window) is held up: the list is
// followed only up to the table's bound, and leaving returns while the
// signalling thread is still inside the handler.
TEST(P2pLoad, AHugeMemberListAndABusySignallingThreadNeverHoldUpLeaving) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    mc::test::WsTestServer server(5001);
    ASSERT_TRUE(server.started());
    const int fdsBefore = openDescriptors();
    {
        Mesh mesh;
        std::mutex m;
        std::condition_variable cv;
        bool inHandler = false, release = false;
        mesh.onEvent = [&](const std::string& e) {
            if (e != "kicked") return;
            std::unique_lock lock(m);
            inHandler = true;
            cv.notify_all();
            cv.wait_for(lock, 60s, [&] { return release; });
        };
        auto letGo = [&] {
            std::lock_guard lock(m);
            release = true;
            cv.notify_all();
        };
        mesh.connect("net-1", "Net", "token-a", "alice");
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        auto init = peer->readFrame();
        ASSERT_TRUE(init);
        std::string connected = R"({"type":"sys","msg":"connected","peer_list":[)";
        for (int i = 0; i < 300'000; ++i)
            connected += (i ? ",{\"peer_id\":\"p" : "{\"peer_id\":\"p") + std::to_string(i) + "\",\"username\":\"u\"}";
        connected += "]}";
        ASSERT_TRUE(peer->sendFrame(mc::test::WsOp::Text, connected));
        ASSERT_TRUE(peer->sendFrame(mc::test::WsOp::Text, R"({"type":"sys","msg":"kicked"})"));
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 300s, [&] { return inHandler; }));
        }
        EXPECT_EQ(mesh.state(), 2);
        EXPECT_EQ(mesh.peers().size(), mc::p2p::kMaxPeers);
        // One line for the table being full, not one per member listed.
        std::string log = data.readLog();
        std::size_t ignored = 0;
        for (auto at = log.find("Ignoring peer"); at != std::string::npos; at = log.find("Ignoring peer", at + 1))
            ++ignored;
        EXPECT_EQ(ignored, 1u);

        std::atomic<bool> left{false};
        std::thread leave([&] {
            mesh.disconnect();
            left = true;
        });
        bool back = waitUntil([&] { return left.load(); }, 20s);
        bool stillHeld;
        {
            std::lock_guard lock(m);
            stillHeld = !release;
        }
        EXPECT_TRUE(back && stillHeld) << "leaving waited for the signalling thread";
        EXPECT_EQ(mesh.state(), 0);
        EXPECT_TRUE(mesh.peers().empty());
        letGo();
        leave.join();
        // The session ends whole behind the caller's back: the socket closes,
        // and nothing the old thread still saw comes back.
        EXPECT_TRUE(peer->waitForEof(20s));
        EXPECT_EQ(mesh.state(), 0);
        EXPECT_TRUE(mesh.peers().empty());
    }
    // Every member's proxy socket is closed with the mesh.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= fdsBefore + 1; }));
}

// A hostile server repeating one message it should not: the members it names
// are refused each time, and the log says so in a few lines and a count
// instead of a line per message.
TEST(P2pLoad, AFloodOfRefusedMembersKeepsTheLogSmall) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    mc::test::WsTestServer server(5001);
    ASSERT_TRUE(server.started());
    const int fdsBefore = openDescriptors(), threadsBefore = mc::test::threadCount();
    {
        Mesh mesh;
        std::atomic<bool> kicked{false};
        mesh.onEvent = [&](const std::string& e) {
            if (e == "kicked") kicked = true;
        };
        mesh.connect("net-1", "Net", "token-a", "alice");
        auto peer = server.accept();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->readFrame());
        ASSERT_TRUE(peer->sendFrame(mc::test::WsOp::Text, R"({"type":"sys","msg":"connected","peer_list":[]})"));
        constexpr int kFlood = 200'000;
        for (int i = 0; i < kFlood; ++i)
            ASSERT_TRUE(peer->sendFrame(mc::test::WsOp::Text, R"({"type":"peer_joined","peer_id":""})"));
        // The verdict comes after the flood on the same socket: once it is seen,
        // every refusal has been handled.
        ASSERT_TRUE(peer->sendFrame(mc::test::WsOp::Text, R"({"type":"sys","msg":"kicked"})"));
        ASSERT_TRUE(waitUntil([&] { return kicked.load(); }, 300s));

        std::string log = data.readLog();
        std::size_t refusals = 0;
        for (auto at = log.find("Ignoring peer"); at != std::string::npos; at = log.find("Ignoring peer", at + 1))
            ++refusals;
        EXPECT_GE(refusals, 1u);
        EXPECT_LE(refusals, 2000u) << "one line per refused member";
        EXPECT_LT(log.size(), 1024u * 1024) << "the log grew with the flood";
        EXPECT_LE(openDescriptors(), fdsBefore + 16);
        EXPECT_LE(mc::test::threadCount(), threadsBefore + 8);
        mesh.disconnect();
    }
}

} // namespace
