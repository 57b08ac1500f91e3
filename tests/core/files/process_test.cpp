#include "core/files/process.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files/files.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

mc::CaptureResult sh(const std::string& script, int timeoutSec = 20,
                     std::function<void(std::string_view)> onLine = {}) {
    return mc::runCapture("/bin/sh", {"-c", script}, {}, timeoutSec, std::move(onLine));
}

std::vector<std::string> lines(const std::string& script) {
    std::vector<std::string> got;
    auto r = sh(script, 20, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(r.exitCode, 0) << script;
    return got;
}

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(QuoteArg, WindowsCommandLineRules) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"abc", "abc"},
        {"a b", "\"a b\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"x\\\\\"y", "\"x\\\\\\\\\\\"y\""},
        {"C:\\Users\\Пётр\\java.exe", "C:\\Users\\Пётр\\java.exe"},
        {"tab\there", "\"tab\there\""},
        {"a\\b", "a\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::quoteArg(c.in), c.out) << c.in;
}

TEST(ToValidUtf8, KeepsUtf8AndReadsTheRestAsCp1251) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"привет", "привет"},
        {"\xEF\xF0\xE8\xE2\xE5\xF2", "привет"},   // CP1251
        {"ok \xC0\xAF", "ok АЇ"},                // overlong "/" is not UTF-8
        {"\xED\xA0\x80", "н\u00A0Ђ"},             // a surrogate is not UTF-8
        {"\xD0", "Р"},                             // cut short
        {"a\x98z", "a\xEF\xBF\xBDz"},             // no character in CP1251
        {"[12:00:06] [Render thread/INFO]: \xCF\xF0\xE8\xE2\xE5\xF2, 1", "[12:00:06] [Render thread/INFO]: Привет, 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::toValidUtf8(c.in), c.out) << c.in;
}

TEST(RunCapture, SplitsLinesOnLineFeedsOnly) {
    EXPECT_EQ(lines("printf 'a\\r\\nb\\n\\nc'"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(lines("printf 'x\\r'"), (std::vector<std::string>{"x\r"}));
    EXPECT_EQ(lines("printf 'p\\rq\\r\\r\\n'"), (std::vector<std::string>{"p\rq\r"}));
    EXPECT_TRUE(lines("true").empty());
    // a line longer than one read, split across chunks
    auto longLine = lines("head -c 20000 /dev/zero | tr '\\0' z; echo; echo end");
    ASSERT_EQ(longLine.size(), 2u);
    EXPECT_EQ(longLine[0], std::string(20000, 'z'));
    EXPECT_EQ(longLine[1], "end");

    auto r = sh("printf 'a\\r\\nb\\n\\nc'");
    EXPECT_EQ(r.output, "a\nb\n\nc\n");
    EXPECT_FALSE(r.timedOut);
}

TEST(RunCapture, ConvertsCp1251LinesAndKeepsUtf8) {
    auto r = sh("printf '\\357\\360\\350\\342\\345\\362\\n'; printf 'привет\\n'; printf 'x\\377\\n' >&2");
    EXPECT_EQ(r.output, "привет\nпривет\nxя\n");
}

TEST(RunCapture, CapsCollectedOutputButPassesEveryLine) {
    // 5000 lines of 1000 bytes: the kept output ends with the line crossing 0x3FFFFF
    std::size_t seen = 0;
    auto r = sh("yes $(printf '%01000d' 0) | head -n 5000", 60, [&](std::string_view l) {
        EXPECT_EQ(l.size(), 1000u);
        ++seen;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(seen, 5000u);
    std::size_t kept = 0x3FFFFF / 1001 + 1;
    EXPECT_EQ(r.output.size(), kept * 1001);
    EXPECT_GT(r.output.size(), 0x3FFFFFu);
}

TEST(RunCapture, MissingExecutable) {
    mc::test::TempDir dir;
    auto r = mc::runCapture(dir / "no-such-program", {"x"}, {}, 5);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.output, "Программа не найдена: «" + (dir / "no-such-program").string() + "»");
    EXPECT_FALSE(r.timedOut);

    mc::Process p;
    std::string error;
    mc::Process::Options opt;
    opt.exe = dir / "no-such-program";
    EXPECT_FALSE(p.start(opt, &error));
    EXPECT_EQ(error, r.output);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.wait(), -1);
}

TEST(RunCapture, ExitCodes) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -SEGV $$", 128 + SIGSEGV},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        auto r = sh(c.script);
        EXPECT_EQ(r.exitCode, c.code) << c.script;
        EXPECT_FALSE(r.timedOut);
    }
}

