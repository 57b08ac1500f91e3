// 100 MB over a WebRTC data channel between two local peers (our adapter on
// the WebRTC library, frames of the mesh's largest size) against the same
// bytes over one plain TCP connection on loopback. Both in the current network
// namespace, which must have a non-loopback interface with an address: the
// library leaves loopback out of its candidates. Prints the best time of each,
// in seconds: "<ours> <reference>".
// Usage: bench_webrtc <megabytes> <runs>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/net/net.h"
#include "multiplayer/p2p_frames.h"
#include "multiplayer/p2p_webrtc.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace rtc = mc::p2p::rtc;

// A running total shared by the receiving callback or thread and the thread that waits on it. It
// is never reset, so a user that measures several transfers on one Counter has to work from the
// value it started at.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    long long bytes = 0;
    void add(long long n) {
        std::lock_guard lock(mutex);
        bytes += n;
        cv.notify_all();
    }
    // The predicate is tested before sleeping, so bytes that arrived before the call count too.
    // False means the total was still below n after 120 seconds.
    bool waitFor(long long n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return bytes >= n; });
    }
};

// Two connections wired to each other in-process, and their open channel.
struct Link {
    std::shared_ptr<rtc::Factory> factory = mc::p2p::makeWebRtcFactory();
    std::shared_ptr<rtc::PeerConnection> a = factory->create({}), b = factory->create({});
    std::shared_ptr<rtc::DataChannel> out, in;
    std::mutex mutex;
    std::condition_variable cv;
    // Candidates that came before their receiver had a remote description, indexed by receiver: 0
    // is a, 1 is b. Both this and remote are guarded by mutex.
    std::vector<rtc::Candidate> early[2];
    bool remote[2] = {false, false};
    bool open = false;
    Counter received;

    // The connection callbacks are registered before the channel is created, so nothing that
    // creation sets off is missed. The constructor returns only once the channel is open, which
    // keeps connection setup out of the measured times.
    Link() {
        wire(a, b, 0, 1);
        wire(b, a, 1, 0);
        b->onDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) {
            ch->onMessage([this](const std::string& m) { received.add(static_cast<long long>(m.size())); });
            std::lock_guard lock(mutex);
            in = std::move(ch);
        });
        out = a->createDataChannel("minecraft");
        out->onOpen([this] {
            std::lock_guard lock(mutex);
            open = true;
            cv.notify_all();
        });
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; }))
            throw std::runtime_error("the data channel did not open");
    }
    // The callbacks capture this, so they are dropped before the connections are closed and the
    // members go away.
    ~Link() {
        a->resetCallbacks();
        b->resetCallbacks();
        a->close();
        b->close();
    }
    // Passes what self produces straight to other. The lambdas keep references to the members a
    // and b, so a Link must stay at one address for its whole life.
    void wire(std::shared_ptr<rtc::PeerConnection>& self, std::shared_ptr<rtc::PeerConnection>& other, int, int to) {
        self->onLocalDescription([this, &other, to](const rtc::Description& d) {
            std::lock_guard lock(mutex);
            other->setRemoteDescription(d);
            remote[to] = true;
            // The remote description is set first and the held candidates follow. Later ones skip
            // the queue because remote[to] is now true.
            for (auto& c : early[to]) other->addRemoteCandidate(c);
            early[to].clear();
        });
        self->onLocalCandidate([this, &other, to](const rtc::Candidate& c) {
            std::lock_guard lock(mutex);
            if (remote[to])
                other->addRemoteCandidate(c);
            else
                early[to].push_back(c);
        });
    }
};

// The link is reused between runs, so the target is relative: if 100000000 bytes have been counted
// already, a run of 100000000 waits for 200000000.
double overChannel(Link& link, long long bytes) {
    std::string frame(mc::p2p::kMaxDataFrame, 'w');
    long long start;
    {
        std::lock_guard lock(link.received.mutex);
        start = link.received.bytes;
    }
    auto t0 = Clock::now();
    // Only whole frames are sent, so the last one may carry the total past bytes; the wait below
    // asks for no more than bytes.
    for (long long sent = 0; sent < bytes; sent += static_cast<long long>(frame.size())) {
        // The mesh's proxies keep at most 4 MiB queued on a channel.
        while (link.out->bufferedAmount() > 4u * 1024 * 1024) std::this_thread::sleep_for(std::chrono::microseconds(200));
        link.out->send(frame);
    }
    if (!link.received.waitFor(start + bytes)) throw std::runtime_error("the channel did not deliver everything");
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Each call makes its own connection on a port the system picks (0 in, the real one out through
// port). The clock starts after connecting, so both transports are timed on an open connection.
double overTcp(long long bytes) {
    int port = 0;
    int listener = mc::net::listenTcp("127.0.0.1", 0, &port);
    Counter got;
    std::thread sink([&] {
        int s = mc::net::accept(listener);
        std::string buf(1 << 20, '\0');
        for (;;) {
            int n = mc::net::recvSome(s, buf.data(), static_cast<int>(buf.size()), -1);
            // Zero is the peer's orderly close and a negative value an error; either ends the
            // sink.
            if (n <= 0) break;
            got.add(n);
        }
        mc::net::closeSocket(s);
    });
    int s = mc::net::connectTcp("127.0.0.1", port, 3000);
    std::string chunk(mc::p2p::kMaxDataFrame, 't');
    auto t0 = Clock::now();
    for (long long sent = 0; sent < bytes; sent += static_cast<long long>(chunk.size()))
        if (!mc::net::sendAll(s, chunk.data(), chunk.size())) throw std::runtime_error("send failed");
    if (!got.waitFor(bytes)) throw std::runtime_error("TCP did not deliver everything");
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Closing the sending side is what ends the sink's receive loop, so it has to come before the
    // join.
    mc::net::closeSocket(s);
    sink.join();
    mc::net::closeSocket(listener);
    return secs;
}

} // namespace

int main(int argc, char** argv) {
    long long megabytes = argc > 1 ? std::stoll(argv[1]) : 100;
    int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    // Decimal megabytes: 100 gives 100000000 bytes.
    long long bytes = megabytes * 1000 * 1000;
    mc::net::init();
    double ours = 1e9, reference = 1e9;
    try {
        Link link;
        for (int i = 0; i < runs; ++i) {
            ours = std::min(ours, overChannel(link, bytes));
            reference = std::min(reference, overTcp(bytes));
        }
    } catch (const std::exception& e) {
        std::cerr << "webrtc: " << e.what() << "\n";
        return 1;
    }
    std::cout << ours << " " << reference << "\n";
    return 0;
}
