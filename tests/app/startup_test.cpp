// Start-up and shut-down of the real program in a fresh data folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "core/files.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

int runOlvane(const fs::path& home, const std::string& args = {}) {
    std::string cmd = "OLVANE_HOME='" + home.string() + "' '" OLVANE_BINARY "' " + args;
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

TEST(Startup, LogsStartAndExitAndKeepsPreviousLog) {
    mc::test::TempDir tmp;
    fs::path home = tmp / "data dir";  // a space and a folder that does not exist yet
    ASSERT_EQ(runOlvane(home), 0);

    auto log = mc::util::readFile(home / "launcher_logs" / "launcher.log");
    ASSERT_TRUE(log);
    std::regex start(R"(\[\d\d:\d\d:\d\d\] \[INFO\] \[app\] Olvane Launcher 2\.0\.0 starting, data dir )" +
                     home.string());
    EXPECT_TRUE(std::regex_search(*log, start)) << *log;
    EXPECT_NE(log->find("[INFO] [app] Exit 0\n"), std::string::npos) << *log;
    EXPECT_TRUE(fs::exists(home / "launcher_settings.json"));
    EXPECT_FALSE(fs::exists(home / "launcher_logs" / "launcher.log.old"));

    ASSERT_EQ(runOlvane(home), 0);
    auto old = mc::util::readFile(home / "launcher_logs" / "launcher.log.old");
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, *log);
    EXPECT_EQ(fs::status(home / "launcher_settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Startup, InstallerHookArgumentExitsSilently) {
    mc::test::TempDir tmp;
    fs::path home = tmp / "hook";
    EXPECT_EQ(runOlvane(home, "--veloapp-install 1.0"), 0);
    EXPECT_FALSE(fs::exists(home));
}
