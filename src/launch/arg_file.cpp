#include "launch/arg_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/system.h"
#include "core/text.h"
#include "launch/output_match.h"

namespace fs = std::filesystem;

namespace mc::argfile {

namespace {

constexpr auto kStaleAge = std::chrono::hours(24);

// The folder exists as a real folder of ours that nobody else may enter.
bool makePrivateFolder(const fs::path& dir) {
    util::ensureDir(dir);
    const std::string p = util::pathToUtf8(dir);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(p.c_str(), 0700) != 0) return false;
    return true;
}

void removeStaleIn(const fs::path& dir, fs::file_time_type before) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = util::pathToUtf8(it->path().filename());
        std::error_code fe;
        if (!util::startsWith(name, "launch-") || !util::endsWith(name, ".args") || !it->is_regular_file(fe)) continue;
        const auto time = fs::last_write_time(it->path(), fe);
        if (fe || time >= before) continue;
        if (fs::remove(it->path(), fe)) log::info("launch", "Removed the old argument file {}", name);
    }
}

} // namespace

fs::path folder() { return paths::tempDir() / "launch"; }

std::string uniqueTag() {
    static std::atomic<unsigned> counter{0};
    // the process tells launchers apart, the counter launches, the random part runs
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
           util::randomUuid().substr(0, 8);
}

bool write(const fs::path& path, std::string_view text) {
    if (!makePrivateFolder(path.parent_path())) {
        log::warn("launch", "The argument file's folder {} is not private", util::pathToUtf8(path.parent_path()));
        return false;
    }
    const std::string p = util::pathToUtf8(path);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(p.c_str());
    return ok;
}

void removeStale() {
    const auto before = fs::file_time_type::clock::now() - kStaleAge;
    removeStaleIn(folder(), before);
    removeStaleIn(paths::tempDir(), before);
}

namespace {

bool mapsJvm(const std::string& pid) {
    util::FilePtr f = util::openFile("/proc/" + pid + "/maps", "rb");
    if (!f) return false;
    char line[4096];
    while (std::fgets(line, sizeof line, f.get()))
        if (std::strstr(line, "/libjvm.so")) return true;
    return false;
}

// The process group of /proc/<pid>/stat: the fifth field, the second after
// the command name's closing parenthesis.
std::optional<long> processGroup(const std::string& pid) {
    const std::optional<std::string> stat = util::readFile("/proc/" + pid + "/stat", 4096);
    if (!stat) return std::nullopt;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    long ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return std::nullopt;
    return pgrp;
}

} // namespace

bool jvmLoaded(int pgid) {
    if (pgid <= 0) return false;
    const std::string leader = std::to_string(pgid);
    if (mapsJvm(leader)) return true;
    // a wrapper that starts Java as its child instead of replacing itself
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name == leader || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (processGroup(name) == pgid && mapsJvm(name)) return true;
    }
    return false;
}

bool isGameLogLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.substr(i).starts_with("<log4j:Event")) return true;
    // a time first: "[12:00:00] [main/INFO]: ..."
    return line.size() > 1 && line[0] == '[' && line[1] >= '0' && line[1] <= '9' && detect::splitLogLine(line);
}

struct PendingRemoval::State {
    fs::path file;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int pgid = 0;

    void remove() {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            std::error_code ec;
            fs::remove(file, ec);
        }
        cv.notify_all();
    }
};

PendingRemoval::PendingRemoval(fs::path file, std::chrono::milliseconds delay) : state(std::make_shared<State>()) {
    state->file = std::move(file);
    // The timer holds only the state: it never keeps a session alive.
    std::thread([s = state, delay] {
        const auto deadline = std::chrono::steady_clock::now() + delay;
        std::unique_lock lock(s->mutex);
        while (!s->done) {
            if (s->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kPollMs),
                                 [&] { return s->done; }))
                return;
            const int pgid = s->pgid;
            lock.unlock();
            const bool read = std::chrono::steady_clock::now() >= deadline || jvmLoaded(pgid);
            if (read) {
                s->remove();
                return;
            }
            lock.lock();
        }
    }).detach();
}

PendingRemoval::~PendingRemoval() { state->remove(); }

void PendingRemoval::watch(int pgid) {
    std::lock_guard lock(state->mutex);
    state->pgid = pgid;
}

void PendingRemoval::remove() { state->remove(); }

} // namespace mc::argfile
