#include "instances/worlds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/archive/zip.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/atomic_write.h"
#include "core/files/file_names.h"
#include "core/files/files.h"
#include "core/files/flush.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/put_in_place.h"
#include "core/files/staging.h"
#include "instances/nbt.h"

namespace fs = std::filesystem;

namespace mc::saves {
namespace {

std::int64_t mtimeMs(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(t).time_since_epoch());
    return secs.count() * 1000;
}

const char* gameModeLabel(std::int64_t type) {
    switch (type) {
    case 0: return "Выживание";
    case 1: return "Творчество";
    case 2: return "Приключение";
    case 3: return "Наблюдатель";
    default: return "";
    }
}

void readLevelDat(World& w) {
    const fs::path file = w.path / "level.dat";
    // A level.dat is a few kilobytes; a huge one (or a FIFO) is not read at all.
    auto bytes = util::readFile(file, nbt::kMaxInflatedBytes);
    if (!bytes) return;
    auto root = nbt::parseMaybeGzip(*bytes);
    if (!root) return;
    const nbt::Tag* data = root->tag.find("Data");
    if (!data) return;
    if (const nbt::Tag* t = data->find("LevelName")) w.levelName = t->stringValue;
    if (const nbt::Tag* t = data->find("LastPlayed")) w.lastPlayed = t->intValue;
    if (const nbt::Tag* t = data->find("GameType")) w.gameMode = gameModeLabel(t->intValue);
    if (const nbt::Tag* t = data->find("hardcore"); t && t->intValue != 0) w.gameMode = "Хардкор";
    if (const nbt::Tag* v = data->find("Version"))
        if (const nbt::Tag* n = v->find("Name")) w.version = n->stringValue;
}

bool existsAt(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) throw fs::filesystem_error("status", p, ec);
    return fs::exists(st);
}

// A world root is the folder of a file entry named exactly "level.dat";
// "mylevel.dat" or a folder "level.dat/" is no world.
std::set<std::string> worldRoots(const ZipReader& zip) {
    std::set<std::string> roots;
    for (const auto& e : zip.entries()) {
        if (e.isDirectory || e.isSymlink) continue;
        std::string root;
        if (e.name == "level.dat") root.clear();
        else if (util::endsWith(e.name, "/level.dat")) root = e.name.substr(0, e.name.size() - 10);
        else continue;
        if (!root.empty() && !isSafeEntryPath(root)) continue;
        roots.insert(root);
    }
    return roots;
}

// Every root scans the whole entry list and writes the files below it, and a
// root inside another one writes its files twice: an archive of thousands of
// worlds, or of worlds nested in one another, would take minutes. Refused
// before anything is written.
void checkImportWork(const ZipReader& zip, const std::set<std::string>& roots) {
    constexpr std::uint64_t kMaxScans = 64u << 20;  // entries looked at, all roots together
    const std::uint64_t entries = zip.entries().size();
    if (roots.size() * entries > kMaxScans)
        throw std::runtime_error("В архиве слишком много миров: " + std::to_string(roots.size()));
    std::vector<std::string_view> files;
    for (const auto& e : zip.entries())
        if (!e.isDirectory) files.push_back(e.name);
    std::sort(files.begin(), files.end());
    std::uint64_t writes = 0;
    for (const std::string& root : roots) {
        if (root.empty()) {
            writes += files.size();
            continue;
        }
        const std::string prefix = root + "/";
        const auto first = std::lower_bound(files.begin(), files.end(), std::string_view(prefix));
        // names below the root sort together from its prefix on
        const auto last = std::partition_point(first, files.end(),
                                    [&](std::string_view n) { return n.compare(0, prefix.size(), prefix) == 0; });
        writes += static_cast<std::uint64_t>(last - first);
    }
    if (writes > 2 * files.size() + 64)
        throw std::runtime_error("В архиве слишком много вложенных друг в друга миров: импорт отменён");
}

// In a world import's staging folder: "<staged folder>\t<base name>\t<name>"
// per world, written before the first is published.
constexpr const char* kPublishList = ".publish";

