// Linux implementation of the OS layer.

#include "platform/platform.h"
#include "platform/spawn.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

extern char** environ;

namespace mc::platform {

std::filesystem::path roamingDataDir() {
    // Only absolute: a relative one would follow the working folder.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    // Never a shared folder such as /tmp: another user could pick our data folder.
    return {};
}

namespace {

std::string passwdBuffer() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::string(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
}

// Whether nobody but the user and root can write through the group: no
// other user lists it, and none has it as primary group (Debian's
// user-private groups make the user's own group such a group).
bool groupWritersAreUs(gid_t gid) {
    const uid_t self = ::geteuid();
    auto isUs = [self](uid_t uid) { return uid == self || uid == 0; };
    const long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::string gbuf(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
    group gr{};
    group* grr = nullptr;
    // a large group needs a larger buffer; such a group is nobody's private one anyway
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &grr) != 0 || !grr) return false;
    std::string buf = passwdBuffer();
    for (char** m = gr.gr_mem; m && *m; ++m) {
        passwd pw{};
        passwd* pwr = nullptr;
        if (::getpwnam_r(*m, &pw, buf.data(), buf.size(), &pwr) != 0 || !pwr || !isUs(pw.pw_uid)) return false;
    }
    // The enumeration's position is process-wide.
    static std::mutex enumerating;
    std::lock_guard lock(enumerating);
    ::setpwent();
    bool onlyUs = true;
    passwd pw{};
    passwd* pwr = nullptr;
    int rc = 0;
    while ((rc = ::getpwent_r(&pw, buf.data(), buf.size(), &pwr)) == 0 && pwr) {
        if (pw.pw_gid == gid && !isUs(pw.pw_uid)) {
            onlyUs = false;
            break;
        }
    }
    ::endpwent();
    // an entry too large to read is not known to be us
    if (rc != 0 && rc != ENOENT) onlyUs = false;
    return onlyUs;
}

// An access ACL with named entries: the group bits are then its mask, and
// whoever it names may write as well.
bool hasExtendedAcl(const std::filesystem::path& p, bool followLink) {
    const char* name = "system.posix_acl_access";
    const ssize_t n = followLink ? ::getxattr(p.c_str(), name, nullptr, 0) : ::lgetxattr(p.c_str(), name, nullptr, 0);
    return n > 0;
}

} // namespace

Ownership ownership(const std::filesystem::path& p, bool followLink) {
    struct stat st {};
    const int rc = followLink ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) return Ownership::Missing;
    if (st.st_uid != ::geteuid()) return Ownership::OtherOwner;
    if (st.st_mode & S_IWOTH) return Ownership::OthersMayWrite;
    if ((st.st_mode & S_IWGRP) && (!groupWritersAreUs(st.st_gid) || hasExtendedAcl(p, followLink)))
        return Ownership::OthersMayWrite;
    return Ownership::Ours;
}

EntryFacts entryFacts(const std::filesystem::path& p) {
    EntryFacts f;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return f;
    using Kind = EntryFacts::Kind;
    f.kind = S_ISDIR(st.st_mode) ? Kind::Folder : S_ISREG(st.st_mode) ? Kind::File
           : S_ISLNK(st.st_mode) ? Kind::Link : Kind::Other;
    f.ownedByUser = st.st_uid == ::geteuid();
    f.ownedByRoot = st.st_uid == 0;
    f.sticky = (st.st_mode & S_ISVTX) != 0;
    if (f.kind != Kind::Link)
        f.othersMayWrite = (st.st_mode & S_IWOTH) ||
                           ((st.st_mode & S_IWGRP) && (!groupWritersAreUs(st.st_gid) || hasExtendedAcl(p, false)));
    return f;
}

bool isPrivateToUser(const std::filesystem::path& p, bool followLink) {
    return ownership(p, followLink) == Ownership::Ours;
}

bool keepsNoUnixModes(const std::filesystem::path& p) {
    struct statfs fs {};
    if (::statfs(p.c_str(), &fs) != 0) return false;
    // vfat/msdos, exfat, ntfs3, and FUSE (ntfs-3g, exfat-fuse) as desktops mount them
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL: case 0x2011BAB0UL: case 0x5346544eUL: case 0x65735546UL: return true;
    default: return false;
    }
}

const char* osName() { return "linux"; }
const char* archName() { return "x64"; }
const char* nativesClassifier() { return "natives-linux"; }
const char* javaExecutableName() { return "java"; }
const char* javawExecutableName() { return "java"; }

std::uint64_t totalMemoryBytes() {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return 0;
    return static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
}

unsigned affinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string userName() {
    std::string buf = passwdBuffer();
    passwd pw{};
    passwd* pwr = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &pwr) != 0 || !pwr || !pw.pw_name) return {};
    return pw.pw_name;
}

std::filesystem::path exePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : p;
}

pid_t spawnQuiet(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // own session: the helper outlives us and never gets our terminal's signals
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool waitSucceeded(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

std::string fileUri(const std::filesystem::path& p) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

bool spawnDetached(const std::vector<std::string>& argv) {
    pid_t pid = spawnQuiet(argv);
    if (pid < 0) return false;
    // the helper hands over to the desktop and exits quickly; reap it
    std::thread([pid] { waitSucceeded(pid); }).detach();
    return true;
}

void restartSelf(char** argv) {
    const std::filesystem::path exe = exePath();
    if (exe.empty() || !argv || !argv[0]) return;
    ::execv(exe.c_str(), argv);
}

bool openWithDesktop(const std::string& target, std::function<void(int exitCode)> onFailed) {
    if (!onFailed) return spawnDetached({"xdg-open", target});
    const pid_t pid = spawnQuiet({"xdg-open", target});
    if (pid < 0) return false;
    std::thread([pid, onFailed = std::move(onFailed)] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != 0) onFailed(code);
    }).detach();
    return true;
}

void revealInFileManager(const std::filesystem::path& item) {
    // The desktop's FileManager1 service selects the item; without it open the folder.
    std::thread([item] {
        pid_t pid = spawnQuiet({"dbus-send", "--session", "--print-reply",
                                "--dest=org.freedesktop.FileManager1", "--type=method_call",
                                "/org/freedesktop/FileManager1",
                                "org.freedesktop.FileManager1.ShowItems",
                                "array:string:" + fileUri(item), "string:"});
        if (pid >= 0 && waitSucceeded(pid)) return;
        openWithDesktop(item.parent_path().string());
    }).detach();
}

void initProcess() {
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe calls: the number goes through the pipe, and the
// next signal of this kind gets the default action.
void onSignal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    errno = saved;
}

} // namespace

void onTerminationSignal(std::function<void(int)> handler) {
    if (g_signalPipe[0] >= 0 || ::pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
    // detached: it blocks in read for the rest of the process
    std::thread([handler = std::move(handler)] {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
            if (n == 1) handler(byte);
            else if (n < 0 && errno == EINTR) continue;
            else return;
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = &onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

// DejaVu (fonts-dejavu-core) stands in for the Windows symbol fonts and Consolas.
void releaseFreeMemory() { malloc_trim(0); }

std::string_view mapWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    void* p = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        p = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return {};
    return {static_cast<const char*>(p), std::size_t(st.st_size)};
}

std::vector<std::filesystem::path> fallbackFontFiles() {
    return {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
}

std::filesystem::path monoFontFile() { return "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"; }

} // namespace mc::platform
