// The mesh's handling of signalling messages, peer frames, proxied
// connections and the tick, driven directly, with a recording WebRTC seam.
// Every test runs in a network namespace of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/files/settings.h"
#include "core/net/net.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_mesh_impl.h"
#include "multiplayer/p2p_test_support.h"
#include "support/fake_signal_server.h"
#include "support/fixture_server.h"
#include "support/lan_listener.h"
#include "support/netns.h"
#include "support/second_netns.h"
#include "support/test_env.h"
#include "support/ws_test_server.h"

namespace {

// What the socket brings until n bytes, an error or five quiet seconds.
std::string readUpTo(int s, std::size_t n) {
    std::string got;
    char buf[64];
    while (got.size() < n) {
        const int r = mc::net::recvSome(s, buf, sizeof buf, 5000);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace mc::p2p;
using nlohmann::json;

using mc::test::openDescriptors;
using mc::test::readStream;
using mc::test::waitUntil;

using World = mc::test::HoldingWorld;

struct RecordingChannel : rtc::DataChannel {
    std::mutex mutex;
    std::vector<std::string> sent;
    bool throwOnSend = false;
    int resets = 0, closes = 0;
    std::function<void()> openCb, closedCb;
    std::string name = "minecraft";
    std::string label() const override { return name; }
    void onOpen(std::function<void()> cb) override { openCb = std::move(cb); }
    void onClosed(std::function<void()> cb) override { closedCb = std::move(cb); }
    void onMessage(std::function<void(const std::string&)>) override {}
    void resetCallbacks() override { ++resets; }
    void send(const std::string& bytes) override {
        if (throwOnSend) throw std::runtime_error("queue full");
        std::lock_guard lock(mutex);
        sent.push_back(bytes);
    }
    std::size_t bufferedAmount() const override { return queued; }
    void close() override { ++closes; }
    std::atomic<std::size_t> queued{0};  // what the channel says it holds
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
};

struct RecordingPc : rtc::PeerConnection {
    std::vector<rtc::Description> remote;
    std::vector<rtc::Candidate> candidates;
    std::vector<std::shared_ptr<RecordingChannel>> channels;
    int resets = 0, closes = 0;
    void onLocalDescription(std::function<void(const rtc::Description&)>) override {}
    void onLocalCandidate(std::function<void(const rtc::Candidate&)>) override {}
    void onStateChange(std::function<void(rtc::State)> cb) override { stateCb = std::move(cb); }
    void onDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)>) override {}
    void setRemoteDescription(const rtc::Description& d) override {
        if (d.sdp == "refused") throw std::runtime_error("Invalid SDP");
        remote.push_back(d);
    }
    void addRemoteCandidate(const rtc::Candidate& c) override {
        if (c.candidate == "bad") throw std::runtime_error("Invalid candidate");
        candidates.push_back(c);
    }
    bool hasRemoteDescription() const override { return !remote.empty(); }
    std::shared_ptr<rtc::DataChannel> createDataChannel(const std::string& label) override {
        channels.push_back(std::make_shared<RecordingChannel>());
        channels.back()->name = label;
        return channels.back();
    }
    void resetCallbacks() override { ++resets; }
    void close() override { ++closes; }
    std::function<void(rtc::State)> stateCb;
};

struct RecordingFactory : rtc::Factory {
    std::vector<std::shared_ptr<RecordingPc>> made;
    std::shared_ptr<rtc::PeerConnection> create(const rtc::Configuration& c) override {
        EXPECT_EQ(c.iceServers.size(), 4u);
        made.push_back(std::make_shared<RecordingPc>());
        return made.back();
    }
};

class P2pMesh : public testing::Test {
protected:
    mc::test::TempDataDir data;
    mc::test::StillClock clock;  // outlives the mesh's pump
    Mesh mesh;
    Mesh::Impl& d = *mesh.impl;
    std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();

    void SetUp() override { mesh.setRtcFactory(factory); }
    void TearDown() override { mesh.disconnect(); }

    // A member without proxy whose channel is open, so every frame to it is recorded.
    std::shared_ptr<RecordingChannel> addLinkedPeer(const std::string& id) {
        auto p = std::make_shared<Peer>();
        p->id = id;
        p->name = userNameOfPeerId(id);
        auto ch = std::make_shared<RecordingChannel>();
        p->dc = ch;
        p->dcOpen = true;
        std::lock_guard lock(d.mutex);
        d.peers[id] = p;
        return ch;
    }
    void signal(const json& j) { d.onSignal(j.dump()); }
    std::shared_ptr<Peer> peer(const std::string& id) { return d.findPeer(id); }
};

TEST_F(P2pMesh, ControlFramesAreAnsweredOrDroppedQuietly) {
    OLVANE_IN_OWN_NETNS();
    auto ch = addLinkedPeer("bob_aaaaaa");
    struct Case {
        std::string frame;
        std::vector<std::string> answers;
    } cases[] = {
        {R"({"type":"ping","time":5})", {"\0{\"time\":5,\"type\":\"pong\"}"s}},
        {"\0{\"type\":\"ping\"}"s, {"\0{\"time\":0,\"type\":\"pong\"}"s}},
        {"\0{\"type\":\"ping\",\"time\":-9223372036854775808}"s,
         {"\0{\"time\":-9223372036854775808,\"type\":\"pong\"}"s}},
        // a time no 64-bit integer holds is no ping of ours
        {"\0{\"type\":\"ping\",\"time\":1e300}"s, {}},
        {"\0{\"type\":\"ping\",\"time\":18446744073709551615}"s, {}},
        {"\0{\"type\":\"ping\",\"time\":\"5\"}"s, {}},
        {"\0not json"s, {}},
        {"\0[1,2]"s, {}},
        {"\0{\"type\":5}"s, {}},
        {"\0{\"type\":\"ping\"} trailing"s, {}},
        {"\0{\"type\":\"sys\",\"msg\":\"datachannel_open\"}"s, {}},
        {"\0{\"type\":\"unknown\"}"s, {}},
        {"\x02\0{\"type\":\"ping\"}"s, {}},
        {"\x01\x01\0"s, {}},
        {"\x01\x01\0\0\0"s, {}},  // empty data frame, nothing hosted: dropped
        {""s, {}},
    };
    for (auto& c : cases) {
        d.onPeerMessage("bob_aaaaaa", c.frame.data(), c.frame.size());
        EXPECT_EQ(ch->take(), c.answers) << testing::PrintToString(c.frame);
    }
    // From a member nobody introduced: nothing answers.
    std::string ping = R"({"type":"ping","time":5})";
    d.onPeerMessage("mallory_xxxxxx", ping.data(), ping.size());
    EXPECT_TRUE(ch->take().empty());
}

TEST_F(P2pMesh, PongsSetTheRoundTripTime) {
    OLVANE_IN_OWN_NETNS();
    mc::test::FakeClock clock(1'000'000);
    addLinkedPeer("bob_aaaaaa");
    auto pong = [&](const std::string& json) {
        std::string f = "\0"s + json;
        d.onPeerMessage("bob_aaaaaa", f.data(), f.size());
        return peer("bob_aaaaaa")->rttMs.load();
    };
    EXPECT_EQ(peer("bob_aaaaaa")->rttMs.load(), -1);
    const std::pair<const char*, int> cases[] = {
        {R"({"type":"pong","time":999958})", 42},
        // times no ping of ours carried leave the last value
        {R"({"type":"pong","time":-9223372036854775808})", 42},
        {R"({"type":"pong","time":-1e300})", 42},
        {R"({"type":"pong","time":1e300})", 42},
        {R"({"type":"pong","time":18446744073709551615})", 42},
        {R"({"type":"pong","time":"5"})", 42},
        {R"({"type":"pong","time":-2146483648})", 42},  // 2^31 ms ago
        {R"({"type":"pong","time":-2146483647})", 2147483647},
        {R"({"type":"pong"})", 0},
        {R"({"type":"pong","time":1000500})", 0},  // from the future
        {R"({"type":"pong","time":9223372036854775807})", 0},
    };
    for (const auto& [json, rtt] : cases) EXPECT_EQ(pong(json), rtt) << json;
}

TEST_F(P2pMesh, CloseNoticesCloseOnlyTheSendersOwnConnections) {
    OLVANE_IN_OWN_NETNS();
    addLinkedPeer("bob_aaaaaa");
    addLinkedPeer("carol_bbbbbb");
    auto conn = std::make_shared<Conn>();
    conn->id = 7;
    conn->peerId = "carol_bbbbbb";
    {
        std::lock_guard lock(d.mutex);
        d.conns[7] = conn;
    }
    for (auto frame : {"\0{\"type\":\"close-conn\",\"id\":7}"s, "\0{\"type\":\"close-conn\",\"id\":0}"s,
                       "\0{\"type\":\"close-conn\"}"s}) {
        d.onPeerMessage("bob_aaaaaa", frame.data(), frame.size());
        EXPECT_FALSE(conn->closed);
    }
    // ids out of range are not read modulo 2^32
    for (auto frame : {"\0{\"type\":\"close-conn\",\"id\":4294967303}"s,
                       "\0{\"type\":\"close-conn\",\"id\":-4294967289}"s,
                       "\0{\"type\":\"close-conn\",\"id\":1e300}"s}) {
        d.onPeerMessage("carol_bbbbbb", frame.data(), frame.size());
        EXPECT_FALSE(conn->closed) << frame.substr(1);
    }
    auto frame = "\0{\"type\":\"close-conn\",\"id\":7}"s;
    d.onPeerMessage("carol_bbbbbb", frame.data(), frame.size());
    EXPECT_TRUE(conn->closed);
    std::lock_guard lock(d.mutex);
    EXPECT_EQ(d.conns.count(7), 0u);
}

TEST_F(P2pMesh, AFailedChannelSendGoesOnceThroughTheRelay) {
    OLVANE_IN_OWN_NETNS();
    mc::test::WsTestServer server;
    auto ws = std::make_shared<WsClient>();
    std::atomic<bool> open{false};
    ws->onOpen = [&] { open = true; };
    ws->open(server.url());
    auto remote = server.accept();
    ASSERT_TRUE(remote);
    ASSERT_TRUE(waitUntil([&] { return open.load(); }));
    {
        std::lock_guard lock(d.wsMutex);
        d.ws = ws;
    }
    auto ch = addLinkedPeer("bob_aaaaaa");
    ch->throwOnSend = true;
    d.sendControl(peer("bob_aaaaaa"), {{"type", "ping"}, {"time", 1}});
    auto f = remote->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, mc::test::WsOp::Binary);
    EXPECT_EQ(f->payload, relayEnvelope("bob_aaaaaa", "\0{\"time\":1,\"type\":\"ping\"}"s));
    EXPECT_EQ(data.readLog().find("DataChannel send failed: queue full") != std::string::npos, true);
    // Without a channel and without a socket nothing happens at all.
    {
        std::lock_guard lock(d.wsMutex);
        d.ws.reset();
    }
    ws->close();
    peer("bob_aaaaaa")->dcOpen = false;
    d.sendToPeer(peer("bob_aaaaaa"), "\0{}"s);
    d.sendToPeer(nullptr, "\0{}"s);
}

