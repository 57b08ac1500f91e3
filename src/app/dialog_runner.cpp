/*
 * Runs the platform's file dialogs on worker threads and hands the chosen path back on the main
 * thread. The three openers wrap their platform call in a function for start, which keeps one Run
 * per title in a shared map. The worker posts its result, and the posted function joins the
 * thread, drops the entry and then calls the caller back. closeAll empties the map, so a result
 * posted before it finds no run to deliver for.
 */
#include "app/dialog_runner.h"

#include <cstdint>
#include <map>
#include <stop_token>
#include <thread>

#include "core/base/main_thread.h"

namespace mc::app::dialogs {
namespace {

namespace fs = std::filesystem;
using Ask = std::function<fs::path(std::stop_token)>;

struct Run {
    std::uint64_t id = 0;
    std::jthread thread;
};

// Touched on the main thread only: the dialog threads post to it.
struct Runs {
    std::map<std::string, Run> open;
    std::uint64_t lastId = 0;
};
Runs& runs() {
    static Runs r;
    return r;
}

bool start(const std::string& title, Ask ask, Chosen then) {
    Runs& all = runs();
    if (all.open.count(title)) return false;
    // Titles are reused, ids are not: if run 1 is closed after posting and the same title opens
    // again as run 2, the late post still carries 1 and is dropped.
    const std::uint64_t id = ++all.lastId;
    Run& run = all.open[title];
    run.id = id;
    run.thread = std::jthread([title, id, ask = std::move(ask), then = std::move(then)](std::stop_token stop) mutable {
        fs::path chosen = ask(stop);
        if (stop.stop_requested()) return;
        postToMain([title, id, chosen = std::move(chosen), then = std::move(then)] {
            auto& open = runs().open;
            const auto it = open.find(title);
            if (it == open.end() || it->second.id != id) return;  // closed meanwhile
            it->second.thread.join();  // it ends right after posting this
            // Erased before the callback runs, so the callback can open a dialog with the same
            // title again.
            open.erase(it);
            if (!chosen.empty() && then) then(chosen);
        });
        wakeMainThread();
    });
    return true;
}

} // namespace

bool openFile(GLFWwindow* owner, const std::string& title, std::vector<platform::FileFilter> filters, Chosen then) {
    return start(
        title,
        [owner, title, filters = std::move(filters)](std::stop_token stop) {
            return platform::openFileDialog(owner, title, filters, stop);
        },
        std::move(then));
}

bool saveFile(GLFWwindow* owner, const std::string& title, std::string initialName,
              std::vector<platform::FileFilter> filters, Chosen then) {
    return start(
        title,
        [owner, title, name = std::move(initialName), filters = std::move(filters)](std::stop_token stop) {
            return platform::saveFileDialog(owner, title, name, filters, stop);
        },
        std::move(then));
}

bool folder(GLFWwindow* owner, const std::string& title, Chosen then) {
    return start(
        title, [owner, title](std::stop_token stop) { return platform::browseFolder(owner, title, stop); },
        std::move(then));
}

bool isOpen(const std::string& title) { return runs().open.count(title) > 0; }

bool anyOpen() { return !runs().open.empty(); }

void closeAll() {
    auto& open = runs().open;
    // Every dialog is asked to stop before the first join, so the waits overlap instead of adding
    // up.
    for (auto& [title, run] : open) run.thread.request_stop();
    // each joins as its map entry goes
    open.clear();
}

} // namespace mc::app::dialogs
