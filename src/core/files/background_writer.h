#pragma once
// Store saves off the calling thread (the UI thread must not wait for the
// disk), one at a time and in the order they were asked for. A save asked for
// again under the same key before it started runs once, where the first one
// stood: it writes the store's state as it is when it runs.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <cstdint>
#include <utility>

namespace mc {

class BackgroundWriter {
public:
    // Lives until the process exits; its thread starts with the first post.
    static BackgroundWriter& instance();

    void post(std::string key, std::function<void()> write);
    // Waits until everything posted before the call has run (shut-down,
    // tests); false when the bound passed first.
    bool flush(std::chrono::milliseconds bound);

private:
    void run();

    std::mutex mutex;
    std::condition_variable changed;
    struct Entry {
        std::string key;
        std::function<void()> write;
        std::uint64_t firstPost = 0;  // number of the post that made the entry
    };
    std::deque<Entry> queue;
    bool started = false;
    std::uint64_t posted = 0;
    std::uint64_t running = 0;  // firstPost of the entry being written, 0 for none
};

} // namespace mc