TEST(RunCapture, WorkingFolderAndProgramFromPath) {
    mc::test::TempDir dir;
    auto r = mc::runCapture("pwd", {}, dir.path(), 10);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, fs::canonical(dir.path()).string() + "\n");

    auto missing = mc::runCapture("pwd", {}, dir / "gone", 10);
    EXPECT_EQ(missing.exitCode, -1);
    EXPECT_EQ(missing.output, "Папка запуска не найдена: «" + (dir / "gone").string() + "»");
}

TEST(RunCapture, ArgumentsAreNotSeenByAShell) {
    auto r = mc::runCapture("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$(id)", ";", "*", ""}, {}, 10);
    EXPECT_EQ(r.output, "a b|$(id)|;|*||\n");
}

TEST(RunCapture, ChildGetsDefaultSigpipe) {
    // we ignore SIGPIPE; a pipeline in the child must still end quietly
    auto old = std::signal(SIGPIPE, SIG_IGN);
    auto r = sh("yes | head -n 1");
    std::signal(SIGPIPE, old);
    EXPECT_EQ(r.output, "y\n");
}

// Gone or a zombie waiting for its new parent.
bool processEnded(pid_t pid) {
    auto stat = mc::util::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->compare(close + 1, 3, " Z ") == 0;
}

TEST(RunCapture, TimeoutKillsTheWholeGroup) {
    mc::test::TempDir dir;
    auto pidFile = dir / "pid";
    // the background grandchild holds the pipe too
    std::string script = "sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + pidFile.string() + "' & echo started; sleep 30";
    auto t = Clock::now();
    auto r = sh(script, 1);
    long ms = msSince(t);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 2000);

    auto text = mc::util::readFile(pidFile);
    ASSERT_TRUE(text && text->find('\n') != std::string::npos);
    pid_t grandchild = std::atoi(text->c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(waitFor([&] { return processEnded(grandchild); }, std::chrono::seconds(2)));
}

TEST(RunCapture, TimeoutReturnsWhenAnEscapedDescendantHoldsThePipe) {
    if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid";
    mc::test::TempDir dir;
    auto pidFile = dir / "pid";
    // the grandchild leaves our process group, so the group kill misses it
    std::string script = "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + pidFile.string() +
                         "' & echo started; sleep 30";
    auto t = Clock::now();
    auto r = sh(script, 1);
    long ms = msSince(t);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_LT(ms, 3000);

    ASSERT_TRUE(waitFor([&] { return mc::util::readFile(pidFile).value_or("").find('\n') != std::string::npos; }));
    pid_t escaped = std::atoi(mc::util::readFile(pidFile)->c_str());
    ASSERT_GT(escaped, 0);
    ::kill(escaped, SIGKILL);
}

TEST(Process, OwnKillReportsOneAndOnlyStdioStaysOpen) {
    // descriptors without close-on-exec must not reach the child
    int leaked[3];
    leaked[0] = ::open("/dev/null", O_RDONLY);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    leaked[1] = fds[0];
    leaked[2] = fds[1];

    mc::Process p;
    std::atomic<int> exitSeen{-100};
    p.onExit = [&](int code) { exitSeen = code; };
    mc::Process::Options opt;
    opt.exe = "sleep";
    opt.args = {"30"};
    std::string error;
    ASSERT_TRUE(p.start(opt, &error)) << error;
    for (int fd : leaked) ::close(fd);
    EXPECT_TRUE(p.running());
    pid_t pid = static_cast<pid_t>(p.pid());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getpgid(pid), pid);

    fs::path fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::set<std::string> names;
    auto onlyStdio = [&] {
        names.clear();
        for (const auto& e : fs::directory_iterator(fdDir)) names.insert(e.path().filename().string());
        return names == std::set<std::string>{"0", "1", "2"};
    };
    // the dynamic loader of the new program opens its libraries for a moment;
    // a leaked descriptor would stay
    EXPECT_TRUE(waitFor(onlyStdio, std::chrono::seconds(2))) << "child has " << names.size() << " descriptors";
    EXPECT_EQ(fs::read_symlink(fdDir / "0"), "/dev/null");
    auto out = fs::read_symlink(fdDir / "1").string();
    EXPECT_EQ(out.rfind("pipe:", 0), 0u) << out;
    EXPECT_EQ(fs::read_symlink(fdDir / "2").string(), out);

    p.kill();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(exitSeen.load(), 1);
    EXPECT_FALSE(p.running());
    p.kill(); // after the end: nothing happens
    EXPECT_EQ(p.exitCode(), 1);

    mc::Process never;
    EXPECT_EQ(never.wait(), -1);
    never.kill();
}