TEST_F(P2pMesh, ConnectedListsPeersButNeverItself) {
    OLVANE_IN_OWN_NETNS();
    d.peerId = "me_123456";
    signal({{"type", "sys"}, {"msg", "connected"}});
    EXPECT_EQ(mesh.state(), 2);
    EXPECT_EQ(mesh.statusText(), "В сети. Ожидание LAN-игр…");
    signal({{"type", "sys"},
            {"msg", "connected"},
            {"peer_list", {{{"peer_id", "me_123456"}, {"username", "me"}}, {{"peer_id", "bob_aaaaaa"}}, 5}}});
    auto rows = mesh.peers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "bob_aaaaaa");
    EXPECT_EQ(rows[0].name, "?");
    EXPECT_EQ(rows[0].link, "Через сервер (relay)");  // no connection yet
    EXPECT_EQ(rows[0].rttMs, -1);
    EXPECT_EQ(rows[0].proxyAddress, loopbackAddressFor("?") + ":25565");
    EXPECT_TRUE(factory->made.empty());  // the members already present make the offers
}

// After an outage this side comes back under a new id: the server may still
// list its old session, which is never a member; and a member that comes back
// replaces its old session at once, though the server has not said it left.
TEST_F(P2pMesh, ARejoinReplacesTheOldSessionOnBothSides) {
    OLVANE_IN_OWN_NETNS();
    {
        std::lock_guard lock(d.mutex);
        d.peerId = "me_222222";
        d.ownIds = {"me_111111", "me_222222"};
    }
    signal({{"type", "sys"},
            {"msg", "connected"},
            {"peer_list", {{{"peer_id", "me_111111"}, {"username", "me"}}, {{"peer_id", "bob_aaaaaa"}, {"username", "bob"}}}}});
    signal({{"type", "peer_joined"}, {"peer_id", "me_111111"}, {"username", "me"}});
    auto rows = mesh.peers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "bob_aaaaaa");

    signal({{"type", "peer_joined"}, {"peer_id", "bob_bbbbbb"}, {"username", "bob"}});
    signal({{"type", "peer_joined"}, {"peer_id", "bobby_cccccc"}, {"username", "bobby"}});
    rows = mesh.peers();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "bob_bbbbbb");
    EXPECT_EQ(rows[1].id, "bobby_cccccc");
    // the server's late word on the old session changes nothing
    signal({{"type", "peer_left"}, {"peer_id", "bob_aaaaaa"}});
    EXPECT_EQ(mesh.peers().size(), 2u);
}

// One patience for every path: a lost signalling link, or a member the
// server dropped, ends no resumable connection. The member's record waits for
// it; when it comes back under a new id its connections go on with that
// session from the last acknowledged byte, and the old one is gone at once.
// Connections without offsets (an older member) end as before, and a record
// nobody waits for, or that stayed silent past the patience, goes.
TEST_F(P2pMesh, ConnectionsWaitForAMemberThatComesBackUnderANewId) {
    OLVANE_IN_OWN_NETNS();
    d.now = clock.fn();
    d.running = true;
    addLinkedPeer("bob_aaaaaa");
    addLinkedPeer("cat_cccccc");
    World world;
    mesh.setLanPort(world.port);
    auto send = [&](const std::string& from, const std::string& frame) {
        d.onPeerMessage(from, frame.data(), frame.size());
    };
    send("bob_aaaaaa", seqDataFrame(7, 0, "hello "));
    // (the world's first connection is this one)
    ASSERT_TRUE(waitUntil([&] { return world.accepted == 1; }, 10s));
    send("bob_aaaaaa", dataFrame(8, "old"));  // a connection without offsets
    send("cat_cccccc", dataFrame(9, "cat"));
    auto conn = [&](std::uint32_t id) -> std::shared_ptr<Conn> {
        std::lock_guard lock(d.mutex);
        auto it = d.conns.find(id);
        return it == d.conns.end() ? nullptr : it->second;
    };
    ASSERT_TRUE(conn(7) && conn(8) && conn(9));
    auto names = [&] {
        std::vector<std::string> ids;
        for (auto& r : mesh.peers()) ids.push_back(r.id);
        return ids;
    };

    // Our own signalling link is lost: only what resumes stays.
    d.linkLost(nullptr, "test");
    EXPECT_EQ(names(), std::vector<std::string>{"bob_aaaaaa"});
    EXPECT_TRUE(conn(7));
    EXPECT_FALSE(conn(8));
    EXPECT_FALSE(conn(9));
    // The server drops the member too: it still waits.
    signal({{"type", "peer_left"}, {"peer_id", "bob_aaaaaa"}});
    EXPECT_EQ(names(), std::vector<std::string>{"bob_aaaaaa"});
    d.forgetUnlisted();
    EXPECT_EQ(names(), std::vector<std::string>{"bob_aaaaaa"});

    // It comes back under a new id: one record, the connection goes on from where it was.
    signal({{"type", "peer_joined"}, {"peer_id", "bob_bbbbbb"}, {"username", "bob"}});
    EXPECT_EQ(names(), std::vector<std::string>{"bob_bbbbbb"});
    ASSERT_TRUE(conn(7));
    EXPECT_EQ(conn(7)->peerId, "bob_bbbbbb");
    send("bob_aaaaaa", seqDataFrame(7, 6, "stale"));  // the old session's is no longer taken
    send("bob_bbbbbb", seqDataFrame(7, 0, "hello world"));
    send("bob_bbbbbb", seqDataFrame(7, 11, "!"));
    const int s = world.sock(0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(readUpTo(s, 12), "hello world!");
    // The middle of a connection this side never had opens nothing (a
    // member that started anew under the same name): the id is refused.
    const int worlds = world.accepted;
    send("bob_bbbbbb", seqDataFrame(11, 500, "middle"));
    EXPECT_FALSE(conn(11));
    EXPECT_TRUE(peer("bob_bbbbbb")->closedIds.count(11));
    EXPECT_EQ(world.accepted, worlds);

    // Unlisted again, then its connection ends: the record goes with the next tick.
    signal({{"type", "peer_left"}, {"peer_id", "bob_bbbbbb"}});
    EXPECT_EQ(names(), std::vector<std::string>{"bob_bbbbbb"});
    d.closeConn(7, false);
    d.forgetUnlisted();
    EXPECT_TRUE(names().empty());

    // A member silent past the patience, unlisted that long, goes with its connections.
    addLinkedPeer("dan_dddddd");
    send("dan_dddddd", seqDataFrame(12, 0, "x"));
    ASSERT_TRUE(conn(12));
    signal({{"type", "peer_left"}, {"peer_id", "dan_dddddd"}});
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d.resumePatience) - 1s);
    d.forgetUnlisted();
    EXPECT_EQ(names(), std::vector<std::string>{"dan_dddddd"});
    clock.advance(2s);
    d.forgetUnlisted();
    EXPECT_TRUE(names().empty());
    EXPECT_FALSE(conn(12));
}

