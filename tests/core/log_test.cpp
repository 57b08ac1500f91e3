/*
 * Runs the process-wide log writer against real files in a temporary folder and judges it by what
 * lands in the file and on captured stderr. The writer keeps its state between calls, so the
 * fixture closes the file around each of its tests, and a test opens its file before it logs.
 * Limits on repeated lines are driven by a fake clock, while the periodic write of held counts
 * also needs real waiting. The small helpers read the file back, split it into lines, count
 * matches and produce bulk text. One test starts this same binary again to see what process exit
 * writes.
 */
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

#include <cstdlib>
#include <filesystem>

#include "core/base/log.h"
#include "core/files/files.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

// Counts its formatting.
struct Formatted {
    // A pointer, so copies made while the arguments are passed along still add to the test's one
    // counter.
    int* count;
};
template <>
struct fmt::formatter<Formatted> : fmt::formatter<int> {
    // Increments first and prints the result, so the text holds the ordinal of the formatting: the
    // first call prints 1, the hundredth 100. Tests use that number to tell which call reached the
    // file.
    auto format(const Formatted& f, fmt::format_context& ctx) const { return fmt::formatter<int>::format(++*f.count, ctx); }
};

namespace {

// The fallback text keeps a missing file apart from an empty one: comparing with "" passes only if
// the file exists and has no content.
std::string readAll(const fs::path& p) { return mc::util::readFile(p).value_or("<missing>"); }

// Leaves the writer without a file before and after each test.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { mc::log::closeFile(); }
    // Runs before the fixture's members are destroyed, so the writer lets go of its file while dir
    // still exists.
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

    // Opening the same path again, with no close between, is what starts a new run here: the
    // current file becomes the .old one and an empty file takes its place.
    mc::log::openFile(log);
    EXPECT_EQ(readAll(log), "");
    EXPECT_NE(readAll(old).find("run one"), std::string::npos);
    mc::log::info("app", "run two");

    mc::log::openFile(log);
    const std::string previous = readAll(old);
    EXPECT_NE(previous.find("run two"), std::string::npos);
    // The second rotation must replace the .old file. Appending to it would keep "run one" and let
    // it grow with each start.
    EXPECT_EQ(previous.find("run one"), std::string::npos);
    EXPECT_EQ(readAll(log), "");
}

TEST_F(LogTest, LineFormat) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    mc::log::info("app", "Olvane Launcher {} starting, data dir {}", "2.0.0", dir.path());
    // write takes a finished message, not a format, so the braces must come out as they are.
    mc::log::write(mc::log::Error, "download", "raw {} text");
    // Width 4 turns 7 into three spaces and the digit. With the space after the tag, that makes
    // the four spaces in the expected pattern.
    mc::log::warn("settings", "{:>4}|{:.2f}|{:#x}", 7, 1.5, 255);
    mc::log::write(mc::log::Info, "main", "two\nlines");

    const std::string text = readAll(log);
    const std::string time = R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] )";
    // The quotes around the path are optional because a formatted path may come out quoted. The
    // pattern covers the whole text from first to last line, so an extra or missing line fails
    // too.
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
    // Lines logged before the file was opened are not held back and replayed into it: the warning
    // and the error went to stderr alone, the info line nowhere.
    EXPECT_EQ(readAll(log), "");
}

