// Update: the small program the launcher hands its own update over to.
//
//     Update apply --waitPid <pid> --package <file>
//
// Lives in the install root beside "current/" (the program). Waits for the
// launcher to end, unpacks the package into a new folder, swaps it with
// "current/" (the old one stays until the new one is in place) and starts the
// new program. A refused package leaves "current/" as it was and starts the
// old program again, so the user is never left without a launcher.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "update/package.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramName = "olvane";
constexpr auto kWaitLimit = std::chrono::seconds(60);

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

// Puts fresh in place of current. The old folder is moved aside only by the
// same step that puts the new one in; it is deleted after that.
bool swapIn(const fs::path& fresh, const fs::path& current, const fs::path& aside, std::string* error) {
    std::error_code ec;
    if (!fs::exists(current, ec)) {
        if (::rename(fresh.c_str(), current.c_str()) == 0) return true;
        *error = "cannot move the new program into place";
        return false;
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(fresh, ec);  // now holds the old program
        return true;
    }
    // File systems without an atomic exchange: two renames, undone on failure.
    fs::remove_all(aside, ec);
    if (::rename(current.c_str(), aside.c_str()) != 0) {
        *error = "cannot move the old program aside";
        return false;
    }
    if (::rename(fresh.c_str(), current.c_str()) != 0) {
        ::rename(aside.c_str(), current.c_str());
        *error = "cannot move the new program into place";
        return false;
    }
    fs::remove_all(aside, ec);
    return true;
}

int apply(pid_t waitPid, const fs::path& package) {
    std::error_code ec;
    const fs::path root = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec || root.empty()) return fail("cannot find the install root");
    const fs::path current = root / "current";
    const fs::path fresh = root / "current.new";
    const fs::path aside = root / "current.old";

    if (!waitForExit(waitPid)) return fail("the launcher did not end");

    auto refuse = [&](const std::string& why) {
        if (fs::exists(current / kProgramName, ec)) startProgram(current);
        return fail(why);
    };
    fs::remove_all(fresh, ec);  // left by an earlier failed run
    std::string error;
    if (!mc::update::unpackPackage(package, fresh, &error)) return refuse(error);
    if (!fs::is_regular_file(fs::symlink_status(fresh / kProgramName, ec))) {
        fs::remove_all(fresh, ec);
        return refuse(std::string("the package holds no ") + kProgramName);
    }
    if (!swapIn(fresh, current, aside, &error)) {
        fs::remove_all(fresh, ec);
        return refuse(error);
    }
    if (!startProgram(current)) return fail("cannot start the new program");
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
