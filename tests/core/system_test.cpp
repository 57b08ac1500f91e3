/*
 * Exercises the clock, host facts, CPU count and desktop opener by comparing each result with the
 * same fact read straight from the system, or by swapping what the helper depends on. The clock is
 * replaced through its testing hook, CPU affinity is narrowed in a forked child, and the opener is
 * a script found through PATH. The hook and PATH are process-wide, so each test that changes them
 * puts them back before it ends.
 */
#include "core/base/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/text.h"
#include "core/files/files.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

std::int64_t systemMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(System, WallClock) {
    const std::int64_t before = systemMs();
    const std::int64_t now = mc::util::nowMs();
    const std::int64_t after = systemMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);

    // The seconds reading sits between two millisecond readings and is judged if both fall in one
    // second. With a = 5999 and b = 6000 the second may have turned in between, so the loop tries
    // again.
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t a = mc::util::nowMs();
        const std::int64_t s = mc::util::nowSec();
        const std::int64_t b = mc::util::nowMs();
        if (a / 1000 == b / 1000) {
            EXPECT_EQ(s, a / 1000);
            return;
        }
    }
    FAIL() << "never read within one second";
}

TEST(System, ClockOverride) {
    mc::util::setClockForTesting([] { return std::int64_t{42'999}; });
    EXPECT_EQ(mc::util::nowMs(), 42'999);
    // 42'999 ms gives 42: seconds are cut down, not rounded.
    EXPECT_EQ(mc::util::nowSec(), 42);
    // An empty function brings the real clock back; the bound below is a moment in 2020, far above
    // the fake value.
    mc::util::setClockForTesting({});
    EXPECT_GT(mc::util::nowMs(), 1'600'000'000'000);

    // Readers on other threads see either clock whole while it is switched.
    // They read a bounded number of times: a switch takes the lock they take,
    // and readers that ran until told to stop could hold the switches off.
    constexpr int kMostReads = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int n = 0; n < kMostReads && !stop.load(); ++n) {
                const std::int64_t v = mc::util::nowMs();
                // A reading is either the fake 7 or a present-day time; anything else counts as
                // odd.
                if (v != 7 && v < 1'600'000'000'000) ++odd;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        mc::util::setClockForTesting([] { return std::int64_t{7}; });
        mc::util::setClockForTesting({});
    }
    stop = true;
    // Join before reading the count and before the locals that the readers capture by reference go
    // away.
    for (auto& r : readers) r.join();
    EXPECT_EQ(odd.load(), 0);
}

TEST(System, Facts) {
    EXPECT_EQ(mc::util::osName(), "linux");
    EXPECT_EQ(mc::util::archName(), "x64");
    EXPECT_GE(mc::util::totalMemoryBytes(), 64ull << 20);
    EXPECT_GE(mc::util::hardwareConcurrency(), 1u);

    // The buffer is zeroed and its last byte withheld from the call, so the name stays terminated
    // even when it fills the rest.
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(mc::util::computerName(), host[0] ? std::string(host) : std::string("PC"));
}

TEST(System, HardwareConcurrencyFollowsAffinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // CPU 0 may be outside the allowed set, so the child is pinned to the first CPU that is in it.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    // The narrowing happens in a child, which leaves this process's affinity alone. Exit code 2
    // means pinning failed, 1 a wrong count.
    pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
        ::_exit(mc::util::hardwareConcurrency() == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The desktop opener is found through PATH; a stand-in records what it is given.
TEST(System, ShellOpensOnlyWebAddressesAndPaths) {
    mc::test::TempDir tmp;
    const fs::path log = tmp / "opened.log";
    mc::test::writeTextFile(tmp / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    ::chmod((tmp / "bin" / "xdg-open").c_str(), 0755);
    const char* oldPath = std::getenv("PATH");
    // Copied, because the setenv below may invalidate the pointer getenv gave.
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (tmp / "bin").c_str(), 1);

    // None of these may reach the log: the scheme must be lower-case http or https at the very
    // start, with both slashes.
    for (const char* ignored : {"HTTPS://example.com", "Http://example.com", "file:///etc/passwd", "/etc/passwd",
                                " https://example.com", "javascript:alert(1)", "", "https:/x", "ftp://example.com"})
        mc::util::openUrl(ignored);
    const fs::path folder = tmp / "Мой мир";
    EXPECT_TRUE(mc::util::openPath(folder));
    mc::util::revealInExplorer(folder / "screenshot 1.png"); // no file-manager service here: opens the folder
    mc::util::openUrl("https://example.com/a?b=1&c=2");
    mc::util::openUrl("http://127.0.0.1:8080/");

    std::vector<std::string> lines;
    // The script may still be running when the calls return, so the log is polled for up to about
    // 10 seconds.
    for (int i = 0; i < 1000; ++i) {
        lines = mc::util::split(mc::util::readFile(log).value_or(""), '\n', true);
        if (lines.size() >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::setenv("PATH", savedPath.c_str(), 1);
    std::sort(lines.begin(), lines.end());
    // The folder is expected twice, once from openPath and once from revealInExplorer. Both lists
    // are sorted because the scripts may finish in any order.
    std::vector<std::string> want = {folder.string(), folder.string(), "http://127.0.0.1:8080/",
                                     "https://example.com/a?b=1&c=2"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
}

} // namespace

// Without an opener on PATH, opening says so instead of doing nothing.
TEST(System, OpeningWithoutAnOpenerFails) {
    mc::test::TempDir tmp;
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", tmp.path().c_str(), 1);
    // PATH holds just an empty folder during this call, and is restored before the result is
    // checked.
    const bool opened = mc::util::openPath(tmp.path());
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_FALSE(opened);
}
