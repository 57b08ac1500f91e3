#pragma once
// The self-updater: whether the maker's update feed offers a version this
// copy should get, and the download of that package with its SHA-1 check and
// the hand-over to the install root's "Update" program, which replaces
// "current/" once the launcher has ended.
//
// Install layout: <root>/current/<program> and <root>/Update; packages are
// kept in <root>/packages. A copy outside such a root is not installed and
// only gets the offer, not the download.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/jobs.h"

namespace mc::updater {

// The program's own version.
inline constexpr const char* kVersion = "2.0.0";
// The updater program in the install root.
inline constexpr const char* kUpdaterName = "Update";

struct UpdateInfo {
    std::string version;
    std::string channel;
    std::string notes;     // Markdown, "MANDATORY" markers removed, trimmed
    std::string fileName;  // a bare file name
    std::string sha1;      // 40 lower-case hex digits
    std::int64_t size = 0; // as the feed states it; 0 when absent
    bool mandatory = false;
    bool toStable = false;  // leads a newer beta build back to the ordinary channel
};

// True when an argument after the program name starts with "--veloapp-":
// the installer framework started us as a hook, and we must end at once.
bool isInstallerHookInvocation(int argc, char** argv);

// The parent of the folder holding the executable.
std::filesystem::path installRoot();
std::filesystem::path installRootOf(const std::filesystem::path& exe);
// "Update" in the install root and the executable in a folder named "current".
bool isInstalled();
bool isInstalledAt(const std::filesystem::path& exe);

// A name that stays inside the packages folder: not empty, no "/", "\", NUL
// and not "." or "..".
bool isBareFileName(std::string_view name);

// The offer of a parsed feed for the channel, by the decision table; none for
// nothing to offer or an entry that cannot be verified (no bare file name, no
// SHA-1). Throws the JSON library's type_error for a feed of the wrong shape.
std::optional<UpdateInfo> offerFromFeed(const nlohmann::json& feed, const std::string& channel, bool installed,
                                        std::string_view ownVersion = kVersion);

// Asks the backend for the channel and reads its feed. None when the feed
// answered with nothing to offer, or with the package the Update program
// refused. Throws FeedUnavailable when the feed cannot be had (no answer, not a success, not JSON, or the backend's
// address is plain http to another machine), so that nobody is told they have
// the latest version on the strength of no answer; the JSON library's
// type_error for a feed of the wrong shape. exe: the running executable when empty.
std::optional<UpdateInfo> fetchUpdateInfo(const std::filesystem::path& exe = {});

// The feed could not be had; what() is "Не удалось проверить обновления: <why>".
class FeedUnavailable : public std::runtime_error {
public:
    explicit FeedUnavailable(const std::string& why);
};

// The Update program's refusal of the last package, left in the install root
// ("update_failed.txt": the package's file name, then the reason in Russian):
// the reason, once per package (the file is removed, and the package's
// version and SHA-1 are kept in "update_refused.json" there, so it is not
// offered again at later starts either). A failure that was not the
// package's (a third line "retry": a full disk, no answer in time) is told
// but not kept. None when the last hand-over did not fail or that package
// was refused before. When the install root could not hold the file, Update
// gives the same text to the restarted launcher in its environment
// ("OLVANE_UPDATE_OUTCOME"), read once. exe: the running executable when empty. Never throws
// for the updater's files: one that is damaged or holds a value of the wrong
// type is set aside with a WARN and reads as absent.
std::optional<std::string> takeRefusedUpdate(const std::filesystem::path& exe = {});
// Tells the Update program that started this process that it works (it drew
// its first frame): until then Update keeps the previous version, and puts it
// back when this one ends or stays silent. Once per process; nothing when
// this process was not started by Update.
void reportStarted();
// Whether the Update program started this process and waits for its report.
bool startedByUpdate();
// Exit codes of a version started by Update that cannot take over; Update
// keeps the previous version and tells why, without blaming the package.
inline constexpr int kExitAnotherCopy = 75;     // another copy runs on the data folder
inline constexpr int kExitFolderRefused = 76;   // the data folder cannot be used
// What a killed update left in the install root (the unpacked new program,
// the previous one kept aside, the start check's folder) is removed, unless
// an Update run holds the root. Never throws.
void removeUpdateLeftovers(const std::filesystem::path& exe = {});

// Whether the Update program refused this package (same SHA-1 and version).
bool wasRefused(const UpdateInfo& u, const std::filesystem::path& exe = {});

// How the hand-over ends this process; the program's defaults, tests inject.
struct HandOver {
    std::filesystem::path exe;   // empty: the running executable
    long waitPid = 0;            // 0: this process
    std::function<void()> exit;  // empty: end the process at once with code 0
};

// Downloads the package into <root>/packages (SHA-1 checked), saves the
// settings and profiles, starts "Update apply --waitPid <pid> --package
// <file>" detached and ends the process. Throws std::runtime_error (Russian;
// "Не удалось сохранить настройки: …" when a save fails, and then this
// launcher keeps running) or CancelledError; returns only when an injected
// exit returns.
void downloadAndApply(const UpdateInfo& u, const ProgressCallback& progress, const CancelToken* cancel,
                      const HandOver& handOver = {});

} // namespace mc::updater
