/*
 * Keeps one small JSON file per running game and uses it to recognise that game after the launcher
 * restarts. A record is written once the game's process exists, found again by a later scan of the
 * folder, and can then be waited on until the process ends. Whether a game runs is decided in one
 * place, by comparing the record with what /proc says now; the scan and the wait both rely on it.
 * No state is held in memory between calls.
 */
#include "launch/game_record.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"

namespace mc::gamerecord {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Also the longest a set stop flag goes unnoticed while waitEnded sleeps.
constexpr int kLookMs = 1000;

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has no pidfd (before 5.3): the wait then looks once a second.
int openPidFd(std::uint64_t pid) {
#ifdef SYS_pidfd_open
    // A failed call gives -1 as well, for instance when the process is gone, and waitEnded then
    // sleeps instead of polling.
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

fs::path folder() { return paths::dataDir() / "running_games"; }

std::optional<std::uint64_t> startTicks(std::uint64_t pid) {
    if (pid == 0) return std::nullopt;
    const auto stat = util::readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::string field;
    // Split after the last parenthesis: "42 (a) b) S 1" gives "S" and "1", whatever the name
    // holds.
    for (std::size_t i = close + 1; i < stat->size(); ++i) {
        const char c = (*stat)[i];
        if (c == ' ' || c == '\n') {
            if (!field.empty()) fields.push_back(std::move(field));
            // A moved-from string has no certain content, so it is emptied before the next field.
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    // fields[0] is the state (field 3), so field 22 is fields[19]
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    // stoull throws on a field that is no number or does not fit; both count as no start tick.
    try {
        return std::stoull(fields[19]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string bootId() {
    const auto id = util::readFile("/proc/sys/kernel/random/boot_id");
    return id ? util::trim(*id) : std::string();
}

fs::path write(std::uint64_t pid, const std::string& instanceId, const std::string& instanceName) {
    const auto ticks = startTicks(pid);
    if (!ticks) return {};
    const json doc = {{"pid", pid},
                      {"startTicks", *ticks},
                      {"bootId", bootId()},
                      {"instanceId", instanceId},
                      {"instanceName", instanceName}};
    // Pid and tick together name the file, as in "4242-98765.json", so a later game given the same
    // pid does not overwrite the older record.
    const fs::path file = folder() / (std::to_string(pid) + "-" + std::to_string(*ticks) + ".json");
    if (!util::ensureDir(folder()) || !util::writeFileAtomic(file, doc.dump())) {
        log::warn("game", "Could not leave the record of game {} in {}", pid, folder());
        return {};
    }
    return file;
}

void remove(const fs::path& file) {
    if (file.empty()) return;
    std::error_code ec;
    // A file that is already gone is no error here, so removing a record twice logs nothing.
    fs::remove(file, ec);
    if (ec) log::warn("game", "Could not remove the game record {}: {}", file, ec.message());
}

bool running(const Record& record) {
    const auto ticks = startTicks(record.pid);
    // Ticks count from boot, so after a restart the same pid and tick could come up again; the
    // boot id rules that out. Where it is empty both times, pid and tick alone decide.
    return ticks && *ticks == record.startTicks && record.bootId == bootId();
}

std::vector<Record> surviving() {
    std::vector<Record> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        if (file.extension() != ".json") continue;  // a temporary of an atomic write
        Record r;
        r.file = file;
        bool read = false;
        if (const auto text = util::readFile(file)) {
            try {
                const json doc = json::parse(*text);
                // range-checked: a float there is no cast past 64 bits
                r.pid = jsonutil::require<std::uint64_t>(doc, "pid");
                r.startTicks = jsonutil::require<std::uint64_t>(doc, "startTicks");
                r.bootId = doc.at("bootId").get<std::string>();
                r.instanceId = doc.at("instanceId").get<std::string>();
                r.instanceName = doc.at("instanceName").get<std::string>();
                // Set only after the last field: a record lacking one, or holding a wrong type,
                // throws before this and is removed below.
                read = true;
            } catch (const std::exception& e) {
                log::warn("game", "Game record {} is not readable: {}", file, e.what());
            }
        }
        if (read && running(r)) {
            log::info("game", "Game {} of '{}' still runs from an earlier start", r.pid, r.instanceName);
            out.push_back(std::move(r));
        } else if (read) {
            log::info("game", "Game {} of '{}' has ended since the last start", r.pid, r.instanceName);
            // The namespace is spelled out because the path argument also brings in
            // std::filesystem::remove, which would make a plain call ambiguous.
            gamerecord::remove(file);
        } else {
            gamerecord::remove(file);
        }
    }
    return out;
}

bool waitEnded(const Record& record, const std::atomic<bool>& stop) {
    // Opened before the first running check: if that check passes, the pid still belongs to the
    // recorded game and the descriptor is that game's.
    const int fd = openPidFd(record.pid);
    bool ended = false;
    while (!stop.load()) {
        // This check alone decides the result; the poll only cuts the wait short. An ended but
        // unreaped game counts as ended here, so the loop does not spin on a descriptor that stays
        // readable.
        if (!running(record)) {
            ended = true;
            break;
        }
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, kLookMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
        }
    }
    if (fd >= 0) ::close(fd);
    return ended;
}

} // namespace mc::gamerecord
