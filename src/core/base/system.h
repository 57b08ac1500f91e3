#pragma once
// Clock, system facts and the desktop shell.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace mc::util {

// Wall clock since the Unix epoch.
std::int64_t nowMs();
std::int64_t nowSec();
// Replaces the clock behind nowMs/nowSec; an empty function restores the real one.
// For tests of time-based rules.
void setClockForTesting(std::function<std::int64_t()> msSinceEpoch);

std::string osName();
std::string archName();
std::uint64_t totalMemoryBytes();
unsigned hardwareConcurrency();
std::string computerName();

// Opens a file or folder with the desktop's handler; false when there is no
// opener to start ("xdg-open", from xdg-utils). onFailed (when given) gets
// the opener's exit code when it ends with another than 0 (3: no program
// handles the target), on a thread of its own.
bool openPath(const std::filesystem::path& p, std::function<void(int exitCode)> onFailed = {});
// Web addresses only (http, https); false when it is not one or there is no opener.
bool openUrl(std::string_view url, std::function<void(int exitCode)> onFailed = {});
void revealInExplorer(const std::filesystem::path& p);

} // namespace mc::util
