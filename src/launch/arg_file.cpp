#include "launch/arg_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <system_error>
#include <thread>
#include <utility>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "embedded/boot_class.h"
#include "launch/output_match.h"

namespace fs = std::filesystem;

namespace mc::argfile {

namespace {

// The argument files this process wrote and has not removed yet, each
// recorded and held while it lives: a killed launcher's files are then
// known as nobody's at the next start, whatever their age.
// Never destroyed: a removal timer may still run while the program exits.
std::mutex& heldMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<fs::path, util::HeldTemporary>& heldFiles() {
    static auto* files = new std::map<fs::path, util::HeldTemporary>;
    return *files;
}

// Whether nobody else can swap the entries of the open folder fd: writable
// by its owner alone, or sticky (/tmp), where only an entry's owner may.
bool entriesStay(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Opens dir once, never through a link, as a real folder of ours that nobody
// else may enter: made 0700 (its parent only when that is the data folder's
// temp), or an existing one of ours made 0700, all checked through the
// descriptor, and the mode read back, as a FAT mount with dmask or a FUSE
// layer may accept a chmod and keep the old mode. A parent others may write
// into without the sticky bit is never used: they could swap the folder.
// -1 when it cannot be had so.
int openPrivateFolder(const fs::path& dir, bool makeParent) {
    if (makeParent) util::ensureDir(dir.parent_path());
    const util::Fd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok() || !entriesStay(parent.get())) return -1;
    const std::string leaf = util::pathToUtf8(dir.filename());
    if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 0777) != 0700)
        ok = ::fchmod(fd, 0700) == 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0777) == 0700;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes name in the open folder dir with bytes (0600, never over anything
// there); 0, or the errno with nothing left behind.
int writeNewAt(int dir, const std::string& name, std::string_view bytes) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int error = util::writeAll(fd, bytes) ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) ::unlinkat(dir, name.c_str(), 0);
    return error;
}

bool makePrivateFolder(const fs::path& dir, bool makeParent) { return util::Fd(openPrivateFolder(dir, makeParent)).ok(); }

// The random part of an argument file's name ("launch-<ms>-<pid>-<n>-<token>.args"),
// which its record knows; empty for a name without one.
std::string tokenOf(const fs::path& file) {
    const std::string stem = util::pathToUtf8(file.stem());
    const std::size_t dash = stem.rfind('-');
    if (dash == std::string::npos) return {};
    const std::string token = stem.substr(dash + 1);
    const bool shaped = token.size() == util::HeldTemporary::freshToken().size() &&
                        std::all_of(token.begin(), token.end(), [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
                        });
    return shaped ? token : std::string();
}

