/*
 * Keeps one worker thread in a network namespace of its own, tied to the caller's by a veth pair,
 * and hands it functions to run there. One mutex guards the task queue and the start and stop
 * flags; one condition variable wakes the worker for new tasks and callers for finished ones.
 * Construction waits for the worker's thread id, which tells ip where to put the far end.
 */
#include "support/second_netns.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/fixture_server.h"

namespace mc::test {

namespace {
constexpr const char* kHere = SecondNetns::kHereLink;
constexpr const char* kThere = SecondNetns::kThereLink;

// A root queue that holds no packet: everything sent on the link is dropped.
void holdLink(const char* link, bool on) {
    if (on)
        runProgram({"tc", "qdisc", "replace", "dev", link, "root", "pfifo", "limit", "0"});
    else
        runProgram({"tc", "qdisc", "del", "dev", link, "root"});
}
} // namespace

struct SecondNetns::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
    long tid = 0;
    bool entered = false, started = false, linked = false;
    std::thread thread;

    void loop() {
        // unshare moves the calling thread alone, so the rest of the process stays in its old
        // namespace.
        bool ok = ::unshare(CLONE_NEWNET) == 0;
        {
            std::lock_guard lock(mutex);
            tid = static_cast<long>(::syscall(SYS_gettid));
            entered = ok;
            started = true;
        }
        cv.notify_all();
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return stop || !tasks.empty(); });
                // Stop ends the loop only once the queue is empty, so tasks already queued still
                // run.
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Runs with the mutex released, since the task takes it itself to set its done flag.
            task();
            {
                std::lock_guard lock(mutex);
                cv.notify_all();
            }
        }
    }
};

SecondNetns::SecondNetns(std::string here, std::string there)
    : hereAddress(std::move(here)), thereAddress(std::move(there)), impl(std::make_unique<Impl>()) {
    impl->thread = std::thread([this] { impl->loop(); });
    {
        std::unique_lock lock(impl->mutex);
        impl->cv.wait(lock, [&] { return impl->started; });
        if (!impl->entered) return;
    }
    // A task's child processes inherit the namespace of the thread that starts them.
    bool ok = runProgram({"ip", "link", "add", kHere, "type", "veth", "peer", "name", kThere, "netns",
                          std::to_string(impl->tid)}) == 0 &&
              runProgram({"ip", "addr", "add", hereAddress + "/24", "dev", kHere}) == 0 &&
              runProgram({"ip", "link", "set", kHere, "up"}) == 0;
    // The far end can be configured only from inside its namespace, hence through the worker.
    if (ok) {
        run([&] {
            ok = runProgram({"ip", "link", "set", "lo", "up"}) == 0 &&
                 runProgram({"ip", "addr", "add", thereAddress + "/24", "dev", kThere}) == 0 &&
                 runProgram({"ip", "link", "set", kThere, "up"}) == 0;
        });
    }
    impl->linked = ok;
}

SecondNetns::~SecondNetns() {
    {
        std::lock_guard lock(impl->mutex);
        impl->stop = true;
    }
    impl->cv.notify_all();
    impl->thread.join();
    // Deleting one end of a veth pair removes the other too.
    if (impl->linked) runProgram({"ip", "link", "del", kHere});
}

bool SecondNetns::ready() const {
    return impl->linked;
}

// Blocks until the worker has finished fn, which is why the task may capture locals by reference.
// Calling it from inside a task would deadlock, as the sole worker would wait for itself.
void SecondNetns::run(const std::function<void()>& fn) {
    bool done = false;
    std::unique_lock lock(impl->mutex);
    impl->tasks.push_back([&] {
        fn();
        std::lock_guard l(impl->mutex);
        done = true;
    });
    impl->cv.notify_all();
    impl->cv.wait(lock, [&] { return done; });
}

void SecondNetns::hold(bool on) {
    holdLink(kHere, on);
    // Each end queues only what it sends, so both need the empty queue to silence both directions.
    run([on] { holdLink(kThere, on); });
}

void SecondNetns::cut() {
    run([] { runProgram({"ip", "link", "set", kThere, "down"}); });
}

} // namespace mc::test
