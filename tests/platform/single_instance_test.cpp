#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "support/build_paths.h"
#include "support/test_env.h"

using namespace std::chrono_literals;
using mc::platform::InstanceLock;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// What a primary's listener reported.
struct Requests {
    std::mutex m;
    std::condition_variable cv;
    int shows = 0;
    std::vector<std::string> ignored;

    InstanceLock::Handlers handlers() {
        return {[this] {
                    std::lock_guard l(m);
                    ++shows;
                    cv.notify_all();
                },
                [this](const std::string& why) {
                    std::lock_guard l(m);
                    ignored.push_back(why);
                    cv.notify_all();
                }};
    }
    bool waitShows(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 5s, [&] { return shows >= n; });
    }
    bool waitIgnored(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 5s, [&] { return ignored.size() >= n; });
    }
    int showCount() {
        std::lock_guard l(m);
        return shows;
    }
};

std::string socketPath(const mc::test::TempDir& dir) { return (dir / "olvane-launcher.sock").string(); }

// A raw client: connects and returns the socket (-1 when refused).
int connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAndClose(const std::string& path, const std::string& bytes) {
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    ::close(fd);
}

// The probe program with its stdout on a pipe.
struct Probe {
    pid_t pid = -1;
    int out = -1;
    std::string buffered;

    // runtimeDir: its XDG_RUNTIME_DIR, when given (another session's).
    explicit Probe(std::vector<std::string> args, const std::string& runtimeDir = {}) {
        args.insert(args.begin(), mc::test::instanceProbeBinary());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
            if (runtimeDir.empty() || !std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) envText.emplace_back(*e);
        if (!runtimeDir.empty()) envText.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        out = p[0];
    }
    ~Probe() {
        kill();
        if (out >= 0) ::close(out);
    }
    // Next line of output; empty after 5 s or at the end.
    std::string line() {
        const auto until = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                std::string l = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
            char buf[256];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) return {};
            buffered.append(buf, std::size_t(n));
        }
    }
    // Exit code; -1 when it died by a signal.
    int wait() {
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill() {
        if (pid < 0) return;
        ::kill(pid, SIGKILL);
        wait();
    }
};

// Runs the probe to its end: its first line and exit code.
std::pair<std::string, int> runProbe(const mc::test::TempDir& dir) {
    Probe p({dir.path().string()});
    std::string first = p.line();
    return {first, p.wait()};
}

} // namespace

TEST(SingleInstance, SecondProcessAsksTheFirstToShowAndEnds) {
    mc::test::TempDir dir;
    InstanceLock first(dir.path());
    ASSERT_TRUE(first.primary());
    Requests req;
    first.setHandlers(req.handlers());

    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(runProbe(dir), std::make_pair(std::string("secondary"), 0));
        EXPECT_TRUE(req.waitShows(n));
    }
    // A second lock in this process is a second copy as well: flock is per open file.
    InstanceLock again(dir.path());
    EXPECT_FALSE(again.primary());
    EXPECT_TRUE(req.waitShows(3));
    EXPECT_TRUE(req.ignored.empty());
}

TEST(SingleInstance, FirstCopyInAnotherProcessAndAStaleSocketAfterItDies) {
    mc::test::TempDir dir;
    Probe holder({dir.path().string(), "hold"});
    ASSERT_EQ(holder.line(), "primary");
    {
        InstanceLock second(dir.path());
        EXPECT_FALSE(second.primary());
    }
    EXPECT_EQ(holder.line(), "show");

    // Killed without clean-up: the lock goes with the process, the socket file stays.
    holder.kill();
    ASSERT_TRUE(std::filesystem::exists(socketPath(dir)));
    InstanceLock next(dir.path());
    ASSERT_TRUE(next.primary());
    Requests req;
    next.setHandlers(req.handlers());
    EXPECT_EQ(runProbe(dir).first, "secondary");
    EXPECT_TRUE(req.waitShows(1));
}

