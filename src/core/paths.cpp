#include "core/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace mc::paths {
namespace {

// Never destroyed: detached threads may still ask for paths while the
// process exits. Re-pointing assigns into the same object, so references
// handed out by dataDir() stay valid.
fs::path& storage() {
    static fs::path& dir = *new fs::path;
    return dir;
}

std::string& problem() {
    static std::string& text = *new std::string;
    return text;
}

std::optional<LocationProblem>& locProblem() {
    static std::optional<LocationProblem>& p = *new std::optional<LocationProblem>;
    return p;
}

const char* englishOf(FolderRefusal r) {
    switch (r) {
    case FolderRefusal::SystemFolder: return "it is a system folder";
    case FolderRefusal::NotAFolder: return "it is not a folder";
    case FolderRefusal::OtherOwner: return "not owned by this user";
    case FolderRefusal::OthersMayWrite: return "writable by others";
    case FolderRefusal::DriveOthersMayWrite: return "writable by others on a drive without Unix modes";
    case FolderRefusal::None: break;
    }
    return "";
}

// "/" and the folders the system itself lives in: a data folder there would
// scatter our files (and, run as root, our deletions) among the system's.
bool isSystemFolder(const fs::path& dir) {
    static const char* const kWhole[] = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                         "/proc", "/sbin", "/sys", "/usr"};
    static const char* const kExact[] = {"/",          "/home",      "/media",   "/mnt",      "/opt",
                                         "/root",      "/run",       "/srv",     "/tmp",      "/var",
                                         "/var/tmp",   "/var/lib",   "/var/log", "/var/cache", "/var/spool",
                                         "/var/mail",  "/run/user"};
    const std::string p = dir.lexically_normal().string();
    const std::string s = p.size() > 1 && p.back() == '/' ? p.substr(0, p.size() - 1) : p;
    for (const char* e : kExact)
        if (s == e) return true;
    for (const char* w : kWhole)
        if (s == w || util::startsWith(s, std::string(w) + "/")) return true;
    return false;
}

// The location file and the folder it names count only when they are the
// user's own and nobody else may write them: otherwise another local user
// could choose our data folder. A folder that is missing is made now; one
// that cannot be made (a drive not plugged in) is a problem, not a failure.
std::optional<LocationProblem> followLocation(fs::path* out) {
    const fs::path file = locationFile();
    if (file.empty()) return std::nullopt;
    auto text = util::readFile(file, 64 * 1024);
    if (!text) return std::nullopt;
    const std::string trimmed = util::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    const fs::path dir = util::utf8ToPath(trimmed);
    if (!platform::isPrivateToUser(file, false)) {
        problem() = "Ignored " + util::pathToUtf8(file) + ": not owned by this user or writable by others";
        return LocationProblem{dir, "Файл " + util::pathToUtf8(file) +
                                        ", который назначает эту папку, принадлежит другому пользователю или его "
                                        "могут изменять другие."};
    }
    auto refused = [&](FolderRefusal r) {
        problem() = "Ignored data folder " + trimmed + " named by the location file: " + englishOf(r);
        return LocationProblem{dir, refusalText(r)};
    };
    if (FolderRefusal r = checkDataFolder(dir); r != FolderRefusal::None) return refused(r);
    if (!ensurePrivateDir(dir)) {
        problem() = "Cannot create the data folder " + trimmed + " named by the location file";
        return LocationProblem{dir, "Папки нет, и создать её сейчас не удалось. Если она на съёмном диске, "
                                    "подключите его и нажмите «Повторить»."};
    }
    // made just now: a drive without Unix modes shows only here
    if (FolderRefusal r = checkDataFolder(dir); r != FolderRefusal::None) return refused(r);
    *out = dir;
    return std::nullopt;
}

} // namespace

FolderRefusal checkDataFolder(const fs::path& dir) {
    // Links and ".." resolved: "/home/me/../.." is "/" too.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (isSystemFolder(ec ? dir : resolved)) return FolderRefusal::SystemFolder;
    const fs::file_status st = fs::status(dir, ec);
    if (!fs::exists(st)) return FolderRefusal::None;
    if (!fs::is_directory(st)) return FolderRefusal::NotAFolder;
    switch (platform::ownership(dir, true)) {
    case platform::Ownership::Ours: return FolderRefusal::None;
    case platform::Ownership::OtherOwner: return FolderRefusal::OtherOwner;
    case platform::Ownership::Missing: return FolderRefusal::None;
    case platform::Ownership::OthersMayWrite: break;
    }
    return platform::keepsNoUnixModes(dir) ? FolderRefusal::DriveOthersMayWrite : FolderRefusal::OthersMayWrite;
}

