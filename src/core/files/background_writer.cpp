/*
 * Runs posted callbacks one at a time on a background thread, so post returns without waiting for
 * them. run calls each entry with the mutex released, which lets post and flush proceed meanwhile.
 */
#include "core/files/background_writer.h"

#include <exception>
#include <thread>

#include "core/base/log.h"

namespace mc {

BackgroundWriter& BackgroundWriter::instance() {
    // Never destroyed: its thread may still write while statics are destroyed.
    static BackgroundWriter& writer = *new BackgroundWriter;
    return writer;
}

void BackgroundWriter::post(std::string key, std::function<void()> write) {
    {
        std::lock_guard lock(mutex);
        ++posted;
        bool merged = false;
        for (auto& e : queue) {
            // An entry run has already taken is no longer here, so a new post for its key queues
            // again and runs after it.
            if (e.key == key) {
                e.write = std::move(write);
                merged = true;
                break;
            }
        }
        if (!merged) queue.push_back(Entry{std::move(key), std::move(write), posted});
        if (!started) {
            started = true;
            std::thread([this] { run(); }).detach();
        }
    }
    changed.notify_all();
}

bool BackgroundWriter::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    // Counting from zero, posts A, B, A leave entries 1 and 2 and a target of 3: both must finish,
    // while a later entry numbered 4 is not waited for.
    const std::uint64_t target = posted;
    // Entries run in the order they were made; a post merged into one is
    // written with it.
    return changed.wait_for(lock, bound, [&] {
        return (running == 0 || running > target) && (queue.empty() || queue.front().firstPost > target);
    });
}

void BackgroundWriter::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [&] { return !queue.empty(); });
        Entry next = std::move(queue.front());
        queue.pop_front();
        running = next.firstPost;
        lock.unlock();
        const std::string& key = next.key;
        std::function<void()>& write = next.write;
        try {
            write();
        } catch (const std::exception& e) {
            log::error("save", "Saving {} failed: {}", key, e.what());
        } catch (...) {
            log::error("save", "Saving {} failed", key);
        }
        // Destroys what the callback captured while the mutex is free, and before flush can count
        // the entry as done.
        write = nullptr;
        lock.lock();
        running = 0;
        changed.notify_all();
    }
}

} // namespace mc
