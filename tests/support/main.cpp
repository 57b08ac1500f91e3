// Test entry: the same process set-up as the program, then GoogleTest.

#include <gtest/gtest.h>

#include <stdlib.h>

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
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (ownRuntime) {
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    return rc;
}
