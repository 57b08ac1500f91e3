#pragma once
// The shared worker pool for short tasks.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mc {

class ThreadPool {
public:
    explicit ThreadPool(int workerCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Process-wide pool; lives until the process exits (never destroyed, so no
    // static destructor races a detached job thread).
    static ThreadPool& instance();
    // Worker count for a machine reporting that many hardware threads.
    static int workerCountFor(unsigned hardwareThreads);

    void enqueue(std::function<void()> task);

    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        enqueue([task] { (*task)(); });
        return fut;
    }

    std::size_t workerCount() const { return workers.size(); }
    // True on a worker of any pool.
    static bool onWorkerThread();

private:
    void workerLoop();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
};

} // namespace mc
