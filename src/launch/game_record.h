#pragma once
// A record each started game leaves in the data folder while it runs, so a
// later start of the launcher finds a game that outlived the run that started
// it. A process is known by its pid, its start tick and the boot it started
// in: a pid alone may name another process by then.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mc::gamerecord {

struct Record {
    std::uint64_t pid = 0;
    std::uint64_t startTicks = 0;  // field 22 of /proc/<pid>/stat
    std::string bootId;
    std::string instanceId;
    std::string instanceName;
    std::filesystem::path file;  // where it is kept
};

// <data>/running_games
std::filesystem::path folder();
// When the live process pid started, in clock ticks since boot; none when it
// is gone or has ended (a zombie).
std::optional<std::uint64_t> startTicks(std::uint64_t pid);
// This boot's id; empty where the system does not tell.
std::string bootId();

// Leaves the record of a game that started as pid; its file, or empty when
// the process is gone already or the record could not be written (logged).
std::filesystem::path write(std::uint64_t pid, const std::string& instanceId, const std::string& instanceName);
// Removes a record (the game ended); nothing for an empty path.
void remove(const std::filesystem::path& file);

// Whether the record's process still runs: the same pid, started at the same
// tick of the same boot.
bool running(const Record& record);
// The records of games still running. Records of games that ended, and files
// that are not records, are removed (one log line each).
std::vector<Record> surviving();
// Returns once the record's process has ended, or when stop is set (looked at
// at least once a second); true when it ended.
bool waitEnded(const Record& record, const std::atomic<bool>& stop);

} // namespace mc::gamerecord
