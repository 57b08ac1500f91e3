#pragma once
// Loopback stand-ins for the content store's outside services, shaped like the
// public Modrinth API v2 and CurseForge API v1 (paths, field names and types,
// nulls and float numbers where the real services send them), a file CDN, a
// second CDN host and the translation endpoint. While a StoreServers object
// lives, the store's address settings and the CurseForge key point at it.
//
//     mc::test::StoreServers s;
//     s.modrinth.route("/v2/search", FixtureRoute::json(modrinthSearchAnswer({...}, 1).dump()));
//     s.curse.route("/v1/mods/search", FixtureRoute::json(curseSearchAnswer({...}, 1).dump()));
//     ... s.curse.requests() ...
//
// The CurseForge server answers 403 to any request whose "x-api-key" is not
// kTestCurseKey, as the real API does for a missing or wrong key, and POST
// /v1/mods with mods (curseModsAnswer()) until a test routes it otherwise.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixture_server.h"

namespace mc::test {

// A made-up key of the real key's shape (60 printable characters).
inline constexpr const char* kTestCurseKey = "$2a$10$TestKeyForLoopbackFixturesOnlyNotARealKeyAbCdEfGhIjKlMn";

class StoreServers {
public:
    StoreServers();
    ~StoreServers();
    StoreServers(const StoreServers&) = delete;
    StoreServers& operator=(const StoreServers&) = delete;

    // Sets (or, with "", clears) the key setting; the environment variable is
    // cleared while the servers live so only the setting counts.
    void setCurseKey(const std::string& key);
    // Forgets what every server has recorded so far.
    void clearLogs();
    // Every request any of the servers received that carried an "x-api-key".
    std::vector<LoggedRequest> requestsWithKey() const;

    FixtureServer modrinth;   // API under "/v2", web pages under "/web/"
    FixtureServer curse;      // API under "/v1"
    FixtureServer cdn;        // files under "/files/..."
    FixtureServer cdn2;       // second CDN host
    FixtureServer translate;  // "/translate_a/single"

private:
    std::vector<std::pair<std::string, nlohmann::json>> saved;
    std::string savedEnv;
    bool hadEnv = false;
};

// ---- Modrinth v2 shapes

// One hit of GET /v2/search.
nlohmann::json modrinthSearchHit(const std::string& id, const std::string& slug, const std::string& title);
// GET /v2/search answer.
nlohmann::json modrinthSearchAnswer(const std::vector<nlohmann::json>& hits, std::int64_t totalHits,
                                    std::int64_t offset = 0, std::int64_t limit = 20);
// GET /v2/project/{id|slug}.
nlohmann::json modrinthProject(const std::string& id, const std::string& slug, const std::string& title);
// One file of a version object.
nlohmann::json modrinthFile(const std::string& url, const std::string& filename, const std::string& sha1,
                            std::int64_t size, bool primary);
// One dependency of a version object; empty texts become null, as the API writes them.
nlohmann::json modrinthDependency(const std::string& projectId, const std::string& versionId,
                                  const std::string& type);
// GET /v2/version/{id}, an element of GET /v2/project/{id}/version, a value of
// POST /v2/version_files.
nlohmann::json modrinthVersion(const std::string& id, const std::string& projectId, const std::string& number,
                               const std::vector<nlohmann::json>& files,
                               const std::vector<nlohmann::json>& dependencies = {});

// ---- CurseForge v1 shapes

// A mod object (search "data" element, GET /v1/mods/{id} "data", POST /v1/mods "data" element).
nlohmann::json curseMod(std::int64_t id, const std::string& slug, const std::string& name);
// POST /v1/mods: a mod object for every id of the request's "modIds", of the
// class the table gives for it (6, a mod, when it names none).
FixtureRoute curseModsAnswer(std::map<std::int64_t, std::int64_t> classes = {});
// GET /v1/mods/search answer.
nlohmann::json curseSearchAnswer(const std::vector<nlohmann::json>& mods, std::int64_t totalCount,
                                 std::int64_t index = 0, std::int64_t pageSize = 20);
// A file object (GET /v1/mods/{id}/files "data" element, fingerprint match "file").
// downloadUrl "" becomes null, as the API sends it for mods that forbid third-party downloads.
nlohmann::json curseFile(std::int64_t id, std::int64_t modId, const std::string& displayName,
                         const std::string& fileName, const std::string& downloadUrl, const std::string& sha1,
                         std::int64_t length);
// POST /v1/fingerprints/432 answer for the given file objects.
nlohmann::json curseFingerprintAnswer(const std::vector<nlohmann::json>& files);
// {"data": ...} wrapper of single-object and list answers.
nlohmann::json curseData(nlohmann::json data);

// ---- translation endpoint

// Answer of /translate_a/single?client=gtx&dt=t for the translated segments.
nlohmann::json translateAnswer(const std::vector<std::string>& segments);

} // namespace mc::test