// Game traffic first: a new connection takes the lane that holds the least,
// never one where another connection's bulk queues; and a connection that
// sends little, finding such bulk on its lane when the member has all its
// bytes (none of them still on the lane), moves to the quietest one. One
// with bytes unacknowledged keeps its lane, so its bytes never overtake.
TEST_F(P2pMesh, ASmallConnectionNeverWaitsOnALaneWhereBulkQueues) {
    OLVANE_IN_OWN_NETNS();
    addLinkedPeer("bob_aaaaaa");
    auto p = peer("bob_aaaaaa");
    std::vector<std::shared_ptr<RecordingChannel>> lanes;
    {
        std::lock_guard link(p->linkLock);
        for (std::size_t i = 0; i < Peer::kLanes; ++i) {
            lanes.push_back(std::make_shared<RecordingChannel>());
            p->lanes[i] = lanes.back();
            p->laneOpen[i] = true;
        }
    }
    lanes[1]->queued = 4u << 20;  // the lane 2 carries a transfer
    for (int i = 0; i < 12; ++i) {
        Conn conn;
        conn.direct = true;
        ASSERT_TRUE(d.sendOnPath(p, true, dataFrame(1, "x"), &conn));
        EXPECT_NE(conn.lane.load(), 2);
        EXPECT_GT(conn.lane.load(), 0);
    }
    struct Case {
        const char* name;
        std::uint64_t unacked;
        bool moves;
    } cases[] = {{"every byte acknowledged", 0, true}, {"bytes unacknowledged", 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = std::make_shared<Conn>();
        conn->id = 5;
        conn->resumable = true;
        conn->direct = true;
        conn->lane = 2;
        conn->sentAt = 1000;
        conn->unackedBase = 1000 - c.unacked;
        if (c.unacked > 0) conn->unacked.emplace_back(static_cast<std::size_t>(c.unacked), 'u');
        std::string frame(kSeqDataHeader + 3, 'g');
        d.sendSeq(conn, p, frame.data(), 3);
        EXPECT_EQ(conn->lane.load() != 2, c.moves) << conn->lane.load();
    }
}

// A direct link that holds a connection back while the relay's rate is not
// known: the connection tries the relay (once per member, losing nothing),
// so the two are compared on what each delivered, and comes back after the
// trial; with the relay measured already the rates decide without one.
TEST_F(P2pMesh, ARelayNeverMeasuredIsTriedBeforeTheDirectLinkIsJudged) {
    OLVANE_IN_OWN_NETNS();
    d.now = clock.fn();
    struct Case {
        const char* name;
        double relayRate;
        bool tries;
        bool trial;
    } cases[] = {
        {"relay not measured", 0, true, true},
        {"relay measured, and slower", 100e3, true, false},
        {"trials off", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d.triesRelay = c.tries;
        addLinkedPeer("bob_aaaaaa");
        auto p = peer("bob_aaaaaa");
        p->heardDirectAt = clockTicks(d.now());
        p->pathRate = {c.relayRate, 200e3};
        auto conn = std::make_shared<Conn>();
        conn->id = 3;
        conn->resumable = true;
        conn->direct = true;
        conn->lane = 0;
        // the window more than half full: the path is the limit
        conn->unacked.emplace_back(kResendWindow * 3 / 4, 'b');
        conn->sentAt = conn->sentTotal = kResendWindow * 3 / 4;
        conn->ackProgressAt = d.now();
        d.tendSeq(conn, p);
        EXPECT_EQ(conn->direct.load(), !c.trial);
        clock.advance(1s);
        p->heardDirectAt = clockTicks(d.now());
        conn->ackProgressAt = d.now();
        d.tendSeq(conn, p);
        EXPECT_EQ(conn->direct.load(), !c.trial) << "the trial lasts";
        clock.advance(kRelayTrialFor);
        p->heardDirectAt = clockTicks(d.now());
        conn->ackProgressAt = d.now();
        p->pathRate = {c.relayRate == 0 && c.trial ? 5e6 : c.relayRate, 4e6};
        d.tendSeq(conn, p);
        EXPECT_TRUE(conn->direct.load()) << "back after the trial";
        if (c.trial) {
            // once per member
            p->pathRate = {0, 200e3};
            d.tendSeq(conn, p);
            EXPECT_TRUE(conn->direct.load());
        }
        d.removePeer("bob_aaaaaa");
    }
}

TEST_F(P2pMesh, LanBroadcastsUpdateKnownMembersOnly) {
    OLVANE_IN_OWN_NETNS();
    d.getOrCreatePeer("bob_aaaaaa", "bob");
    signal({{"type", "lan_broadcast"}, {"peer_id", "bob_aaaaaa"}, {"port", 4000}});
    EXPECT_TRUE(peer("bob_aaaaaa")->hasLan);
    EXPECT_EQ(peer("bob_aaaaaa")->motd, "LAN");
    signal({{"type", "lan_broadcast"}, {"peer_id", "bob_aaaaaa"}, {"port", nullptr}, {"motd", "x"}});
    EXPECT_FALSE(peer("bob_aaaaaa")->hasLan);
    signal({{"type", "lan_broadcast"}, {"peer_id", "eve_cccccc"}, {"port", 1}});
    EXPECT_FALSE(peer("eve_cccccc"));
}

TEST_F(P2pMesh, NamesAndTitlesFromTheServerAreShortPlainLines) {
    OLVANE_IN_OWN_NETNS();
    struct Case {
        json name;
        std::string shown;
    } cases[] = {
        {"Алиса", "Алиса"},
        {"two\nlines", "?"},
        {"bell\x07", "?"},
        {std::string(256, 'n'), "?"},
        {5, "?"},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string id = "m_" + std::to_string(i++);
        signal({{"type", "peer_joined"}, {"peer_id", id}, {"username", c.name}});
        ASSERT_TRUE(peer(id)) << id;
        EXPECT_EQ(peer(id)->name, c.shown) << id;
        signal({{"type", "lan_broadcast"}, {"peer_id", id}, {"port", 1}, {"motd", c.name}});
        EXPECT_EQ(peer(id)->motd, c.shown == "?" ? "LAN" : c.shown) << id;
    }
    // A member needs an id.
    signal({{"type", "peer_joined"}, {"peer_id", ""}, {"username", "x"}});
    EXPECT_FALSE(peer(""));
    // Candidates waiting for a description are kept up to a bound.
    for (int k = 0; k < 1000; ++k)
        signal({{"type", "webrtc_ice"}, {"source_peer", "bob_x1y2z3"}, {"candidate", {{"candidate", "c"}}}});
    EXPECT_EQ(peer("bob_x1y2z3")->pendingCandidates.size(), 64u);
}

TEST_F(P2pMesh, JoinedMembersGetOneConnectionAndChannel) {
    OLVANE_IN_OWN_NETNS();
    signal({{"type", "peer_joined"}, {"peer_id", "bob_aaaaaa"}, {"username", "bob"}});
    signal({{"type", "peer_joined"}, {"peer_id", "bob_aaaaaa"}, {"username", "bob"}});
    ASSERT_EQ(factory->made.size(), 1u);
    // one channel until the member says it takes lanes
    ASSERT_EQ(factory->made[0]->channels.size(), 1u);
    EXPECT_EQ(factory->made[0]->channels[0]->name, "minecraft");
    EXPECT_EQ(mesh.peers().at(0).link, "Подключение…");
    // The library reports a lost connection: back to the relay.
    factory->made[0]->stateCb(rtc::State::Failed);
    EXPECT_EQ(mesh.peers().at(0).link, "Через сервер (relay)");
}

// Lanes by agreement: each side says on its open channel whether it takes
// lanes, and the offering side opens them only to a member that said so; a
// member of the one-channel protocol (which takes every channel for its only
// one) never gets a second channel, whichever side it is on.
TEST_F(P2pMesh, LanesAreOpenedOnlyToAMemberThatTakesThem) {
    OLVANE_IN_OWN_NETNS();
    struct Case {
        const char* name;
        bool weTakeLanes;
        json theirOpen;  // what the member says when its channel opens
        std::size_t channels;
    };
    const json withLanes = {{"type", "sys"}, {"msg", "datachannel_open"}, {"lanes", 4}};
    const json without = {{"type", "sys"}, {"msg", "datachannel_open"}};
    const Case cases[] = {
        {"both take lanes", true, withLanes, 1u + Peer::kLanes},
        {"the member is of the one-channel protocol", true, without, 1u},
        {"we are of the one-channel protocol", false, withLanes, 1u},
        {"a malformed count", true, {{"type", "sys"}, {"msg", "datachannel_open"}, {"lanes", "4"}}, 1u},
        {"no lanes", true, {{"type", "sys"}, {"msg", "datachannel_open"}, {"lanes", 0}}, 1u},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d.offersLanes = c.weTakeLanes;
        const std::string id = "bob_" + std::to_string(100000 + n++);
        signal({{"type", "peer_joined"}, {"peer_id", id}, {"username", "bob"}});
        auto pc = factory->made.back();
        ASSERT_EQ(pc->channels.size(), 1u);
        pc->channels[0]->openCb();
        // what we say on opening
        auto sent = pc->channels[0]->take();
        ASSERT_EQ(sent.size(), 1u);
        auto said = json::parse(sent[0].substr(1));
        EXPECT_EQ(said.contains("lanes"), c.weTakeLanes) << said.dump();
        const std::string frame = controlFrame(c.theirOpen);
        d.onPeerMessage(id, frame.data(), frame.size());
        d.onPeerMessage(id, frame.data(), frame.size());
        ASSERT_EQ(pc->channels.size(), c.channels);
        for (std::size_t i = 1; i < pc->channels.size(); ++i)
            EXPECT_EQ(pc->channels[i]->name, "minecraft-" + std::to_string(i));
        // A connection goes on its lane when there are lanes, else on the one channel.
        for (auto& ch : pc->channels)
            if (ch->openCb) ch->openCb();
        for (auto& ch : pc->channels) ch->take();
        auto p = peer(id);
        Conn conn;
        conn.direct = true;
        ASSERT_TRUE(d.sendOnPath(p, true, dataFrame(1, "x"), &conn));
        EXPECT_EQ(conn.lane.load() > 0, c.channels > 1u);
        d.removePeer(id);
    }
    // The answering side of the one-channel protocol takes any channel for its one.
    d.offersLanes = false;
    signal({{"type", "webrtc_offer"}, {"source_peer", "cat_cccccc"}, {"sdp", {{"type", "offer"}, {"sdp", "v=1"}}}});
    auto cat = peer("cat_cccccc");
    ASSERT_TRUE(cat);
    auto lane = std::make_shared<RecordingChannel>();
    lane->name = "minecraft-4";
    d.setupDc(cat, lane);
    std::lock_guard link(cat->linkLock);
    EXPECT_EQ(cat->dc, lane);
}

// The rows follow what comes from a member, on the mesh's clock: silence
// reads "Нет связи" with its length, a first negotiation that takes too long
// reads as the relay that carries the bytes meanwhile. A channel that fails or
// brings nothing past the limit is given up with its connections (a late frame
// of one opens nothing), and only the side with the smaller id offers again.
TEST_F(P2pMesh, LinksAreShownAsTheyAreAndALostChannelIsTriedAgain) {
    OLVANE_IN_OWN_NETNS();
    d.now = clock.fn();
    d.directSilenceLimit = 30s;
    d.peerId = "amy_000000";
    World world;
    mesh.setLanPort(world.port);
    signal({{"type", "peer_joined"}, {"peer_id", "bob_bbbbbb"}, {"username", "bob"}});
    signal({{"type", "peer_joined"}, {"peer_id", "abe_aaaaaa"}, {"username", "abe"}});
    ASSERT_EQ(factory->made.size(), 2u);
    auto row = [&](const std::string& name) {
        for (auto& r : mesh.peers())
            if (r.name == name) return r;
        return PeerStatus{};
    };
    auto hear = [&](const std::string& id) {
        std::string pong = controlFrame({{"type", "pong"}, {"time", 0}});
        d.onPeerMessage(id, pong.data(), pong.size());
    };
    EXPECT_EQ(row("bob").link, "Подключение…");
    clock.advance(4900ms);
    EXPECT_EQ(row("bob").silentMs, -1);
    clock.advance(100ms);
    EXPECT_EQ(row("bob").link, "Нет связи");
    EXPECT_EQ(row("bob").silentMs, 5000);
    hear("bob_bbbbbb");
    EXPECT_EQ(row("bob").link, "Подключение…");
    EXPECT_EQ(row("bob").silentMs, -1);
    clock.advance(5s);
    hear("bob_bbbbbb");
    hear("abe_aaaaaa");
    d.watchLinks();
    EXPECT_EQ(row("bob").link, "Через сервер (relay)");

    // Bob's channel opens and carries a connection to our world.
    auto bobPc = factory->made[0];
    ASSERT_EQ(bobPc->channels.size(), 1u);
    bobPc->channels[0]->openCb();
    // Bob takes lanes: they open beside the channel, and again with the next offer.
    const std::string lanes = controlFrame({{"type", "sys"}, {"msg", "datachannel_open"}, {"lanes", 4}});
    d.onPeerMessage("bob_bbbbbb", lanes.data(), lanes.size());
    ASSERT_EQ(bobPc->channels.size(), 1u + mc::p2p::Peer::kLanes);
    EXPECT_EQ(row("bob").link, "WebRTC (напрямую)");
    std::string first = dataFrame(7, "hi");
    d.onPeerMessage("bob_bbbbbb", first.data(), first.size());
    int held = world.sock(0);
    ASSERT_GE(held, 0);
    char got[2];
    ASSERT_EQ(mc::net::recvSome(held, got, 2, 5000), 2);
    // Frames keep coming through the relay only: past the limit the channel is given up.
    for (int i = 0; i < 14; ++i) {
        clock.advance(2s);
        hear("bob_bbbbbb");
        d.watchLinks();
    }
    EXPECT_EQ(row("bob").link, "WebRTC (напрямую)") << "28 s of silence on the channel";
    clock.advance(3s);
    hear("bob_bbbbbb");
    d.watchLinks();
    EXPECT_EQ(row("bob").link, "Через сервер (relay)");
    EXPECT_EQ(bobPc->closes, 1);
    EXPECT_FALSE(peer("bob_bbbbbb")->pc);
    // Its connection ended: the world sees the end, and a late frame opens nothing.
    EXPECT_EQ(mc::net::recvSome(held, got, 1, 5000), 0);
    d.onPeerMessage("bob_bbbbbb", first.data(), first.size());
    EXPECT_EQ(d.connsOf("bob_bbbbbb"), 0u);
    EXPECT_EQ(world.accepted, 1);

    // Abe's link fails: the library says so.
    factory->made[1]->stateCb(rtc::State::Failed);
    d.watchLinks();
    EXPECT_EQ(factory->made[1]->closes, 1);
    // After the pause, we offer to bob (our id is smaller), not to abe.
    clock.advance(kDirectRetryFirst);
    hear("bob_bbbbbb");
    hear("abe_aaaaaa");
    d.watchLinks();
    ASSERT_EQ(factory->made.size(), 3u);
    EXPECT_EQ(peer("bob_bbbbbb")->pc, factory->made[2]);
    EXPECT_EQ(factory->made[2]->channels.size(), 1u + mc::p2p::Peer::kLanes);
    EXPECT_FALSE(peer("abe_aaaaaa")->pc);
    // Abe offers instead, and is taken.
    signal({{"type", "webrtc_offer"}, {"source_peer", "abe_aaaaaa"}, {"sdp", {{"type", "offer"}, {"sdp", "v=2"}}}});
    ASSERT_EQ(factory->made.size(), 4u);
    EXPECT_EQ(peer("abe_aaaaaa")->pc, factory->made[3]);
}

TEST_F(P2pMesh, CandidatesWaitForTheRemoteDescriptionInOrder) {
    OLVANE_IN_OWN_NETNS();
    auto ice = [&](json cand) { signal({{"type", "webrtc_ice"}, {"source_peer", "bob_x1y2z3"}, {"candidate", cand}}); };
    ice({{"candidate", "c1"}, {"sdpMid", "a"}});
    ice({{"candidate", "bad"}, {"sdpMid", "a"}});
    ice({{"candidate", "c2"}});  // no sdpMid: "0"
    EXPECT_EQ(peer("bob_x1y2z3")->name, "bob");
    // An answer without a connection changes nothing; the queue stays.
    signal({{"type", "webrtc_answer"}, {"source_peer", "bob_x1y2z3"}, {"sdp", {{"sdp", "v=0"}}}});
    EXPECT_EQ(peer("bob_x1y2z3")->pendingCandidates.size(), 3u);
    signal({{"type", "webrtc_offer"}, {"source_peer", "bob_x1y2z3"}, {"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}});
    ASSERT_EQ(factory->made.size(), 1u);
    auto& pc = *factory->made[0];
    ASSERT_EQ(pc.remote.size(), 1u);
    EXPECT_EQ(pc.remote[0].type, "offer");
    ASSERT_EQ(pc.candidates.size(), 2u);
    EXPECT_EQ(pc.candidates[0].candidate, "c1");
    EXPECT_EQ(pc.candidates[1].candidate, "c2");
    EXPECT_EQ(pc.candidates[1].mid, "0");
    EXPECT_TRUE(peer("bob_x1y2z3")->pendingCandidates.empty());
    ice({{"candidate", "c3"}, {"sdpMid", 7}});
    ASSERT_EQ(pc.candidates.size(), 3u);
    EXPECT_EQ(pc.candidates[2].mid, "0");
}

TEST_F(P2pMesh, ANewOfferReplacesTheConnectionQuietly) {
    OLVANE_IN_OWN_NETNS();
    signal({{"type", "peer_joined"}, {"peer_id", "bob_aaaaaa"}, {"username", "bob"}});
    auto p = peer("bob_aaaaaa");
    p->dcOpen = true;
    auto first = factory->made.at(0);
    signal({{"type", "webrtc_offer"}, {"source_peer", "bob_aaaaaa"}, {"sdp", {{"type", "offer"}, {"sdp", "v=1"}}}});
    EXPECT_EQ(first->resets, 1);
    EXPECT_EQ(first->closes, 1);
    EXPECT_FALSE(p->dcOpen);
    EXPECT_FALSE(p->dc);
    EXPECT_EQ(mesh.peers().at(0).link, "Через сервер (relay)") << "until the new channel opens";
    ASSERT_EQ(factory->made.size(), 2u);
    EXPECT_EQ(p->pc, factory->made[1]);
    // A refused description is logged; the new connection stays.
    signal({{"type", "webrtc_offer"}, {"source_peer", "bob_aaaaaa"}, {"sdp", {{"type", "offer"}, {"sdp", "refused"}}}});
    signal({{"type", "webrtc_offer"}, {"source_peer", "bob_aaaaaa"}, {"sdp", 5}});
    EXPECT_NE(data.readLog().find("WebRTC signaling error: Invalid SDP"), std::string::npos);
}

TEST_F(P2pMesh, RelayedOffersCarryPeerFrames) {
    OLVANE_IN_OWN_NETNS();
    auto ch = addLinkedPeer("bob_aaaaaa");
    signal({{"type", "webrtc_offer"}, {"source_peer", "bob_aaaaaa"}, {"sdp", "RELAY:{\"type\":\"ping\",\"time\":9}"}});
    EXPECT_EQ(ch->take(), std::vector<std::string>{"\0{\"time\":9,\"type\":\"pong\"}"s});
    signal({{"type", "webrtc_offer"}, {"source_peer", "bob_aaaaaa"}, {"sdp", "{\"type\":\"ping\",\"time\":9}"}});
    EXPECT_TRUE(ch->take().empty());
    EXPECT_TRUE(factory->made.empty());
}

TEST_F(P2pMesh, HostileSignallingNeverEscapesNorKeepsTheLock) {
    OLVANE_IN_OWN_NETNS();
    for (std::string text : {"[1,2]"s, "\"x\""s, "{not json"s, R"({"type":5})"s,
                             R"({"type":"webrtc_ice","source_peer":7})"s,
                             R"({"type":"webrtc_ice","source_peer":"bob_1","candidate":"x"})"s,
                             R"({"type":"sys","msg":"connected","peer_list":{"a":1}})"s,
                             R"({"type":"peer_joined","peer_id":["x"]})"s})
        d.onSignal(text);
    std::thread other([&] {
        EXPECT_TRUE(d.mutex.try_lock());
        d.mutex.unlock();
    });
    other.join();
    // Ids that do not fit the envelope, and members past the cap, are refused.
    EXPECT_FALSE(d.getOrCreatePeer(std::string(256, 'x'), "x"));
    EXPECT_TRUE(d.getOrCreatePeer(std::string(255, 'x'), "x"));
    for (int i = 0; i < 70; ++i) d.getOrCreatePeer("m" + std::to_string(i), "m");
    EXPECT_EQ(mesh.peers().size(), kMaxPeers);
}


TEST_F(P2pMesh, HostingOpensOneConnectionPerIdAndReportsAnUnreachableWorld) {
    OLVANE_IN_OWN_NETNS();
    d.running = true;
    auto ch = addLinkedPeer("bob_aaaaaa");
    World world;
    mesh.setLanPort(world.port);
    // Two first frames of one id on two threads: one connection.
    std::string first = dataFrame(99, "");
    std::thread t1([&] { d.onPeerMessage("bob_aaaaaa", first.data(), first.size()); });
    std::thread t2([&] { d.onPeerMessage("bob_aaaaaa", first.data(), first.size()); });
    t1.join();
    t2.join();
    EXPECT_TRUE(waitUntil([&] { return world.accepted == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(world.accepted, 1);
    {
        std::lock_guard lock(d.mutex);
        EXPECT_EQ(d.conns.size(), 1u);
    }
    // Another member cannot write into bob's connection.
    addLinkedPeer("eve_cccccc");
    std::string spoof = dataFrame(99, "evil");
    d.onPeerMessage("eve_cccccc", spoof.data(), spoof.size());
    // Ids out of range open nothing.
    for (auto frame : {"\0{\"type\":\"data\",\"id\":-1,\"payload\":\"aGk=\"}"s,
                       "\0{\"type\":\"data\",\"id\":1e300,\"payload\":\"aGk=\"}"s})
        d.onPeerMessage("bob_aaaaaa", frame.data(), frame.size());
    {
        std::lock_guard lock(d.mutex);
        EXPECT_EQ(d.conns.size(), 1u);
    }
    // Nobody listens: a WARN naming the port and a close notice back.
    int dead = 0;
    mc::net::closeSocket(mc::net::listenTcp("127.0.0.1", 0, &dead));
    mesh.setLanPort(dead);
    std::string other = dataFrame(5, "hi");
    d.onPeerMessage("bob_aaaaaa", other.data(), other.size());
    // The connection is made off the delivering thread, so the answer may come a little later.
    std::vector<std::string> notices;
    EXPECT_TRUE(waitUntil([&] {
        for (auto& f : ch->take()) notices.push_back(f);
        return !notices.empty();
    }));
    EXPECT_EQ(notices, std::vector<std::string>{"\0{\"id\":5,\"type\":\"close-conn\"}"s});
    EXPECT_TRUE(waitUntil([&] {
        return data.readLog().find("cannot reach local LAN world on " + std::to_string(dead)) != std::string::npos;
    }));
    // Not hosting: an unknown id is dropped without an answer.
    mesh.setLanPort(std::nullopt);
    d.onPeerMessage("bob_aaaaaa", other.data(), other.size());
    EXPECT_TRUE(ch->take().empty());
}

// Bytes with offsets, as a member sends them again after a change of path:
// the world gets each byte once and in order, whatever came twice or
// overlapping, and a frame past a gap waits for its bytes to come again.
// Every frame is acknowledged with where the stream stands, except the one
// past the gap; bytes without offsets never enter such a connection, and a
// build of the older protocol opens nothing for them.
TEST_F(P2pMesh, ResumableBytesReachTheWorldOnceAndInOrder) {
    OLVANE_IN_OWN_NETNS();
    d.running = true;
    auto ch = addLinkedPeer("bob_aaaaaa");
    World world;
    mesh.setLanPort(world.port);
    struct Step {
        std::uint64_t offset;
        std::string bytes;
        std::optional<std::uint64_t> ack;
    } steps[] = {
        {0, "hello ", 6},
        {0, "hello ", 6},     // twice
        {3, "lo world", 11},  // overlapping
        {20, "gap", {}},      // past a gap: dropped
        {11, "!", 12},
        {5, " w", 12},        // old
    };
    std::vector<std::string> acks;
    for (auto& step : steps) {
        std::string f = seqDataFrame(7, step.offset, step.bytes);
        d.onPeerMessage("bob_aaaaaa", f.data(), f.size());
        for (auto& sent : ch->take()) acks.push_back(sent);
        if (step.ack) {
            ASSERT_FALSE(acks.empty()) << step.bytes;
            EXPECT_EQ(acks.back(), ackFrame(7, *step.ack)) << step.bytes;
        }
    }
    EXPECT_EQ(acks.size(), 5u);
    std::string plain = dataFrame(7, "X");
    d.onPeerMessage("bob_aaaaaa", plain.data(), plain.size());
    const int s = world.sock(0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(readUpTo(s, 12), "hello world!");
    char buf[64];
    EXPECT_EQ(mc::net::recvSome(s, buf, sizeof buf, 200), -2) << "a byte came twice, or one without offset";
    // Pause and go-on notices count: one that an earlier one overtook (on
    // another path) changes nothing, and one without a number is not taken.
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(d.mutex);
        conn = d.conns.at(7);
    }
    struct Notice {
        std::string frame;
        bool paused;
    } notices[] = {
        {"\0{\"id\":7,\"n\":2,\"type\":\"pause-conn\"}"s, true},
        {"\0{\"id\":7,\"n\":1,\"type\":\"resume-conn\"}"s, true},
        {"\0{\"id\":7,\"type\":\"resume-conn\"}"s, true},
        {"\0{\"id\":7,\"n\":3,\"type\":\"resume-conn\"}"s, false},
        {"\0{\"id\":7,\"n\":3,\"type\":\"pause-conn\"}"s, false},
    };
    for (auto& n : notices) {
        d.onPeerMessage("bob_aaaaaa", n.frame.data(), n.frame.size());
        EXPECT_EQ(conn->pausedByPeer.load(), n.paused) << n.frame.substr(1);
    }
    // The older protocol ignores the frame kind altogether.
    d.offersResume = false;
    std::string other = seqDataFrame(8, 0, "hi");
    d.onPeerMessage("bob_aaaaaa", other.data(), other.size());
    std::lock_guard lock(d.mutex);
    EXPECT_EQ(d.conns.count(8), 0u);
}

std::vector<std::uint32_t> closeNotices(const std::vector<std::string>& frames) {
    std::vector<std::uint32_t> ids;
    for (auto& f : frames) {
        if (f.empty() || f[0] != '\0') continue;
        auto j = json::parse(f.substr(1), nullptr, false);
        if (j.is_object() && j.value("type", "") == "close-conn") ids.push_back(j.value("id", 0u));
    }
    return ids;
}

TEST_F(P2pMesh, ProxiedConnectionsStayWithinTheMeshAndMemberBoundsWithoutAThreadEach) {
    OLVANE_IN_OWN_NETNS();
    d.running = true;
    d.newConnBurst = 1000;  // this is about the bounds on open connections
    World world;
    mesh.setLanPort(world.port);
    // A member with a proxy, for the game on this machine.
    auto carol = d.getOrCreatePeer("carol_cccccc", "carol");
    ASSERT_TRUE(carol && carol->proxyPort != 0);
    std::vector<std::shared_ptr<RecordingChannel>> channels;
    for (int m = 0; m < 5; ++m) channels.push_back(addLinkedPeer("m" + std::to_string(m) + "_aaaaaa"));
    std::thread([] {}).join();
    const int threadsBefore = mc::test::threadCount(), fdsBefore = openDescriptors();

    // Five members ask for 40 connections each: each gets its own share until
    // the mesh is full, and every id past a bound is refused by a notice.
    for (int m = 0; m < 5; ++m)
        for (std::uint32_t k = 0; k < 40; ++k) {
            std::string f = dataFrame(1000 * (m + 1) + k, "x");
            d.onPeerMessage("m" + std::to_string(m) + "_aaaaaa", f.data(), f.size());
        }
    ASSERT_TRUE(waitUntil([&] { return world.accepted == int(kMaxConns); }));
    for (int m = 0; m < 5; ++m) {
        std::vector<std::uint32_t> expected;
        std::uint32_t firstRefused = m < 4 ? kMaxConnsPerPeer : 0;
        for (std::uint32_t k = firstRefused; k < 40; ++k) expected.push_back(1000 * (m + 1) + k);
        EXPECT_EQ(closeNotices(channels[m]->take()), expected) << m;
        EXPECT_EQ(d.connsOf("m" + std::to_string(m) + "_aaaaaa"), m < 4 ? kMaxConnsPerPeer : 0u) << m;
    }
    // One thread moves them all; each costs its two sockets (the world's end is ours here too).
    EXPECT_LE(mc::test::threadCount(), threadsBefore + 1);
    EXPECT_LE(openDescriptors(), fdsBefore + 2 * int(kMaxConns) + 8);

    // The game here finds the mesh full: its connection ends at once.
    int game = mc::net::connectTcp(carol->proxyHost, carol->proxyPort, 3000);
    ASSERT_GE(game, 0);
    char c;
    EXPECT_EQ(mc::net::recvSome(game, &c, 1, 5000), 0);
    mc::net::closeSocket(game);
    // One connection ends: room for the game again.
    std::string bye = controlFrame({{"type", "close-conn"}, {"id", 1000}});
    d.onPeerMessage("m0_aaaaaa", bye.data(), bye.size());
    game = mc::net::connectTcp(carol->proxyHost, carol->proxyPort, 3000);
    ASSERT_GE(game, 0);
    EXPECT_TRUE(waitUntil([&] { return d.connsOf("carol_cccccc") == 1; }));
    {
        std::lock_guard lock(d.mutex);
        EXPECT_EQ(d.conns.size(), kMaxConns);
    }
    mc::net::closeSocket(game);
}

// A member that goes on sending after it was asked to pause.
TEST_F(P2pMesh, AMemberThatIgnoresPausesLosesItsConnectionNotTheDeliveringThread) {
    OLVANE_IN_OWN_NETNS();
    d.running = true;
    auto ch = addLinkedPeer("bob_aaaaaa");
    World world;  // takes the connection, never reads
    mesh.setLanPort(world.port);
    const std::string frame = dataFrame(9, std::string(kMaxDataPayload, 'z'));
    std::atomic<bool> done{false}, stop{false};
    std::vector<std::uint32_t> notices;
    std::thread deliver([&] {
        // Until the notice comes back, as the member stops sending then; far
        // more than the backlog and every socket buffer on the way can hold.
        for (int i = 0; i < 2000 && !stop && notices.empty(); ++i) {
            d.onPeerMessage("bob_aaaaaa", frame.data(), frame.size());
            notices = closeNotices(ch->take());
        }
        done = true;
    });
    bool returned = waitUntil([&] { return done.load(); }, 30s);
    if (!returned) {
        // The old way: stuck writing to the world; let it go to end the test.
        stop = true;
        world.dropAll();
    }
    deliver.join();
    ASSERT_TRUE(returned) << "the delivering thread waited for the local socket";
    EXPECT_EQ(notices, std::vector<std::uint32_t>{9});
    EXPECT_NE(data.readLog().find("Connection 9 on this machine takes no more bytes; closing it"), std::string::npos);
    {
        std::lock_guard lock(d.mutex);
        EXPECT_EQ(d.conns.count(9), 0u);
    }
    // What waited for it is let go.
    EXPECT_EQ(d.backlogPool->load(), 0u);
    // The same thread goes on with everything else at once.
    std::string ping = R"({"type":"ping","time":5})";
    d.onPeerMessage("bob_aaaaaa", ping.data(), ping.size());
    EXPECT_EQ(ch->take(), std::vector<std::string>{"\0{\"time\":5,\"type\":\"pong\"}"s});
}

// Bytes waiting for the world are shared out: one member flooding its
// connections while the world reads nothing gets at most its part of the
// pool, its last connections are ended, and another member still has room.
TEST_F(P2pMesh, OneMemberCannotFillTheWholePool) {
    OLVANE_IN_OWN_NETNS();
    d.running = true;
    d.newConnBurst = 64;
    auto bob = addLinkedPeer("bob_aaaaaa");
    auto carol = addLinkedPeer("carol_aaaaaa");
    World world;  // takes the connections, never reads
    mesh.setLanPort(world.port);
    const std::string payload(kMaxDataPayload, 'z');
    constexpr std::size_t kEach = kMaxConnBacklog - 1024 * 1024;  // under one connection's bound
    // Sends kEach on the connection, or less when its close notice comes first.
    auto flood = [&](const std::string& member, std::shared_ptr<RecordingChannel>& ch, std::uint32_t id) {
        const std::string frame = dataFrame(id, payload);
        bool closed = false;
        for (std::size_t sent = 0; sent < kEach && !closed; sent += payload.size()) {
            d.onPeerMessage(member, frame.data(), frame.size());
            for (std::uint32_t n : closeNotices(ch->take())) closed = closed || n == id;
            EXPECT_LE(peer(member)->backlogBytes->load(), kMaxBacklogPerPeer);
        }
        return closed;
    };
    int bobClosed = 0;
    for (std::uint32_t id = 1; id <= 4; ++id) bobClosed += flood("bob_aaaaaa", bob, id) ? 1 : 0;
    // four times nearly a connection's bound is past the member's part,
    // whatever the sockets on the way hold
    EXPECT_GE(bobClosed, 1);
    EXPECT_LE(d.backlogPool->load(), kMaxBacklogPerPeer);
    EXPECT_FALSE(flood("carol_aaaaaa", carol, 5)) << "the other member found no room";
    EXPECT_GT(peer("carol_aaaaaa")->backlogBytes->load(), 0u);
    // a member that leaves lets its part go
    d.removePeer("bob_aaaaaa");
    d.removePeer("carol_aaaaaa");
    EXPECT_EQ(d.backlogPool->load(), 0u);
}

// The control messages among frames, as "type id".
std::vector<std::string> controlNotices(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (auto& f : frames) {
        if (f.empty() || f[0] != '\0') continue;
        auto j = json::parse(f.substr(1), nullptr, false);
        if (j.is_object()) out.push_back(j.value("type", "") + " " + std::to_string(j.value("id", 0u)));
    }
    return out;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One member opening and closing connection ids in a loop: the world sees its
// burst and then a few a second, every other id gets its notice, and the log
// one line for the flood and one with its count. Other members keep their own
// allowance.
TEST_F(P2pMesh, NewConnectionIdsPastAMembersAllowanceAreRefused) {
    OLVANE_IN_OWN_NETNS();
    d.now = clock.fn();
    d.running = true;
    auto bob = addLinkedPeer("bob_aaaaaa");
    auto eve = addLinkedPeer("eve_eeeeee");
    World world;
    mesh.setLanPort(world.port);
    auto open = [&](const std::string& who, std::uint32_t id) {
        std::string f = dataFrame(id, "x");
        d.onPeerMessage(who, f.data(), f.size());
    };
    auto close = [&](const std::string& who, std::uint32_t id) {
        std::string f = controlFrame({{"type", "close-conn"}, {"id", id}});
        d.onPeerMessage(who, f.data(), f.size());
    };
    const auto burst = static_cast<std::uint32_t>(kNewConnBurst);
    for (std::uint32_t id = 1; id <= 1000; ++id) {
        open("bob_aaaaaa", id);
        close("bob_aaaaaa", id);
    }
    std::vector<std::uint32_t> refused;
    for (std::uint32_t id = burst + 1; id <= 1000; ++id) refused.push_back(id);
    EXPECT_EQ(closeNotices(bob->take()), refused);
    std::string log = data.readLog();
    EXPECT_EQ(countOf(log, "bob opens connections faster than 4 a second; refusing new ones"), 1u);
    EXPECT_EQ(countOf(log, "Refused"), 0u);

    // Eve's connections are hers to open.
    for (std::uint32_t id = 5001; id <= 5000 + burst; ++id) open("eve_eeeeee", id);
    EXPECT_TRUE(closeNotices(eve->take()).empty());
    EXPECT_EQ(d.connsOf("eve_eeeeee"), std::size_t(burst));

    // A second later bob may open four more: the flood's count is logged once.
    clock.advance(1s);
    for (std::uint32_t id = 2001; id <= 2010; ++id) open("bob_aaaaaa", id);
    EXPECT_EQ(closeNotices(bob->take()), (std::vector<std::uint32_t>{2005, 2006, 2007, 2008, 2009, 2010}));
    EXPECT_EQ(d.connsOf("bob_aaaaaa"), 4u);
    log = data.readLog();
    EXPECT_EQ(countOf(log, "Refused 984 new connections from bob in all: opened too fast"), 1u);
    EXPECT_EQ(countOf(log, "bob opens connections faster than"), 2u);
    // The world never saw more than the allowance.
    EXPECT_TRUE(waitUntil([&] { return world.accepted >= int(burst + 4); }));
    EXPECT_LE(world.accepted, int(2 * burst + 4));
    // Leaving counts the last flood too.
    d.removePeer("bob_aaaaaa");
    EXPECT_EQ(countOf(data.readLog(), "Refused 6 new connections from bob in all"), 1u);
}

std::string streamFrame(std::uint32_t id, std::size_t from, std::size_t n) {
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = mc::test::streamByte(from + i);
    return dataFrame(id, payload);
}

// A world that reads slowly: the member is asked to pause, the bytes wait,
// every read keeps the connection however long the whole takes, it goes on in
// order once the world catches up, and only a world that then takes nothing
// for 30 s loses it.
TEST_F(P2pMesh, ASlowLocalSocketPausesItsMemberAndEndsOnlyWithoutProgress) {
    OLVANE_IN_OWN_NETNS();
    d.now = clock.fn();
    d.running = true;
    auto bob = addLinkedPeer("bob_aaaaaa");
    World world;
    mesh.setLanPort(world.port);
    std::vector<std::string> seen;
    auto notices = [&] {
        for (auto& n : controlNotices(bob->take())) seen.push_back(n);
        return seen;
    };
    auto waiting = [&] {
        std::shared_ptr<Conn> c;
        {
            std::lock_guard lock(d.mutex);
            if (d.conns.count(9)) c = d.conns.at(9);
        }
        if (!c) return std::size_t(0);
        std::lock_guard lock(c->writeLock);
        return c->backlog.size;
    };
    // Bob sends as an honest member does: until asked to pause (with the
    // channel's own delay, its bytes still on their way).
    std::size_t sent = 0;
    auto send = [&] {
        std::string f = streamFrame(9, sent, kMaxDataPayload);
        d.onPeerMessage("bob_aaaaaa", f.data(), f.size());
        sent += kMaxDataPayload;
    };
    auto paused = [&] { return notices() == std::vector<std::string>{"pause-conn 9"}; };
    // Small socket buffers on both ends: a little read by the world is a
    // little progress for the mesh.
    send();
    ASSERT_GE(world.sock(0), 0);
    for (int sock : {world.sock(0), [&] {
             std::lock_guard lock(d.mutex);
             return d.conns.at(9)->sock;
         }()}) {
        int size = 32 * 1024;
        ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    }
    while (!paused() && sent < kMaxConnBacklog) {
        send();
        if (waiting() >= kPauseConnAt) {
            ASSERT_TRUE(waitUntil(paused));
        }
    }
    ASSERT_TRUE(paused()) << sent << " bytes sent";
    int in = world.sock(0);

    // 29 s without a byte taken: still there.
    clock.advance(29s);
    d.wakePump();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notices(), std::vector<std::string>{"pause-conn 9"});
    // The world reads a little now and then: each time the mesh gets to write
    // more of what waits, that is progress.
    std::size_t read = 0;
    auto readSome = [&]() -> ::testing::AssertionResult {
        const std::size_t before = waiting();
        while (waiting() >= before) {
            // Only what is in the sockets already: a read never waits for the mesh.
            std::size_t inSockets = sent - waiting() - read;
            if (inSockets == 0) break;
            std::size_t n = std::min<std::size_t>(inSockets, 64 * 1024);
            if (auto r = readStream(in, read, n); !r) return r;
            read += n;
        }
        if (!waitUntil([&] { return waiting() < before; })) return ::testing::AssertionFailure() << "no progress";
        return ::testing::AssertionSuccess();
    };
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(readSome());
        clock.advance(20s);
        d.wakePump();
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notices(), std::vector<std::string>{"pause-conn 9"});
    // It catches up: bob may go on, and everything came in order.
    ASSERT_TRUE(readStream(in, read, sent - read));
    read = sent;
    ASSERT_TRUE(waitUntil([&] { return notices().size() >= 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"pause-conn 9", "resume-conn 9"}));
    send();
    ASSERT_TRUE(readStream(in, read, sent - read));
    read = sent;

    // Now the world takes nothing: 30 s after the socket last took a byte the
    // connection ends, with its notice.
    // (More than the small socket buffers hold, so some waits for good.)
    while (waiting() < kResumeConnAt && sent < kMaxConnBacklog) send();
    ASSERT_GT(waiting(), 0u);
    auto atSecondsAfterProgress = [&](int seconds) {
        std::shared_ptr<Conn> c;
        {
            std::lock_guard lock(d.mutex);
            if (d.conns.count(9)) c = d.conns.at(9);
        }
        if (!c) return;
        std::lock_guard lock(c->writeLock);
        auto at = c->progressAt + std::chrono::seconds(seconds);
        clock.ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - clock.start).count();
    };
    atSecondsAfterProgress(29);
    d.wakePump();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closeNotices(bob->take()), std::vector<std::uint32_t>{});
    std::vector<std::uint32_t> closed;
    EXPECT_TRUE(waitUntil([&] {
        // (again should the sockets still have taken a last few bytes)
        atSecondsAfterProgress(30);
        d.wakePump();
        closed = closeNotices(bob->take());
        return !closed.empty();
    }));
    EXPECT_EQ(closed, std::vector<std::uint32_t>{9});
    EXPECT_NE(data.readLog().find("Connection 9 on this machine took no bytes for 30 s; closing it"),
              std::string::npos);
    EXPECT_EQ(d.backlogPool->load(), 0u);
}

// The world's queue of connections to accept is full, so connecting to it
// waits: the first bytes wait with it (past the pause mark, so the member
// pauses and goes on), and arrive whole once the world accepts.
TEST_F(P2pMesh, BytesThatComeBeforeTheWorldAcceptsWaitForTheConnection) {
    OLVANE_IN_OWN_NETNS();
    d.now = clock.fn();  // the connect's deadline stands still
    d.running = true;
    auto bob = addLinkedPeer("bob_aaaaaa");
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int port = ntohs(at.sin_port);
    // Two fill the queue; the kernel drops the mesh's first attempt, and its
    // next one comes a second later.
    int fillers[2];
    for (int& f : fillers) {
        f = mc::net::connectTcp("127.0.0.1", port, 3000);
        ASSERT_GE(f, 0);
    }
    mesh.setLanPort(port);

    const std::size_t total = (kPauseConnAt / kMaxDataPayload + 4) * kMaxDataPayload;
    for (std::size_t sent = 0; sent < total; sent += kMaxDataPayload) {
        std::string f = streamFrame(3, sent, kMaxDataPayload);
        d.onPeerMessage("bob_aaaaaa", f.data(), f.size());
    }
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard lock(d.mutex);
        ASSERT_EQ(d.conns.count(3), 1u);
        conn = d.conns.at(3);
    }
    {
        std::lock_guard lock(conn->writeLock);
        EXPECT_TRUE(conn->connecting);
        EXPECT_EQ(conn->backlog.size, total);
    }
    // The world takes the waiting connections; the mesh's connect gets in next.
    for (int f : fillers) {
        mc::net::closeSocket(mc::net::accept(listener));
        mc::net::closeSocket(f);
    }
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1);
    int world = mc::net::accept(listener);
    ASSERT_GE(world, 0);
    EXPECT_TRUE(readStream(world, 0, total));
    std::vector<std::string> seen;
    EXPECT_TRUE(waitUntil([&] {
        for (auto& n : controlNotices(bob->take())) seen.push_back(n);
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"pause-conn 3", "resume-conn 3"}));
    mc::net::closeSocket(world);
    mc::net::closeSocket(listener);
}

TEST_F(P2pMesh, ProxyListenFallbacks) {
    OLVANE_IN_OWN_NETNS();
    std::string steve = loopbackAddressFor("Steve");
    int taken = mc::net::listenTcp(steve, 25565);
    ASSERT_GE(taken, 0);
    auto p = d.getOrCreatePeer("steve_aaaaaa", "Steve");
    EXPECT_EQ(p->proxyHost, steve);
    EXPECT_NE(p->proxyPort, 25565);
    EXPECT_NE(p->proxyPort, 0);
    // The same id with another name changes nothing.
    EXPECT_EQ(d.getOrCreatePeer("steve_aaaaaa", "Other"), p);
    EXPECT_EQ(p->name, "Steve");
    // An address this machine does not have: 127.0.0.1 from then on.
    auto q = std::make_shared<Peer>();
    q->id = "x";
    q->proxyHost = "192.0.2.1";
    {
        std::lock_guard lock(d.mutex);
        d.startProxy(q);
    }
    EXPECT_EQ(q->proxyHost, "127.0.0.1");
    EXPECT_NE(q->proxyPort, 0);
    mc::net::shutdownBoth(q->proxySocket);
    mc::net::closeSocket(taken);
}

// While nothing flows the tick wakes at most three times a second: counted on
// the clock its sleeps advance, over five minutes of an idle session with a
// member (pings, announcements and the links' watch all ran meanwhile).
TEST_F(P2pMesh, AnIdleTickWakesAtMostThreeTimesASecond) {
    OLVANE_IN_OWN_NETNS();
    d.now = clock.fn();
    auto ch = addLinkedPeer("bob_aaaaaa");
    long wakeups = 0;
    std::int64_t sleptMs = 0;
    d.sleepFor = [&](int ms) {
        clock.advance(std::chrono::milliseconds(ms));
        sleptMs += ms;
        if (++wakeups == 600) d.running = false;
    };
    d.running = true;
    d.tickLoop();
    EXPECT_GE(sleptMs, 5 * 60 * 1000 / 3);
    EXPECT_LE(wakeups * 1000, 3 * sleptMs) << wakeups << " wake-ups in " << sleptMs << " ms";
    EXPECT_FALSE(ch->take().empty());  // it did its work meanwhile
}

TEST_F(P2pMesh, TickPingsOnScheduleWithTheInjectedClock) {
    OLVANE_IN_OWN_NETNS();
    mc::test::FakeClock clock(5000);
    auto ch = addLinkedPeer("bob_aaaaaa");
    int sleeps = 0;
    d.sleepFor = [&](int ms) {
        EXPECT_EQ(ms, 500);
        clock.advance(ms);
        if (++sleeps == 12) d.running = false;
    };
    d.running = true;
    d.tickLoop();
    // Pings at ticks 4, 8 and 12; the run stopped during the 12th sleep, so no 12th tick.
    EXPECT_EQ(ch->take(), (std::vector<std::string>{"\0{\"time\":7000,\"type\":\"ping\"}"s,
                                                    "\0{\"time\":9000,\"type\":\"ping\"}"s}));
}

// An idle session's tick wakes for its ticks only (two a second), whatever
// the window, and a stop wakes a sleep of any length at once.
TEST(P2pMeshTick, AnIdleSessionWakesOnlyForItsTicksAndAStopWakesIt) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    mc::test::FakeSignalServer server(5001);
    ASSERT_TRUE(server.started());
    Mesh mesh;
    auto& d = *mesh.impl;
    mesh.connect("n", "Net", "alice-token", "alice");
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 2; }));
    const long before = d.tickWakeups;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const long woke = d.tickWakeups - before;
    const auto window = std::chrono::steady_clock::now() - start;
    // a busy machine only wakes it less often
    EXPECT_LE(woke, window / 500ms + 3) << woke << " wake-ups";
    EXPECT_GE(woke, 1);

    std::atomic<bool> back{false};
    std::thread sleeper([&] {
        d.sleepFor(600'000);
        back = true;
    });
    std::this_thread::sleep_for(100ms);
    mesh.disconnect();
    EXPECT_TRUE(waitUntil([&] { return back.load(); }, 10s));
    sleeper.join();
}

