#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "core/files.h"

namespace fs = std::filesystem;

namespace mc::log {
namespace {

struct State {
    std::mutex mutex;
    fs::path path;
    util::FilePtr file;
};

// Leaked on purpose: detached threads may log while static destructors run.
State& state() {
    static State& s = *new State;
    return s;
}

const char* levelName(int level) {
    switch (level) {
    case Debug: return "DEBUG";
    case Info: return "INFO";
    case Warn: return "WARN";
    default: return level < Debug ? "DEBUG" : "ERROR";
    }
}

std::string timeOfDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char buf[32] = {};
    if (localtime_r(&now, &local)) std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

} // namespace

void openFile(const fs::path& p) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (p.has_parent_path()) util::ensureDir(p.parent_path());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) {
        fs::path old = p;
        old += ".old";
        fs::remove(old, ec);
        fs::rename(p, old, ec);
    }
    s.file.reset();
    s.path = p;
    s.file = util::openFile(p, "ab");
}

void write(int level, std::string_view tag, std::string_view message) {
    const std::string line = fmt::format("[{}] [{}] [{}] {}\n", timeOfDay(), levelName(level), tag, message);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.file) {
        std::fwrite(line.data(), 1, line.size(), s.file.get());
        std::fflush(s.file.get());
    }
    if (level > Info) std::fwrite(line.data(), 1, line.size(), stderr);
}

fs::path filePath() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.path;
}

void closeFile() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.file.reset();
    s.path.clear();
}

} // namespace mc::log
