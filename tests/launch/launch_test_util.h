#pragma once
// Shared set-up of the launch tests: a fresh data folder, empty settings and
// no sessions or queued notifications left over from another test.

#include <filesystem>
#include <string>

#include "core/base/main_thread.h"
#include "core/files/settings.h"
#include "launch/game_session.h"
#include "launch/session_registry.h"
#include "support/build_paths.h"
#include "support/test_env.h"

namespace mc::test {

// Kills every registered game and waits for its reader to finish, so that its
// exit notifications are queued before the caller drains the main thread.
inline void endGames() {
    for (const auto& s : SessionRegistry::instance().list()) s->kill();
    for (const auto& s : SessionRegistry::instance().list())
        if (s->process) s->process->wait();
}

class LaunchEnv : public TempDataDir {
public:
    LaunchEnv() { reset(); }
    ~LaunchEnv() { reset(); }

    std::filesystem::path data() const { return path(); }

private:
    static void reset() {
        Settings::instance().resetKeeping({});
        endGames();
        SessionRegistry::instance().clear();
        drainMainThread();
    }
};

// The real descriptions and indexes kept beside the tests.
inline std::filesystem::path launchTestData(const std::string& relative) {
    return mc::test::sourceDir() / "tests" / relative;
}

} // namespace mc::test
