#pragma once
// A page's asynchronous result: work runs on the pool, the answer is stored on
// the UI thread, and a newer request makes older answers stale.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/main_thread.h"
#include "core/base/thread_pool.h"
#include "ui/motion.h"

namespace mc::ui {

template <class T>
struct AsyncSlot {  // touched on the UI thread only
    std::uint64_t gen = 0;
    bool busy = false;
    std::optional<T> value;
    std::string error;
};

// Runs work on the pool; its value (or the text of what it threw) lands in the
// slot on the UI thread unless a later runAsync superseded it.
template <class T, class F>
void runAsync(const std::shared_ptr<AsyncSlot<T>>& slot, F work) {
    const auto gen = ++slot->gen;
    slot->busy = true;
    ThreadPool::instance().enqueue([slot, gen, work = std::move(work)]() mutable {
        std::optional<T> v;
        std::string err;
        try {
            v = work();
        } catch (const std::exception& e) {
            err = e.what();
        } catch (...) {
            err = "Неизвестная ошибка";
        }
        postToMain([slot, gen, v = std::move(v), err = std::move(err)]() mutable {
            if (gen != slot->gen) return;  // superseded
            slot->busy = false;
            slot->value = std::move(v);
            slot->error = std::move(err);
            requestFrames(3);
        });
    });
}

} // namespace mc::ui
