#include "core/base/thread_pool.h"

#include <exception>

#include "core/base/log.h"
#include "core/base/system.h"

namespace mc {

namespace {
thread_local bool isWorker = false;
}

bool ThreadPool::onWorkerThread() {
    return isWorker;
}

ThreadPool::ThreadPool(int workerCount) {
    if (workerCount <= 0) return;
    workers.reserve(static_cast<std::size_t>(workerCount));
    for (int i = 0; i < workerCount; ++i) workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    cv.notify_all();
    // Workers only leave once the queue is empty, so everything queued still runs.
    for (auto& w : workers) w.join();
}

ThreadPool& ThreadPool::instance() {
    // Never destroyed: detached job threads may still enqueue while the process exits.
    static ThreadPool& pool = *new ThreadPool(workerCountFor(util::hardwareConcurrency()));
    return pool;
}

int ThreadPool::workerCountFor(unsigned hardwareThreads) {
    if (hardwareThreads == 0) hardwareThreads = 4;
    if (hardwareThreads >= 8) return 16;
    int n = static_cast<int>(hardwareThreads) * 2;
    return n < 6 ? 6 : n;
}

void ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    cv.notify_one();
}

void ThreadPool::workerLoop() {
    isWorker = true;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [this] { return stop || !tasks.empty(); });
            if (tasks.empty()) return;  // stop set and nothing left
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        try {
            task();  // an empty task throws std::bad_function_call, logged below
        } catch (const std::exception& e) {
            log::error("pool", "Unhandled exception in task: {}", e.what());
        } catch (...) {
            log::error("pool", "Unhandled unknown exception in task");
        }
        // Destroy the task before waiting again, so its captures are not kept alive.
        task = nullptr;
    }
}

} // namespace mc