TEST_F(P2pMesh, LanAnnouncementsReachThisMachineOnly) {
    OLVANE_IN_OWN_NETNS();
    using mc::test::runProgram;
    mc::test::SecondNetns there;
    if (!there.ready()) GTEST_SKIP() << "no second network namespace here";
    // Multicast is routed through the pair, as through a player's network card;
    // another machine listens on the far end.
    ASSERT_EQ(runProgram({"ip", "route", "add", "224.0.0.0/4", "dev", mc::test::SecondNetns::kHereLink}), 0);
    mc::test::LanListener game;
    ASSERT_TRUE(game.bound && game.joined);
    std::unique_ptr<mc::test::LanListener> neighbour;
    there.run([&] { neighbour = std::make_unique<mc::test::LanListener>(there.thereAddress); });
    ASSERT_TRUE(neighbour->bound && neighbour->joined);

    d.running = true;
    auto p = d.getOrCreatePeer("eve_aaaaaa", "Eve[/MOTD][AD]1[/AD]");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lanHost, there.hereAddress);
    p->hasLan = true;
    const std::string expected = "[MOTD]P2P: Eve(/MOTD)(AD)1(/AD)[/MOTD][AD]" + std::to_string(p->lanProxyPort) + "[/AD]";
    for (int i = 0; i < 3; ++i) {
        d.announce(p);
        auto ad = game.next("P2P: Eve", 5s);
        ASSERT_TRUE(ad);
        EXPECT_EQ(ad->first, expected);
        EXPECT_EQ(ad->second, there.hereAddress);
    }
    // The datagrams would have crossed the link long ago.
    EXPECT_FALSE(neighbour->next("P2P", 500ms));

    // The game here joins where announced; the other machine is refused, and
    // its knocking is logged once.
    int joined = mc::net::connectTcp(there.hereAddress, p->lanProxyPort, 3000);
    EXPECT_GE(joined, 0);
    there.run([&] {
        for (int i = 0; i < 5; ++i) {
            int s = mc::net::connectTcp(there.hereAddress, p->lanProxyPort, 3000);
            ASSERT_GE(s, 0);
            char c;
            EXPECT_EQ(mc::net::recvSome(s, &c, 1, 5000), 0);  // closed at once
            mc::net::closeSocket(s);
        }
    });
    mc::net::closeSocket(joined);
    d.removePeer("eve_aaaaaa");
    EXPECT_TRUE(waitUntil([&] { return data.readLog().find("in all") != std::string::npos; }));
    std::string log = data.readLog();
    std::size_t lines = 0;
    for (auto at = log.find("Refused proxy connection from"); at != std::string::npos;
         at = log.find("Refused proxy connection from", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_NE(log.find("Refused proxy connection from " + there.thereAddress), std::string::npos);
    EXPECT_NE(log.find("Refused 5 proxy connections from other machines in all"), std::string::npos);
}

TEST(P2pMeshEvents, ServerVerdictsBecomeEvents) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    mc::test::FakeSignalServer server(5001);
    ASSERT_TRUE(server.started());
    server.refuseToken("bad");
    Mesh mesh;
    std::mutex m;
    std::vector<std::string> events;
    mesh.onEvent = [&](const std::string& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    };
    auto seen = [&](const std::string& e) {
        return waitUntil([&] {
            std::lock_guard lock(m);
            return std::count(events.begin(), events.end(), e) > 0;
        });
    };
    mesh.connect("n", "Net", "bad", "alice");
    EXPECT_TRUE(seen("auth_failed"));
    EXPECT_EQ(mesh.state(), 1);
    mesh.connect("n", "Net", "good", "alice");
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 2; }));
    EXPECT_TRUE(server.waitFor([](const json& j) {
        return j.value("type", "") == "init" && j.value("user_token", "") == "good" && j.value("network_id", "") == "n";
    }));
    mesh.transferAdmin("bob", "good");
    EXPECT_TRUE(seen("admin:bob"));
    ASSERT_TRUE(server.kick("alice"));
    EXPECT_TRUE(seen("kicked"));
    mesh.kickUser("bob", "good");
    EXPECT_TRUE(server.waitFor([](const json& j) { return j.value("type", "") == "kick_user" && j.value("username", "") == "bob"; }));
    server.dropAll();
    EXPECT_TRUE(seen("error:Соединение с сервером сетей потеряно"));
    // kicked: the link is not tried again, and the mesh no longer says it is connected
    EXPECT_TRUE(waitUntil([&] { return mesh.state() == 1; }));
    EXPECT_EQ(mesh.statusText(), "Нет связи с сервером сетей");
    EXPECT_EQ(data.readLog().find("Reconnecting"), std::string::npos);
    mesh.disconnect();
    EXPECT_EQ(mesh.state(), 0);
    EXPECT_EQ(mesh.statusText(), "");
    EXPECT_EQ(mesh.networkId(), "");
    EXPECT_EQ(mesh.networkName(), "Net");
    std::string log = data.readLog();
    auto second = log.rfind("Connecting to network n as alice_");
    auto disc = log.find("Disconnected");
    EXPECT_LT(disc, second);
    // disconnect itself raised no error event.
    std::lock_guard lock(m);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("error:", 0) == 0; }), 1);
}

