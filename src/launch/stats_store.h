#pragma once
// Play-time statistics in <data>/stats.json: total, per instance, per game
// version, per server, and all of that per player profile. Nothing is kept in
// memory: every operation reads, changes and writes the file under one mutex.

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace mc {

class StatsStore {
public:
    static StatsStore& instance();

    // Bookings never throw: they run on the games' reader threads.
    void addSession(std::int64_t seconds, const std::string& instanceId, const std::string& instanceName,
                    const std::string& version, const std::string& profileId);
    void addServerTime(const std::string& address, std::int64_t seconds, const std::string& profileId);

    nlohmann::json read();
    // The profile's object; the whole top level for an empty id.
    nlohmann::json profileTime(const std::string& profileId);
    // Removes the profile's entry; an empty id resets everything.
    void eraseProfile(const std::string& profileId);

    static nlohmann::json defaults();
    // True when it dropped something that was there (a value of a wrong type).
    static bool ensureShape(nlohmann::json& o);
    static void addTo(nlohmann::json& o, std::int64_t seconds, const std::string& instanceId,
                      const std::string& instanceName, const std::string& version);

private:
    std::mutex mutex;

    // damaged: set when the file held something the shape could not keep.
    nlohmann::json load(bool* damaged = nullptr);
    // A damaged file is kept beside the new one as "stats.json.damaged".
    void save(const nlohmann::json& o, bool damaged);
};

} // namespace mc
