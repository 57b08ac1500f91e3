// The WebRTC adapter on the real library: two peers in one process, each in a
// network namespace of its own joined by a veth pair, no STUN servers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "multiplayer/p2p_webrtc.h"
#include "support/netns.h"
#include "support/second_netns.h"

namespace {

using namespace std::chrono_literals;
namespace rtc = mc::p2p::rtc;

// Bounds are generous: ICE over the veth pair takes seconds when a sanitizer
// build shares a busy machine, and a passing wait returns at once.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// One side: its factory, connection and the candidates waiting for the
// remote description, as the mesh keeps them.
struct Side {
    std::shared_ptr<rtc::Factory> factory;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::mutex mutex;
    std::vector<rtc::Candidate> pending;
    std::vector<rtc::State> states;
    std::shared_ptr<rtc::DataChannel> incoming;
    std::condition_variable cv;

    void addCandidate(const rtc::Candidate& c) {
        std::lock_guard lock(mutex);
        if (pc->hasRemoteDescription())
            pc->addRemoteCandidate(c);
        else
            pending.push_back(c);
    }
    void setRemote(const rtc::Description& d) {
        std::lock_guard lock(mutex);
        pc->setRemoteDescription(d);
        for (auto& c : pending) pc->addRemoteCandidate(c);
        pending.clear();
    }
    bool sawState(rtc::State s) {
        std::lock_guard lock(mutex);
        return std::find(states.begin(), states.end(), s) != states.end();
    }
    std::shared_ptr<rtc::DataChannel> waitIncoming() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 60s, [&] { return incoming != nullptr; });
        return incoming;
    }
};

// Two connected connections: a (here) offers, b (in the second namespace) answers.
struct Pair {
    mc::test::SecondNetns there;
    Side a, b;

    Pair() {
        if (!there.ready()) return;
        a.factory = mc::p2p::makeWebRtcFactory();
        there.run([&] { b.factory = mc::p2p::makeWebRtcFactory(); });
        a.pc = a.factory->create({});
        b.pc = b.factory->create({});
        wire(a, b);
        wire(b, a);
    }
    ~Pair() {
        for (Side* s : {&a, &b}) {
            if (!s->pc) continue;
            s->pc->resetCallbacks();
            s->pc->close();
        }
    }
    static void wire(Side& self, Side& other) {
        self.pc->onLocalDescription([&other](const rtc::Description& d) { other.setRemote(d); });
        self.pc->onLocalCandidate([&other](const rtc::Candidate& c) { other.addCandidate(c); });
        self.pc->onStateChange([&self](rtc::State s) {
            std::lock_guard lock(self.mutex);
            self.states.push_back(s);
        });
        self.pc->onDataChannel([&self](std::shared_ptr<rtc::DataChannel> ch) {
            std::lock_guard lock(self.mutex);
            self.incoming = std::move(ch);
            self.cv.notify_all();
        });
    }
};

#define NEED_LINK(pair) \
    if (!(pair).there.ready()) GTEST_SKIP() << "no second network namespace here"