TEST(P2pMeshReconnect, PausesGrowFromASecondToAMinute) {
    const std::pair<int, long> cases[] = {{0, 1000}, {1, 2000}, {2, 4000}, {5, 32000}, {6, 60000}, {40, 60000}};
    for (const auto& [attempt, ms] : cases) EXPECT_EQ(reconnectPause(attempt).count(), ms) << attempt;
}

// The signalling link drops: the members go, the mesh says it reconnects
// (never connected) and tries again after a pause that grows while the server
// stays away, with one error event for the loss; once back it is connected
// with its members, under a new peer id.
TEST(P2pMeshReconnect, ALostLinkComesBackAfterGrowingPauses) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::test::StillClock clock;  // outlives the mesh
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    auto server = std::make_unique<mc::test::FakeSignalServer>(5001);
    ASSERT_TRUE(server->started());
    Mesh bob;
    Mesh mesh;
    mesh.impl->now = clock.fn();
    std::atomic<int> errors{0};
    mesh.onEvent = [&](const std::string& e) {
        if (e.rfind("error:", 0) == 0) ++errors;
    };
    auto& d = *mesh.impl;
    auto ownId = [&] {
        std::lock_guard lock(d.mutex);
        return d.peerId;
    };
    auto seesBob = [&] {
        auto rows = mesh.peers();
        return mesh.state() == 2 && rows.size() == 1 && rows[0].name == "bob";
    };
    mesh.connect("n", "Net", "alice-token", "alice");
    bob.connect("n", "Net", "bob-token", "bob");
    ASSERT_TRUE(waitUntil(seesBob));
    const std::string firstId = ownId();

    server->dropAll();
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 1; }));
    EXPECT_EQ(mesh.statusText(), "Переподключение…");
    EXPECT_TRUE(mesh.peers().empty());
    EXPECT_EQ(mesh.networkName(), "Net");
    // the clock stands: no attempt before the pause is over, whatever the ticks
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(mesh.state(), 1);
    EXPECT_EQ(mesh.statusText(), "Переподключение…");

    // the server is away: every failed attempt doubles the pause
    server.reset();
    for (long pause : {1000L, 2000L}) {
        clock.advance(std::chrono::milliseconds(pause));
        const std::string next = "Reconnecting in " + std::to_string(pause * 2) + " ms";
        ASSERT_TRUE(waitUntil([&] { return data.readLog().find(next) != std::string::npos; }, 10s)) << next;
        EXPECT_EQ(mesh.state(), 1);
        EXPECT_EQ(mesh.statusText(), "Переподключение…");
    }
    EXPECT_EQ(errors.load(), 1);

    // back: connected again, with the member, as someone new to the server
    server = std::make_unique<mc::test::FakeSignalServer>(5001);
    ASSERT_TRUE(server->started());
    clock.advance(4000ms);
    ASSERT_TRUE(waitUntil(seesBob, 30s));
    EXPECT_EQ(mesh.statusText(), "В сети. Ожидание LAN-игр…");
    EXPECT_NE(ownId(), firstId);
    EXPECT_EQ(errors.load(), 1);
    // a loss after that starts again from the shortest pause
    server->dropAll();
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 1; }));
    const std::string log = data.readLog();
    EXPECT_NE(log.rfind("Reconnecting in 1000 ms"), log.find("Reconnecting in 1000 ms"));
    EXPECT_EQ(errors.load(), 2);
    mesh.disconnect();
    bob.disconnect();
    EXPECT_EQ(mesh.state(), 0);
}