TEST(SingleInstance, OnlyTheWordShowIsAccepted) {
    mc::test::TempDir dir;
    InstanceLock first(dir.path());
    Requests req;
    first.setHandlers(req.handlers());

    const std::vector<std::string> others = {
        "hide", "SHOW", "show me", "showshow", "", std::string("\0show", 5), "sh", "show\n\n",
        std::string(4000, 'x'), "show\r\n"};
    for (std::size_t i = 0; i < others.size(); ++i) {
        sendAndClose(socketPath(dir), others[i]);
        ASSERT_TRUE(req.waitIgnored(i + 1)) << i;
        EXPECT_EQ(req.ignored[i], "unknown command refused") << i;
    }
    EXPECT_EQ(req.showCount(), 0);

    // The listener is still there for the real word.
    sendAndClose(socketPath(dir), "show\n");
    EXPECT_TRUE(req.waitShows(1));
}

TEST(SingleInstance, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    mc::test::TempDir dir;
    InstanceLock first(dir.path());
    Requests req;
    first.setHandlers(req.handlers());
    // Open the folder and socket to everyone so the connection reaches the
    // listener: the credential check, not the folder mode, must refuse it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socketPath(dir).c_str(), 0777), 0);

    const std::string path = socketPath(dir);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        ::send(fd, "show", 4, MSG_NOSIGNAL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(req.waitIgnored(1));
    EXPECT_EQ(req.ignored[0], "connection from uid 65534 refused");
    EXPECT_EQ(req.showCount(), 0);
}

TEST(SingleInstance, ListenerStopsAtOnceWhileAClientSaysNothing) {
    mc::test::TempDir dir;
    std::string sock = socketPath(dir);
    int silent = -1;
    std::optional<InstanceLock> first(std::in_place, dir.path());
    silent = connectTo(sock);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(100ms);  // the listener now waits for its word
    const auto t0 = std::chrono::steady_clock::now();
    first.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    ::close(silent);
    EXPECT_LT(took, 500ms);
    EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(SingleInstance, ShowBeforeHandlersIsDeliveredLater) {
    mc::test::TempDir dir;
    InstanceLock first(dir.path());
    EXPECT_EQ(runProbe(dir).first, "secondary");
    std::this_thread::sleep_for(100ms);
    Requests req;
    first.setHandlers(req.handlers());
    EXPECT_TRUE(req.waitShows(1));
}

TEST(SingleInstance, WithoutAUsableFolderTheProgramRunsAlone) {
    for (const char* folder : {"", "/nonexistent/olvane"}) {
        InstanceLock lock{std::filesystem::path(folder)};
        EXPECT_TRUE(lock.primary()) << folder;
    }
}

TEST(SingleInstance, FolderIsThePrivateRuntimeDirElseOurOwnTmpFolder) {
    mc::test::TempDir rt;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    const std::string own = "/tmp/olvane-launcher-" + std::to_string(::geteuid());

    ASSERT_EQ(::chmod(rt.path().c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", rt.path().c_str(), 1);
    EXPECT_EQ(mc::platform::singleInstanceFolder(), rt.path());

    ASSERT_EQ(::chmod(rt.path().c_str(), 0770), 0);  // others could plant a socket there
    EXPECT_EQ(mc::platform::singleInstanceFolder(), own);
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(mc::platform::singleInstanceFolder(), own);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(mc::platform::singleInstanceFolder(), own);
    struct stat st{};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

// A client that connects and stays silent holds up neither another copy's
// "show" nor the end of the listener: each client is heard on its own.
TEST(SingleInstance, ASilentClientHoldsUpNeitherShowNorStop) {
    mc::test::TempDir dir;
    const std::string sock = socketPath(dir);
    std::optional<InstanceLock> first(std::in_place, dir.path());
    Requests req;
    first->setHandlers(req.handlers());
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(connectTo(sock));
        ASSERT_GE(silent.back(), 0);
    }
    // the silent ones stay connected while another copy asks
    sendAndClose(sock, "show");
    const bool shown = req.waitShows(1);
    // a stuck listener lets go once the silent clients leave
    auto closeSilent = [&] {
        for (int fd : silent) ::close(fd);
        silent.clear();
    };
    if (!shown) closeSilent();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(req.ignored.empty());

    // Stopping with silent clients still there: joined without waiting for them.
    silent.push_back(connectTo(sock));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        first.reset();
        stopped = true;
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stopped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const bool stoppedInTime = stopped;
    closeSilent();
    stopper.join();
    EXPECT_TRUE(stoppedInTime);
}

// A silent client is let go after its time and named in the report.
TEST(SingleInstance, ASilentClientTimesOut) {
    mc::test::TempDir dir;
    InstanceLock first(dir.path());
    Requests req;
    first.setHandlers(req.handlers());
    const int fd = connectTo(socketPath(dir));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(req.waitIgnored(1));
    EXPECT_EQ(req.ignored[0], "request timed out");
    // the listener closed its end
    char c;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}

// When the temporary folder's launcher path belongs to another user, the
// lock moves to a folder in our home rather than running without one (two
// copies as the first).
TEST(SingleInstance, TmpFolderOfAnotherUserFallsBackToOurHome) {
    mc::test::TempDir tmp, home;
    const fs::path taken = tmp / ("olvane-launcher-" + std::to_string(::geteuid()));
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    } else {
        ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);  // ours, but others could plant a socket
    }
    const fs::path folder = mc::platform::singleInstanceFolderIn(nullptr, tmp.path(), home.path());
    EXPECT_EQ(folder, home / ".cache" / "olvane-launcher");
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // the same folder every time: one copy holds it, the next one defers
    EXPECT_EQ(mc::platform::singleInstanceFolderIn("", tmp.path(), home.path()), folder);
    InstanceLock one(folder);
    InstanceLock two(folder);
    EXPECT_TRUE(one.primary());
    EXPECT_FALSE(two.primary());

    // a home folder of someone else's is no fallback either
    mc::test::TempDir other;
    fs::create_directories(other / ".cache" / "olvane-launcher");
    ::chmod((other / ".cache" / "olvane-launcher").c_str(), 0777);
    EXPECT_EQ(mc::platform::singleInstanceFolderIn(nullptr, tmp.path(), other.path()), fs::path());
    EXPECT_EQ(mc::platform::singleInstanceFolderIn(nullptr, tmp.path(), "relative/home"), fs::path());
}

// Two copies on one data folder, started from two sessions (two runtime
// folders): the lock is the data folder's, so the second defers. It reaches
// the first through the socket the lock's record names; where it cannot (a
// sandbox that does not see that folder), it learns which process runs. A
// copy on another data folder runs beside them.
TEST(SingleInstance, OneCopyPerDataFolderWhateverTheSession) {
    mc::test::TempDir data, otherData, runA, runB;
    for (const fs::path& run : {runA.path(), runB.path()}) ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
    Probe first({"--data", data.path().string(), "hold"}, runA.path().string());
    ASSERT_EQ(first.line(), "primary");
    EXPECT_TRUE(fs::exists(data / "olvane-launcher.lock"));
    const fs::path socket = runA / mc::platform::singleInstanceSocketName(data.path());
    EXPECT_TRUE(fs::exists(socket));

    Probe second({"--data", data.path().string()}, runB.path().string());
    EXPECT_EQ(second.line(), "handed-over");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(first.line(), "show");

    // the running copy's socket out of reach
    const fs::path away = runA / "away.sock";
    fs::rename(socket, away);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    Probe third({"--data", data.path().string()}, runB.path().string());
    EXPECT_EQ(third.line(), "elsewhere " + std::to_string(first.pid) + " " + host);
    EXPECT_EQ(third.wait(), 0);
    fs::rename(away, socket);

    Probe beside({"--data", otherData.path().string()}, runA.path().string());
    EXPECT_EQ(beside.line(), "primary");
    EXPECT_EQ(beside.wait(), 10);

    // once the first is gone, the next start from any session is the running copy
    first.kill();
    Probe next({"--data", data.path().string(), "hold"}, runB.path().string());
    EXPECT_EQ(next.line(), "primary");
}
