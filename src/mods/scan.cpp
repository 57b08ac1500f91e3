/*
 * Lists the archives of one content folder and describes each from a JSON cache when the file's
 * size and time still match, or else from the archive itself. scan first collects the records,
 * then splits off those the cache cannot answer and lets several lanes claim them from a shared
 * counter. The lanes write through pointers into scan's own locals, so scan waits for every
 * claimed file before it touches records or cache again. Newly read entries are finally merged
 * into the cache file under a process-wide lock, and the records are sorted.
 */
#include "mods/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/thread_pool.h"
#include "core/base/user_message.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "mods/archive_meta.h"

namespace mc::mods {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Must equal the length of kDisabledSuffix, since scan tests for that suffix but cuts by this
// number.
constexpr std::size_t kSuffixLen = 9;  // ".disabled"

// Guards every read-modify-write of a cache file in this process.
std::mutex& indexFileMutex() {
    static std::mutex m;
    return m;
}

// A missing, unparsable or non-object file gives an empty object, so a damaged cache costs a
// re-read of the archives and not a failed scan.
json loadIndex(const fs::path& p) {
    if (auto text = util::readFile(p)) {
        if (auto v = jsonutil::tryParse(*text); v && v->is_object()) return std::move(*v);
    }
    return json::object();
}

// An absent key passes and later reads as empty text; a present value of another type, null
// included, makes the whole entry unusable.
bool isText(const json& e, const char* key) {
    auto it = e.find(key);
    return it == e.end() || it->is_string();
}

std::string textOf(const json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fills rec from its entry when the entry is current and well formed.
bool answerFromCache(const json& cache, const std::string& key, LocalFile& rec) {
    auto it = cache.find(key);
    if (it == cache.end() || !it->is_object()) return false;
    const json& e = *it;
    // A missing size counts as 0, so such an entry can only match an empty file; a missing mtime
    // is treated alike.
    std::uint64_t size = 0;
    if (auto s = e.find("size"); s != e.end()) {
        if (!s->is_number_unsigned()) return false;
        size = s->get<std::uint64_t>();
    }
    if (size != rec.size) return false;
    std::int64_t mtime = 0;
    if (auto m = e.find("mtime"); m != e.end()) {
        auto v = jsonutil::number<std::int64_t>(*m);
        if (!v) return false;
        mtime = *v;
    }
    if (mtime != rec.mtime) return false;
    // All checks come before the first write to rec, so a false return leaves the record as it was
    // for the archive reader.
    for (const char* k : {"sha1", "modId", "name", "version", "desc", "authors", "icon", "loader"})
        if (!isText(e, k)) return false;
    std::uint32_t fp = 0;
    if (auto f = e.find("fp"); f != e.end()) {
        if (f->is_boolean()) {
            fp = f->get<bool>() ? 1 : 0;
        } else if (f->is_number_unsigned() || f->is_number_integer()) {
            // The cast keeps the low 32 bits, so a value stored as signed survives: -1 becomes
            // 4294967295.
            fp = static_cast<std::uint32_t>(f->get<std::int64_t>());
        } else if (f->is_number_float()) {
            auto v = jsonutil::number<std::int64_t>(*f);
            if (!v) return false;
            fp = static_cast<std::uint32_t>(*v);
        } else {
            return false;
        }
    }
    rec.sha1 = textOf(e, "sha1");
    rec.fp = fp;
    rec.modId = textOf(e, "modId");
    rec.name = textOf(e, "name");
    rec.version = textOf(e, "version");
    rec.desc = textOf(e, "desc");
    rec.authors = textOf(e, "authors");
    rec.icon = textOf(e, "icon");
    rec.loader = textOf(e, "loader");
    return true;
}

// Work shared by the scanning thread and the pool lanes. Lanes that start
// after everything was claimed touch nothing but `next`.
struct Lanes {
    std::vector<std::size_t> todo;  // record indexes to read
    std::atomic<std::size_t> next{0};
    std::mutex doneMutex;
    std::condition_variable doneCv;
    std::size_t done = 0;
    std::vector<std::exception_ptr> errors;  // by position in todo
    std::vector<LocalFile>* records = nullptr;
    json* cache = nullptr;
    std::mutex cacheMutex;
    bool changed = false;
    std::vector<std::string> keys;  // by position in todo

    void run() {
        for (;;) {
            // Each index goes to exactly one lane. The counter runs past the end, as every lane
            // draws one number too many before it stops.
            const std::size_t i = next.fetch_add(1);
            // This return must precede any use of records or cache: a lane that starts late may
            // run after scan returned and those locals are gone.
            if (i >= todo.size()) return;
            try {
                readArchiveMeta((*records)[todo[i]], *cache, cacheMutex, changed, keys[i]);
            } catch (...) {
                // No lock is needed, because only the lane that claimed i writes this slot; scan
                // reads it after taking doneMutex.
                errors[i] = std::current_exception();
            }
            // Failed files count too, otherwise scan would wait forever.
            std::lock_guard lock(doneMutex);
            if (++done == todo.size()) doneCv.notify_all();
        }
    }
};

} // namespace

std::string indexKey(const LocalFile& f) {
    // "a.jar.disabled" has 14 characters and gives "a.jar", so a file keeps its cache entry when
    // it is switched on or off.
    if (!f.enabled && f.fileName.size() >= kSuffixLen) return f.fileName.substr(0, f.fileName.size() - kSuffixLen);
    return f.fileName;
}

std::int64_t fileClockTime(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return kUnknownFileTime;
    // Whole seconds only, and negative for present dates: Unix 1700000000 becomes -4737664000.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) - kFileClockOffset;
}

std::string dumpIndex(const json& cache) {
    // The library's default handler throws on invalid UTF-8; replacing keeps one odd string from
    // blocking the whole write.
    return cache.dump(-1, ' ', false, json::error_handler_t::replace);
}

// change() runs with the lock held, and the mutex is not recursive, so it must not call
// updateIndexFile itself.
void updateIndexFile(const fs::path& indexPath, const std::function<bool(json&)>& change) {
    std::lock_guard lock(indexFileMutex());
    json cache = loadIndex(indexPath);
    if (change(cache)) util::writeFileAtomic(indexPath, dumpIndex(cache));
}

std::vector<LocalFile> scan(const fs::path& gameDir, store::Kind kind) {
    const fs::path folder = gameDir / store::folderFor(kind);
    std::error_code ec;
    // Absent is nothing installed; something else in its place is not "empty".
    const fs::file_status status = fs::status(folder, ec);
    // Tested before ec, because the library may report a missing path as an error as well.
    if (status.type() == fs::file_type::not_found) return {};
    if (ec) throw std::runtime_error(unreadFileText(util::pathToUtf8(folder.filename()), ec));
    if (status.type() != fs::file_type::directory)
        throw std::runtime_error("«" + util::pathToUtf8(folder.filename()) + "» не папка: список не прочитан");
    const fs::path indexPath = folder / kIndexFileName;
    json cache = loadIndex(indexPath);

    std::vector<LocalFile> records;
    // A failed open or step sets ec and also ends the loop, so ec has to be checked again
    // afterwards.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        // stat follows symbolic links, so a link to an archive is listed; an entry that vanished
        // meanwhile is skipped.
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        LocalFile rec;
        rec.fileName = util::pathToUtf8(it->path().filename());
        const std::string lowered = util::toLower(rec.fileName);
        const bool disabled = util::endsWith(lowered, kDisabledSuffix);
        // A view into lowered, valid for this round only. "Mod.JAR.Disabled" leaves "mod.jar",
        // which passes the extension test below.
        const std::string_view base =
            disabled ? std::string_view(lowered).substr(0, lowered.size() - kSuffixLen) : std::string_view(lowered);
        if (!util::endsWith(base, ".jar") && !util::endsWith(base, ".zip") && !util::endsWith(base, ".litemod"))
            continue;
        rec.path = it->path();
        rec.enabled = !disabled;
        rec.size = static_cast<std::uint64_t>(st.st_size);
        rec.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) - kFileClockOffset;
        records.push_back(std::move(rec));
    }
    // A folder that cannot be listed is no empty one.
    if (ec) throw std::runtime_error(unreadFileText(util::pathToUtf8(folder.filename()), ec));

    // Shared ownership, since a queued lane may start only after scan has returned.
    auto lanes = std::make_shared<Lanes>();
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string key = indexKey(records[i]);
        if (!answerFromCache(cache, key, records[i])) {
            lanes->todo.push_back(i);
            lanes->keys.push_back(std::move(key));
        }
    }

    if (!lanes->todo.empty()) {
        // From here until the wait ends, records must not grow or be reordered, as the lanes index
        // into it.
        lanes->records = &records;
        lanes->cache = &cache;
        lanes->errors.resize(lanes->todo.size());
        auto& pool = ThreadPool::instance();
        // The calling thread is a lane too: 5 files and 8 workers give 4 helpers, one file gives
        // none. The non-empty check above keeps the subtraction from wrapping.
        const std::size_t helpers = std::min(lanes->todo.size() - 1, pool.workerCount());
        for (std::size_t i = 0; i < helpers; ++i) pool.enqueue([lanes] { lanes->run(); });
        lanes->run();
        {
            std::unique_lock lock(lanes->doneMutex);
            // Counts finished files, not finished lanes, so helpers still stuck in the queue do
            // not delay the scan.
            lanes->doneCv.wait(lock, [&] { return lanes->done == lanes->todo.size(); });
        }
        for (const auto& e : lanes->errors)
            if (e) std::rethrow_exception(e);
    }

    // answerFromCache neither checks nor fills these four fields, so a value of the wrong type
    // leaves its field empty without forcing a re-read.
    for (auto& rec : records) {
        auto it = cache.find(indexKey(rec));
        if (it == cache.end() || !it->is_object()) continue;
        rec.projectId = textOf(*it, "projectId");
        rec.remoteTitle = textOf(*it, "remoteTitle");
        rec.iconUrl = textOf(*it, "iconUrl");
        rec.source = textOf(*it, "source");
    }

    if (lanes->changed) {
        // Only the entries this scan read replace what is on disk now, so a
        // concurrent writer's entries survive.
        updateIndexFile(indexPath, [&](json& onDisk) {
            // Looks up with find, because indexing would store a null entry for a key the cache
            // lacks.
            for (const auto& key : lanes->keys)
                if (auto it = cache.find(key); it != cache.end()) onDisk[key] = *it;
            return true;
        });
    }

    // The sort is not stable: records whose names differ only in case may come in either order.
    std::sort(records.begin(), records.end(), [](const LocalFile& a, const LocalFile& b) {
        return util::toLowerUtf8(a.displayName()) < util::toLowerUtf8(b.displayName());
    });
    return records;
}

} // namespace mc::mods
