/*
 * Starts a program with "--version", collects its standard output and error through one pipe, and
 * turns the way it ended into a result. The parent alternates between checking for the exit and
 * reading the pipe until the program has ended and its output is drained, or the deadline passes.
 * Only then is the process group killed and the program reaped, in that order, because the
 * unreaped process keeps the group id reserved. The verdict is drawn last: timeout first, then
 * death by signal, then exit code, then the printed answer.
 */
#include "update/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace mc::update {

namespace {

constexpr std::string_view kAnswer = "Olvane Launcher ";
constexpr std::size_t kMaxOutput = 64 * 1024;

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as "wait forever".
    return left > 0 ? static_cast<int>(left) : 0;
}

// The answer line's version (printable ASCII, bounded: it goes into a text
// for the user); none when no line answers.
std::optional<std::string> answeredVersion(const std::string& out) {
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view line = std::string_view(out).substr(start, end - start);
        if (line.starts_with(kAnswer)) {
            std::string version;
            // Spaces are dropped, not treated as an end: "1.2 beta" after the prefix becomes
            // "1.2beta". A line with nothing after the prefix still counts as an answer, with an
            // empty version.
            for (char c : line.substr(kAnswer.size()))
                if (c > ' ' && c < 0x7f && version.size() < 40) version += c;
            return version;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> probeEnvironment(const std::filesystem::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view v(*e);
        // The inherited OLVANE_HOME is removed before the new one is added, so the child never
        // sees two entries for it.
        if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("OLVANE_HOME=")) continue;
        env.emplace_back(v);
    }
    env.push_back("OLVANE_HOME=" + home.string());
    return env;
}

std::string lastLine(const std::string& out) {
    std::string s = out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // Trailing line ends are already gone, so "a\nb\n" gives "b" and not an empty line.
    const std::size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

} // namespace

ProbeResult probeProgram(const std::filesystem::path& program, const std::filesystem::path& home,
                         std::chrono::milliseconds bound) {
    ProbeResult r;
    const auto deadline = Clock::now() + bound;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.reason = "не удалось проверить новую версию";
        r.detail = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    const std::string exe = program.string();
    const std::string dir = program.parent_path().string();
    const std::string arg = "--version";
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    std::vector<std::string> envText = probeEnvironment(home);
    std::vector<char*> envp;
    // envp points into the strings of envText, which must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 survive the exec while the
    // pipe's original ends do not. File actions run in the order they are added, so the copies
    // must precede the close from 3 upwards.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The folder changes before the exec, so a relative program path would be looked up from the
    // new folder.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // a group of its own: whatever it starts goes when the bound passes
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes its group id, which is what lets kill(-pid) reach
    // the group.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
        ::close(fds[0]);
        r.reason = "новая версия не запускается: программа повреждена";
        r.detail = std::string("cannot start the program: ") + std::strerror(rc);
        return r;
    }

    // Read until the program has ended (not merely closed its output: a child
    // of it may hold the pipe) or the bound passes. Its exit is noted without
    // reaping it, so its group id cannot be taken by another process before
    // the group is killed.
    std::string out;
    // The two flags are independent: a program can close its output and run on, or end while a
    // descendant still holds the pipe open.
    bool eof = false, ended = false;
    for (;;) {
        siginfo_t info{};
        if (!ended && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            ended = true;
        if (ended && eof) break;
        if (Clock::now() >= deadline) break;
        if (eof) {
            // With the pipe at its end there is nothing to poll, so a short sleep keeps the wait
            // for the exit from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p{fds[0], POLLIN, 0};
        // At most 20 ms per wait, so an exit is noticed soon even when the pipe stays silent.
        // After the exit the timeout is 0 and only output already waiting is collected.
        const int n = ::poll(&p, 1, ended ? 0 : std::min(msLeft(deadline), 20));
        if (n < 0) {
            if (errno != EINTR) eof = true;
            continue;
        }
        if (n == 0) {
            if (ended) break;  // it has ended and nothing more is waiting
            continue;
        }
        char buf[4096];
        // Output beyond kMaxOutput is still read and then dropped; otherwise a talkative program
        // would block on a full pipe and look like a timeout.
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) eof = true;
        else if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    // whatever it started goes with it, then it is reaped
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested before the status, which after a timeout would normally show the SIGKILL sent above
    // and be reported as a crash.
    if (!ended) {
        r.timedOut = true;
        r.reason = "новая версия не ответила за " + std::to_string(bound.count() / 1000) + " с";
        r.detail = "no answer within the bound";
        return r;
    }

    r.detail = "the program printed: " + lastLine(out);
    if (WIFSIGNALED(status)) {
        r.reason = "новая версия не запускается: программа завершилась аварийно (сигнал " +
                   std::to_string(WTERMSIG(status)) + ")";
        return r;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 127 is the code the dynamic loader exits with when a shared library cannot be found.
    if (code == 127) r.reason = "новая версия не запускается: на компьютере нет нужной ей библиотеки";
    else if (code == 126) r.reason = "новая версия не запускается: программа повреждена";
    else if (code != 0) r.reason = "новая версия не запускается (код " + std::to_string(code) + ")";
    else if (const std::optional<std::string> version = answeredVersion(out); !version)
        r.reason = "новая версия не ответила на проверку запуска";
    else {
        r.answered = true;
        r.version = *version;
    }
    return r;
}

} // namespace mc::update