TEST_F(LogTest, DebugGoesToFileOnlyAndWarningsToBoth) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    // Capture starts after the file is open, so the checks see just the output of the two calls
    // below.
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
    // A regular file stands where a folder is needed, so opening fails for any user, even one whom
    // file permissions would not stop.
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
        // Each entry links to what the descriptor has open, so comparing link targets finds the
        // log's descriptor without asking the writer for it. The error_code form gives an empty
        // path instead of throwing for an entry that cannot be read.
        if (fs::read_symlink(entry.path(), ec) != log) continue;
        found = true;
        int fd = std::stoi(entry.path().filename().string());
        // Without this flag a program started by exec would inherit the descriptor and keep the
        // log file open.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Guards against a loop that matched nothing and so checked nothing.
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
    // The number each thread's next line must carry. Lines of different threads may interleave
    // freely, so order is checked per thread, not over the whole file.
    std::vector<int> next(threads, 0);
    std::istringstream in(readAll(log));
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines stay in order
    }
    // A thread's missing last lines would leave no gap in its numbers; the total of 8 * 200 = 1600
    // catches them.
    EXPECT_EQ(count, threads * perThread);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the line feed and gives no empty entry after a final one, so the size of the
    // result is the number of lines.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(LogTest, AFloodOfOneWarningIsCountedAndWrittenOncePerInterval) {
    // With time in the test's hands the whole flood falls into one interval, however slow the
    // machine.
    mc::test::FakeClock clock;
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    testing::internal::CaptureStderr();
    // what a hostile signalling server made of 200,000 peer_joined messages
    for (int i = 0; i < 200000; ++i) {
        // The numbers differ in each call but the format does not, and the format decides the kind
        // here: past the burst these lines are counted together.
        mc::log::warn("p2p", "Ignoring peer (id of {} bytes, {} peers known)", 70000 + i, i);
        if (i == 100000) mc::log::info("p2p", "another kind in between");
    }
    std::vector<std::string> lines = linesOf(readAll(log));
    // The burst of warnings plus the one info line. A line of another kind in the middle neither
    // ends the count nor is held back by it.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(mc::log::kBurst) + 1) << readAll(log);
    EXPECT_NE(lines[0].find("[WARN] [p2p] Ignoring peer (id of 70000 bytes, 0 peers known)"), std::string::npos);
    EXPECT_NE(lines.back().find("[INFO] [p2p] another kind in between"), std::string::npos);

    // the interval over, the next line of the kind brings the count along
    clock.advance(mc::log::kIntervalMs);
    mc::log::warn("p2p", "Ignoring peer (id of {} bytes, {} peers known)", 1, 1);
    lines = linesOf(readAll(log));
    // Three more than the burst: the info line, the line with the count, and the warning that
    // brought it.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(mc::log::kBurst) + 3);
    // The count line quotes the format with its placeholders unfilled, since it stands for many
    // lines with different values.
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
    // Burst + 3 lines from before, at most a burst and a count for each of ten rounds, and the
    // closing info line. It is an upper bound because the single warning above may already have
    // used part of the first round's burst.
    EXPECT_LE(lines.size(), static_cast<std::size_t>(mc::log::kBurst + 3 + 10 * (mc::log::kBurst + 1) + 1));
    EXPECT_LT(fs::file_size(log), 64u * 1024);
    EXPECT_NE(lines[lines.size() - 2].find("more lines like this were not written"), std::string::npos);
    EXPECT_NE(lines.back().find("quiet again"), std::string::npos);
    EXPECT_LT(err.size(), 64u * 1024);  // stderr is spared too
}

TEST_F(LogTest, ALineTheLimitDropsIsNeverFormatted) {
    mc::test::FakeClock clock;
    mc::log::openFile(dir / "launcher.log");
    int formatted = 0;
    for (int i = 0; i < 1000; ++i) mc::log::debug("test", "line {}", Formatted{&formatted});
    // Formatting is the costly part of a dropped line, so the limit has to decide from the format
    // alone, before the arguments are touched.
    EXPECT_EQ(formatted, mc::log::kBurst);
    // an error's text decides whether it is written, so each one is formatted
    formatted = 0;
    for (int i = 0; i < 100; ++i) mc::log::error("test", "error {}", Formatted{&formatted});
    EXPECT_EQ(formatted, 100);
    // Each error prints a new ordinal, so no two texts are equal and even the hundredth is
    // written, far past the burst.
    EXPECT_NE(readAll(dir / "launcher.log").find("[ERROR] [test] error 100"), std::string::npos);
}

