#pragma once
// The publisher's version manifest: the process-wide list of game versions,
// kept in versions/version_manifest_v2.json and refreshed from the network at
// most every 600 seconds.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mc {

struct ManifestEntry {
    std::string id;
    std::string type = "release";  // "release", "snapshot", "old_beta", "old_alpha"
    std::string url;               // the version description
    std::string sha1;              // of the version description
    std::string releaseTime;
    bool aprilFools = false;
};

class VersionManifest {
public:
    static VersionManifest& instance();

    bool loaded() const;
    std::string latestRelease() const;
    std::string latestSnapshot() const;
    // The first entry with this id.
    std::optional<ManifestEntry> find(const std::string& id) const;
    std::vector<ManifestEntry> entries() const;

    // Loads the cache file when nothing is held; true when entries are held.
    // Blocking (a file read), no network.
    bool loadCache();
    // Loads the cache file when nothing is held, then fetches unless a fetch of
    // this process succeeded less than 600 s ago (force skips that test).
    // True when the list is fresh, else whether any entries are held. Blocking.
    bool refresh(bool force);
    // Why the last fetch failed, for the user; empty after a success.
    std::string lastError() const;
    // Replaces the list (and the latest ids when given). Throws nlohmann's errors.
    void parse(const nlohmann::json& document);

    // Forgets everything, as at start-up (the data folder changed; tests).
    void clear();
    // Changes whenever the list is replaced or cleared.
    std::uint64_t revision() const { return rev.load(); }

private:
    mutable std::mutex mutex;
    std::vector<ManifestEntry> entries_;
    std::string latestRelease_;
    std::string latestSnapshot_;
    std::int64_t lastFetch = 0;
    std::string lastError_;
    std::atomic<std::uint64_t> rev{0};
};

} // namespace mc

namespace mc::versions {

// The publisher's joke builds (a fixed list and the week-13/14 snapshot pattern).
bool isAprilFools(const std::string& id);
// Java major version a game version needs when its description does not say; 21 when unknown.
int javaMajorFor(const std::string& id);

} // namespace mc::versions
