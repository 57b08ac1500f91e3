#include "instances/instance_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/atomic_write.h"
#include "core/files/background_writer.h"
#include "core/files/files.h"
#include "core/files/paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mc {
namespace {

std::int64_t mtimeMs(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

bool laterFirst(const Instance& a, const Instance& b) {
    if (a.lastPlayed != b.lastPlayed) return a.lastPlayed > b.lastPlayed;
    return a.created > b.created;
}

// What a failed deletion left behind: the first file (not folder) found below
// dir, instance.json only when nothing else is left, else dir itself.
fs::path firstLeftover(const fs::path& dir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) continue;
        if (it.depth() == 0 && it->path().filename() == "instance.json") continue;
        return it->path();
    }
    if (fs::exists(fs::symlink_status(dir / "instance.json", ec))) return dir / "instance.json";
    return dir;
}

} // namespace

InstanceStore& InstanceStore::instance() {
    // Leaked on purpose, like every process-wide service: job threads may still
    // use it while statics are destroyed.
    static InstanceStore& store = *new InstanceStore;
    return store;
}

bool InstanceStore::isPlainId(const std::string& id) {
    // "Vanilla" and "" are the data folder itself; anything with a separator
    // or ".." could reach outside "instances".
    if (id.empty() || id == "Vanilla" || id == ".") return false;
    if (id.find("..") != std::string::npos) return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

void InstanceStore::save(const Instance& rec) {
    try {
        writeRecord(rec);
    } catch (const std::exception& e) {
        log::warn("instances", "Not writing {}: {}", util::pathToUtf8(rec.gameDir() / "instance.json"), e.what());
    }
}

void InstanceStore::writeRecord(const Instance& rec) {
    const fs::path file = rec.gameDir() / "instance.json";
    // The folder is made by the road that creates the instance, never by a save:
    // a record whose folder went is not brought back.
    std::error_code ec;
    if (!fs::is_directory(rec.gameDir(), ec)) throw std::runtime_error("Сборка удалена");
    // Bytes that are not UTF-8 (a hand-edited file, a foreign name) become
    // U+FFFD rather than costing the whole save.
    const std::string text = rec.toJson().dump(2, ' ', false, json::error_handler_t::replace);
    std::error_code why;
    if (!util::writeFileAtomic(file, text, 0644, &why)) {
        // the folder went while the file was written
        if (why == std::errc::no_such_file_or_directory && !fs::is_directory(rec.gameDir(), ec))
            throw std::runtime_error("Сборка удалена");
        throw std::runtime_error(fileErrorText(why ? why : std::error_code(EIO, std::generic_category())) +
                                 ": настройки сборки не сохранены");
    }
}

void InstanceStore::saveInBackground(const std::string& id) {
    BackgroundWriter::instance().post("instance:" + id, [this, id] { saveListed(id); });
}

void InstanceStore::saveListed(const std::string& id) {
    std::lock_guard order(saveMutex);
    std::optional<Instance> rec;
    {
        std::lock_guard lock(mutex);
        if (removing.count(id)) return;
        for (const auto& r : records)
            if (r.id == id) rec = r;
    }
    if (rec) save(*rec);
}

void InstanceStore::load() {
    // Creates, updates and deletions wait for it: a list read before one of
    // them must not replace the list it changed.
    std::lock_guard order(saveMutex);
    const fs::path root = paths::instancesDir();
    util::ensureDir(root);
    std::vector<Instance> fresh;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_directory(typeEc)) continue;
        const fs::path dir = it->path();
        const std::string id = util::pathToUtf8(dir.filename());
        // Hidden folders hold work in progress (staging) or nothing of ours.
        if (id.empty() || id.front() == '.') continue;
        util::removeStaleTemporaries(dir / "instance.json");
        auto text = util::readFile(dir / "instance.json");
        if (!text) continue;
        try {
            // A folder named "Vanilla" would stand for the data folder itself:
            // cloning or editing it would work on the user's whole data folder.
            if (!isPlainId(id)) throw std::runtime_error("reserved instance id");
            Instance rec = Instance::fromJson(id, jsonutil::parse(*text));
            if (rec.created == 0) rec.created = mtimeMs(dir);
            fresh.push_back(std::move(rec));
        } catch (const jsonutil::ParseError& e) {
            log::warn("instances", "Skipping {}: {}", util::pathToUtf8(dir), e.detail());
        } catch (const std::exception& e) {
            log::warn("instances", "Skipping {}: {}", util::pathToUtf8(dir), e.what());
        }
    }
    std::sort(fresh.begin(), fresh.end(), laterFirst);
    std::lock_guard lock(mutex);
    // one being deleted was read before its record went
    std::erase_if(fresh, [this](const Instance& r) { return removing.count(r.id) > 0; });
    records = std::move(fresh);
    ++rev;
}

std::vector<Instance> InstanceStore::list() const {
    std::lock_guard lock(mutex);
    return records;
}

