// Test entry: the same process set-up as the program, then GoogleTest.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
    mc::platform::initProcess();
    // A runtime folder of this test process's own: programs it starts take
    // their single-instance lock there, apart from other tests and the desktop.
    std::string runtime = (std::filesystem::temp_directory_path() / "olvane-run-XXXXXX").string();
    const bool ownRuntime = ::mkdtemp(runtime.data()) != nullptr;
    if (ownRuntime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Fakes point the session bus elsewhere in the middle of tests whose
    // threads read the environment (curl does for every handle). Overwriting
    // a variable is safe under them; adding one reallocates the environment
    // and they may read the freed copy. So it exists from the start, with the
    // address the bus library takes when it is unset.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        const char* rt = std::getenv("XDG_RUNTIME_DIR");
        const std::string bus = "unix:path=" + std::string(rt ? rt : "/run/user/" + std::to_string(::getuid())) + "/bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    }
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (ownRuntime) {
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    return rc;
}
