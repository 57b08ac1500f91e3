// A one-way bulk transfer into a LAN world stand-in (a sink), in the current
// network namespace: through mesh B's proxy for A, the signalling relay and
// mesh A (ours), and through one socat relay on loopback (reference). Prints
// the best time of each, in seconds: "<ours> <reference>".
// Usage: bench_relay <megabytes> <runs>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/net.h"
#include "multiplayer/p2p_mesh.h"
#include "support/fake_signal_server.h"

// Times the same bulk send into one Sink over two routes, the mesh pair first and socat after it,
// and keeps the smallest time of each. A run in transfer() clears the sink's byte count, connects,
// sends, stops the clock once the sink has counted enough bytes, then closes and waits for the
// sink to see the end. The counters shared with the sink's thread are guarded by its mutex.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads every connection to its end and counts the bytes.
class Sink {
public:
    // The thread starts in the body, not in an initialiser, because mutex and cv are declared
    // after it and must exist before it locks them.
    Sink() {
        listener = mc::net::listenTcp("127.0.0.1", 0, &port);
        thread = std::thread([this] {
            std::string buf(1 << 20, '\0');
            for (;;) {
                int s = mc::net::accept(listener);
                if (s < 0) return;
                for (;;) {
                    int n = mc::net::recvSome(s, buf.data(), static_cast<int>(buf.size()), -1);
                    if (n <= 0) break;
                    // Locked per read and released before the next blocking recvSome, so a waiter
                    // can check the count in between.
                    std::lock_guard lock(mutex);
                    received += n;
                    cv.notify_all();
                }
                mc::net::closeSocket(s);
                std::lock_guard lock(mutex);
                ++ended;
                cv.notify_all();
            }
        });
    }
    // The shutdown makes the blocked accept fail, which ends the thread. The descriptor is closed
    // only after the join, so its number cannot be reused while the thread still holds it.
    ~Sink() {
        mc::net::shutdownBoth(listener);
        thread.join();
        mc::net::closeSocket(listener);
    }
    // Clears the bytes only: ended keeps growing, so callers compare it with a count they took
    // earlier.
    void reset() {
        std::lock_guard lock(mutex);
        received = 0;
    }
    bool waitFor(long long bytes) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return received >= bytes; });
    }
    // This sink reads one connection at a time, so a run waits for the end of
    // the previous one (its close travels as a notice through the relay).
    bool waitEnded(int count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended >= count; });
    }
    int endedCount() {
        std::lock_guard lock(mutex);
        return ended;
    }
    int port = 0;

private:
    int listener = -1;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    long long received = 0;
    int ended = 0;
};

double transfer(const std::string& host, int port, Sink& sink, long long bytes) {
    sink.reset();
    const int endedBefore = sink.endedCount();
    int s = -1;
    // Up to 200 tries, 20 ms apart, give a relay that was just spawned time to start listening.
    // The clock starts after this.
    for (int i = 0; i < 200 && s < 0; ++i) {
        s = mc::net::connectTcp(host, port, 1000);
        if (s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (s < 0) throw std::runtime_error("cannot connect to " + host);
    std::string chunk(1 << 16, 'm');
    auto t0 = Clock::now();
    // Whole chunks are sent, so the total can pass bytes: 200,000,000 takes 3052 chunks of 65,536,
    // or 200,015,872. Hence the sink tests for "at least".
    for (long long sent = 0; sent < bytes; sent += static_cast<long long>(chunk.size()))
        if (!mc::net::sendAll(s, chunk.data(), chunk.size())) throw std::runtime_error("send failed");
    // The last sendAll may return with data still in buffers on the way, so the time is taken at
    // the receiving end.
    if (!sink.waitFor(bytes)) throw std::runtime_error("the sink did not receive everything");
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    mc::net::closeSocket(s);
    // Any surplus bytes are read before the connection ends; without this wait they could be
    // counted after the next run's reset.
    if (!sink.waitEnded(endedBefore + 1)) throw std::runtime_error("the sink's connection did not end");
    return secs;
}

} // namespace

int main(int argc, char** argv) {
    long long megabytes = argc > 1 ? std::stoll(argv[1]) : 200;
    int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    long long bytes = megabytes * 1000 * 1000;
    auto home = std::filesystem::temp_directory_path() / ("olvane-bench-relay-" + std::to_string(::getpid()));
    mc::paths::init(home);
    mc::Settings::instance().set<std::string>("server_url", "http://127.0.0.1:8080");

    Sink sink;
    mc::test::FakeSignalServer server(5001);
    if (!server.started()) {
        std::cerr << "relay: port 5001 is taken\n";
        return 1;
    }
    double ours = 1e9, reference = 1e9;
    {
        mc::p2p::Mesh a, b;
        // Only A is given the sink's port; B reaches it through its proxy for A.
        a.setLanPort(sink.port);
        a.connect("bench", "bench", "token-a", "alice");
        b.connect("bench", "bench", "token-b", "bob");
        std::string proxy;
        // Polls for about 5 s until B lists alice with a proxy address.
        for (int i = 0; i < 500 && proxy.empty(); ++i) {
            for (auto& p : b.peers())
                if (p.name == "alice" && !p.proxyAddress.empty()) proxy = p.proxyAddress;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (proxy.empty()) {
            std::cerr << "relay: the meshes did not meet\n";
            return 1;
        }
        auto colon = proxy.rfind(':');
        for (int i = 0; i < runs; ++i)
            ours = std::min(ours, transfer(proxy.substr(0, colon), std::stoi(proxy.substr(colon + 1)), sink, bytes));
        a.disconnect();
        b.disconnect();
    }
    int relayPort = 0;
    // Binding port 0 finds a free port, which is closed again at once so that socat can listen on
    // it.
    mc::net::closeSocket(mc::net::listenTcp("127.0.0.1", 0, &relayPort));
    // With fork, socat hands each connection to a child and keeps listening, so one process serves
    // all the runs.
    std::string listen = "TCP-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string target = "TCP:127.0.0.1:" + std::to_string(sink.port);
    char* args[] = {const_cast<char*>("socat"), const_cast<char*>("-b65536"), listen.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, args, environ) != 0) {
        std::cerr << "relay: socat is missing\n";
        return 1;
    }
    for (int i = 0; i < runs; ++i) reference = std::min(reference, transfer("127.0.0.1", relayPort, sink, bytes));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(home);
    std::printf("%.6f %.6f\n", ours, reference);
    return 0;
}