std::optional<Instance> InstanceStore::get(const std::string& id) const {
    std::lock_guard lock(mutex);
    for (const auto& r : records)
        if (r.id == id) return r;
    return std::nullopt;
}

Instance InstanceStore::create(Instance rec, const fs::path& iconSource) {
    if (rec.id.empty()) rec.id = util::randomString();
    if (!isPlainId(rec.id)) throw std::runtime_error("Недопустимое имя папки сборки");
    if (rec.created == 0) rec.created = util::nowMs();
    static const std::string kTail = "сборка не создана";
    // Built aside and published whole: a failure or a kill leaves nothing listed.
    util::StagingDir staged(paths::instancesDir());
    if (staged.error())
        throw std::runtime_error(fileErrorText(std::error_code(staged.error(), std::generic_category())) + ": " + kTail);
    if (!iconSource.empty()) rec.icon = importInstanceIcon(staged.path(), iconSource);
    return publish(std::move(rec), staged, kTail);
}

Instance InstanceStore::update(const std::string& id, const std::function<void(Instance&)>& change) {
    Instance stored;
    // The default instance has no record and its folder is the data folder.
    if (!isPlainId(id)) {
        stored.id = id;
        return stored;
    }
    // One update at a time, written before it is listed: a write that does not
    // land changes nothing, and two updates never undo each other's fields.
    std::lock_guard order(saveMutex);
    {
        std::lock_guard lock(mutex);
        auto it = std::find_if(records.begin(), records.end(), [&](const Instance& r) { return r.id == id; });
        if (it == records.end() || removing.count(id)) throw std::runtime_error("Сборка удалена");
        stored = *it;
    }
    change(stored);
    stored.id = id;  // the folder name is not a field to change
    writeRecord(stored);
    std::lock_guard lock(mutex);
    // further records of the id (one folder listed twice) stay one record
    for (Instance& r : records)
        if (r.id == id) r = stored;
    ++rev;
    return stored;
}

void InstanceStore::update(const Instance& rec) {
    update(rec.id, [&rec](Instance& r) { r = rec; });
}

void InstanceStore::setIcon(const Instance& rec, const fs::path& iconSource) {
    if (!isPlainId(rec.id)) return;
    std::optional<Instance> copy = get(rec.id);
    if (!copy) throw std::runtime_error("Сборка удалена");
    const std::string icon = importInstanceIcon(copy->gameDir(), iconSource);
    update(rec.id, [&icon](Instance& r) { r.icon = icon; });
}

void InstanceStore::touchLastPlayed(const std::string& id) {
    const std::int64_t now = util::nowMs();
    try {
        update(id, [now](Instance& r) { r.lastPlayed = now; });
    } catch (const std::runtime_error& e) {
        // removed while its game ran: nothing to stamp
        log::info("instances", "Last played of {} not stamped: {}", id, e.what());
    }
}

Instance InstanceStore::duplicate(const std::string& sourceId, const std::string& newName, const CancelToken* cancel) {
    if (!cancel) cancel = currentCancelToken();
    std::optional<Instance> src = get(sourceId);
    if (!src) throw std::runtime_error("Сборка не найдена");
    Instance rec = *src;
    rec.id = util::randomString();
    rec.name = newName;
    rec.created = util::nowMs();
    rec.lastPlayed = 0;
    const fs::path from = src->gameDir();
    static const std::string kTail = "сборка не скопирована";

    util::StagingDir staged(paths::instancesDir());
    if (staged.error())
        throw std::runtime_error(fileErrorText(std::error_code(staged.error(), std::generic_category())) + ": " + kTail);
    // A clone missing files is no clone: the first file that cannot be copied
    // fails it, and what was copied goes with the staging folder.
    const auto failed = util::copyFolderChecked(from, staged.path(), [](const std::string& name) {
        return name == "logs" || name == "crash-reports" || name == "instance.json";
    }, cancel);
    if (failed) {
        const std::error_code ec(failed->error, std::generic_category());
        log::warn("instances", "Cannot clone {}: {}: {}", sourceId, util::pathToUtf8(failed->path), ec.message());
        // The file is named when it is the source's; a full disk is the copy's.
        const fs::path rel = failed->path.lexically_relative(from.parent_path());
        if (failed->mode)
            throw std::runtime_error("Файловая система не даёт задать права файла «" + util::pathToUtf8(rel) + "»: " + kTail);
        if (isDiskFull(ec) || rel.empty() || *rel.begin() == "..") throw std::runtime_error(fileErrorText(ec) + ": " + kTail);
        throw std::runtime_error(unreadFileText(util::pathToUtf8(rel), ec) + ": " + kTail);
    }
    if (cancel) cancel->throwIfCancelled();
    return publish(std::move(rec), staged, kTail);
}