// Deterministic bytes: the receiver can tell a lost, repeated or swapped chunk.
std::string chunk(std::size_t index, std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = static_cast<std::uint32_t>(index) * 2654435761u + 1;
    for (auto& ch : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return s;
}

TEST(P2pWebRtc, TenMegabytesArriveInOrderAndIntact) {
    OLVANE_IN_OWN_NETNS();
    Pair p;
    NEED_LINK(p);
    constexpr std::size_t kChunk = 65536, kChunks = 160;  // 10 MiB

    std::atomic<bool> aOpen{false}, bOpen{false};
    std::mutex mutex;
    std::size_t received = 0, bad = 0;
    auto ours = p.a.pc->createDataChannel("minecraft");
    ours->onOpen([&] { aOpen = true; });
    auto theirs = p.b.waitIncoming();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->label(), "minecraft");
    theirs->onOpen([&] { bOpen = true; });
    theirs->onMessage([&](const std::string& m) {
        std::lock_guard lock(mutex);
        // Each frame arrives whole: the agreed message size holds a full one.
        if (m != chunk(received, kChunk)) ++bad;
        ++received;
    });
    ASSERT_TRUE(waitUntil([&] { return aOpen && bOpen; }));
    EXPECT_TRUE(p.a.sawState(rtc::State::Connected));

    for (std::size_t i = 0; i < kChunks; ++i) {
        while (ours->bufferedAmount() > 4 * kChunk * 16) std::this_thread::sleep_for(1ms);
        ours->send(chunk(i, kChunk));
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return received == kChunks;
    }, 120s));
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(waitUntil([&] { return ours->bufferedAmount() == 0; }));

    EXPECT_THROW(ours->send(std::string(mc::p2p::kWebRtcMaxMessage + 1, 'x')), std::runtime_error);
    EXPECT_THROW(p.a.pc->setRemoteDescription({"not a description", "answer"}), std::runtime_error);
    EXPECT_THROW(p.a.pc->addRemoteCandidate({"candidate:nonsense", "0"}), std::runtime_error);

    // Closing one end closes the other.
    std::atomic<bool> closed{false};
    theirs->onClosed([&] { closed = true; });
    ours->close();
    EXPECT_TRUE(waitUntil([&] { return closed.load(); }));
    EXPECT_THROW(ours->send("late"), std::runtime_error);
}

// What the mesh relies on beyond the library: late handlers still get the open
// and the early messages; resetting waits for a running handler; a dropped
// channel calls nothing any more.
TEST(P2pWebRtc, LateHandlersResetAndReleaseKeepTheirPromises) {
    OLVANE_IN_OWN_NETNS();
    Pair p;
    NEED_LINK(p);
    std::atomic<bool> aOpen{false};
    auto ours = p.a.pc->createDataChannel("minecraft");
    ours->onOpen([&] { aOpen = true; });
    auto theirs = p.b.waitIncoming();
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(waitUntil([&] { return aOpen.load(); }));
    for (const char* m : {"one", "two", "three"}) ours->send(m);
    std::this_thread::sleep_for(300ms);

    std::mutex mutex;
    std::vector<std::string> got;
    std::atomic<int> opens{0};
    theirs->onOpen([&] { ++opens; });
    theirs->onMessage([&](const std::string& m) {
        std::lock_guard lock(mutex);
        got.push_back(m);
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return got.size() == 3;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(waitUntil([&] { return opens == 1; }));

    // A handler in progress: resetting returns only once it has.
    std::atomic<bool> started{false}, finished{false};
    theirs->onMessage([&](const std::string&) {
        started = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    ours->send("slow");
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    theirs->resetCallbacks();
    EXPECT_TRUE(finished);

    // Dropped by everyone: nothing is called afterwards.
    std::atomic<int> calls{0};
    theirs->onMessage([&](const std::string&) { ++calls; });
    ours->send("counted");
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    {
        std::lock_guard lock(p.b.mutex);
        p.b.incoming.reset();
    }
    theirs.reset();
    ours->send("after the drop");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(opens, 1);
}

TEST(P2pWebRtc, APeerThatVanishesMidTransferIsReportedDisconnectedOrFailed) {
    OLVANE_IN_OWN_NETNS();
    Pair p;
    NEED_LINK(p);
    std::atomic<bool> aOpen{false};
    auto ours = p.a.pc->createDataChannel("minecraft");
    ours->onOpen([&] { aOpen = true; });
    auto theirs = p.b.waitIncoming();
    ASSERT_TRUE(theirs);
    std::atomic<std::size_t> got{0};
    theirs->onMessage([&](const std::string& m) { got += m.size(); });
    ASSERT_TRUE(waitUntil([&] { return aOpen.load(); }));

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::string block(16384, 'v');
        while (!stop) {
            try {
                if (ours->bufferedAmount() < 1024 * 1024) ours->send(block);
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    bool flowing = waitUntil([&] { return got > 256 * 1024; }, 30s);
    p.there.cut();
    bool reported = waitUntil(
        [&] { return p.a.sawState(rtc::State::Disconnected) || p.a.sawState(rtc::State::Failed); }, 40s);
    stop = true;
    sender.join();
    EXPECT_TRUE(flowing);
    EXPECT_TRUE(reported);
}

} // namespace