// The folders tried after the data folder's: the session's runtime folder
// when it is ours alone, then one of ours in the temporary folder.
std::vector<fs::path> fallbackFolders(const char* runtimeDir, const fs::path& tmpBase) {
    std::vector<fs::path> out;
    const std::string suffix = "olvane-launch-" + std::to_string(::geteuid());
    if (runtimeDir && *runtimeDir == '/') {
        struct stat st{};
        if (::lstat(runtimeDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            out.push_back(fs::path(runtimeDir) / suffix);
    }
    if (!tmpBase.empty()) out.push_back(tmpBase / suffix);
    return out;
}

fs::path tmpBase() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp");
}

// Why the JVM may not be handed paths below a folder, in Russian: someone
// else could rename a folder on its way and put their own files there.
std::string wayText(const paths::FolderCheck& check) {
    const std::string at = "«" + util::pathToUtf8(check.culprit) + "»";
    switch (check.refusal) {
    case paths::FolderRefusal::OtherOwner:
    case paths::FolderRefusal::WayOtherOwner:
        return "папка " + at + " принадлежит другому пользователю, и он может подменить файлы, которые лаунчер "
               "передаёт Java";
    case paths::FolderRefusal::OthersMayWrite:
    case paths::FolderRefusal::WayOthersMayWrite:
    case paths::FolderRefusal::DriveOthersMayWrite:
        return "папку " + at + " могут изменять другие пользователи, и они могут подменить файлы, которые "
               "лаунчер передаёт Java";
    default: return "путь " + at + " не подходит для файлов запуска";
    }
}

// dir, made and opened as private (openPrivateFolder), when its whole way
// passes the data folder's rule before and after: no folder on it that
// another user may rename in. The folder as checked (links resolved, as the
// JVM is handed it), or empty with *why (when the rule refused it).
fs::path checkedPrivateFolder(const fs::path& dir, bool makeParent, std::string* why) {
    const paths::FolderCheck before = paths::inspectDataFolder(dir);
    if (before.refusal == paths::FolderRefusal::None && makePrivateFolder(before.folder, makeParent)) {
        const paths::FolderCheck after = paths::inspectDataFolder(before.folder);
        if (after.refusal == paths::FolderRefusal::None) return after.folder;
        if (why) *why = wayText(after);
    } else if (before.refusal != paths::FolderRefusal::None && why) {
        *why = wayText(before);
    }
    return {};
}

// The notice that launch files went elsewhere: set by the first fallback of
// a run, taken once.
std::mutex& noticeMutex() {
    static auto* m = new std::mutex;
    return *m;
}
struct Notice {
    bool given = false;
    std::string text;
};
Notice& notice() {
    static auto* n = new Notice;
    return *n;
}

// Whether the launcher whose process id an argument file's name carries
// ("launch-<ms>-<pid>-...") still runs. Folders outside the data folder may
// hold the files of launchers of other data folders, whose records we do not see.
bool writerAlive(const std::string& name) {
    const std::vector<std::string> parts = util::split(name, '-', false);
    if (parts.size() < 3) return false;
    try {
        const long pid = std::stol(parts[2]);
        return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
    } catch (const std::exception&) {
        return false;
    }
}

// Our own private folders: an argument file there that no living process
// holds is a dead launcher's (or an older version's) and goes. In a folder
// shared by data folders (shared), one whose writer runs stays.
void removeUnheldIn(const fs::path& dir, const std::vector<fs::path>& held, bool shared = false) {
    // a record names a file as it was handed to Java, its links resolved
    std::vector<fs::path> known;
    for (const fs::path& p : held) {
        std::error_code ce;
        const fs::path real = fs::weakly_canonical(p, ce);
        known.push_back(ce ? p : real);
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = util::pathToUtf8(it->path().filename());
        std::error_code fe;
        if (!util::startsWith(name, "launch-") || !util::endsWith(name, ".args") || it->is_symlink(fe) ||
            !it->is_regular_file(fe))
            continue;
        const fs::path abs = fs::absolute(it->path(), fe).lexically_normal();
        const fs::path real = fs::weakly_canonical(abs, fe);
        if (std::find(held.begin(), held.end(), abs) != held.end() ||
            std::find(known.begin(), known.end(), fe ? abs : real) != known.end())
            continue;
        if (shared && writerAlive(name)) continue;
        if (fs::remove(it->path(), fe)) log::info("launch", "Removed the argument file {} nobody holds", name);
    }
}

} // namespace

fs::path folder() { return paths::tempDir() / "launch"; }

fs::path privateFolderIn(const fs::path& own, const char* runtimeDir, const fs::path& tmp) {
    std::string why;
    if (fs::path dir = checkedPrivateFolder(own, true, &why); !dir.empty()) return dir;
    log::warn("launch", "The argument files' folder {} cannot be made private{}", util::pathToUtf8(own),
              why.empty() ? "" : ": another user may rename a folder on its way");
    for (const fs::path& dir : fallbackFolders(runtimeDir, tmp)) {
        if (fs::path made = checkedPrivateFolder(dir, false, nullptr); !made.empty()) {
            if (!why.empty()) {
                std::lock_guard lock(noticeMutex());
                if (!notice().given) {
                    notice().given = true;
                    notice().text = "Файлы запуска игры теперь создаются в «" + util::pathToUtf8(made) +
                                    "», а не в папке temp: " + why + ".";
                }
            }
            return made;
        }
        log::warn("launch", "The argument files' folder {} cannot be made private", util::pathToUtf8(dir));
    }
    return {};
}

std::string takeFallbackNotice() {
    std::lock_guard lock(noticeMutex());
    return std::exchange(notice().text, std::string());
}

void forgetFallbackNotice() {
    std::lock_guard lock(noticeMutex());
    notice() = Notice{};
}

fs::path privateFolder() { return privateFolderIn(folder(), std::getenv("XDG_RUNTIME_DIR"), tmpBase()); }

std::string uniqueTag() {
    static std::atomic<unsigned> counter{0};
    // the process tells launchers apart, the counter launches, the random
    // part runs; the file's record knows that part
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
           util::HeldTemporary::freshToken();
}

