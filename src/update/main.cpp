// Update: the small program the launcher hands its own update over to.
//
//     Update apply --waitPid <pid> --package <file> [--startLimitMs <ms>]
//
// Lives in the install root beside "current/" (the program). Waits for the
// launcher to end, unpacks the package into a new folder, asks the new program
// there whether it starts ("--version", within a bound), swaps it with
// "current/" and starts it; the old version is deleted only once the new one
// has said that it drew its first frame (a byte on a pipe it is given). On any
// failure (this program's own too) "current/" is (or is put back) as it was,
// the reason goes (in Russian, for the user) to "update_failed.txt" in the
// install root (or, when that cannot be written, to the restarted program's
// environment) and the old program starts again, so the user is never left
// without a launcher and is told what happened. A new program that ends
// saying it cannot take over here (another copy runs on its data folder, the
// folder is refused) is not counted as broken: its package is offered again.
//
// One run at a time per install root: a run that finds another one holding
// the root's lock leaves at once and writes nothing.

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>
#include <algorithm>
#include <sys/wait.h>

#include "core/files/flush.h"
#include "core/files/put_in_place.h"
#include "update/package.h"
#include "update/probe.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramName = "olvane";
constexpr auto kWaitLimit = std::chrono::seconds(60);
// Read by the launcher after the restart: the package's file name, the reason,
// and "retry" when the package itself is not at fault (it may be tried again).
constexpr const char* kOutcomeName = "update_failed.txt";
constexpr const char* kLockName = "Update.lock";
// A scratch data folder for the new program's start check.
constexpr const char* kProbeHome = "update-check";
// "--version" takes milliseconds; a machine busy with other work is allowed far more.
constexpr auto kProbeLimit = std::chrono::seconds(20);
// Exit code of a run that found another one at work on the root.
constexpr int kBusy = 3;
// From its start to its first frame: seconds normally, a minute on a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(120);
// The started launcher's end of the pipe: "<fd>:<inode of the pipe>", so that
// a stale value (a later process inheriting the environment) matches nothing.
constexpr const char* kReadyVariable = "OLVANE_UPDATE_READY_FD";
// The outcome for a restarted launcher when the install root cannot hold it.
constexpr const char* kOutcomeVariable = "OLVANE_UPDATE_OUTCOME";
// Exit codes of a started launcher that cannot take over, through no fault of
// its own (the launcher's updater::kExitAnotherCopy and kExitFolderRefused).
constexpr int kExitAnotherCopy = 75;
constexpr int kExitFolderRefused = 76;

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#else
#error "unknown machine for the program check"
#endif

// Empty when the file is an ELF program this machine runs and may execute;
// else the Russian reason. A package whose program would not start must not
// replace one that does.
std::string programProblem(const fs::path& program) {
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "в пакете нет программы";
    if ((st.st_mode & S_IXUSR) == 0) return "программа в пакете не помечена как исполняемая";
    std::ifstream in(program, std::ios::binary);
    unsigned char head[EI_NIDENT + 4] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return "программа в пакете повреждена";
    const bool elf = std::memcmp(head, ELFMAG, SELFMAG) == 0;
    const int wantClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    const int wantData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (!elf || head[EI_CLASS] != wantClass || head[EI_DATA] != wantData)
        return "программа в пакете не подходит для этого компьютера";
    // e_type and e_machine follow the identification, in the file's byte order (ours)
    std::uint16_t type = 0, machine = 0;
    std::memcpy(&type, head + EI_NIDENT, 2);
    std::memcpy(&machine, head + EI_NIDENT + 2, 2);
    if ((type != ET_EXEC && type != ET_DYN) || machine != kMachine)
        return "программа в пакете не подходит для этого компьютера";
    return {};
}

std::string outcomeText(const fs::path& package, const std::string& reason, bool retry) {
    return package.filename().string() + "\n" + reason + "\n" + (retry ? "retry\n" : "");
}

// What the restarted launcher shows; false when it could not be written.
bool writeOutcome(const fs::path& root, const std::string& text) {
    const fs::path file = root / kOutcomeName;
    const fs::path part = root / (std::string(kOutcomeName) + ".part");
    std::error_code ec;
    {
        std::ofstream out(part, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            out.close();
            fs::remove(part, ec);
            return false;
        }
    }
    fs::rename(part, file, ec);
    if (ec) fs::remove(part, ec);
    return !ec;
}

