/*
 * Runs a test again as a child process of the same executable, with a filter that picks that test
 * alone. An environment variable is set around the child's start: the child finds it and goes on
 * with the test body, while the parent takes the exit code.
 */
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

int rerunInOwnNetns(bool withoutNameService) {
    // Null outside a running test, so call this from a test body.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    setenv(kMarker, "1", 1);
    const std::string tag = std::to_string(::getpid());
    auto out = std::filesystem::temp_directory_path() / ("netns-" + tag + ".log");
    int rc = 0;
    if (withoutNameService) {
        // host names come from /etc/hosts alone: every other name is "no such name"
        const auto nss = std::filesystem::temp_directory_path() / ("netns-nsswitch-" + tag);
        std::ofstream(nss) << "hosts: files\n";
        // In sh, $0 is the nsswitch file and $@ the executable and its filter. The bind mount
        // stays in the new mount namespace.
        rc = runProgram({"unshare", "-rnm", "sh", "-c", "mount --bind \"$0\" /etc/nsswitch.conf && exec \"$@\"",
                         nss.string(), self, filter},
                        out);
        std::filesystem::remove(nss);
    } else {
        rc = runProgram({"unshare", "-rn", self, filter}, out);
    }
    // Otherwise later tests here would take themselves for the child.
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
