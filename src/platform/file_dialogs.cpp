// File dialogs: the portal first, then zenity, then kdialog.

#include "platform/file_dialogs.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "platform/platform.h"
#include "platform/portal_file_chooser.h"

extern char** environ;

namespace mc::platform {

DialogUnavailable::DialogUnavailable()
    : std::runtime_error("Не удалось открыть окно выбора файла: установите xdg-desktop-portal, zenity или kdialog") {}

std::string defaultExtension(const std::vector<FileFilter>& filters) {
    if (filters.empty()) return {};
    const std::string& p = filters.front().pattern;
    const auto dot = p.find('.');
    if (dot == std::string::npos) return {};
    const auto semi = p.find(';');
    if (semi != std::string::npos && semi < dot) return {};
    return p.substr(dot + 1, semi == std::string::npos ? std::string::npos : semi - dot - 1);
}

std::filesystem::path withDefaultExtension(const std::filesystem::path& chosen, const std::string& ext) {
    if (chosen.empty() || ext.empty()) return chosen;
    // a file named "world.*" is never what the user meant
    if (ext.find_first_of("*?[") != std::string::npos) return chosen;
    if (chosen.filename().has_extension()) return chosen;
    std::filesystem::path out = chosen;
    out += "." + ext;
    return out;
}

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

std::string folderArg(const std::filesystem::path& folder) {
    std::string s = folder.string();
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

} // namespace

std::vector<std::string> zenityArgv(const DialogRequest& r) {
    std::vector<std::string> argv{"zenity", "--file-selection", "--title=" + r.title};
    if (r.parentWindow) argv.push_back("--attach=" + std::to_string(r.parentWindow));
    switch (r.kind) {
    case DialogKind::Open:
        if (!r.startFolder.empty()) argv.push_back("--filename=" + folderArg(r.startFolder));
        break;
    case DialogKind::Save:
        argv.emplace_back("--save");
        argv.emplace_back("--confirm-overwrite");
        argv.push_back("--filename=" + (r.startFolder / r.initialName).string());
        break;
    case DialogKind::Folder:
        argv.emplace_back("--directory");
        if (!r.startFolder.empty()) argv.push_back("--filename=" + folderArg(r.startFolder));
        return argv;
    }
    for (const auto& f : displayFilters(r.filters))
        argv.push_back("--file-filter=" + f.name + " | " + joined(splitPatterns(f.pattern), " "));
    return argv;
}

std::vector<std::string> kdialogArgv(const DialogRequest& r) {
    std::vector<std::string> argv{"kdialog", "--title=" + r.title};
    if (r.parentWindow) argv.push_back("--attach=" + std::to_string(r.parentWindow));
    std::vector<std::string> filters;
    for (const auto& f : displayFilters(r.filters))
        filters.push_back(joined(splitPatterns(f.pattern), " ") + "|" + f.name);
    // positional arguments are absolute paths, so none reads as an option
    switch (r.kind) {
    case DialogKind::Open:
        argv.insert(argv.end(), {"--getopenfilename", folderArg(r.startFolder), joined(filters, "\n")});
        break;
    case DialogKind::Save:
        argv.insert(argv.end(), {"--getsavefilename", (r.startFolder / r.initialName).string(),
                                 joined(filters, "\n")});
        break;
    case DialogKind::Folder:
        argv.insert(argv.end(), {"--getexistingdirectory", folderArg(r.startFolder)});
        break;
    }
    return argv;
}

namespace {

// A dialog program and whatever it starts share a process group of their
// own; this long they get to end after SIGTERM before the group is killed.
constexpr auto kDialogGrace = std::chrono::milliseconds(1500);

int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True when no process of the group is left (zombies not yet reaped by
// whoever inherited them count as gone once they cannot run).
bool groupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// Ends the dialog's group once its first process has ended or was told to:
// SIGTERM, a bounded wait, then SIGKILL; reaps the first process. Never waits
// on a helper longer than the grace.
void endDialogGroup(pid_t pid, int pidfd) {
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kDialogGrace;
    bool reaped = false;
    int status = 0;
    for (;;) {
        if (!reaped) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            reaped = r == pid || (r < 0 && errno == ECHILD);
        }
        if (reaped && groupGone(pid)) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!reaped && pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        } else {
            // left-over members are not our children: nothing to wait on but time
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
    ::kill(-pid, SIGKILL);
    if (!reaped)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Runs a dialog program and returns what it printed when it exited with 0,
// an empty string when it ended otherwise (cancel, no display, stopped), and
// nullopt when the program is not installed. The answer is in once the
// program itself ends: a child it left holding the pipe is not waited for,
// and what it left running is ended beside the caller, who has its answer.
std::optional<std::string> runDialogProgram(const std::vector<std::string>& argv, std::stop_token stop) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::string{};
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::string{};
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // a group of its own, so that closing reaches what a wrapper script started
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(wake);
        if (rc == ENOENT || rc == EACCES) return std::nullopt;
        return std::string{};
    }
    const int pidfd = pidfdOf(pid);

    std::string text;
    bool exited = false;
    int status = 0;
    {
        const std::stop_callback wakeUp(stop, [wake] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
        });
        bool pipeOpen = true;
        char buf[4096];
        while (!stop.stop_requested()) {
            pollfd fds[3] = {{wake, POLLIN, 0}, {pipeOpen ? out[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
            // without a pidfd the exit is looked for now and then
            const int r = ::poll(fds, 3, pidfd >= 0 ? -1 : 100);
            if (r < 0 && errno != EINTR) break;
            if (r > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n > 0) text.append(buf, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR) pipeOpen = false;
                continue;  // drain what is there before looking at the exit
            }
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                exited = true;
                break;
            }
            if (w < 0 && errno != EINTR) break;  // reaped elsewhere: no answer to trust
        }
        if (exited) {
            // what it printed before it ended is in the pipe already
            ::fcntl(out[0], F_SETFL, O_NONBLOCK);
            for (;;) {
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n > 0) text.append(buf, static_cast<std::size_t>(n));
                else if (n < 0 && errno == EINTR) continue;
                else break;
            }
        }
    }
    ::close(out[0]);
    ::close(wake);
    if (exited) {
        if (!groupGone(pid)) {
            try {
                std::thread([pid] { endDialogGroup(pid, -1); }).detach();
            } catch (const std::system_error&) {
                endDialogGroup(pid, -1);
            }
        }
    } else {
        // a stop (the App closing, too) returns once nothing of it is left
        endDialogGroup(pid, pidfd);
    }
    if (pidfd >= 0) ::close(pidfd);
    if (!exited || stop.stop_requested() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string{};
    // one path on one line; a path with a line break cannot come back this way
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.find('\n') != std::string::npos || text.empty() || text.front() != '/') return std::string{};
    return text;
}

unsigned long x11Window(GLFWwindow* owner) {
    if (!owner) return 0;
    return static_cast<unsigned long>(glfwGetX11Window(owner));
}

std::filesystem::path runDialog(const DialogRequest& request, std::stop_token stop) {
    if (auto viaPortal = portalFileDialog(request, stop)) return *viaPortal;
    for (const auto& argv : {zenityArgv(request), kdialogArgv(request)}) {
        if (auto printed = runDialogProgram(argv, stop)) return std::filesystem::path(*printed);
    }
    throw DialogUnavailable();
}

// Set on the UI thread, called on a dialog's thread.
struct ErrorHandler {
    std::mutex mutex;
    std::function<void(const std::string&)> handler;
};
ErrorHandler& errorHandler() {
    static ErrorHandler h;
    return h;
}

// Runs a dialog; any failure becomes an empty path and a text for the user.
template <class F>
std::filesystem::path guarded(const std::string& title, F&& dialog) noexcept {
    std::string text;
    try {
        return dialog();
    } catch (const DialogUnavailable& e) {
        text = e.what();
    } catch (const std::exception& e) {
        text = "Не удалось открыть окно выбора файла";
        std::fprintf(stderr, "Dialog \"%s\" not shown: %s\n", title.c_str(), e.what());
    } catch (...) {
        text = "Не удалось открыть окно выбора файла";
    }
    try {
        std::function<void(const std::string&)> tell;
        {
            std::lock_guard lock(errorHandler().mutex);
            tell = errorHandler().handler;
        }
        if (tell) tell(text);
    } catch (...) {
    }
    return {};
}

DialogRequest requestFor(DialogKind kind, GLFWwindow* owner, const std::string& title) {
    DialogRequest r;
    r.kind = kind;
    r.title = title;
    r.startFolder = roamingDataDir();
    r.parentWindow = x11Window(owner);
    return r;
}

} // namespace

