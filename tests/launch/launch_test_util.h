#pragma once
// Shared set-up of the launch tests: a fresh data folder, empty settings and
// no sessions or queued notifications left over from another test.

#include <filesystem>
#include <string>

#include "core/main_thread.h"
#include "core/settings.h"
#include "launch/session_registry.h"
#include "support/test_env.h"

namespace mc::test {

class LaunchEnv : public TempDataDir {
public:
    LaunchEnv() { reset(); }
    ~LaunchEnv() { reset(); }

    std::filesystem::path data() const { return path(); }

private:
    static void reset() {
        Settings::instance().resetKeeping({});
        SessionRegistry::instance().clear();
        drainMainThread();
    }
};

// The real descriptions and indexes kept beside the tests.
inline std::filesystem::path launchTestData(const std::string& relative) {
    return std::filesystem::path(OLVANE_SOURCE_DIR) / "tests" / relative;
}

} // namespace mc::test