TEST(Process, EnvironmentAdditionsAndRemovals) {
    ::setenv("OLVANE_T_REMOVE", "gone", 1);
    ::setenv("OLVANE_T_KEEP", "old", 1);
    ::setenv("OLVANE_T_CASE", "stays", 1);
    std::vector<std::string> env;
    std::mutex m;
    mc::Process p;
    p.onLine = [&](std::string_view l) {
        std::lock_guard lock(m);
        env.emplace_back(l);
    };
    mc::Process::Options opt;
    opt.exe = "env";
    opt.envRemove = {"OLVANE_T_REMOVE", "olvane_t_case"};
    opt.envAdd = {{"OLVANE_T_KEEP", "new"}, {"OLVANE_T_ADD", "1"}, {"OLVANE_T_ADD", "2"}};
    ASSERT_TRUE(p.start(opt, nullptr));
    EXPECT_EQ(p.wait(), 0);
    ::unsetenv("OLVANE_T_REMOVE");
    ::unsetenv("OLVANE_T_KEEP");
    ::unsetenv("OLVANE_T_CASE");

    ASSERT_GE(env.size(), 3u);
    std::vector<std::string> tail(env.end() - 3, env.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"OLVANE_T_KEEP=new", "OLVANE_T_ADD=1", "OLVANE_T_ADD=2"}));
    auto count = [&](std::string_view prefix) {
        return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("OLVANE_T_REMOVE="), 0);
    EXPECT_EQ(count("OLVANE_T_KEEP="), 1);
    EXPECT_EQ(count("OLVANE_T_CASE=stays"), 1); // names are case-sensitive here
    EXPECT_GT(count("PATH="), 0);
}

// Every line, an unterminated tail too, is followed by the end of its read
// before the exit is told: a reader that stores lines per read loses none.
TEST(Process, EachReadsLinesAreFollowedByTheirEnd) {
    std::vector<std::string> events;  // the reader's thread alone writes them until wait returns
    mc::Process p;
    p.onLine = [&](std::string_view l) { events.push_back("line " + std::string(l)); };
    p.onLinesRead = [&] { events.push_back("read"); };
    p.onExit = [&](int) { events.push_back("exit"); };
    mc::Process::Options opt;
    opt.exe = "/bin/sh";
    opt.args = {"-c", "printf 'a\\nb\\n'; sleep 0.1; printf 'c\\nd'"};
    ASSERT_TRUE(p.start(opt, nullptr));
    EXPECT_EQ(p.wait(), 0);
    std::vector<std::string> lines;
    for (const auto& e : events)
        if (e.starts_with("line ")) lines.push_back(e);
    EXPECT_EQ(lines, (std::vector<std::string>{"line a", "line b", "line c", "line d"}));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "exit");
    EXPECT_EQ(events[events.size() - 2], "read");
}