std::string localStamp() {
    std::time_t t = static_cast<std::time_t>(util::nowMs() / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

} // namespace

std::vector<World> list(const fs::path& gameDir, bool withSize) {
    std::vector<World> out;
    std::error_code ec;
    fs::directory_iterator it(gameDir / "saves", ec);
    // Absent is no worlds; a "saves" that cannot be read or is no folder is not.
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec == std::errc::not_a_directory) throw std::runtime_error("«saves» не папка: миры не прочитаны");
    if (ec) throw std::runtime_error(unreadFileText("saves", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("list saves", gameDir / "saves", ec);
        std::error_code typeEc;
        if (!it->is_directory(typeEc)) continue;
        // Hidden folders are no worlds: an import builds its world in one.
        if (it->path().filename().native().front() == '.') continue;
        World w;
        w.path = it->path();
        w.folder = util::pathToUtf8(w.path.filename());
        w.levelName = w.folder;
        std::error_code iconEc;
        w.hasIcon = fs::exists(fs::symlink_status(w.path / "icon.png", iconEc));
        readLevelDat(w);
        if (w.lastPlayed == 0) w.lastPlayed = mtimeMs(w.path);
        if (withSize) w.sizeBytes = util::directorySize(w.path);
        out.push_back(std::move(w));
    }
    if (ec) throw fs::filesystem_error("list saves", gameDir / "saves", ec);
    std::sort(out.begin(), out.end(), [](const World& a, const World& b) { return a.lastPlayed > b.lastPlayed; });
    return out;
}

namespace {

// The world's files into an open writer; session.lock left out. A world
// whose level.dat goes meanwhile is being deleted: no copy of it is made.
void packWorld(ZipWriter& zip, const World& world, const CancelToken* cancel) {
    // The game holds session.lock open while the world runs; it means nothing elsewhere.
    auto filter = [](const fs::path& rel) { return rel.filename() != "session.lock"; };
    zip.addDirectory(world.path, world.folder, filter, cancel, "level.dat");
}

} // namespace

void exportZip(const World& world, const fs::path& target, const CancelToken* cancel, ArchiveReport* report) {
    // The writer builds the archive beside the target and renames it over the
    // target only when complete: an earlier archive there survives a failure,
    // a cancel or a kill. A kill's temporary there goes at the next start.
    const util::ExportRecord record(target);
    ZipWriter zip;
    if (!zip.open(target)) throw std::runtime_error(writeFailureText(zip, "Не удалось создать архив"));
    packWorld(zip, world, cancel);
    if (!zip.finish()) throw std::runtime_error(writeFailureText(zip, "Ошибка записи архива"));
    if (report) *report = zip.report();
}

fs::path backup(const std::string& instanceId, const World& world, const CancelToken* cancel, ArchiveReport* report) {
    // A folder name may take all 255 bytes a name has: the time and the
    // number are kept, the name is shortened.
    const std::string stem = util::sanitizeFileName(world.folder);
    const std::string stamp = "_" + localStamp();
    auto name = [&](int n) {
        return util::fitName(stem, stamp + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ".zip");
    };
    const fs::path dir = paths::backupsDir() / "saves" /
                         util::utf8ToPath(util::sanitizeFileName(instanceId.empty() ? "Vanilla" : instanceId));
    ZipWriter zip;
    if (!zip.open(dir / util::utf8ToPath(name(1)))) throw std::runtime_error(writeFailureText(zip, "Не удалось создать архив"));
    packWorld(zip, world, cancel);
    // Two backups in one second never share a file: the later one takes a number.
    fs::path written;
    const bool ok = zip.finishAs([&](int n) { return dir / util::utf8ToPath(name(n)); }, &written);
    if (!ok) throw std::runtime_error(writeFailureText(zip, "Ошибка записи архива"));
    if (report) *report = zip.report();
    return written;
}

std::vector<std::string> importArchive(const fs::path& gameDir, const fs::path& archive, const CancelToken* cancel) {
    if (!cancel) cancel = currentCancelToken();
    ZipReader zip;
    if (!zip.open(archive)) throw std::runtime_error(zip.openFailureText(archive, "Не удалось открыть архив"));
    const std::set<std::string> roots = worldRoots(zip);
    if (roots.empty()) throw std::runtime_error("В архиве нет мира (level.dat)");
    checkImportWork(zip, roots);

    const fs::path saves = gameDir / "saves";
    // Every world is built in a folder of its own inside one staging folder in
    // "saves" and published only when all of them are complete: a failure, a
    // cancel or a killed program leaves no world with missing files, and no
    // part of the archive's worlds.
    util::StagingDir box(saves);
    if (box.error())
        throw std::runtime_error(fileErrorText(std::error_code(box.error(), std::generic_category())) +
                                 ": мир не импортирован");
    struct Staged {
        fs::path dir;
        std::string base;
        std::string name;
    };
    std::vector<Staged> staged;
    auto throwGone = [] {
        throw std::runtime_error(removedDuringText("Папка «saves»", "импорта") + ": мир не импортирован");
    };
    // Next number to try per base name: roots sharing a name continue where
    // the last one stopped, so the search stays linear in the roots.
    std::unordered_map<std::string, int> nextNumber;
    auto freeName = [&](const std::string& base) {
        int& n = nextNumber[base];  // 0: the plain name comes first
        std::string name;
        do {
            ++n;
            // a long name is shortened so that the number still fits
            name = util::fitName(base, n == 1 ? std::string() : " (" + std::to_string(n) + ")");
        } while (existsAt(saves / util::utf8ToPath(name)));
        return name;
    };
    for (const std::string& root : roots) {
        if (cancel) cancel->throwIfCancelled();
        std::string base = root.empty() ? util::pathToUtf8(archive.stem()) : root.substr(root.rfind('/') + 1);
        // Also turns "." and ".." into a harmless name: the world gets a folder of its own,
        // never a hidden one (".mysave", ".staging-keep") that no list shows.
        base = util::visibleName(base);
        Staged s{box.path() / std::to_string(staged.size()), base, freeName(base)};
        // Made here, in the folder made above: never again once the instance
        // or its saves went away (a rename takes the box along).
        if (!box.intact()) throwGone();
        if (::mkdir(s.dir.c_str(), 0755) != 0) {
            const int err = errno;
            if (err == ENOENT || !box.intact()) throwGone();
            throw std::runtime_error(writeFailureText(err, s.dir) + ": мир «" + s.name + "» не импортирован");
        }
        ZipReader::ExtractStats stats;
        zip.extractPrefix(s.dir, root.empty() ? std::string() : root + "/", {}, cancel, &stats);
        if (stats.failed > 0 && !box.intact()) throwGone();
        if (stats.failed > 0) {
            // A world missing region files would lose the player's builds on the next save.
            // Only data that does not check out is the archive's fault.
            if (stats.noSpace > 0)
                throw std::runtime_error(extractFailureText(stats) + ": мир «" + s.name + "» не импортирован");
            if (stats.firstError != 0 && stats.firstError != EBADMSG)
                throw std::runtime_error("Не удалось записать «" + stats.firstFailed + "»: " + extractFailureText(stats) +
                                         ": мир «" + s.name + "» не импортирован");
            throw std::runtime_error("Архив повреждён: не удалось извлечь файлов мира «" + s.name + "»: " +
                                     std::to_string(stats.failed));
        }
        staged.push_back(std::move(s));
    }
    if (cancel) cancel->throwIfCancelled();
    if (!box.intact()) throwGone();

    // With more than one world, a list written before the first goes: a run
    // killed between two worlds leaves it, and the next start publishes the
    // rest (finishImports). One world needs none: its one rename publishes it.
    // The list vouches for whole worlds: built beside its name with them, it
    // is flushed with them by one syncfs, then named and its folder flushed,
    // before any world goes.
    const fs::path listPath = box.path() / kPublishList;
    const fs::path listBuilt = box.path() / (std::string(kPublishList) + ".tmp");
    if (staged.size() > 1) {
        std::string list;
        for (const Staged& s : staged)
            list += util::pathToUtf8(s.dir.filename()) + "\t" + s.base + "\t" + s.name + "\n";
        if (!util::writeStagedFile(listBuilt, list)) {
            const int err = errno;
            if (!box.intact()) throwGone();
            throw std::runtime_error(writeFailureText(err, listPath) + ": мир не импортирован");
        }
    }
    if (!util::syncFileSystemOf(box.path())) {
        const int err = errno;
        if (!box.intact()) throwGone();
        throw std::runtime_error(writeFailureText(err, box.path()) + ": мир не импортирован");
    }
    if (staged.size() > 1) {
        if (!box.intact()) throwGone();
        if (::rename(listBuilt.c_str(), listPath.c_str()) != 0 || !util::syncFolder(box.path())) {
            const int err = errno;
            if (!box.intact()) throwGone();
            throw std::runtime_error(writeFailureText(err, listPath) + ": мир не импортирован");
        }
    }
    if (!box.intact()) throwGone();

    // Published one right after the other, nothing in between, never over a
    // world that appeared meanwhile; no cancel from here on: the import is
    // done. A world that cannot be published takes the others back into the
    // staging folder, which then goes.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < staged.size(); ++i) {
        Staged& s = staged[i];
        int err = util::putInPlace(s.dir, saves / util::utf8ToPath(s.name));
        while (err == EEXIST) {
            s.name = freeName(s.base);
            err = util::putInPlace(s.dir, saves / util::utf8ToPath(s.name));
        }
        if (err != 0) {
            for (std::size_t j = 0; j < i; ++j) {
                const fs::path out = saves / util::utf8ToPath(staged[j].name);
                if (util::putInPlace(out, staged[j].dir) != 0) util::removeAll(out);
            }
            throw std::runtime_error(fileErrorText(std::error_code(err, std::generic_category())) + ": мир «" +
                                     s.name + "» не импортирован");
        }
        names.push_back(s.name);
    }
    util::syncFolder(saves);
    return names;
}

