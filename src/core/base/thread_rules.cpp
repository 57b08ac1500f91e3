/*
 * Remembers one thread id and compares callers with it. The two check functions combine that
 * answer with the pool's per-thread worker flag and, unless NDEBUG is defined, log and throw
 * through fail.
 */
#include "core/base/thread_rules.h"

#include <atomic>
#include <string>
#include <thread>

#include "core/base/log.h"
#include "core/base/thread_pool.h"

namespace mc {

namespace {

// A default id matches no running thread, so isMainThread stays false until markMainThread stores
// one.
std::atomic<std::thread::id> mainThread{std::thread::id()};

[[maybe_unused]] void fail(const char* what, const char* where) {
    log::error("threads", "{} called on {}", what, where);
    throw ThreadRuleError(std::string(what) + " called on " + where);
}

} // namespace

bool isMainThread() {
    return mainThread.load() == std::this_thread::get_id();
}

void markMainThread() {
    mainThread.store(std::this_thread::get_id());
}

void unmarkMainThread() {
    mainThread.store(std::thread::id());
}

bool onPoolWorker() {
    return ThreadPool::onWorkerThread();
}

void checkMayBlock([[maybe_unused]] const char* what) {
#ifndef NDEBUG
    if (isMainThread()) fail(what, "the UI thread");
#endif
}

void checkMayWaitForPool([[maybe_unused]] const char* what) {
#ifndef NDEBUG
    if (isMainThread()) fail(what, "the UI thread");
    if (onPoolWorker()) fail(what, "a pool worker");
#endif
}

} // namespace mc