TEST_F(LogTest, ARepeatedMessageIsOneKindAndAClockSetBackStartsANewInterval) {
    mc::test::FakeClock clock;
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    for (int i = 0; i < 50; ++i) mc::log::write(mc::log::Debug, "ui", "same text");
    // A plain message has no format, so its text is the kind: these fifty differ and all are
    // written, while the fifty equal ones above stop at the burst.
    for (int i = 0; i < 50; ++i) mc::log::write(mc::log::Debug, "ui", "text " + std::to_string(i));
    EXPECT_EQ(linesOf(readAll(log)).size(), static_cast<std::size_t>(mc::log::kBurst) + 50);
    // One hour back. An interval judged only by time passed would stay open until the clock caught
    // up, and the held count with it.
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
        // The running number makes each message a kind of its own, so the repeat limit drops none
        // and the size bound alone decides what stays.
        const std::string message = "line " + std::to_string(count) + " " + pad;
        mc::log::write(mc::log::Info, "test", message);
        // Time, level, tag and line end take 26 bytes; 30 is a rough figure that runs slightly
        // high. The total still goes well past the bound, so older lines must be removed.
        written += message.size() + 30;
    }
    EXPECT_LE(fs::file_size(log), mc::log::kMaxFileBytes);
    // Trimming must leave a useful amount of history: at least half the bound, not a nearly empty
    // file.
    EXPECT_GE(fs::file_size(log), mc::log::kMaxFileBytes / 2);
    const std::vector<std::string> lines = linesOf(readAll(log));
    // whole lines only, the newest last, a note where older ones went
    const std::regex line(R"(\[\d\d:\d\d:\d\d\] \[(INFO|WARN)\] \[(test|log)\] .*)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l.substr(0, 80);
    EXPECT_NE(lines.front().find("[WARN] [log] Older lines removed"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("line " + std::to_string(count - 1) + " x"), std::string::npos);
    int previous = -1;
    // Starts after the note about removed lines. The first number kept is arbitrary, hence -1 for
    // "none yet"; from there on each must be one higher than the last.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const int n = std::stoi(lines[i].substr(lines[i].find("line ") + 5));
        if (previous >= 0) {
            ASSERT_EQ(n, previous + 1) << "nothing lost in the part kept";
        }
        previous = n;
    }
    // The file from before is moved aside at opening, and trimming the current file must leave it
    // alone.
    EXPECT_EQ(readAll(dir / "launcher.log.old"), "the run before\n");
}

