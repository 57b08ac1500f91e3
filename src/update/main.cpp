// Update: the small program the launcher hands its own update over to.
//
//     Update apply --waitPid <pid> --package <file>
//
// Lives in the install root beside "current/" (the program). Waits for the
// launcher to end, unpacks the package into a new folder, asks the new program
// there whether it starts ("--version", within a bound), swaps it with
// "current/" and starts it; the old version is deleted only once the new one
// has answered and started. On any failure "current/" is (or is put back) as
// it was, the reason goes (in Russian, for the user) to "update_failed.txt" in
// the install root and the old program starts again, so the user is never
// left without a launcher and is told what happened.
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
#include <thread>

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

// What the restarted launcher shows; best effort, the refusal stands anyway.
void writeOutcome(const fs::path& root, const fs::path& package, const std::string& reason, bool retry) {
    const fs::path file = root / kOutcomeName;
    const fs::path part = root / (std::string(kOutcomeName) + ".part");
    {
        std::ofstream out(part, std::ios::trunc);
        out << package.filename().string() << "\n" << reason << "\n";
        if (retry) out << "retry\n";
        if (!out.flush()) return;
    }
    std::error_code ec;
    fs::rename(part, file, ec);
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

// Starts the program detached: own session, stdio on /dev/null, nothing else inherited.
bool startProgram(const fs::path& dir) {
    const std::string exe = (dir / kProgramName).string();
    const std::string cwd = dir.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
}

// Holds the install root's lock for the whole run; false when another run
// holds it. The descriptor is close-on-exec: no started program inherits it.
bool lockRoot(const fs::path& root) {
    const int fd = ::open((root / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // released when this process ends
}

// Puts fresh in place of current and keeps the old program at *old (aside,
// or fresh itself when it cannot be moved there) until the new one started.
bool swapIn(const fs::path& fresh, const fs::path& current, const fs::path& aside, fs::path* old,
            std::string* error) {
    std::error_code ec;
    old->clear();
    if (!fs::exists(current, ec)) {
        if (::rename(fresh.c_str(), current.c_str()) == 0) return true;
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
    if (::rename(fresh.c_str(), current.c_str()) != 0) {
        ::rename(aside.c_str(), current.c_str());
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
    if (::rename(old.c_str(), current.c_str()) != 0) {
        ::rename(dropped.c_str(), current.c_str());
        return false;
    }
    fs::remove_all(dropped, ec);
    return true;
}

// A run killed between the two renames of a swap left no "current/": the
// old program aside goes back.
void recover(const fs::path& current, const fs::path& aside) {
    std::error_code ec;
    if (!fs::exists(current, ec) && fs::exists(aside / kProgramName, ec)) ::rename(aside.c_str(), current.c_str());
}

// The reason for a failed unpack, for the user; a failure of this machine's
// disk rather than of the package may be tried again.
std::string unpackReason(int diskErrno) {
    if (diskErrno == ENOSPC || diskErrno == EDQUOT || diskErrno == EFBIG)
        return "не удалось распаковать обновление: недостаточно места на диске";
    if (diskErrno != 0) return "не удалось распаковать обновление: ошибка записи на диск";
    return "пакет обновления повреждён или содержит недопустимые файлы";
}

int apply(pid_t waitPid, const fs::path& package) {
    std::error_code ec;
    const fs::path root = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec || root.empty()) return fail("cannot find the install root");
    // Another run at work here would race this one over the same folders;
    // it does the update, this one neither touches nor reports anything.
    if (!lockRoot(root)) {
        std::cerr << "Update: another update runs in " << root << "\n";
        return kBusy;
    }
    const fs::path current = root / "current";
    const fs::path fresh = root / "current.new";
    const fs::path aside = root / "current.old";
    const fs::path probeHome = root / kProbeHome;

    if (!waitForExit(waitPid)) return fail("the launcher did not end");

    recover(current, aside);
    fs::remove(root / kOutcomeName, ec);  // an earlier run's outcome is not this one's
    auto refuse = [&](const std::string& why, const std::string& reason, bool retry) {
        writeOutcome(root, package, reason, retry);
        if (fs::exists(current / kProgramName, ec)) startProgram(current);
        return fail(why);
    };
    fs::remove_all(fresh, ec);  // left by an earlier failed run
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
    fs::path old;
    if (!swapIn(fresh, current, aside, &old, &error)) {
        fs::remove_all(fresh, ec);
        return refuse(error, "не удалось заменить программу новой версией", true);
    }
    if (!startProgram(current)) {
        const bool back = swapBack(old, current);
        return refuse(back ? "cannot start the new program" : "cannot start the new program nor put the old one back",
                      "не удалось запустить новую версию", true);
    }
    if (!old.empty()) fs::remove_all(old, ec);
    return 0;
}

int usage() {
    std::cerr << "usage: Update apply --waitPid <pid> --package <file>\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 || std::string(argv[1]) != "apply" || std::string(argv[2]) != "--waitPid" ||
        std::string(argv[4]) != "--package")
        return usage();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(argv[3], &end, 10);
    if (errno != 0 || end == argv[3] || *end != '\0' || pid <= 0) return usage();
    return apply(static_cast<pid_t>(pid), fs::path(argv[5]));
}
