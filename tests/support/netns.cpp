#include "support/netns.h"

#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include "support/fixture_server.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace mc::test {

namespace {
constexpr const char* kMarker = "OLVANE_IN_TEST_NETNS";
}

bool inOwnNetns() {
    return std::getenv(kMarker) != nullptr;
}

int rerunInOwnNetns() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    setenv(kMarker, "1", 1);
    auto out = std::filesystem::temp_directory_path() / ("netns-" + std::to_string(::getpid()) + ".log");
    int rc = runProgram({"unshare", "-rn", self, filter}, out);
    unsetenv(kMarker);
    if (rc != 0) {
        std::ifstream in(out);
        std::cerr << in.rdbuf();
    }
    std::filesystem::remove(out);
    return rc;
}

void bringUpLoopback() {
    runProgram({"ip", "link", "set", "lo", "up"});
}

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

} // namespace mc::test