std::filesystem::path openFileDialog(GLFWwindow* owner, const std::string& title,
                                     const std::vector<FileFilter>& filters, std::stop_token stop) {
    return guarded(title, [&] {
        auto r = requestFor(DialogKind::Open, owner, title);
        r.filters = filters;
        return runDialog(r, stop);
    });
}

std::filesystem::path saveFileDialog(GLFWwindow* owner, const std::string& title,
                                     const std::string& initialName,
                                     const std::vector<FileFilter>& filters, std::stop_token stop) {
    return guarded(title, [&] {
        auto r = requestFor(DialogKind::Save, owner, title);
        // a name, not a path: the dialog starts in its own folder
        r.initialName = std::filesystem::path(initialName).filename().string();
        r.filters = filters;
        const std::string ext = defaultExtension(filters);
        for (;;) {
            const auto chosen = runDialog(r, stop);
            if (stop.stop_requested()) return std::filesystem::path{};
            const auto named = withDefaultExtension(chosen, ext);
            std::error_code ec;
            if (named == chosen || !std::filesystem::exists(named, ec)) return named;
            // The dialog confirmed the typed name only: ask again with the full one.
            r.startFolder = r.portalFolder = named.parent_path();
            r.initialName = named.filename().string();
        }
    });
}

std::filesystem::path browseFolder(GLFWwindow* owner, const std::string& title, std::stop_token stop) {
    return guarded(title, [&] { return runDialog(requestFor(DialogKind::Folder, owner, title), stop); });
}

void setDialogErrorHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(errorHandler().mutex);
    errorHandler().handler = std::move(handler);
}

} // namespace mc::platform
