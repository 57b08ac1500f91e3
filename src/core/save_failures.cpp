/*
 * Remembers which saves are failing, by key, so that a lasting fault is announced once and not at
 * each attempt. failed() stores the text and passes news to the listener, succeeded() forgets the
 * key, and problem() reads the stored text. All of them share one State behind its mutex.
 */
#include "core/save_failures.h"

#include <map>
#include <mutex>

#include "core/user_message.h"

namespace mc::savefail {

namespace {

struct State {
    std::mutex mutex;
    std::function<void(const std::string&)> listener;
    std::map<std::string, std::string, std::less<>> failing;  // key -> text
};

State& state() {
    // Leaked on purpose: saves may still run while statics are destroyed.
    static State& s = *new State;
    return s;
}

} // namespace

std::string text(std::string_view what, const std::error_code& ec) {
    return "Не удалось сохранить " + std::string(what) + ": " + fileErrorText(ec);
}

void setListener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(state().mutex);
    state().listener = std::move(listener);
}

bool failed(std::string_view key, const std::string& text, bool fresh) {
    std::function<void(const std::string&)> tell;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().failing.find(key);
        // Known means same key and same text: a disk error that turns into another error for that
        // key is told again.
        const bool known = it != state().failing.end() && it->second == text;
        if (it == state().failing.end()) state().failing.emplace(std::string(key), text);
        else it->second = text;
        if (known && !fresh) return false;
        tell = state().listener;
    }
    // The lock is released by now, so a listener may call problem() without deadlock. Without a
    // listener the text stays recorded.
    if (!tell) return false;
    tell(text);
    return true;
}

bool succeeded(std::string_view key) {
    std::lock_guard lock(state().mutex);
    auto it = state().failing.find(key);
    if (it == state().failing.end()) return false;
    state().failing.erase(it);
    return true;
}

std::string problem(std::string_view key) {
    std::lock_guard lock(state().mutex);
    auto it = state().failing.find(key);
    return it == state().failing.end() ? std::string() : it->second;
}

} // namespace mc::savefail
