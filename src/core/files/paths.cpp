#include "core/files/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/put_in_place.h"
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

std::optional<FolderCheck>& defaultRefused() {
    static std::optional<FolderCheck>& c = *new std::optional<FolderCheck>;
    return c;
}

const char* englishOf(FolderRefusal r) {
    switch (r) {
    case FolderRefusal::SystemFolder: return "it is a system folder";
    case FolderRefusal::NotAFolder: return "it is not a folder";
    case FolderRefusal::OtherOwner: return "not owned by this user";
    case FolderRefusal::OthersMayWrite: return "writable by others";
    case FolderRefusal::DriveOthersMayWrite: return "writable by others on a drive without Unix modes";
    case FolderRefusal::WayOtherOwner: return "a folder on its way is another user's";
    case FolderRefusal::WayOthersMayWrite: return "others may write a folder on its way";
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

fs::path withoutTrailingSlash(fs::path p) {
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

std::string quoted(const fs::path& p) { return "«" + util::pathToUtf8(p) + "»"; }

// The path resolved one name at a time, as the system resolves it, links
// included (each once), with every folder a name is looked up in checked:
// the user's or root's, and writable by nobody else unless sticky (like
// /tmp), where the entry looked up must then be the user's or root's, since
// only its owner may rename or replace it. The folders that hold a link are
// on the way as much as the link's target. A missing part will be made by us.
FolderCheck walkPath(const fs::path& p) {
    using Kind = platform::EntryFacts::Kind;
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    std::deque<std::string> rest;
    for (const fs::path& part : abs.relative_path()) rest.push_back(part.string());
    FolderCheck c;
    fs::path cur = abs.root_path().empty() ? fs::path("/") : abs.root_path();
    auto refuse = [&](FolderRefusal r, const fs::path& at) {
        c.refusal = r;
        c.culprit = at;
    };
    bool missing = false;
    int links = 0;
    std::string unresolved;  // the name being looked up when refused
    while (!rest.empty() && c.refusal == FolderRefusal::None) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        unresolved = name;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            cur = cur.parent_path();  // cur holds no link: going up is lexical
            continue;
        }
        if (missing) {
            cur /= name;
            continue;
        }
        const platform::EntryFacts folder = platform::entryFacts(cur);
        if (folder.kind != Kind::Folder) {
            // nothing can be made below a file: the folder cannot be had now
            // (a drive not mounted where its mount point should be)
            missing = true;
            cur /= name;
            continue;
        }
        if (!folder.ownedByUser && !folder.ownedByRoot) {
            refuse(FolderRefusal::WayOtherOwner, cur);
            break;
        }
        if (folder.othersMayWrite && !folder.sticky) {
            refuse(platform::keepsNoUnixModes(cur) ? FolderRefusal::DriveOthersMayWrite
                                                   : FolderRefusal::WayOthersMayWrite,
                   cur);
            break;
        }
        const fs::path next = cur / name;
        const platform::EntryFacts entry = platform::entryFacts(next);
        if (folder.othersMayWrite && entry.kind != Kind::Missing && !entry.ownedByUser && !entry.ownedByRoot) {
            refuse(FolderRefusal::WayOtherOwner, next);
            break;
        }
        if (entry.kind == Kind::Link) {
            const fs::path target = fs::read_symlink(next, ec);
            if (ec || ++links > 40) {
                refuse(FolderRefusal::NotAFolder, next);
                break;
            }
            std::vector<std::string> parts;
            for (const fs::path& part : target.relative_path()) parts.push_back(part.string());
            rest.insert(rest.begin(), parts.begin(), parts.end());
            if (target.is_absolute()) cur = target.root_path();
            continue;
        }
        missing = entry.kind == Kind::Missing;
        cur = next;
    }
    if (c.refusal != FolderRefusal::None) rest.push_front(unresolved);
    while (!rest.empty()) {  // after a refusal: the rest as named
        if (!rest.front().empty() && rest.front() != ".") cur /= rest.front();
        rest.pop_front();
    }
    c.folder = withoutTrailingSlash(cur.lexically_normal());
    if (c.culprit.empty()) c.culprit = c.folder;
    return c;
}

std::string locationFileReason(const fs::path& file, const fs::path& real, const std::string& what) {
    std::string text = "Файл " + quoted(file) + ", который назначает эту папку, " + what;
    if (real != file) text += " Это ссылка на " + quoted(real) + ".";
    return text;
}

// The location file counts only as what it is: a link by the file it points
// to. That file must be the user's, writable by nobody else, on a way nobody
// else can change; otherwise another local user could choose our data folder.
// The folder it names passes the data-folder rule and holds nothing but the
// launcher's (a location naming the user's home is refused, as the move
// refuses it). A missing folder is made now; one that cannot be made (a
// drive not plugged in) is a problem, not a failure.
std::optional<LocationProblem> followLocation(fs::path* out) {
    using Kind = platform::EntryFacts::Kind;
    const fs::path file = locationFile();
    if (file.empty()) return std::nullopt;
    const platform::EntryFacts named = platform::entryFacts(file);
    if (named.kind == Kind::Missing) return std::nullopt;
    const FolderCheck way = walkPath(file);
    const fs::path real = way.folder;
    // a refused way is read only to name the folder in the notice
    auto text = util::readFile(way.refusal == FolderRefusal::None ? real : file, 64 * 1024);
    if (!text) {
        if (named.kind == Kind::Link) problem() = "Ignored " + util::pathToUtf8(file) + ": a link to nothing readable";
        return std::nullopt;
    }
    const std::string trimmed = util::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    const fs::path dir = util::utf8ToPath(trimmed);

    const platform::EntryFacts target = platform::entryFacts(real);
    std::optional<std::string> fileReason;
    if (way.refusal != FolderRefusal::None) {
        fileReason = "Файл " + quoted(file) + " назначает эту папку, но путь к нему небезопасен. " + refusalText(way);
    } else if (target.kind != Kind::File) {
        fileReason = locationFileReason(file, real, "не обычный файл.");
    } else if (!target.ownedByUser) {
        fileReason = locationFileReason(file, real, "принадлежит другому пользователю.");
    } else if (platform::ownership(real, false) != platform::Ownership::Ours) {
        fileReason = locationFileReason(file, real,
                                        "могут изменять другие пользователи. Уберите у него право записи для группы "
                                        "и остальных командой chmod go-w '" + util::pathToUtf8(real) + "'.");
    }
    if (fileReason) {
        problem() = "Ignored " + util::pathToUtf8(file) + ": it or its way may be changed by another user";
        return LocationProblem{dir, *fileReason};
    }

    auto refused = [&](const FolderCheck& check) {
        problem() = "Ignored data folder " + trimmed + " named by the location file: " + englishOf(check.refusal) +
                    (check.culprit != check.folder ? " (" + util::pathToUtf8(check.culprit) + ")" : "");
        return LocationProblem{dir, refusalText(check)};
    };
    FolderCheck check = inspectDataFolder(dir);
    if (check.refusal != FolderRefusal::None) return refused(check);
    if (!isEmptyOrLauncherFolder(check.folder)) {
        problem() = "Ignored data folder " + trimmed +
                    " named by the location file: not empty and not a launcher data folder";
        return LocationProblem{dir, notLauncherFolderText()};
    }
    if (!ensurePrivateDir(check.folder)) {
        problem() = "Cannot create the data folder " + trimmed + " named by the location file";
        return LocationProblem{dir, "Папки нет, и создать её сейчас не удалось. Если она на съёмном диске, "
                                    "подключите его и нажмите «Повторить»."};
    }
    // made just now: a drive without Unix modes, or a folder someone else
    // made first, shows only here
    check = inspectDataFolder(check.folder);
    if (check.refusal != FolderRefusal::None) return refused(check);
    *out = check.folder;
    return std::nullopt;
}

} // namespace

