#pragma once
// Start-up and shut-down around the App: the process-wide services in their
// fixed order, the App's run, then the services down again.

#include <functional>

#include "app/page.h"

namespace mc {
class App;
}

namespace mc::app {

inline constexpr const char* kVersion = "2.0.0";

// Returns the exit code: 0 after a normal close or when another copy runs,
// 1 when the data folder or the window cannot be had. configure (tests) sees
// the App after it is made and before it runs.
int run(int argc, char** argv, const PageFactories& pages, const std::function<void(App&)>& configure = {});

} // namespace mc::app