int fail(const std::string& why) {
    std::cerr << "Update: " << why << "\n";
    return 1;
}

// True once the process is gone (or never was); false after the wait limit.
bool waitForExit(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int rc = 0;
        do {
            rc = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit).count()));
        } while (rc < 0 && errno == EINTR);
        ::close(fd);
        return rc > 0;
    }
    if (errno == ESRCH) return true;
    // Kernels without pidfd: ask until the pid is gone.
    while (::kill(pid, 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Starts the program detached: own session, stdio on /dev/null, nothing else
// inherited but readyFd (as descriptor 3) when given. extraEnv: added to ours.
pid_t spawnProgram(const fs::path& dir, int readyFd, const std::string& extraEnv) {
    const std::string exe = (dir / kProgramName).string();
    const std::string cwd = dir.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(kReadyVariable) + "=") &&
            !std::string_view(*e).starts_with(std::string(kOutcomeVariable) + "="))
            envp.push_back(*e);
    std::string extra = extraEnv;
    if (!extra.empty()) envp.push_back(extra.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (readyFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, readyFd, 3);  // readyFd is above 3
        posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    }
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool startProgram(const fs::path& dir, const std::string& extraEnv = {}) {
    return spawnProgram(dir, -1, extraEnv) > 0;
}

// How the started new program came out of its first moments.
struct StartWatch {
    bool spawned = false;
    bool ready = false;     // it said it drew its first frame
    bool timedOut = false;  // neither ready nor ended within the bound; now killed
    bool notItsFault = false;  // it could not take over here (timed out, another copy, the data folder)
    std::string reason;     // Russian, for the user, when not ready
    std::string detail;     // English
};

// Starts the program in dir and waits until it says it works, ends, or the
// bound passes (then it and what it started are killed). A program that ends
// after saying so has worked.
StartWatch startAndWatch(const fs::path& dir, const std::string& version, std::chrono::milliseconds bound) {
    StartWatch w;
    const std::string named = version.empty() ? "новая версия" : "новая версия " + version;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        w.detail = std::string("pipe: ") + std::strerror(errno);
        return w;
    }
    // above 3, so that the child's descriptor 3 is a copy that drops close-on-exec
    const int readFd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int writeFd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    struct stat st {};
    if (readFd < 0 || writeFd < 0 || ::fstat(readFd, &st) != 0) {
        w.detail = std::string("pipe: ") + std::strerror(errno);
        if (readFd >= 0) ::close(readFd);
        if (writeFd >= 0) ::close(writeFd);
        return w;
    }
    const std::string env = std::string(kReadyVariable) + "=3:" + std::to_string(st.st_ino);
    const pid_t pid = spawnProgram(dir, writeFd, env);
    ::close(writeFd);
    if (pid <= 0) {
        ::close(readFd);
        w.detail = "cannot start the new program";
        return w;
    }
    w.spawned = true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool eof = false;
    int status = 0;
    bool ended = false;
    auto said = [&](int timeoutMs) {
        pollfd p{readFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char byte = 0;
        const ssize_t got = ::read(readFd, &byte, 1);
        if (got <= 0) eof = got == 0 || errno != EINTR;
        return got > 0;
    };
    for (;;) {
        if (!eof && said(0)) {
            w.ready = true;
            break;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            w.ready = !eof && said(0);  // it may have said so just before its end
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const int slice = static_cast<int>(std::min<long long>(left, 100));
        if (eof) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        else if (said(slice)) {
            w.ready = true;
            break;
        }
    }
    ::close(readFd);
    if (w.ready) return w;
    if (!ended) {
        // its own session: whatever it started goes with it
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        w.timedOut = true;
        w.notItsFault = true;
        w.reason = named + " не открыла окно за " + std::to_string(std::max<long long>(1, bound.count() / 1000)) + " с";
        w.detail = "no first frame within the bound";
        return w;
    }
    if (WIFSIGNALED(status)) {
        w.reason = named + " завершилась аварийно, не открыв окно (сигнал " + std::to_string(WTERMSIG(status)) + ")";
        w.detail = "ended by signal " + std::to_string(WTERMSIG(status)) + " before its first frame";
    } else if (const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1; code == kExitAnotherCopy) {
        w.notItsFault = true;
        w.reason = named + " не запущена: лаунчер уже работает с этой папкой данных";
        w.detail = "another copy of the launcher runs on the data folder";
    } else if (code == kExitFolderRefused) {
        w.notItsFault = true;
        w.reason = named + " не запущена: папка данных недоступна";
        w.detail = "the data folder cannot be used";
    } else {
        w.reason = named + " завершилась, не открыв окно (код " + std::to_string(code) + ")";
        w.detail = "ended with code " + std::to_string(code) + " before its first frame";
    }
    return w;
}

// Holds the install root's lock for the whole run: 0, or kBusy when another
// run holds it, or the system's error when the lock cannot be made (a
// read-only or full install folder). The descriptor is close-on-exec: no
// started program inherits it.
int lockRoot(const fs::path& root) {
    const int fd = ::open((root / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno != 0 ? errno : EIO;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? -kBusy : e;
    }
    return 0;  // released when this process ends
}

// Why this program could not begin, for the user.
std::string lockReason(int e) {
    if (e == ENOSPC || e == EDQUOT) return "не удалось начать обновление: недостаточно места на диске";
    if (e == EROFS || e == EACCES || e == EPERM)
        return "не удалось начать обновление: папка программы недоступна для записи";
    return std::string("не удалось начать обновление: не удалось создать ") + kLockName;
}

// Puts fresh in place of current and keeps the old program at *old (aside,
// or fresh itself when it cannot be moved there) until the new one started.
bool swapIn(const fs::path& fresh, const fs::path& current, const fs::path& aside, fs::path* old,
            std::string* error) {
    std::error_code ec;
    old->clear();
    if (!fs::exists(current, ec)) {
        if (mc::util::putInPlace(fresh, current) == 0) return true;
        *error = "cannot move the new program into place";
        return false;
    }
    fs::remove_all(aside, ec);
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
        // fresh now holds the old program
        *old = ::rename(fresh.c_str(), aside.c_str()) == 0 ? aside : fresh;
        return true;
    }
    // File systems without an atomic exchange: two renames, undone on failure.
    if (::rename(current.c_str(), aside.c_str()) != 0) {
        *error = "cannot move the old program aside";
        return false;
    }
    if (mc::util::putInPlace(fresh, current) != 0) {
        mc::util::putInPlace(aside, current);
        *error = "cannot move the new program into place";
        return false;
    }
    *old = aside;
    return true;
}

// Puts the old program at old back into current; the new one is removed.
bool swapBack(const fs::path& old, const fs::path& current) {
    std::error_code ec;
    if (old.empty()) return false;
    if (::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(old, ec);  // now the new program
        return true;
    }
    const fs::path dropped = current.string() + ".failed";
    fs::remove_all(dropped, ec);
    if (::rename(current.c_str(), dropped.c_str()) != 0) return false;
    if (mc::util::putInPlace(old, current) != 0) {
        mc::util::putInPlace(dropped, current);
        return false;
    }
    fs::remove_all(dropped, ec);
    return true;
}

// A run killed between the two renames of a swap left no "current/": the
// old program aside goes back.
void recover(const fs::path& current, const fs::path& aside) {
    std::error_code ec;
    if (!fs::exists(current, ec) && fs::exists(aside / kProgramName, ec)) mc::util::putInPlace(aside, current);
}

// The reason for a failed unpack, for the user; a failure of this machine's
// disk rather than of the package may be tried again.
std::string unpackReason(int diskErrno) {
    if (diskErrno == ENOSPC || diskErrno == EDQUOT || diskErrno == EFBIG)
        return "не удалось распаковать обновление: недостаточно места на диске";
    if (diskErrno != 0) return "не удалось распаковать обновление: ошибка записи на диск";
    return "пакет обновления повреждён или содержит недопустимые файлы";
}

int apply(pid_t waitPid, const fs::path& package, std::chrono::milliseconds startLimit) {
    std::error_code ec;
    const fs::path root = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec || root.empty()) return fail("cannot find the install root");
    const fs::path current = root / "current";
    const fs::path fresh = root / "current.new";
    const fs::path aside = root / "current.old";
    const fs::path probeHome = root / kProbeHome;
    // The reason for the restarted launcher: in the root, else in its environment.
    auto refuse = [&](const std::string& why, const std::string& reason, bool retry) {
        const std::string text = outcomeText(package, reason, retry);
        const bool written = writeOutcome(root, text);
        if (fs::exists(current / kProgramName, ec))
            startProgram(current, written ? std::string() : std::string(kOutcomeVariable) + "=" + text);
        return fail(why);
    };
    // Another run at work here would race this one over the same folders;
    // it does the update, this one neither touches nor reports anything.
    if (const int locked = lockRoot(root); locked == -kBusy) {
        std::cerr << "Update: another update runs in " << root << "\n";
        return kBusy;
    } else if (locked != 0) {
        // nothing was touched: the launcher that handed over comes back
        if (!waitForExit(waitPid)) return fail("the launcher did not end");
        return refuse(std::string("cannot create ") + kLockName + ": " + std::strerror(locked), lockReason(locked),
                      true);
    }

    if (!waitForExit(waitPid)) return fail("the launcher did not end");

    recover(current, aside);
    fs::remove(root / kOutcomeName, ec);  // an earlier run's outcome is not this one's
    // left by an earlier run that was killed or failed
    fs::remove_all(fresh, ec);
    if (fs::exists(current / kProgramName, ec)) fs::remove_all(aside, ec);
    fs::remove_all(root / "current.failed", ec);
    std::string error;
    int diskErrno = 0;
    if (!mc::update::unpackPackage(package, fresh, &error, &diskErrno)) {
        fs::remove_all(fresh, ec);
        return refuse(error, unpackReason(diskErrno), diskErrno != 0);
    }
    if (const std::string problem = programProblem(fresh / kProgramName); !problem.empty()) {
        fs::remove_all(fresh, ec);
        return refuse(std::string("the package's ") + kProgramName + " is not a program of this machine", problem,
                      false);
    }
    // The new program must start and answer before it replaces the old one.
    fs::remove_all(probeHome, ec);
    fs::create_directory(probeHome, ec);
    const mc::update::ProbeResult probe = mc::update::probeProgram(fresh / kProgramName, probeHome, kProbeLimit);
    fs::remove_all(probeHome, ec);
    if (!probe.answered) {
        fs::remove_all(fresh, ec);
        // a slow answer may be the machine's load, not the package
        return refuse("the new program does not start: " + probe.detail, probe.reason, probe.timedOut);
    }
    // The new program's files and folders reach the disk before it is put in place.
    mc::util::syncFileSystemOf(fresh);
    fs::path old;
    if (!swapIn(fresh, current, aside, &old, &error)) {
        fs::remove_all(fresh, ec);
        mc::util::syncFolder(root);
        return refuse(error, "не удалось заменить программу новой версией", true);
    }
    // The exchange is kept before the new program runs: a power cut after
    // its first frame must not bring the old one back.
    mc::util::syncFolder(root);
    // The old program is kept until the new one says that it works.
    const StartWatch started = startAndWatch(current, probe.version, startLimit);
    if (!started.ready) {
        const bool back = swapBack(old, current);
        mc::util::syncFolder(root);
        if (!started.spawned)
            return refuse(back ? "cannot start the new program"
                               : "cannot start the new program nor put the old one back",
                          "не удалось запустить новую версию", true);
        // a program that ends before its first frame is the package's fault;
        // one that is merely slow may be the machine's, one that found another
        // copy running or the data folder refused is neither
        return refuse("the new program did not come up: " + started.detail +
                          (back ? "" : "; the old one could not be put back"),
                      started.reason, started.notItsFault);
    }
    if (!old.empty()) fs::remove_all(old, ec);
    return 0;
}

int usage() {
    std::cerr << "usage: Update apply --waitPid <pid> --package <file> [--startLimitMs <ms>]\n";
    return 2;
}

bool positive(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *out > 0;
}

} // namespace

int main(int argc, char** argv) {
    if ((argc != 6 && argc != 8) || std::string(argv[1]) != "apply" || std::string(argv[2]) != "--waitPid" ||
        std::string(argv[4]) != "--package")
        return usage();
    long pid = 0;
    if (!positive(argv[3], &pid)) return usage();
    std::chrono::milliseconds startLimit = kStartLimit;
    if (argc == 8) {
        long ms = 0;
        if (std::string(argv[6]) != "--startLimitMs" || !positive(argv[7], &ms)) return usage();
        startLimit = std::chrono::milliseconds(ms);
    }
    return apply(static_cast<pid_t>(pid), fs::path(argv[5]), startLimit);
}