Instance InstanceStore::publish(Instance rec, util::StagingDir& staged, const std::string& failureTail) {
    auto fail = [&](int err) {
        const std::error_code ec(err ? err : EIO, std::generic_category());
        log::warn("instances", "Cannot publish {}: {}", util::pathToUtf8(staged.path()), ec.message());
        return std::runtime_error(fileErrorText(ec) + ": " + failureTail);
    };
    if (rec.id.empty()) rec.id = util::randomString();
    if (!isPlainId(rec.id)) throw std::runtime_error("Недопустимое имя папки сборки");
    if (rec.created == 0) rec.created = util::nowMs();
    const std::string text = rec.toJson().dump(2, ' ', false, json::error_handler_t::replace);
    // never between a load's reading and its listing
    std::lock_guard order(saveMutex);
    // Never into, nor publishing, a folder that went away meanwhile.
    if (!staged.intact()) throw std::runtime_error(removedDuringText("Папка сборки", "записи") + ": " + failureTail);
    // The record comes last: a folder with it is a whole instance. Unflushed:
    // the publish's one flush of the file system covers it with the rest.
    if (!util::writeStagedFile(staged.path() / "instance.json", text)) throw fail(errno);
    int err = staged.publish(rec.gameDir());
    for (int attempt = 0; err == EEXIST && attempt < 8; ++attempt) {
        rec.id = util::randomString();
        err = staged.publish(rec.gameDir());
    }
    if (err != 0) throw fail(err);
    std::lock_guard lock(mutex);
    records.insert(records.begin(), rec);
    ++rev;
    return rec;
}

bool InstanceStore::remove(const std::string& id, fs::path* leftover, std::vector<fs::path>* mounts) {
    if (!isPlainId(id)) return false;
    // through the data folder as checked now, never a link put in its place
    const fs::path dir = paths::checkedDataDir() / paths::instancesDir().filename() / util::utf8ToPath(id);
    {
        std::lock_guard lock(mutex);
        removing.insert(id);
    }
    // Waits for a write in flight, so none lands after the folder was emptied.
    { std::lock_guard order(saveMutex); }
    // instance.json goes last: a folder that cannot be emptied (an immutable
    // file, one held open elsewhere) keeps its record and stays listed.
    // A folder that is a link is never entered: the link goes, what it names stays.
    std::vector<fs::path> entries;
    std::error_code ec;
    const bool link = fs::is_symlink(fs::symlink_status(dir, ec));
    // a folder mounted there is not ours to empty
    std::vector<fs::path> kept;
    if (!link && util::isMountPoint(dir)) kept.push_back(dir);
    for (fs::directory_iterator it(dir, ec), end; kept.empty() && !link && !ec && it != end; it.increment(ec))
        if (it->path().filename() != "instance.json") entries.push_back(it->path());
    bool emptied = kept.empty();
    for (const fs::path& e : entries) {
        util::Removal r = util::removeTree(e);
        emptied = r.gone && emptied;
        kept.insert(kept.end(), r.mounts.begin(), r.mounts.end());
    }
    if (mounts) *mounts = kept;
    {
        // The record and its listing go together: a load read the record
        // before (and leaves it out as being removed) or finds it gone.
        std::lock_guard order(saveMutex);
        if (emptied && util::removeAll(dir)) {
            std::lock_guard lock(mutex);
            removing.erase(id);
            std::erase_if(records, [&](const Instance& r) { return r.id == id; });
            sizes.erase(id);
            ++rev;
            ++sizeRev;
            return true;
        }
    }
    const fs::path left = kept.empty() ? firstLeftover(dir) : kept.front();
    log::warn("instances", "Could not delete {} completely; left: {}", util::pathToUtf8(dir), util::pathToUtf8(left));
    if (leftover) *leftover = left;
    // Its instance.json went after all (something appeared meanwhile): written again,
    // so the leftover stays listed.
    {
        std::lock_guard lock(mutex);
        removing.erase(id);
    }
    if (!fs::exists(dir / "instance.json", ec)) saveListed(id);
    return false;
}

std::optional<std::uint64_t> InstanceStore::cachedSize(const std::string& id) const {
    std::lock_guard lock(mutex);
    auto it = sizes.find(id);
    if (it == sizes.end() || util::nowMs() - it->second.measuredAtMs > kSizeTtlMs) return std::nullopt;
    return it->second.bytes;
}

std::uint64_t InstanceStore::refreshSize(const std::string& id) {
    std::uint64_t bytes = util::directorySize(paths::instanceDir(id));
    std::int64_t now = util::nowMs();
    std::lock_guard lock(mutex);
    sizes[id] = SizeEntry{now, bytes};
    ++sizeRev;
    return bytes;
}

void InstanceStore::forgetSize(const std::string& id) {
    std::lock_guard lock(mutex);
    sizes.erase(id);
    ++sizeRev;
}

std::map<std::string, InstanceStore::SizeEntry> InstanceStore::cachedSizes() const {
    std::lock_guard lock(mutex);
    return sizes;
}

} // namespace mc