FolderCheck inspectDataFolder(const fs::path& dir) {
    using Kind = platform::EntryFacts::Kind;
    FolderCheck c = walkPath(dir);
    // "/home/me/../.." is "/" too, and so is a link to it
    if (isSystemFolder(c.folder)) return {FolderRefusal::SystemFolder, c.folder, c.folder};
    if (c.refusal != FolderRefusal::None) return c;
    const platform::EntryFacts f = platform::entryFacts(c.folder);
    if (f.kind == Kind::Missing) return c;
    if (f.kind != Kind::Folder) return {FolderRefusal::NotAFolder, c.folder, c.folder};
    switch (platform::ownership(c.folder, false)) {
    case platform::Ownership::Ours:
    case platform::Ownership::Missing: break;
    case platform::Ownership::OtherOwner: c.refusal = FolderRefusal::OtherOwner; break;
    case platform::Ownership::OthersMayWrite:
        c.refusal = platform::keepsNoUnixModes(c.folder) ? FolderRefusal::DriveOthersMayWrite
                                                         : FolderRefusal::OthersMayWrite;
        break;
    }
    return c;
}

FolderRefusal checkDataFolder(const fs::path& dir) { return inspectDataFolder(dir).refusal; }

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
    case FolderRefusal::WayOtherOwner:
        return "Одна из папок на пути к ней принадлежит другому пользователю, и он может подменить папку "
               "данных. Выберите папку в своей домашней папке.";
    case FolderRefusal::WayOthersMayWrite:
        return "Одну из папок на пути к ней могут изменять другие пользователи, и они могут подменить папку "
               "данных. Уберите у той папки право записи для группы и остальных (chmod go-w) или выберите "
               "другую папку.";
    case FolderRefusal::None: break;
    }
    return {};
}