// Waits until pred holds, at most 20 s (the step takes about a second).
template <class Pred>
bool waitFor(Pred pred) {
    // Real time, independent of any fake clock, so the wait ends even when a test holds its own
    // clock still.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Steps on by one character, so overlapping matches count: "zzzz" occurs three times in six
    // z's.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Writes lines of about 180 bytes until about bytes have gone out.
void fill(std::uintmax_t bytes, const std::string& label) {
    const std::string pad(150, 'x');
    for (std::uintmax_t written = 0, i = 0; written < bytes; ++i) {
        const std::string message = label + " " + std::to_string(i) + " " + pad;
        mc::log::write(mc::log::Info, "test", message);
        written += message.size() + 30;
    }
}

// The bound holds on the file the log writes, wherever it went: moved aside,
// the log goes on in a new file at its name; moved with its whole folder
// (no new file can be made), the moved file itself is trimmed.
TEST_F(LogTest, TheBoundHoldsOnAFileMovedAside) {
    const fs::path log = dir / "logs" / "launcher.log";
    mc::log::openFile(log);
    mc::log::info("app", "first line");
    // On this platform an open descriptor follows the file through a rename, so the writer still
    // has aside.log open although its name is gone.
    fs::rename(log, dir / "logs" / "aside.log");
    fill(mc::log::kMaxFileBytes * 2 + 4321, "moved");
    // One line of slack above the bound is allowed for the moved file. "first line" must still be
    // in it: the writer moves on to a new file instead of trimming this one.
    EXPECT_LE(fs::file_size(dir / "logs" / "aside.log"), mc::log::kMaxFileBytes + mc::log::kMaxLineBytes);
    EXPECT_NE(readAll(dir / "logs" / "aside.log").find("first line"), std::string::npos);
    ASSERT_TRUE(fs::exists(log));
    EXPECT_LE(fs::file_size(log), mc::log::kMaxFileBytes);
    mc::log::info("app", "newest line");
    EXPECT_NE(readAll(log).find("newest line"), std::string::npos);

    fs::rename(dir / "logs", dir / "gone");
    fill(mc::log::kMaxFileBytes * 2 + 999, "folder moved");
    mc::log::info("app", "still written");
    // The missing folder must not be made again just to log; the file in its new place takes the
    // lines and is trimmed there.
    EXPECT_FALSE(fs::exists(log));
    const fs::path moved = dir / "gone" / "launcher.log";
    EXPECT_LE(fs::file_size(moved), mc::log::kMaxFileBytes);
    EXPECT_GE(fs::file_size(moved), mc::log::kMaxFileBytes / 2);
    const std::vector<std::string> lines = linesOf(readAll(moved));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("[WARN] [log] Older lines removed"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("still written"), std::string::npos);
}

bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the sequence length: 0xD1, which starts "я", shifted
        // right by 5 is 6, so two bytes. A continuation byte in first place gives 0 and fails.
        // This checks the shape alone, enough to notice a character cut in half.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// One huge line is cut with a mark and never takes the log with it; a tail
// without any line end (another writer's) is kept, not emptied.
TEST_F(LogTest, AHugeLineIsCutAndTheLogKeepsItsLines) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    // Stops 64 KiB short of the bound, so the huge lines that follow push the file over it and
    // force trimming.
    fill(mc::log::kMaxFileBytes - (64u << 10), "before");
    // Three ways to go wrong at the cut: one-byte text, two-byte characters that could be split,
    // and line feeds that grow when written as escapes.
    for (const std::string& piece : {std::string("a"), std::string("я"), std::string("\n")}) {
        SCOPED_TRACE(piece == "\n" ? "line feeds" : piece);
        std::string huge;
        while (huge.size() < (4u << 20)) huge += piece;
        mc::log::write(mc::log::Info, "test", huge);
        mc::log::info("test", "after the huge line");
        const std::string text = readAll(log);
        const std::vector<std::string> lines = linesOf(text);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_NE(lines.back().find("after the huge line"), std::string::npos);
        const std::string& cut = lines[lines.size() - 2];
        // The added 1 is the line feed that linesOf removed, since the limit covers the line as it
        // stands in the file.
        EXPECT_LE(cut.size() + 1, mc::log::kMaxLineBytes);
        EXPECT_GT(cut.size(), mc::log::kMaxLineBytes / 2);
        // The mark gives the size of the message as passed in, before escapes and before the cut.
        EXPECT_NE(cut.find("[cut: the message had " + std::to_string(huge.size()) + " bytes]"), std::string::npos);
        EXPECT_TRUE(validUtf8(cut));
        EXPECT_GT(countOf(text, "] [INFO] [test] before "), 1000u);  // older lines kept
        EXPECT_LE(fs::file_size(log), mc::log::kMaxFileBytes);
    }

    mc::log::closeFile();
    // One unbroken run of 100 bytes over the bound. Trimming that looks for the next line end
    // would find none and could throw everything away.
    mc::test::writeTextFile(log, std::string(mc::log::kMaxFileBytes + 100, 'z'));
    // Unlike openFile in the rotation test, this keeps what the file already holds and writes
    // behind it.
    mc::log::appendToFile(log);
    mc::log::info("test", "appended");
    const std::string text = readAll(log);
    EXPECT_LE(text.size(), mc::log::kMaxFileBytes);
    EXPECT_GT(countOf(text, "zzzz"), 1000u) << text.size() << " " << text.substr(0, 200);
    EXPECT_NE(text.find("appended"), std::string::npos);
}

