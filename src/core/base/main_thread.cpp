#include "core/base/main_thread.h"

#include <exception>
#include <mutex>
#include <vector>

#include "core/base/log.h"

namespace mc {
namespace {

struct MainQueue {
    std::mutex mutex;
    std::vector<std::function<void()>> pending;
    // Held while a wake runs, so that once the callback is replaced no thread
    // still runs the old one (the App ends GLFW right after). Recursive: a
    // wake may post.
    std::recursive_mutex wakeMutex;
    std::function<void()> wake;
};

MainQueue& queue() {
    // Never destroyed: detached job threads may post while the process exits.
    static MainQueue& q = *new MainQueue;
    return q;
}

} // namespace

void setMainWakeCallback(std::function<void()> wake) {
    auto& q = queue();
    std::function<void()> old;
    {
        std::lock_guard lock(q.wakeMutex);
        old = std::exchange(q.wake, std::move(wake));
    }
    // `old` is destroyed here, outside the lock: its captures may take other locks.
}

void wakeMainThread() {
    auto& q = queue();
    std::lock_guard lock(q.wakeMutex);
    const std::function<void()> wake = q.wake;  // a copy: the wake may replace itself
    if (wake) wake();
}

void postToMain(std::function<void()> callback) {
    auto& q = queue();
    {
        std::lock_guard lock(q.mutex);
        q.pending.push_back(std::move(callback));
    }
    wakeMainThread();
}

void drainMainThread() {
    auto& q = queue();
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard lock(q.mutex);
        taken.swap(q.pending);
    }
    for (auto& cb : taken) {
        try {
            cb();  // an empty callback throws std::bad_function_call, logged below
        } catch (const std::exception& e) {
            log::error("main", "Exception in main-thread callback: {}", e.what());
        } catch (...) {
            // Letting it escape would abandon the rest of this drain and end the frame loop.
            log::error("main", "Unknown exception in main-thread callback");
        }
    }
}

} // namespace mc