std::string fixCommand(const FolderCheck& check) {
    if (check.refusal != FolderRefusal::OthersMayWrite && check.refusal != FolderRefusal::WayOthersMayWrite)
        return {};
    // quoted for a POSIX shell: a ' becomes '\''
    std::string command = "chmod go-w '";
    for (char ch : util::pathToUtf8(check.culprit)) command += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return command + "'";
}

std::string refusalText(const FolderCheck& check) {
    switch (check.refusal) {
    case FolderRefusal::OthersMayWrite:
        return "Папку " + quoted(check.culprit) +
               " могут изменять другие пользователи. Уберите у неё право записи для группы и остальных командой " +
               fixCommand(check) + " или выберите другую папку.";
    case FolderRefusal::WayOtherOwner:
        return "Папка " + quoted(check.culprit) +
               " на пути к папке данных принадлежит другому пользователю, и он может подменить папку данных. "
               "Выберите папку в своей домашней папке.";
    case FolderRefusal::WayOthersMayWrite:
        return "Папку " + quoted(check.culprit) +
               " на пути к папке данных могут изменять другие пользователи, и они могут подменить папку данных. "
               "Уберите у неё право записи для группы и остальных командой " +
               fixCommand(check) + " или выберите другую папку.";
    default: return refusalText(check.refusal);
    }
}

bool isEmptyOrLauncherFolder(const fs::path& dir) {
    using Kind = platform::EntryFacts::Kind;
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    if (!fs::exists(st)) return true;
    if (!fs::is_directory(st)) return false;
    if (fs::is_empty(dir, ec) && !ec) return true;
    return platform::entryFacts(dir / "launcher_settings.json").kind == Kind::File ||
           platform::entryFacts(dir / "launcher_logs").kind == Kind::Folder;
}

std::string notLauncherFolderText() {
    return "Папка не пуста и не является папкой данных лаунчера. Выберите пустую или новую папку.";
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

const std::optional<FolderCheck>& defaultFolderRefusal() { return defaultRefused(); }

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
    defaultRefused().reset();
    fs::path dir = explicitDir;
    if (dir.empty()) {
        if (const char* home = std::getenv("OLVANE_HOME"); home && *home)
            dir = util::utf8ToPath(home);
    }
    if (dir.empty()) {
        locProblem() = followLocation(&dir);
        if (dir.empty()) dir = defaultDataDir();
    }
    if (dir.empty()) {
        storage() = dir;
        problem() = "No home folder: HOME is unset and the user has no passwd entry";
        return false;
    }
    // A relative name means the working folder of this start, as a shell
    // user expects; from here on it is absolute, so the game started in
    // another folder still finds its files.
    std::error_code ec;
    if (fs::path abs = fs::absolute(dir, ec); !ec) dir = abs;
    storage() = dir;
    FolderCheck check = inspectDataFolder(dir);
    if (check.refusal == FolderRefusal::SystemFolder) {
        problem() = "Refused data folder " + util::pathToUtf8(dir) + ": it is a system folder";
        return false;
    }
    // Whatever names it, the folder must be the user's alone, on a way nobody
    // else can change: another user could otherwise read or plant our
    // profiles and settings, or swap the folder.
    auto refused = [&] {
        problem() = "Refused data folder " + util::pathToUtf8(dir) + ": " + englishOf(check.refusal) +
                    (check.culprit != check.folder ? " (" + util::pathToUtf8(check.culprit) + ")" : "");
        defaultRefused() = check;
        return false;
    };
    if (check.refusal != FolderRefusal::None && check.refusal != FolderRefusal::NotAFolder) return refused();
    if (!ensurePrivateDir(check.folder)) {
        problem() = "Cannot create the data folder " + util::pathToUtf8(dir);
        return false;
    }
    check = inspectDataFolder(check.folder);
    if (check.refusal != FolderRefusal::None) return refused();
    storage() = check.folder;
    return true;
}