// Past the burst an ERROR that says something new (another job) is written;
// repeats of the last one are counted, and the count arrives when the
// interval ends, by itself, with no later line to bring it.
TEST_F(LogTest, DistinctErrorsAreWrittenAndCountsComeWhenTheIntervalEnds) {
    mc::test::FakeClock clock;
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    testing::internal::CaptureStderr();
    // One format but a new text each time, so all 2 * kBurst errors must appear, unlike warnings,
    // where the format alone counts.
    for (int i = 0; i < 2 * mc::log::kBurst; ++i) mc::log::error("job", "Job {} failed: {}", "job-" + std::to_string(i), "disk full");
    for (int i = 0; i < 2 * mc::log::kBurst; ++i) mc::log::error("job", "Job {} failed: {}", "same-job", "disk full");
    for (int i = 0; i < 2 * mc::log::kBurst; ++i) mc::log::warn("job", "Retrying {}", i);  // warnings only counted
    testing::internal::GetCapturedStderr();
    std::string text = readAll(log);
    for (int i = 0; i < 2 * mc::log::kBurst; ++i)
        EXPECT_NE(text.find("Job job-" + std::to_string(i) + " failed"), std::string::npos) << i;
    // The first of these differs from the error before it and is written; the other 2 * kBurst - 1
    // repeat it and are counted.
    EXPECT_EQ(countOf(text, "Job same-job failed"), 1u);
    EXPECT_EQ(countOf(text, "] [WARN] [job] Retrying"), static_cast<std::size_t>(mc::log::kBurst));

    clock.advance(mc::log::kIntervalMs - 1);
    // Moving the fake clock does not make the writer's timer run; that takes real time. The sleep
    // gives it a chance to write too early, one millisecond before the interval ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a timer turn: nothing is due yet
    EXPECT_EQ(readAll(log), text);
    clock.advance(1);
    const std::string errors = std::to_string(2 * mc::log::kBurst - 1) +
                               " more lines like this were not written: Job {} failed: {}";
    const std::string warnings =
        std::to_string(mc::log::kBurst) + " more lines like this were not written: Retrying {}";
    // The check stores each read in text, so the failure message and the checks after it see the
    // latest content.
    ASSERT_TRUE(waitFor([&] {
        text = readAll(log);
        return text.find(errors) != std::string::npos && text.find(warnings) != std::string::npos;
    })) << text;
    EXPECT_NE(text.find("[ERROR] [job] " + errors), std::string::npos);
    EXPECT_NE(text.find("[WARN] [job] " + warnings), std::string::npos);
}

// The program's exit writes what is still counted (a signal ends the program
// through the same exit). The writing half runs in a process of its own and
// ends by returning from main, with the log still open.
TEST(LogExit, ExitWritesTheHeldCount) {
    if (const char* path = std::getenv("OLVANE_LOG_EXIT_TEST")) {
        mc::log::openFile(path);
        for (int i = 0; i < mc::log::kBurst + 7; ++i) mc::log::warn("app", "Same warning");
        // No closeFile here, and no LogTest fixture, whose TearDown would close the file: closing
        // also writes held counts and would hide an exit that does not.
        return;
    }
    mc::log::closeFile();
    mc::test::TempDir dir;
    const fs::path log = dir / "launcher.log";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The link names the running binary itself, whatever the working folder or the way it was
    // started.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::setenv("OLVANE_LOG_EXIT_TEST", log.c_str(), 1);
    // The filter is built from this test's own name, so the child runs this one test and, seeing
    // the variable, takes the writing branch above instead of starting another child.
    const int rc = mc::test::runProgram(
        {self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, dir / "out.txt");
    ::unsetenv("OLVANE_LOG_EXIT_TEST");
    EXPECT_EQ(rc, 0) << readAll(dir / "out.txt");
    const std::string text = readAll(log);
    EXPECT_EQ(countOf(text, "] [WARN] [app] Same warning\n"), static_cast<std::size_t>(mc::log::kBurst));
    EXPECT_NE(text.find("] [WARN] [app] 7 more lines like this were not written: Same warning\n"), std::string::npos)
        << text;
}

} // namespace

// Outside text cannot forge a log line: controls show as escapes, and the
// file is the owner's only.
TEST_F(LogTest, OutsideTextCannotForgeLines) {
    const fs::path log = dir / "launcher.log";
    mc::log::openFile(log);
    // Holds a line feed followed by a believable log line, a carriage return, a terminal escape,
    // DEL and the two-byte control U+009B. All of these must show as escapes; the tab may stay.
    mc::log::warn("zip", "Skipped entry {}", "evil.txt\n[12:00:00] [INFO] [app] Exit 0\r\x1b[2J\x7f\xc2\x9b tab\there");
    mc::log::info("java", "Привет, мир");
    const std::string text = readAll(log);
    EXPECT_NE(text.find("] [WARN] [zip] Skipped entry evil.txt\\n[12:00:00] [INFO] [app] Exit 0\\r\\x1b[2J\\x7f\\u009b tab\there\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] [INFO] [java] Привет, мир\n"), std::string::npos) << text;
    // Two messages, two line feeds: the one inside the entry name started no line of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
