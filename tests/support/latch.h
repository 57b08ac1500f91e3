#pragma once
// Holds a road half-way: whatever the row hooks in (a fixture, a progress
// report, a removal) enters and waits until the row opens it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mc::test {

class Latch {
public:
    void enter() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return opened; });
    }
    // Bounded only against a hang: ten times what a loaded machine needs.
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return entered; });
    }
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool opened = false;
};

} // namespace mc::test