bool write(const fs::path& path, std::string_view text, std::error_code* why) {
    auto failed = [why](int e) {
        if (why) *why = std::error_code(e != 0 ? e : EIO, std::generic_category());
        return false;
    };
    // the folder as opened and checked once: the file is made in it, never by its path again
    const util::Fd dir(openPrivateFolder(path.parent_path(), path.parent_path() == folder()));
    if (!dir.ok()) {
        log::warn("launch", "The argument file's folder {} is not private", util::pathToUtf8(path.parent_path()));
        return failed(EACCES);
    }
    const std::string leaf = util::pathToUtf8(path.filename());
    // recorded, with its random part, before it is made
    util::HeldTemporary held(path, util::HeldTemporary::Kind::File, tokenOf(path));
    if (const int error = writeNewAt(dir.get(), leaf, text); error != 0) return failed(error);
    held.made();
    std::lock_guard lock(heldMutex());
    heldFiles().insert_or_assign(path, std::move(held));
    return true;
}

bool writeBootClass(const fs::path& dir, std::error_code* why) {
    auto failed = [why](int e) {
        if (why) *why = std::error_code(e != 0 ? e : EIO, std::generic_category());
        return false;
    };
    const util::Fd folderFd(openPrivateFolder(dir, false));
    if (!folderFd.ok()) return failed(EACCES);
    const std::string_view bytes = embedded::boot_class();
    static constexpr const char* kName = "OlvaneBoot.class";
    // already there, as we write it: another launch put it there
    if (const util::Fd old(::openat(folderFd.get(), kName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); old.ok()) {
        std::string have(bytes.size() + 1, '\0');
        const ssize_t n = ::pread(old.get(), have.data(), have.size(), 0);
        if (n == static_cast<ssize_t>(bytes.size()) && std::string_view(have.data(), bytes.size()) == bytes)
            return true;
    }
    const std::string token = util::HeldTemporary::freshToken();
    util::HeldTemporary held(dir / ("." + std::string(kName) + "." + token), util::HeldTemporary::Kind::File, token);
    const std::string temp = util::pathToUtf8(held.path().filename());
    if (const int error = writeNewAt(folderFd.get(), temp, bytes); error != 0) return failed(error);
    if (::renameat(folderFd.get(), temp.c_str(), folderFd.get(), kName) != 0) {
        const int error = errno;
        ::unlinkat(folderFd.get(), temp.c_str(), 0);
        return failed(error);
    }
    return true;
}

void removeFile(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    std::lock_guard lock(heldMutex());
    heldFiles().erase(path);
}

void removeStale() {
    const auto held = util::heldTemporaries();
    removeUnheldIn(folder(), held);
    removeUnheldIn(paths::tempDir(), held);
    // the fallbacks only when they are ours alone
    struct stat st{};
    for (const fs::path& dir : fallbackFolders(std::getenv("XDG_RUNTIME_DIR"), tmpBase()))
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            removeUnheldIn(dir, held, true);
}

namespace {

// More processes than a wrapper and its Java ever make: the walk stays bounded.
constexpr std::size_t kMaxTreeProcesses = 256;

bool mapsJvm(long pid) {
    util::FilePtr f = util::openFile("/proc/" + std::to_string(pid) + "/maps", "rb");
    if (!f) return false;
    char line[4096];
    while (std::fgets(line, sizeof line, f.get()))
        if (std::strstr(line, "/libjvm.so")) return true;
    return false;
}

// Whether one of the process's arguments is exactly arg.
bool hasArgument(long pid, const std::string& arg) {
    // a command line holding an argument file is short; a longer one is not it
    const auto cmdline = util::readFile("/proc/" + std::to_string(pid) + "/cmdline", 256 * 1024);
    if (!cmdline) return false;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (rest.substr(0, end) == arg) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

void addNumbers(std::string_view text, std::vector<long>& out) {
    long n = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = (n < 0 ? 0 : n) * 10 + (c - '0');
            if (n > 1'000'000'000) return;
        } else if (n >= 0) {
            out.push_back(n);
            n = -1;
        }
    }
    if (n >= 0) out.push_back(n);
}

// The children of pid from its threads' "children" files; nullopt when the
// kernel has none.
std::optional<std::vector<long>> childrenOf(long pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<long> out;
    bool any = false;
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        const auto text = util::readFile(it->path() / "children", 64 * 1024);
        if (!text) continue;
        any = true;
        addNumbers(*text, out);
    }
    if (!any && fs::exists(tasks, ec)) return std::nullopt;
    return out;
}

// The parent of /proc/<pid>/stat: the fourth field, the first after the
// state that follows the command name's closing parenthesis.
std::optional<long> parentOf(long pid) {
    const std::optional<std::string> stat = util::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return std::nullopt;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    long ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return std::nullopt;
    return ppid;
}

} // namespace

