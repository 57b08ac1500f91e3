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
            // each line a message of its own: lines of one format would be counted, not written
            for (int i = 0; i < perThread; ++i)
                mc::log::write(mc::log::Debug, "job", fmt::format("thread {} line {} {}", t, i, std::string(64, 'x')));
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

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(LogTest, AFloodOfOneWarningIsCountedAndWrittenOncePerInterval) {
    mc::test::FakeClock clock;
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    testing::internal::CaptureStderr();
    // what a hostile signalling server made of 200,000 peer_joined messages
    for (int i = 0; i < 200000; ++i) {
        mc::log::warn("p2p", "Ignoring peer (id of {} bytes, {} peers known)", 70000 + i, i);
        if (i == 100000) mc::log::info("p2p", "another kind in between");
    }
    std::vector<std::string> lines = linesOf(readAll(log));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(mc::log::kBurst) + 1) << readAll(log);
    EXPECT_NE(lines[0].find("[WARN] [p2p] Ignoring peer (id of 70000 bytes, 0 peers known)"), std::string::npos);
    EXPECT_NE(lines.back().find("[INFO] [p2p] another kind in between"), std::string::npos);

    // the interval over, the next line of the kind brings the count along
    clock.advance(mc::log::kIntervalMs);
    mc::log::warn("p2p", "Ignoring peer (id of {} bytes, {} peers known)", 1, 1);
    lines = linesOf(readAll(log));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(mc::log::kBurst) + 3);
    EXPECT_NE(lines[lines.size() - 2].find("[WARN] [p2p] " + std::to_string(200000 - mc::log::kBurst) +
                                           " more lines like this were not written: Ignoring peer (id of {} bytes, {} "
                                           "peers known)"),
              std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find("Ignoring peer (id of 1 bytes, 1 peers known)"), std::string::npos);

    // ten more intervals of flood: a burst and a count each, whatever the rate
    for (int interval = 0; interval < 10; ++interval) {
        for (int i = 0; i < 5000; ++i) mc::log::warn("p2p", "Ignoring peer (id of {} bytes, {} peers known)", i, i);
        clock.advance(mc::log::kIntervalMs);
    }
    // a count still open is written when another kind comes after the interval
    mc::log::info("app", "quiet again");
    const std::string err = testing::internal::GetCapturedStderr();
    lines = linesOf(readAll(log));
    EXPECT_LE(lines.size(), static_cast<std::size_t>(mc::log::kBurst + 3 + 10 * (mc::log::kBurst + 1) + 1));
    EXPECT_LT(fs::file_size(log), 64u * 1024);
    EXPECT_NE(lines[lines.size() - 2].find("more lines like this were not written"), std::string::npos);
    EXPECT_NE(lines.back().find("quiet again"), std::string::npos);
    EXPECT_LT(err.size(), 64u * 1024);  // stderr is spared too
}

TEST_F(LogTest, ARepeatedMessageIsOneKindAndAClockSetBackStartsANewInterval) {
    mc::test::FakeClock clock;
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    for (int i = 0; i < 50; ++i) mc::log::write(mc::log::Debug, "ui", "same text");
    for (int i = 0; i < 50; ++i) mc::log::write(mc::log::Debug, "ui", "text " + std::to_string(i));
    EXPECT_EQ(linesOf(readAll(log)).size(), static_cast<std::size_t>(mc::log::kBurst) + 50);
    clock.advance(-3600 * 1000);
    mc::log::write(mc::log::Debug, "ui", "same text");
    const auto lines = linesOf(readAll(log));
    EXPECT_NE(lines[lines.size() - 2].find("[DEBUG] [ui] " + std::to_string(50 - mc::log::kBurst) +
                                           " more lines like this were not written: same text"),
              std::string::npos)
        << lines[lines.size() - 2];
    // closing writes what is still counted
    for (int i = 0; i < mc::log::kBurst + 10; ++i) mc::log::write(mc::log::Debug, "ui", "same text");
    mc::log::closeFile();
    EXPECT_NE(readAll(log).find("[DEBUG] [ui] 11 more lines like this were not written: same text"), std::string::npos);
}

TEST_F(LogTest, TheFileKeepsItsNewestLinesWithinItsBound) {
    const fs::path log = dir / "launcher.log";
    mc::test::writeTextFile(log, "the run before\n");
    mc::log::openFile(log);
    const std::string pad(150, 'x');
    int count = 0;
    for (std::uintmax_t written = 0; written < mc::log::kMaxFileBytes * 2 + 12345; ++count) {
        const std::string message = "line " + std::to_string(count) + " " + pad;
        mc::log::write(mc::log::Info, "test", message);
        written += message.size() + 30;
    }
    EXPECT_LE(fs::file_size(log), mc::log::kMaxFileBytes);
    EXPECT_GE(fs::file_size(log), mc::log::kMaxFileBytes / 2);
    const std::vector<std::string> lines = linesOf(readAll(log));
    // whole lines only, the newest last, a note where older ones went
    const std::regex line(R"(\[\d\d:\d\d:\d\d\] \[(INFO|WARN)\] \[(test|log)\] .*)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l.substr(0, 80);
    EXPECT_NE(lines.front().find("[WARN] [log] Older lines removed"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("line " + std::to_string(count - 1) + " x"), std::string::npos);
    int previous = -1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const int n = std::stoi(lines[i].substr(lines[i].find("line ") + 5));
        if (previous >= 0) {
            ASSERT_EQ(n, previous + 1) << "nothing lost in the part kept";
        }
        previous = n;
    }
    EXPECT_EQ(readAll(dir / "launcher.log.old"), "the run before\n");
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
