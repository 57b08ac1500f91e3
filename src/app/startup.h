#pragma once
// Start-up and shut-down around the App: the process-wide services in their
// fixed order, the App's run, then the services down again.

#include <filesystem>
#include <functional>
#include <string>

#include "app/page.h"

namespace mc {
class App;
}

namespace mc::app {

inline constexpr const char* kVersion = "2.0.0";

// Returns the exit code: 0 after a normal close or when another copy runs,
// 1 when the data folder or the window cannot be had. Started by the updater,
// a version that cannot take over ends with updater::kExitAnotherCopy or
// kExitFolderRefused instead, without a window. configure (tests) sees the
// App after it is made and before it runs.
int run(int argc, char** argv, const PageFactories& pages, const std::function<void(App&)>& configure = {});

// After the App's run: the settings saved, the HTTP client down, the
// single-instance lock released, "Exit <result>" logged.
void finishRun(int result);

// What a second copy says when the running one (pid on host, 0 when unknown)
// cannot be reached from its session.
std::string alreadyRunningText(const std::filesystem::path& dataDir, long pid, const std::string& host);

} // namespace mc::app