// A reconnect that waits long (the pause grows to a minute over a long
// outage) starts once the server answers again, not when the pause is over.
TEST(P2pMeshReconnect, ALongWaitEndsOnceTheServerAnswersAgain) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::test::StillClock clock;  // stands: only the probe can make the attempt due
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    auto server = std::make_unique<mc::test::FakeSignalServer>(5001);
    ASSERT_TRUE(server->started());
    Mesh mesh;
    mesh.impl->now = clock.fn();
    mesh.impl->reconnectPauseFor = [](int) { return std::chrono::milliseconds(60'000); };
    mesh.connect("n", "Net", "alice-token", "alice");
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 2; }));
    server.reset();
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 1; }));
    // the probes find nobody meanwhile
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(mesh.state(), 1);
    server = std::make_unique<mc::test::FakeSignalServer>(5001);
    ASSERT_TRUE(server->started());
    EXPECT_TRUE(waitUntil([&] { return mesh.state() == 2; }, 30s));
    EXPECT_NE(data.readLog().find("Signaling server reachable again"), std::string::npos);
    mesh.disconnect();
}

// A change of the machine's networks (an interface or a route back) ends a
// long wait at once, and the pause starts again from the shortest: a network
// just back may need a few tries, none of them a minute apart.
TEST(P2pMeshReconnect, ANetworkChangeEndsTheWaitAndResetsThePause) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::test::StillClock clock;  // stands: only the change can make an attempt due
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    auto server = std::make_unique<mc::test::FakeSignalServer>(5001);
    ASSERT_TRUE(server->started());
    Mesh mesh;
    std::atomic<bool> change{false};
    std::mutex m;
    std::vector<int> attempts;
    mesh.impl->now = clock.fn();
    mesh.impl->probeServer = [] { return false; };
    mesh.impl->networkChanged = [&] { return change.exchange(false); };
    mesh.impl->reconnectPauseFor = [&](int attempt) {
        std::lock_guard lock(m);
        attempts.push_back(attempt);
        return std::chrono::milliseconds(60'000);
    };
    auto tried = [&] {
        std::lock_guard lock(m);
        return attempts.size();
    };
    mesh.connect("n", "Net", "alice-token", "alice");
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 2; }));
    server.reset();
    ASSERT_TRUE(waitUntil([&] { return tried() == 1; }));
    // a second failure grows the pause; the change that came first does not
    {
        std::lock_guard lock(mesh.impl->mutex);
        mesh.impl->reconnects = 5;
    }
    change = true;
    ASSERT_TRUE(waitUntil([&] { return tried() == 2; }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(attempts[1], 0) << "the pause after a change starts from the shortest";
    }
    server = std::make_unique<mc::test::FakeSignalServer>(5001);
    ASSERT_TRUE(server->started());
    change = true;
    EXPECT_TRUE(waitUntil([&] { return mesh.state() == 2; }, 30s));
    EXPECT_NE(data.readLog().find("Network changed; reconnecting now"), std::string::npos);
    mesh.disconnect();
}