// Output still in the pipe when the child has ended is read too, and told a
// read at a time like the rest: a reader that stores per read never holds it all.
TEST(Process, OutputLeftInThePipeAtTheExitIsToldAReadAtATime) {
    std::vector<std::size_t> between{0};  // bytes of the lines since the last read's end
    std::atomic<std::uint64_t> pid{0};
    mc::Process p;
    p.onLine = [&](std::string_view l) {
        if (between.size() == 1 && between.back() == 0) {
            // the first line holds the reader until the child has ended, the rest still in the pipe
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until) {
                while (pid.load() == 0) std::this_thread::yield();
                std::string stat;
                if (!std::getline(std::ifstream("/proc/" + std::to_string(pid.load()) + "/stat"), stat)) break;
                const std::size_t close = stat.rfind(')');
                if (close != std::string::npos && stat.compare(close, 3, ") Z") == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        between.back() += l.size() + 1;
    };
    p.onLinesRead = [&] { between.push_back(0); };
    mc::Process::Options opt;
    opt.exe = "/bin/sh";
    // 6,000 lines of 9 bytes: within the pipe's buffer, so the child ends without waiting for us
    opt.args = {"-c", "i=0; while [ $i -lt 6000 ]; do echo 12345678; i=$((i+1)); done"};
    ASSERT_TRUE(p.start(opt, nullptr));
    pid = p.pid();
    EXPECT_EQ(p.wait(), 0);
    std::size_t total = 0;
    for (const std::size_t bytes : between) {
        total += bytes;
        EXPECT_LE(bytes, 8192u + 9u);
    }
    EXPECT_EQ(total, 6000u * 9u);
}

TEST(Process, DestroyedWhileRunningLeavesAWorkingReader) {
    struct Seen {
        std::atomic<bool> line{false};
        std::atomic<int> code{-100};
    };
    auto seen = std::make_shared<Seen>();
    {
        auto p = std::make_unique<mc::Process>();
        p->onLine = [seen](std::string_view l) {
            if (l == "late") seen->line = true;
        };
        p->onExit = [seen](int code) { seen->code = code; };
        mc::Process::Options opt;
        opt.exe = "/bin/sh";
        opt.args = {"-c", "sleep 0.2; echo late; exit 4"};
        ASSERT_TRUE(p->start(opt, nullptr));
    }
    EXPECT_TRUE(waitFor([&] { return seen->code.load() == 4; }));
    EXPECT_TRUE(seen->line.load());
}

TEST(Process, EndsAtTheChildsExitThoughADescendantHoldsThePipe) {
    // The background sleep keeps the pipe open for a minute; the end is the
    // shell's exit, and everything the shell wrote before it is still read.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> lines;
        std::atomic<int> code{-100};
    };
    auto seen = std::make_shared<Seen>();
    mc::Process p;
    p.onLine = [seen](std::string_view l) {
        std::lock_guard lock(seen->mutex);
        seen->lines.emplace_back(l);
    };
    p.onExit = [seen](int code) { seen->code = code; };
    mc::Process::Options opt;
    opt.exe = "/bin/sh";
    opt.args = {"-c", "sleep 60 & echo $!; i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; exit 4"};
    ASSERT_TRUE(p.start(opt, nullptr));
    EXPECT_TRUE(waitFor([&] { return seen->code.load() == 4; }, std::chrono::seconds(10)));
    EXPECT_FALSE(p.running());
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->lines.size(), 2001u);
    EXPECT_EQ(seen->lines.back(), "line1999");
    const pid_t descendant = std::atoi(seen->lines.front().c_str());
    ASSERT_GT(descendant, 0);
    EXPECT_FALSE(processEnded(descendant));
    ::kill(descendant, SIGKILL);
}

TEST(Process, MayBeDroppedFromItsOwnExitCallback) {
    auto holder = std::make_shared<std::unique_ptr<mc::Process>>(std::make_unique<mc::Process>());
    std::atomic<bool> done{false};
    (*holder)->onExit = [holder, &done](int) {
        holder->reset();
        done = true;
    };
    mc::Process::Options opt;
    opt.exe = "true";
    ASSERT_TRUE((*holder)->start(opt, nullptr));
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
}

} // namespace

namespace {

// Output without line feeds is searched only where it is new and kept up to
// 64 KiB a line: 64 MiB of it is read in a few hundred milliseconds, where a
// search from the line's start each time would take minutes.
TEST(RunCapture, LongOutputWithoutLineFeedsStaysLinear) {
    std::vector<std::string> got;
    const auto start = Clock::now();
    auto r = sh("head -c 67108864 /dev/zero | tr '\\0' 'a'; printf '\\nnext\\r\\n'; head -c 100000 /dev/zero | tr '\\0' '\\r'",
                60, [&](std::string_view l) { got.emplace_back(l); });
    const long ms = msSince(start);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(got.size(), 3u);
    // a cut line says so, and how long it was
    EXPECT_EQ(got[0], std::string(64 * 1024 - 64, 'a') + " [cut: the line had 67108864 bytes]");
    EXPECT_EQ(got[1], "next");
    EXPECT_EQ(got[2], std::string(64 * 1024 - 64, '\r') + " [cut: the line had 100000 bytes]");
    EXPECT_LT(ms, 5000);
}

// A cut line ends at a character boundary, so it stays UTF-8 and is not
// misread as CP1251.
TEST(RunCapture, CutLineKeepsWholeCharacters) {
    std::vector<std::string> got;
    auto r = sh("printf 'x'; i=0; while [ $i -lt 40000 ]; do printf 'жж'; i=$((i+1)); done; printf '\\n'", 60,
                [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(got.size(), 1u);
    const std::string mark = " [cut: the line had 160001 bytes]";
    ASSERT_EQ(got[0].size(), 64u * 1024 - 65 + mark.size());
    EXPECT_EQ(got[0].substr(0, 3), "xж");
    EXPECT_TRUE(got[0].ends_with("жж" + mark));
    EXPECT_EQ(mc::toValidUtf8(got[0]), got[0]);
}

} // namespace