fs::path checkedDataDir() {
    const fs::path& named = dataDir();
    const FolderCheck check = inspectDataFolder(named);
    if (check.refusal != FolderRefusal::None) {
        log::warn("paths", "Data folder {} fails its rule now: {}", util::pathToUtf8(named),
                  util::pathToUtf8(check.culprit));
        throw std::runtime_error("Папка данных сейчас небезопасна, ничего не удалено. " + refusalText(check));
    }
    // start-up stored the folder with its links resolved: a link now means
    // the folder was put somewhere else since
    if (check.folder != named) {
        log::warn("paths", "Data folder {} now leads to {}", util::pathToUtf8(named), util::pathToUtf8(check.folder));
        throw std::runtime_error("Папка данных " + quoted(named) + " теперь ведёт в " + quoted(check.folder) +
                                 ", ничего не удалено. Перезапустите лаунчер, чтобы он проверил папку заново.");
    }
    return check.folder;
}

std::string checkWritable(std::string* reason) {
    const fs::path dir = dataDir();
    constexpr std::string_view kProbe = ".olvane_probe";
    constexpr std::string_view kMoved = ".moved";
    auto refuse = [&](const std::string& russian, std::string english) {
        if (reason) *reason = russian;
        return english;
    };
    // the disk's reason, so a full disk and a read-only one are told apart
    const auto noWriting = [](int err) -> std::string {
        const std::error_code ec(err, std::generic_category());
        if (isDiskFull(ec)) return "на диске с папкой данных нет места";
        if (err == EROFS) return "диск с папкой данных доступен только для чтения";
        if (err == EACCES || err == EPERM) return "нет прав на запись в папку данных";
        if (err == EIO) return "ошибка ввода-вывода на диске с папкой данных";
        return "в папку данных нельзя записывать";
    };
    // Probes of runs killed mid-check: only the copy that holds the data
    // folder's lock checks it, so none of them is another's live probe.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        std::string_view name = entry;
        if (util::endsWith(name, kMoved)) name.remove_suffix(kMoved.size());
        if (name.size() > kProbe.size() && util::startsWith(name, kProbe) &&
            name.find_first_not_of("0123456789", kProbe.size()) == std::string::npos)
            util::removeAll(it->path());
    }
    // A file in a folder, as every publishing road makes one: written in a
    // staging folder, then the folder renamed into place.
    const fs::path folder = dir / (std::string(kProbe) + std::to_string(::getpid()));
    const fs::path moved = folder.string() + std::string(kMoved);
    struct Cleanup {
        const fs::path &a, &b;
        ~Cleanup() {
            util::removeAll(a);
            util::removeAll(b);
        }
    } cleanup{folder, moved};
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int err = errno;
        return refuse(noWriting(err), "cannot create folders in " + util::pathToUtf8(dir) + ": " + std::strerror(err));
    }
    const fs::path probe = folder / "probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        return refuse(noWriting(err), "cannot create files in " + util::pathToUtf8(dir) + ": " + std::strerror(err));
    }
    // A few blocks, flushed: a full disk shows here rather than in a later save.
    const std::string block(16 * 1024, '\0');
    bool ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ::fsync(fd) == 0;
    const int err = errno;
    if (::close(fd) != 0 && ok) ok = false;
    if (!ok)
        return refuse(noWriting(err ? err : EIO),
                      "cannot write to " + util::pathToUtf8(dir) + ": " + std::strerror(err ? err : EIO));
    if (const int why = util::putInPlace(folder, moved); why != 0)
        return refuse("в папке данных нельзя переименовывать папки",
                      "cannot rename folders in " + util::pathToUtf8(dir) + ": " + std::strerror(why));
    // some drives (FAT through a FUSE driver) take the rename and lose what the folder held
    struct stat st {};
    if (::lstat((moved / "probe").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(block.size()))
        return refuse("диск папки данных теряет файлы переименованной папки, сборки и миры на нём не сохранятся",
                      "a folder renamed in " + util::pathToUtf8(dir) + " loses its files");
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
