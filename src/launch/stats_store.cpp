#include "launch/stats_store.h"

#include <limits>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace mc {

namespace {

using nlohmann::json;

// A count of another type reads as 0 and is replaced by the next booking.
std::int64_t countOf(const json& v) {
    return jsonutil::number<std::int64_t>(v).value_or(0);
}

std::int64_t plus(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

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

void StatsStore::ensureShape(json& o) {
    if (!o.is_object()) o = defaults();
    auto total = o.find("totalPlaytime");
    if (total == o.end() || !total->is_number()) o["totalPlaytime"] = 0;
    for (const char* key : {"instances", "versions", "servers", "profiles"}) {
        auto it = o.find(key);
        if (it == o.end() || !it->is_object()) o[key] = json::object();
    }
}

void StatsStore::addTo(json& o, std::int64_t seconds, const std::string& instanceId, const std::string& instanceName,
                       const std::string& version) {
    ensureShape(o);
    o["totalPlaytime"] = plus(countOf(o["totalPlaytime"]), seconds);
    const std::string key = instanceId.empty() ? "Vanilla" : instanceId;
    const std::string name = instanceName.empty() ? "Vanilla" : instanceName;
    json& entry = o["instances"][key];
    if (!entry.is_object()) entry = json{{"id", key}, {"name", name}, {"playtime", 0}};
    entry["name"] = name;
    addCount(entry, "playtime", seconds);
    if (!version.empty()) addCount(o["versions"], version, seconds);
}

json StatsStore::load() {
    json o;
    if (auto text = util::readFile(paths::statsFile())) {
        auto parsed = jsonutil::tryParse(*text);
        if (parsed && parsed->is_object()) {
            o = std::move(*parsed);
        } else {
            log::warn("game", "stats.json is damaged; starting from empty statistics");
            o = defaults();
        }
    } else {
        o = defaults();
    }
    ensureShape(o);
    return o;
}

void StatsStore::save(const json& o) {
    // names come from the user: invalid UTF-8 is replaced rather than thrown
    util::writeFileAtomic(paths::statsFile(), o.dump(2, ' ', false, json::error_handler_t::replace));
}

void StatsStore::addSession(std::int64_t seconds, const std::string& instanceId, const std::string& instanceName,
                            const std::string& version, const std::string& profileId) {
    if (seconds <= 0) return;
    try {
        std::lock_guard lock(mutex);
        json o = load();
        addTo(o, seconds, instanceId, instanceName, version);
        if (!profileId.empty()) addTo(o["profiles"][profileId], seconds, instanceId, instanceName, version);
        save(o);
    } catch (const std::exception& e) {
        log::warn("game", "Play time not booked: {}", e.what());
    }
}

void StatsStore::addServerTime(const std::string& address, std::int64_t seconds, const std::string& profileId) {
    if (seconds <= 0 || address.empty()) return;
    try {
        std::lock_guard lock(mutex);
        json o = load();
        const std::string key = util::toLower(util::trim(address));
        addCount(o["servers"], key, seconds);
        if (!profileId.empty()) {
            json& profile = o["profiles"][profileId];
            ensureShape(profile);
            addCount(profile["servers"], key, seconds);
        }
        save(o);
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
    json profile = it == o["profiles"].end() ? defaults() : *it;
    ensureShape(profile);
    return profile;
}

void StatsStore::eraseProfile(const std::string& profileId) {
    std::lock_guard lock(mutex);
    if (profileId.empty()) {
        save(defaults());
        return;
    }
    json o = load();
    o["profiles"].erase(profileId);
    save(o);
}

} // namespace mc