int finishImports(const fs::path& saves) {
    const std::vector<fs::path> held = util::heldTemporaries();
    std::vector<fs::path> boxes;
    std::error_code ec;
    for (fs::directory_iterator it(saves, ec), end; !ec && it != end; it.increment(ec))
        if (util::isStagingName(it->path().filename().native())) boxes.push_back(it->path());
    int published = 0;
    for (const fs::path& box : boxes) {
        std::error_code aec;
        const fs::path abs = fs::absolute(box, aec).lexically_normal();
        if (aec || std::find(held.begin(), held.end(), abs) != held.end()) continue;  // a living run's
        const auto list = util::readFile(box / kPublishList, 1 << 20);
        if (!list) continue;
        for (const std::string& line : util::split(*list, '\n', true)) {
            const std::vector<std::string> f = util::split(line, '\t', false);
            // only names of a folder directly in the box, and visible world names
            if (f.size() != 3 || !util::isPortableName(f[0]) || f[0].front() == '.' || !util::isPortableName(f[2]) ||
                f[2].front() == '.' || util::visibleName(f[1]) != f[1])
                continue;
            const fs::path from = box / util::utf8ToPath(f[0]);
            struct stat st {};
            if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // published before the kill
            std::string name = f[2];
            int err = util::putInPlace(from, saves / util::utf8ToPath(name));
            for (int n = 2; err == EEXIST; ++n) {
                name = util::fitName(f[1], " (" + std::to_string(n) + ")");
                err = util::putInPlace(from, saves / util::utf8ToPath(name));
            }
            if (err == 0) ++published;
            else log::warn("saves", "Cannot publish the imported world {}: {}", name, std::strerror(err));
        }
        ::unlink((box / kPublishList).c_str());
    }
    if (published > 0) {
        util::syncFolder(saves);
        log::info("saves", "Published {} worlds of an import an earlier run left unfinished", published);
    }
    return published;
}

util::Removal remove(const World& world) { return util::removeTree(world.path); }

} // namespace mc::saves
