#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) { return mc::util::readFile(p).value_or("<missing>"); }

// Leaves the writer without a file before and after each test.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { mc::log::closeFile(); }
    void TearDown() override { mc::log::closeFile(); }
    mc::test::TempDir dir;
};

TEST_F(LogTest, RotationKeepsExactlyOnePreviousRun) {
    const fs::path log = dir / "launcher_logs" / "launcher.log";
    const fs::path old = dir / "launcher_logs" / "launcher.log.old";

    mc::log::openFile(log);  // creates the missing folder
    EXPECT_EQ(mc::log::filePath(), log);
    EXPECT_TRUE(fs::exists(log));
    EXPECT_FALSE(fs::exists(old));
    mc::log::info("app", "run one");

    mc::log::openFile(log);
    EXPECT_EQ(readAll(log), "");
    EXPECT_NE(readAll(old).find("run one"), std::string::npos);
    mc::log::info("app", "run two");

    mc::log::openFile(log);
    const std::string previous = readAll(old);
    EXPECT_NE(previous.find("run two"), std::string::npos);
    EXPECT_EQ(previous.find("run one"), std::string::npos);
    EXPECT_EQ(readAll(log), "");
}

TEST_F(LogTest, LineFormat) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    mc::log::info("app", "Olvane Launcher {} starting, data dir {}", "2.0.0", dir.path());
    mc::log::write(mc::log::Error, "download", "raw {} text");
    mc::log::warn("settings", "{:>4}|{:.2f}|{:#x}", 7, 1.5, 255);
    mc::log::write(mc::log::Info, "main", "two\nlines");

    const std::string text = readAll(log);
    const std::string time = R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] )";
    const std::regex expected("^" + time + R"(\[INFO\] \[app\] Olvane Launcher 2\.0\.0 starting, data dir "?)" +
                              dir.path().string() + R"("?\n)" +
                              time + R"(\[ERROR\] \[download\] raw \{\} text\n)" +
                              time + R"(\[WARN\] \[settings\]    7\|1\.50\|0xff\n)" +
                              time + R"(\[INFO\] \[main\] two\\nlines\n$)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, BeforeOpenOnlyWarningsReachStderr) {
    testing::internal::CaptureStderr();
    mc::log::warn("settings", "early warning {}", 1);
    mc::log::info("app", "early info");
    mc::log::error("app", "early error");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] [WARN] [settings] early warning 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] [ERROR] [app] early error\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("early info"), std::string::npos) << err;

    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    EXPECT_EQ(readAll(log), "");
}

TEST_F(LogTest, DebugGoesToFileOnlyAndWarningsToBoth) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    testing::internal::CaptureStderr();
    mc::log::debug("pool", "quiet {}", 42);
    mc::log::warn("pool", "loud");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("quiet"), std::string::npos);
    EXPECT_NE(err.find("[WARN] [pool] loud"), std::string::npos);
    const std::string text = readAll(log);
    EXPECT_NE(text.find("] [DEBUG] [pool] quiet 42\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] [WARN] [pool] loud\n"), std::string::npos) << text;
}

TEST_F(LogTest, UnopenableFileStillSendsWarningsToStderr) {
    mc::test::writeTextFile(dir / "blocker", "a file, not a folder");
    mc::log::openFile(dir / "blocker" / "launcher.log");
    testing::internal::CaptureStderr();
    mc::log::info("app", "dropped");
    mc::log::error("app", "still visible");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("still visible"), std::string::npos);
    EXPECT_EQ(err.find("dropped"), std::string::npos);
    EXPECT_EQ(readAll(dir / "blocker"), "a file, not a folder");
}

TEST_F(LogTest, FileIsCloseOnExec) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != log) continue;
        found = true;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    constexpr int threads = 8, perThread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) mc::log::debug("job", "thread {} line {} {}", t, i, std::string(64, 'x'));
        });
    for (auto& th : pool) th.join();

    const std::regex line(R"(\[\d\d:\d\d:\d\d\] \[DEBUG\] \[job\] thread (\d) line (\d+) x{64})");
    std::vector<int> next(threads, 0);
    std::istringstream in(readAll(log));
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines stay in order
    }
    EXPECT_EQ(count, threads * perThread);
}

} // namespace

// Outside text cannot forge a log line: controls show as escapes, and the
// file is the owner's only.
TEST_F(LogTest, OutsideTextCannotForgeLines) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    mc::log::warn("zip", "Skipped entry {}", "evil.txt\n[12:00:00] [INFO] [app] Exit 0\r\x1b[2J\x7f\xc2\x9b tab\there");
    mc::log::info("java", "Привет, мир");
    const std::string text = readAll(log);
    EXPECT_NE(text.find("] [WARN] [zip] Skipped entry evil.txt\\n[12:00:00] [INFO] [app] Exit 0\\r\\x1b[2J\\x7f\\u009b tab\there\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] [INFO] [java] Привет, мир\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