// An attempt that went out while the network was away waits for the kernel's
// slow retries of its connect; once the network is back a new one replaces
// it instead.
TEST(P2pMeshReconnect, AnAttemptStuckConnectingIsReplacedOnceTheNetworkIsBack) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::test::StillClock clock;
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    auto server = std::make_unique<mc::test::FakeSignalServer>(5001);
    ASSERT_TRUE(server->started());
    Mesh mesh;
    std::atomic<bool> change{false};
    mesh.impl->now = clock.fn();
    mesh.impl->probeServer = [] { return false; };
    mesh.impl->networkChanged = [&] { return change.exchange(false); };
    mesh.impl->reconnectPauseFor = [](int) { return std::chrono::milliseconds(60'000); };
    mesh.connect("n", "Net", "alice-token", "alice");
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 2; }));
    server.reset();
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 1; }));
    // a server that takes the connection and never answers: the attempt stays connecting
    int silent = mc::net::listenTcp("127.0.0.1", 5001);
    ASSERT_GE(silent, 0);
    std::atomic<int> taken{0};
    std::vector<int> held;
    std::thread acceptor([&] {
        for (int s; (s = mc::net::accept(silent)) >= 0;) {
            held.push_back(s);
            ++taken;
        }
    });
    change = true;
    EXPECT_TRUE(waitUntil([&] { return taken == 1; }, 10s));
    // no change yet: the attempt is left alone
    clock.advance(5s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(taken, 1);
    change = true;
    EXPECT_TRUE(waitUntil([&] { return taken == 2; }, 10s));
    EXPECT_NE(data.readLog().find("Network is back; starting the connection"), std::string::npos);
    mesh.disconnect();
    mc::net::shutdownBoth(silent);
    acceptor.join();
    for (int s : held) mc::net::closeSocket(s);
    mc::net::closeSocket(silent);
}

} // namespace

