/*
 * Keeps a process-wide map from a record's key to the failure text the user was last given for it,
 * and decides when a failure is news. Stores report save results through failed and succeeded,
 * while mayWriteOver checks a file before a save and hands an unreadable one to
 * setAsideUnreadable. One mutex guards the map, the listener and the queue of early notices. The
 * listener is copied under that mutex and called after its release, so it may call back into these
 * functions.
 */
#include "core/files/save_failures.h"

#include <map>
#include <mutex>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/put_in_place.h"

namespace mc::savefail {

namespace {

struct State {
    std::mutex mutex;
    std::function<void(const std::string&)> listener;
    // An entry exists only while its key is failing. Keys of unreadable files carry the prefix
    // "unreadable:", which keeps them apart from the save keys of stores.
    std::map<std::string, std::string, std::less<>> failing;  // key -> text
    std::vector<std::string> untold;  // notices from before the listener came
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
    std::vector<std::string> untold;
    {
        std::lock_guard lock(state().mutex);
        state().listener = listener;
        // Swapped out under the lock, so each queued notice is delivered once. An empty listener
        // leaves the queue for a later one.
        if (listener) untold.swap(state().untold);
    }
    for (const std::string& t : untold) listener(t);
}

namespace {

// Told now, or to the first listener when none is there yet (the stores load
// before the window exists).
void notice(const std::string& text) {
    std::function<void(const std::string&)> tell;
    {
        std::lock_guard lock(state().mutex);
        tell = state().listener;
        if (!tell) state().untold.push_back(text);
    }
    if (tell) tell(text);
}

} // namespace

bool failed(std::string_view key, const std::string& text, bool fresh) {
    std::function<void(const std::string&)> tell;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().failing.find(key);
        // Worked out before the text is overwritten below. A retry with the same text and fresh
        // false ends quietly; a different text, or fresh true, goes on to the listener.
        const bool known = it != state().failing.end() && it->second == text;
        if (it == state().failing.end()) state().failing.emplace(std::string(key), text);
        else it->second = text;
        if (known && !fresh) return false;
        tell = state().listener;
    }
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

bool setAsideUnreadable(std::string_view what, const std::filesystem::path& file, int error) {
    const std::filesystem::path aside = util::damagedName(file);
    const std::string reason = std::error_code(error, std::generic_category()).message();
    const std::string key = "unreadable:" + util::pathToUtf8(file);
    const int moved = util::putInPlace(file, aside);
    if (moved == 0) {
        log::warn("files", "{} cannot be read ({}); it is kept as {} and not written over", util::pathToUtf8(file),
                  reason, util::pathToUtf8(aside.filename()));
        notice("Не удалось прочитать " + std::string(what) + ": файл сохранён как " +
               util::pathToUtf8(aside.filename()));
        // Forgets an earlier failed move of this file, so that a later one is told again.
        succeeded(key);
        return true;
    }
    if (moved == ENOENT) return true;  // gone meanwhile: nothing left to write over
    const std::error_code why(moved, std::generic_category());
    // Leaves out the errno: if the move fails first with EACCES and then with EROFS, the text is
    // the same and the user is not told twice.
    const std::string told = "Не удалось прочитать " + std::string(what) + " (" +
                             util::pathToUtf8(file.filename()) + "): изменения не сохраняются, пока файл недоступен";
    // Said once while it lasts: a store asks again at every save.
    if (problem(key) == told) return false;
    log::error("files", "{} cannot be read ({}) nor moved aside ({}); it is left alone and not written",
               util::pathToUtf8(file), reason, why.message());
    {
        std::lock_guard lock(state().mutex);
        state().failing.insert_or_assign(key, told);
    }
    // Called after the lock above is released, since notice takes the same non-recursive mutex.
    notice(told);
    return false;
}

bool mayWriteOver(std::string_view what, const std::filesystem::path& file) {
    // Opening is the whole test, no byte is read. O_NONBLOCK keeps a FIFO at this path from
    // blocking the save until a writer comes.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    const int e = errno;
    struct stat st {};
    // lstat does not follow links, so a dangling symlink, for which open gives ENOENT, still
    // counts as present and is moved aside.
    if ((e == ENOENT || e == ENOTDIR) && ::lstat(file.c_str(), &st) != 0) return true;
    return setAsideUnreadable(what, file, e);
}

} // namespace mc::savefail
