/*
 * Keeps the play totals as one JSON document in memory and writes it to disk after each change. A
 * writer takes the mutex, gets the document through loadPlayStats, edits it in place and saves it
 * before letting go. The reference handed out points into shared state, so it is valid to use only
 * under that lock.
 */
#include "online/play_stats.h"

#include <limits>

#include "core/base/json.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/save_failures.h"

namespace mc::backend {

using nlohmann::json;

namespace {

struct PlayStats {
    std::mutex mutex;
    std::filesystem::path folder;  // the data folder the document belongs to
    json document;                 // null until first use
};

PlayStats& playStats() {
    static PlayStats& s = *new PlayStats;  // never destroyed: detached ping threads may run at exit
    return s;
}

json defaults() { return {{"launcherTime", 0}, {"gameTime", 0}, {"lastVersion", ""}, {"lastAssembly", ""}}; }

// Caller holds the mutex. A failed write leaves the old file; the next one carries the totals.
void writeDocument(const json& doc) {
    if (!savefail::mayWriteOver("счётчики времени", statsFilePath())) return;
    // With the replace handler, text that is not valid UTF-8 is written with substitute
    // characters; the default handler would throw.
    util::writeFileAtomic(statsFilePath(), doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Overflow needs both operands on the same side of zero, so the sign of b tells which limit was
// passed: the maximum plus 5 stays the maximum.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace

std::filesystem::path statsFilePath() { return paths::dataDir() / "telemetry_stats.json"; }

std::mutex& playStatsMutex() { return playStats().mutex; }

// Does not lock by itself: the mutex is not recursive and the callers here already hold it.
json& loadPlayStats() {
    PlayStats& s = playStats();
    const std::filesystem::path folder = paths::dataDir();
    if (!s.document.is_null() && s.folder == folder) return s.document;
    s.folder = folder;
    s.document = defaults();
    util::FileRead read = util::readFileChecked(statsFilePath());
    if (read.unreadable()) savefail::setAsideUnreadable("счётчики времени", statsFilePath(), read.error);
    if (read.read()) {
        std::optional<json> j = jsonutil::tryParse(read.bytes);
        // Laid over the defaults, so keys the file lacks keep their default and unknown keys
        // survive the next save.
        if (j && j->is_object())
            for (auto& [key, value] : j->items()) s.document[key] = value;
    }
    return s.document;
}

std::int64_t statsCounter(const json& doc, const char* key) { return jsonutil::get<std::int64_t>(doc, key, 0); }

std::string statsText(const json& doc, const char* key) { return jsonutil::get<std::string>(doc, key, ""); }

void addPlayTime(std::int32_t seconds, bool inGame) {
    std::lock_guard lock(playStatsMutex());
    json& doc = loadPlayStats();
    // A value of the wrong kind counts as 0 and is replaced by a number here: "abc" plus 60
    // seconds becomes 60.
    doc["launcherTime"] = saturatingAdd(statsCounter(doc, "launcherTime"), seconds);
    if (inGame) doc["gameTime"] = saturatingAdd(statsCounter(doc, "gameTime"), seconds);
    writeDocument(doc);
}

void setLastPlayed(const std::string& version, const std::string& assembly) {
    std::lock_guard lock(playStatsMutex());
    json& doc = loadPlayStats();
    doc["lastVersion"] = version;
    doc["lastAssembly"] = assembly;
    writeDocument(doc);
}

} // namespace mc::backend
