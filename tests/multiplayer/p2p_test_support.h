#pragma once
// What the mesh's tests share: waiting for a condition, counting this
// process's descriptors, a steady clock the test moves, and a LAN world
// stand-in that accepts connections and holds them without reading unless the
// test reads them (the game's world stopped or slow, or a flood of
// connections it keeps).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/net.h"

namespace mc::test {

inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

inline int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The mesh's steady clock for tests (Mesh::Impl::now): moves only when told.
// Outlive the mesh that reads it.
struct StillClock {
    std::function<std::chrono::steady_clock::time_point()> fn() {
        return [this] { return start + std::chrono::milliseconds(ms.load()); };
    }
    void advance(std::chrono::milliseconds d) { ms += d.count(); }
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> ms{0};
};

// Byte p of a test stream: frames or reads put out of order show.
inline char streamByte(std::size_t p) {
    return static_cast<char>(p % 251);
}

// Reads exactly n bytes of the stream from position `from` (each read waits
// at most 30 s); fails when they do not come or differ.
inline ::testing::AssertionResult readStream(int sock, std::size_t from, std::size_t n) {
    std::string buf(1 << 16, '\0');
    for (std::size_t done = 0; done < n;) {
        int got = mc::net::recvSome(sock, buf.data(), static_cast<int>(std::min(buf.size(), n - done)), 30000);
        if (got <= 0) return ::testing::AssertionFailure() << "ended after " << done << " of " << n << " bytes";
        for (int i = 0; i < got; ++i)
            if (buf[static_cast<std::size_t>(i)] != streamByte(from + done + static_cast<std::size_t>(i)))
                return ::testing::AssertionFailure() << "byte " << from + done + i << " differs";
        done += static_cast<std::size_t>(got);
    }
    return ::testing::AssertionSuccess();
}

// Sends n bytes of the stream from position `from`, blocking as the socket does.
inline bool sendStream(int sock, std::size_t from, std::size_t n) {
    std::string buf(1 << 20, '\0');
    for (std::size_t done = 0; done < n;) {
        std::size_t k = std::min(buf.size(), n - done);
        for (std::size_t i = 0; i < k; ++i) buf[i] = streamByte(from + done + i);
        if (!mc::net::sendAll(sock, buf.data(), k)) return false;
        done += k;
    }
    return true;
}

struct HoldingWorld {
    HoldingWorld() {
        listener = mc::net::listenTcp("127.0.0.1", 0, &port);
        thread = std::thread([this] {
            for (;;) {
                int s = mc::net::accept(listener);
                if (s < 0) return;
                std::lock_guard lock(mutex);
                socks.push_back(s);
                ++accepted;
            }
        });
    }
    ~HoldingWorld() {
        mc::net::shutdownBoth(listener);
        thread.join();
        mc::net::closeSocket(listener);
        for (int s : socks) mc::net::closeSocket(s);
    }
    // The held connection number i (waits for it to be accepted).
    int sock(std::size_t i) {
        for (int tries = 0; tries < 3000; ++tries) {
            {
                std::lock_guard lock(mutex);
                if (socks.size() > i) return socks[i];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Ends every held connection (a sender stuck on one gets an error).
    void dropAll() {
        std::lock_guard lock(mutex);
        for (int s : socks) mc::net::shutdownBoth(s);
    }
    int listener = -1, port = 0;
    std::atomic<int> accepted{0};
    std::mutex mutex;
    std::vector<int> socks;  // under mutex
    std::thread thread;
};

} // namespace mc::test
