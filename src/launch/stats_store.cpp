/*
 * Books seconds of play into a JSON file and reads them back. A booking loads the file, brings it
 * to the expected shape, adds the seconds at the top level and, when a profile is given, to that
 * profile's object of the same shape, then saves the whole. The mutex is held from load to save,
 * so two games ending together cannot overwrite each other's booking. The damaged flag that load
 * sets has to reach save, which copies the old file aside before replacing it.
 */
#include "launch/stats_store.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/save_failures.h"

namespace mc {

namespace {

using nlohmann::json;

// A count of another type reads as 0 and is replaced by the next booking.
std::int64_t countOf(const json& v) {
    return jsonutil::number<std::int64_t>(v).value_or(0);
}

// Stops at the largest 64-bit value instead of overflowing: with a at 5 below it and b = 10, a >
// max - b holds and max is returned. The test subtracts because a + b would itself overflow.
std::int64_t plus(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// A missing key counts from 0: 60 seconds booked on a new version give 60, and 30 more give 90.
void addCount(json& object, const std::string& key, std::int64_t seconds) {
    auto it = object.find(key);
    object[key] = plus(it == object.end() ? 0 : countOf(*it), seconds);
}

} // namespace

StatsStore& StatsStore::instance() {
    static StatsStore store;
    return store;
}

json StatsStore::defaults() {
    return json{{"totalPlaytime", 0},
                {"instances", json::object()},
                {"versions", json::object()},
                {"servers", json::object()},
                {"profiles", json::object()}};
}

bool StatsStore::ensureShape(json& o) {
    if (!o.is_object()) {
        // Null is a fresh entry, such as the one operator[] makes for a profile's first booking,
        // so filling it in loses nothing; a string or an array here does count as dropped.
        const bool dropped = !o.is_null();
        o = defaults();
        return dropped;
    }
    bool dropped = false;
    auto total = o.find("totalPlaytime");
    if (total == o.end() || !total->is_number()) {
        // A missing total is merely filled in; one of a wrong type, such as a string, is replaced
        // by 0 and reported.
        dropped = total != o.end();
        o["totalPlaytime"] = 0;
    }
    for (const char* key : {"instances", "versions", "servers", "profiles"}) {
        auto it = o.find(key);
        if (it == o.end() || !it->is_object()) {
            dropped = dropped || it != o.end();
            o[key] = json::object();
        }
    }
    return dropped;
}

// Works on the whole document and on a single profile's object alike. The shape comes first
// because indexing a string or a number by key would throw.
void StatsStore::addTo(json& o, std::int64_t seconds, const std::string& instanceId, const std::string& instanceName,
                       const std::string& version) {
    ensureShape(o);
    o["totalPlaytime"] = plus(countOf(o["totalPlaytime"]), seconds);
    const std::string key = instanceId.empty() ? "Vanilla" : instanceId;
    const std::string name = instanceName.empty() ? "Vanilla" : instanceName;
    json& entry = o["instances"][key];
    if (!entry.is_object()) entry = json{{"id", key}, {"name", name}, {"playtime", 0}};
    // Refreshed at each booking, so a renamed instance shows its latest name under the same id.
    entry["name"] = name;
    addCount(entry, "playtime", seconds);
    if (!version.empty()) addCount(o["versions"], version, seconds);
}

// The result has the full shape whatever the file held. A file that gave no text yields defaults
// without the damaged flag; text that does not parse, or parses to something other than an object,
// yields defaults with it.
json StatsStore::load(bool* damaged) {
    json o;
    bool bad = false;
    util::FileRead read = util::readFileChecked(paths::statsFile());
    // There but unreadable: counted from empty, the file kept aside before the save.
    if (read.unreadable()) savefail::setAsideUnreadable("статистику", paths::statsFile(), read.error);
    if (auto text = read.read() ? std::optional<std::string>(std::move(read.bytes)) : std::nullopt) {
        auto parsed = jsonutil::tryParse(*text);
        if (parsed && parsed->is_object()) {
            o = std::move(*parsed);
        } else {
            log::warn("game", "stats.json is damaged; starting from empty statistics");
            o = defaults();
            bad = true;
        }
    } else {
        o = defaults();
    }
    bad = ensureShape(o) || bad;
    if (damaged) *damaged = bad;
    return o;
}

void StatsStore::save(const json& o, bool damaged) {
    const auto file = paths::statsFile();
    if (damaged) {
        // years of play time may be in it: the user keeps what could not be read
        const auto copy = util::damagedName(file);
        // Copied before the write below replaces the file; a failed copy is logged and does not
        // stop the save.
        std::error_code ec;
        std::filesystem::copy_file(file, copy, ec);
        if (ec) log::warn("game", "Could not keep the damaged stats.json: {}", ec.message());
        else log::warn("game", "The damaged stats.json is kept as {}", util::pathToUtf8(copy.filename()));
    }
    if (!savefail::mayWriteOver("статистику", file)) return;
    // names come from the user: invalid UTF-8 is replaced rather than thrown
    util::writeFileAtomic(file, o.dump(2, ' ', false, json::error_handler_t::replace));
}

void StatsStore::addSession(std::int64_t seconds, const std::string& instanceId, const std::string& instanceName,
                            const std::string& version, const std::string& profileId) {
    // A session shorter than one second, or without a start time, arrives as 0 and leaves the file
    // untouched.
    if (seconds <= 0) return;
    try {
        std::lock_guard lock(mutex);
        bool damaged = false;
        json o = load(&damaged);
        addTo(o, seconds, instanceId, instanceName, version);
        // A 90-second session adds 90 to the top-level total and 90 to the profile's own, both in
        // one save.
        if (!profileId.empty()) addTo(o["profiles"][profileId], seconds, instanceId, instanceName, version);
        save(o, damaged);
    } catch (const std::exception& e) {
        log::warn("game", "Play time not booked: {}", e.what());
    }
}

void StatsStore::addServerTime(const std::string& address, std::int64_t seconds, const std::string& profileId) {
    if (seconds <= 0 || address.empty()) return;
    try {
        std::lock_guard lock(mutex);
        bool damaged = false;
        json o = load(&damaged);
        // Trimmed and lower-cased, so one server typed in different ways gathers its time under
        // one key.
        const std::string key = util::toLower(util::trim(address));
        addCount(o["servers"], key, seconds);
        if (!profileId.empty()) {
            json& profile = o["profiles"][profileId];
            // A profile's first booking finds null here; the shape gives it the servers object
            // indexed next.
            ensureShape(profile);
            addCount(profile["servers"], key, seconds);
        }
        save(o, damaged);
    } catch (const std::exception& e) {
        log::warn("game", "Server time not booked: {}", e.what());
    }
}

json StatsStore::read() {
    std::lock_guard lock(mutex);
    return load();
}

json StatsStore::profileTime(const std::string& profileId) {
    std::lock_guard lock(mutex);
    json o = load();
    if (profileId.empty()) return o;
    auto it = o["profiles"].find(profileId);
    // This is a copy, so the shape given to it below is for the caller and is not saved.
    json profile = it == o["profiles"].end() ? defaults() : *it;
    ensureShape(profile);
    return profile;
}

// Exceptions from loading or saving reach the caller here, unlike in the two bookings.
void StatsStore::eraseProfile(const std::string& profileId) {
    std::lock_guard lock(mutex);
    // a reset the user asked for: nothing is kept
    if (profileId.empty()) {
        save(defaults(), false);
        return;
    }
    bool damaged = false;
    json o = load(&damaged);
    o["profiles"].erase(profileId);
    save(o, damaged);
}

} // namespace mc
