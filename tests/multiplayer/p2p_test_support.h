#pragma once
// What the mesh's tests share: waiting for a condition, counting this
// process's descriptors, and a LAN world stand-in that accepts connections and
// holds them without ever reading (the game's world stopped, or a flood of
// connections it keeps).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net.h"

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