std::string refusalText(FolderRefusal refusal) {
    switch (refusal) {
    case FolderRefusal::SystemFolder:
        return "Это системная папка. Выберите папку в домашней папке или на другом диске.";
    case FolderRefusal::NotAFolder: return "По этому пути лежит файл, а не папка.";
    case FolderRefusal::OtherOwner:
        return "Папка принадлежит другому пользователю. Выберите свою папку или создайте новую.";
    case FolderRefusal::OthersMayWrite:
        return "Папку могут изменять другие пользователи. Уберите у неё право записи для группы и остальных "
               "(chmod go-w) или выберите другую папку.";
    case FolderRefusal::DriveOthersMayWrite:
        return "Диск с этой папкой (FAT, exFAT или NTFS, как обычно у флешек) разрешает запись всем "
               "пользователям, а папка данных должна быть только вашей. Выберите папку на диске Linux "
               "(например, ext4) или подключите этот диск с параметром umask=077.";
    case FolderRefusal::None: break;
    }
    return {};
}

bool ensurePrivateDir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    // The modes are set after mkdir, so the umask plays no part.
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !fs::is_directory(parent, ec)) {
        if (!ensurePrivateDir(parent)) return false;
        fs::permissions(parent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace, ec);
    }
    // one that appeared meanwhile is not ours to change
    if (!fs::create_directory(dir, ec)) return fs::is_directory(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return fs::is_directory(dir, ec);
}

const std::optional<LocationProblem>& locationProblem() { return locProblem(); }

std::optional<LocationProblem> recheckLocation() {
    // what the start itself met stays as it was
    const std::string startProblem = problem();
    fs::path dir;
    std::optional<LocationProblem> result = followLocation(&dir);
    problem() = startProblem;
    return result;
}

bool init(const fs::path& explicitDir) {
    problem().clear();
    locProblem().reset();
    fs::path dir = explicitDir;
    if (dir.empty()) {
        if (const char* home = std::getenv("OLVANE_HOME"); home && *home)
            dir = util::utf8ToPath(home);
    }
    if (dir.empty()) {
        locProblem() = followLocation(&dir);
        if (dir.empty()) dir = defaultDataDir();
    }
    storage() = dir;
    if (dir.empty()) {
        problem() = "No home folder: HOME is unset and the user has no passwd entry";
        return false;
    }
    const FolderRefusal refusal = checkDataFolder(dir);
    if (refusal == FolderRefusal::SystemFolder) {
        problem() = "Refused data folder " + util::pathToUtf8(dir) + ": it is a system folder";
        return false;
    }
    // The default folder, when it exists, must be the user's alone, as the
    // location file's folder must: another user could otherwise read or plant
    // our profiles and settings.
    if (dir == defaultDataDir() && refusal != FolderRefusal::None && refusal != FolderRefusal::NotAFolder) {
        problem() = "Refused data folder " + util::pathToUtf8(dir) + ": not owned by this user or writable by others";
        return false;
    }
    if (!ensurePrivateDir(dir)) {
        problem() = "Cannot create the data folder " + util::pathToUtf8(dir);
        return false;
    }
    return true;
}

std::string checkWritable() {
    const fs::path dir = dataDir();
    const fs::path probe = dir / (".olvane_probe" + std::to_string(::getpid()));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create files in " + util::pathToUtf8(dir) + ": " + std::strerror(errno);
    // A few blocks, flushed: a full disk shows here rather than in a later save.
    const std::string block(16 * 1024, '\0');
    bool ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ::fsync(fd) == 0;
    const int err = errno;
    if (::close(fd) != 0 && ok) ok = false;
    ::unlink(probe.c_str());
    if (!ok) return "cannot write to " + util::pathToUtf8(dir) + ": " + std::strerror(err ? err : EIO);
    return {};
}

const std::string& initProblem() { return problem(); }

const fs::path& dataDir() { return storage(); }

fs::path defaultDataDir() {
    fs::path base = platform::roamingDataDir();
    if (base.empty()) return {};
    return base / ".olvanelauncher";
}

fs::path locationFile() {
    fs::path def = defaultDataDir();
    if (def.empty()) return {};
    return def.parent_path() / ".olvanelauncher_location";
}

fs::path runtimeDir() { return dataDir() / "runtime"; }
fs::path backupsDir() { return dataDir() / "backups"; }
// Crash reports of the game; the launcher's own log lives in "launcher_logs".
fs::path logsDir() { return dataDir() / "Logs"; }
fs::path tempDir() { return dataDir() / "temp"; }
fs::path settingsFile() { return dataDir() / "launcher_settings.json"; }
fs::path assetsDir() { return dataDir() / "assets"; }
fs::path instancesDir() { return dataDir() / "instances"; }
fs::path cacheDir() { return dataDir() / "cache"; }
fs::path statsFile() { return dataDir() / "stats.json"; }
fs::path librariesDir() { return dataDir() / "libraries"; }
fs::path skinsDir() { return dataDir() / "downloaded_skins"; }
fs::path profilesFile() { return dataDir() / "profiles.json"; }
fs::path versionsDir() { return dataDir() / "versions"; }

fs::path instanceDir(std::string_view instanceId) {
    // The default instance plays straight from the data folder.
    if (instanceId.empty() || instanceId == "Vanilla") return dataDir();
    return instancesDir() / util::utf8ToPath(instanceId);
}

} // namespace mc::paths
