#pragma once
// The launcher's own crash files in <data>/Logs/<instance name>/ and the
// summary handed to the application when a game crashed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mc {

struct CrashInfo {
    std::string instanceName;
    std::string logExcerpt;    // the first 40 lines of the crash text
    std::string relativePath;  // below Logs: "<folder>/<file>"
    std::filesystem::path file;
    int exitCode = 0;
    std::int64_t timeMs = 0;
};

struct CrashReport {
    std::string relativePath;
    std::string description = "Неизвестная ошибка";
    std::string instanceName = "Vanilla";
    std::string instanceId;
    std::int64_t modifiedMs = 0;
    std::int64_t size = 0;
};

// What tells a rewritten file from the one seen before.
struct FileStamp {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// The crash reports ("*.txt" of crash-reports) and logs/latest.log of a game
// folder as they were when a game started: what the game writes is told by
// the files themselves, never by the wall clock, which may move back during
// a session (a local-time clock of a dual boot, a time sync).
struct GameFolderSnapshot {
    bool taken = false;
    std::map<std::filesystem::path, FileStamp> files;
};
GameFolderSnapshot snapshotGameFolder(const std::filesystem::path& gameDir);
// Whether file is there now and was not, or was another or changed, at the snapshot.
bool writtenSince(const GameFolderSnapshot& before, const std::filesystem::path& file);

// Every ".txt" below Logs, newest first.
std::vector<CrashReport> listCrashReports();
// Deletes Logs with everything in it and makes it again, through the data
// folder checked again (paths::checkedDataDir, whose reason it throws).
void clearCrashLogs();

// The folder below Logs for an instance name: never "", "." or "..".
std::string crashFolderName(std::string_view instanceName);

// The crash report a line of the game's output names: the client's own
// "#@!@# Game crashed! Crash report saved to: #@!@# <path>", printed outside
// its log, so no chat can make it. nullopt for any other line.
std::optional<std::string_view> reportNamedInLine(std::string_view line);
// The same from the message of a log line of one of the game's threads: the
// integrated server's "This crash report has been saved to: <path>".
std::optional<std::string_view> reportNamedInMessage(std::string_view message);

// The description of a crash text: its "Description:" line, else the last
// line naming an exception or error (160 bytes at most), else a text for the code.
std::string crashDescription(std::string_view crashText, bool fromGameReport, int exitCode);

} // namespace mc