namespace {

// A server never reached says so, not that a link was lost: its own event and
// status while it is tried again; once it answers and then goes, the loss.
TEST(P2pMeshReconnect, AServerNeverReachedIsNotALostLink) {
    OLVANE_IN_OWN_NETNS();
    mc::test::TempDataDir data;
    mc::test::StillClock clock;  // outlives the mesh
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");
    Mesh mesh;
    mesh.impl->now = clock.fn();
    std::mutex m;
    std::vector<std::string> events;
    mesh.onEvent = [&](const std::string& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    };
    auto errors = [&] {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind("error:", 0) == 0) out.push_back(e);
        return out;
    };
    mesh.connect("n", "Net", "alice-token", "alice");
    ASSERT_TRUE(waitUntil([&] { return !errors().empty(); }));
    EXPECT_EQ(errors(), std::vector<std::string>{"error:Не удалось подключиться к серверу сетей"});
    EXPECT_EQ(mesh.state(), 1);
    EXPECT_EQ(mesh.statusText(), "Сервер сетей недоступен — новая попытка…");

    auto server = std::make_unique<mc::test::FakeSignalServer>(5001);
    ASSERT_TRUE(server->started());
    clock.advance(std::chrono::seconds(61));
    ASSERT_TRUE(waitUntil([&] { return mesh.state() == 2; }, 30s));
    server->dropAll();
    ASSERT_TRUE(waitUntil([&] { return errors().size() == 2; }));
    EXPECT_EQ(errors().back(), "error:Соединение с сервером сетей потеряно");
    EXPECT_EQ(mesh.statusText(), "Переподключение…");
    mesh.disconnect();
}

} // namespace