std::vector<long> processTree(long pid) {
    std::vector<long> tree{pid};
    bool childrenFiles = true;
    for (std::size_t i = 0; i < tree.size() && tree.size() < kMaxTreeProcesses; ++i) {
        auto children = childrenOf(tree[i]);
        if (!children) {
            childrenFiles = false;
            break;
        }
        for (long c : *children)
            if (tree.size() < kMaxTreeProcesses) tree.push_back(c);
    }
    if (childrenFiles) return tree;
    // a kernel without them: the parents of every process, once per look
    std::vector<std::pair<long, long>> parents;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const long p = std::stol(name);
        if (const auto parent = parentOf(p)) parents.emplace_back(p, *parent);
    }
    tree.assign(1, pid);
    for (std::size_t i = 0; i < tree.size() && tree.size() < kMaxTreeProcesses; ++i)
        for (const auto& [p, parent] : parents)
            if (parent == tree[i] && tree.size() < kMaxTreeProcesses) tree.push_back(p);
    return tree;
}

bool jvmLoaded(int pid, const fs::path& argFile) {
    if (pid <= 0 || argFile.empty()) return false;
    std::string arg(1, '@');  // appended: GCC 12 at -O3 warns falsely on "@" + a temporary
    arg += util::pathToUtf8(argFile);
    for (long p : processTree(pid))
        if (hasArgument(p, arg) && mapsJvm(p)) return true;
    return false;
}

bool isGameLogLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.substr(i).starts_with("<log4j:Event")) return true;
    // a time first: "[12:00:00] [main/INFO]: ..."
    return line.size() > 1 && line[0] == '[' && line[1] >= '0' && line[1] <= '9' && detect::splitLogLine(line);
}

struct PendingRemoval::State {
    fs::path file;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int pid = 0;
    std::atomic<int> looks{0};
    std::atomic<int> wakes{0};

    void remove() {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            removeFile(file);
        }
        cv.notify_all();
    }
};

PendingRemoval::PendingRemoval(fs::path file, std::chrono::milliseconds delay) : state(std::make_shared<State>()) {
    state->file = std::move(file);
    // The timer holds only the state: it never keeps a session alive.
    std::thread([s = state, delay] {
        const auto deadline = std::chrono::steady_clock::now() + delay;
        std::chrono::milliseconds interval = kFirstLook;
        std::unique_lock lock(s->mutex);
        int watched = 0;
        while (!s->done) {
            // Nothing to look at before a process is named (a boot class reads
            // its own file): asleep until then, the end, or the delay.
            const auto until = s->pid > 0 ? std::min(deadline, std::chrono::steady_clock::now() + interval) : deadline;
            if (s->cv.wait_until(lock, until, [&] { return s->done || s->pid != watched; }) && s->done) return;
            s->wakes.fetch_add(1);
            const bool late = std::chrono::steady_clock::now() >= deadline;
            if (s->pid != watched && !late) {
                watched = s->pid;  // looked at from the first interval on
                continue;
            }
            const int pid = s->pid;
            lock.unlock();
            bool read = late;
            if (!read && pid > 0) {
                s->looks.fetch_add(1);
                read = jvmLoaded(pid, s->file);
                interval = std::min<std::chrono::milliseconds>(interval * 2, kLongestLook);
            }
            if (read) {
                s->remove();
                return;
            }
            lock.lock();
        }
    }).detach();
}

PendingRemoval::~PendingRemoval() { state->remove(); }

void PendingRemoval::watch(int pid) {
    {
        std::lock_guard lock(state->mutex);
        state->pid = pid;
    }
    state->cv.notify_all();
}

void PendingRemoval::remove() { state->remove(); }

int PendingRemoval::looks() const { return state->looks.load(); }

int PendingRemoval::wakes() const { return state->wakes.load(); }

} // namespace mc::argfile
