#include "instances/worlds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "core/staging.h"
#include "core/system.h"
#include "core/text.h"
#include "core/user_message.h"
#include "core/zip.h"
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
    if (ec) return out;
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

// The world's files into an open writer; session.lock left out.
void packWorld(ZipWriter& zip, const World& world, const CancelToken* cancel) {
    // The game holds session.lock open while the world runs; it means nothing elsewhere.
    auto filter = [](const fs::path& rel) { return rel.filename() != "session.lock"; };
    zip.addDirectory(world.path, world.folder, filter, cancel);
}

} // namespace

void exportZip(const World& world, const fs::path& target, const CancelToken* cancel) {
    // The writer builds the archive beside the target and renames it over the
    // target only when complete: an earlier archive there survives a failure,
    // a cancel or a kill. A kill's temporary there goes at the next start.
    const util::ExportRecord record(target);
    ZipWriter zip;
    if (!zip.open(target)) throw std::runtime_error("Не удалось создать архив");
    packWorld(zip, world, cancel);
    if (!zip.finish()) throw std::runtime_error(writeFailureText(zip, "Ошибка записи архива"));
}

fs::path backup(const std::string& instanceId, const World& world, const CancelToken* cancel) {
    const std::string base = util::sanitizeFileName(world.folder) + "_" + localStamp();
    const fs::path dir = paths::backupsDir() / "saves" /
                         util::utf8ToPath(util::sanitizeFileName(instanceId.empty() ? "Vanilla" : instanceId));
    ZipWriter zip;
    if (!zip.open(dir / util::utf8ToPath(base + ".zip"))) throw std::runtime_error("Не удалось создать архив");
    packWorld(zip, world, cancel);
    // Two backups in one second never share a file: the later one takes a number.
    fs::path written;
    const bool ok = zip.finishAs([&](int n) {
        return dir / util::utf8ToPath(n == 1 ? base + ".zip" : base + " (" + std::to_string(n) + ").zip");
    }, &written);
    if (!ok) throw std::runtime_error(writeFailureText(zip, "Ошибка записи архива"));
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
    // Every world is built in a staging folder of its own inside "saves" and
    // published only when all of them are complete: a failure, a cancel or a
    // killed program leaves no world with missing files, and no part of the
    // archive's worlds.
    struct Staged {
        std::unique_ptr<util::StagingDir> dir;
        std::string base;
        std::string name;
    };
    std::vector<Staged> staged;
    // Next number to try per base name: roots sharing a name continue where
    // the last one stopped, so the search stays linear in the roots.
    std::unordered_map<std::string, int> nextNumber;
    auto freeName = [&](const std::string& base) {
        int& n = nextNumber[base];  // 0: the plain name comes first
        std::string name;
        do {
            ++n;
            name = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        } while (existsAt(saves / util::utf8ToPath(name)));
        return name;
    };
    for (const std::string& root : roots) {
        if (cancel) cancel->throwIfCancelled();
        std::string base = root.empty() ? util::pathToUtf8(archive.stem()) : root.substr(root.rfind('/') + 1);
        // Also turns "." and ".." into a harmless name: the world gets a folder of its own,
        // never a hidden one (".mysave", ".staging-keep") that no list shows.
        base = util::visibleName(base);
        Staged s{std::make_unique<util::StagingDir>(saves), base, freeName(base)};
        if (s.dir->error())
            throw std::runtime_error(fileErrorText(std::error_code(s.dir->error(), std::generic_category())) +
                                     ": мир «" + s.name + "» не импортирован");
        ZipReader::ExtractStats stats;
        zip.extractPrefix(s.dir->path(), root.empty() ? std::string() : root + "/", {}, cancel, &stats);
        if (stats.failed > 0) {
            // A world missing region files would lose the player's builds on the next save.
            // Only data that does not check out is the archive's fault.
            if (stats.noSpace > 0 || (stats.firstError != 0 && stats.firstError != EBADMSG))
                throw std::runtime_error(extractFailureText(stats) + ": мир «" + s.name + "» не импортирован");
            throw std::runtime_error("Архив повреждён: не удалось извлечь файлов мира «" + s.name + "»: " +
                                     std::to_string(stats.failed));
        }
        staged.push_back(std::move(s));
    }
    if (cancel) cancel->throwIfCancelled();

    // Published in one go, never over a world that appeared meanwhile; no
    // cancel from here on: the import is done.
    std::vector<std::string> names;
    std::vector<fs::path> published;
    for (Staged& s : staged) {
        int err = s.dir->publish(saves / util::utf8ToPath(s.name));
        while (err == EEXIST) {
            s.name = freeName(s.base);
            err = s.dir->publish(saves / util::utf8ToPath(s.name));
        }
        if (err != 0) {
            for (const fs::path& p : published) util::removeAll(p);
            throw std::runtime_error(fileErrorText(std::error_code(err, std::generic_category())) + ": мир «" +
                                     s.name + "» не импортирован");
        }
        published.push_back(saves / util::utf8ToPath(s.name));
        names.push_back(s.name);
    }
    return names;
}

bool remove(const World& world) { return util::removeAll(world.path); }

} // namespace mc::saves
