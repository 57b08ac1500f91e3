/*
 * Points the store and translation settings at local servers for the lifetime of a StoreServers
 * object, and builds the JSON those servers answer with. The constructor saves each setting before
 * it replaces it and takes the key variable out of the environment; the destructor puts both back.
 * Settings and environment belong to the whole process, so two such objects should not overlap
 * unless they are destroyed in reverse order. The functions after the class keep no state: a test
 * nests their results, such as files in a version and versions in an answer, and hands them to a
 * route.
 */
#include "support/store_fixtures.h"

#include <cstdlib>

#include "core/files/settings.h"

namespace mc::test {

using nlohmann::json;

namespace {

constexpr const char* kKeyEnv = "OLVANE_CURSEFORGE_API_KEY";

// An empty argument becomes an explicit JSON null, so the key is still present. Code that reads
// such a field has to cope with null and not just with a missing key.
json nullIfEmpty(const std::string& s) {
    return s.empty() ? json(nullptr) : json(s);
}

} // namespace

StoreServers::StoreServers() {
    const std::vector<std::pair<std::string, json>> values = {
        {"service_modrinth_api", modrinth.url("/v2")},
        {"service_modrinth_web", modrinth.url("/web/")},
        {"service_curseforge_api", curse.url("/v1")},
        {"service_curseforge_cdn", cdn.baseUrl()},
        {"service_curseforge_cdn2", cdn2.baseUrl()},
        {"service_translate", translate.baseUrl()},
        {"curseforge_api_key", kTestCurseKey},
    };
    // The old value has to be read before set replaces it, otherwise the destructor would restore
    // the test's own value.
    for (const auto& [key, value] : values) {
        saved.emplace_back(key, Settings::instance().get(key));
        Settings::instance().set(key, value);
    }
    // The value is copied before unsetenv, after which the pointer from getenv may no longer be
    // valid. hadEnv tells a variable that was set but empty from one that was not set, so the
    // destructor does not create one that never existed.
    if (const char* env = std::getenv(kKeyEnv)) {
        hadEnv = true;
        savedEnv = env;
        ::unsetenv(kKeyEnv);
    }
    curse.route("/v1/mods", curseModsAnswer());
    // The gate compares with the constant kTestCurseKey, not with the current setting. A test that
    // stores another key through setCurseKey therefore gets 403 with an empty body from this
    // server. A missing header reads as an empty string and is refused in the same way.
    curse.setGate([](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("x-api-key") == kTestCurseKey) return false;
        res.status = 403;
        res.set_content("", "text/plain");
        return true;
    });
}

StoreServers::~StoreServers() {
    for (const auto& [key, value] : saved) Settings::instance().set(key, value);
    if (hadEnv) ::setenv(kKeyEnv, savedEnv.c_str(), 1);
}

// Needs no restoring by the test: the constructor saved this setting with the others, so the
// destructor brings back the value from before.
void StoreServers::setCurseKey(const std::string& key) {
    Settings::instance().set("curseforge_api_key", json(key));
}

void StoreServers::clearLogs() {
    for (FixtureServer* s : {&modrinth, &curse, &cdn, &cdn2, &translate}) s->clearLog();
}

// Looks through all five servers, not just the CurseForge one, so a key sent to a download host or
// to Modrinth shows up as well. The result is grouped by server in the order listed, which is not
// the order in time across servers.
std::vector<LoggedRequest> StoreServers::requestsWithKey() const {
    std::vector<LoggedRequest> out;
    for (const FixtureServer* s : {&modrinth, &curse, &cdn, &cdn2, &translate})
        for (auto& r : s->requests())
            if (r.hasHeader("x-api-key")) out.push_back(r);
    return out;
}

// ---------------------------------------------------------------- Modrinth

json modrinthSearchHit(const std::string& id, const std::string& slug, const std::string& title) {
    // A search hit names things differently from modrinthProject: the id is in project_id, and
    // versions lists game versions such as 1.20.1, where a project keeps version ids under that
    // name. The two are not interchangeable.
    return {
        {"project_id", id},
        {"project_type", "mod"},
        {"slug", slug},
        {"author", "jellysquid3"},
        {"title", title},
        {"description", "Description of " + title},
        {"categories", {"fabric", "optimization"}},
        {"display_categories", {"optimization"}},
        {"versions", {"1.20.1", "1.21.1"}},
        {"downloads", 54321},
        {"follows", 321},
        {"icon_url", "https://cdn.modrinth.com/data/" + id + "/icon.png"},
        {"date_created", "2021-01-03T00:53:34.185936Z"},
        {"date_modified", "2024-06-01T12:00:00.000000Z"},
        {"latest_version", "1.21.1"},
        {"license", "LGPL-3.0-only"},
        {"client_side", "required"},
        {"server_side", "optional"},
        {"gallery", json::array()},
        {"featured_gallery", nullptr},
        {"color", 7580915},
    };
}

json modrinthSearchAnswer(const std::vector<json>& hits, std::int64_t totalHits, std::int64_t offset,
                          std::int64_t limit) {
    // The counts are passed through and not checked against the hits, so one page of a long result
    // can be shown: two hits with totalHits 50 and offset 20 say that more pages follow.
    return {{"hits", hits}, {"offset", offset}, {"limit", limit}, {"total_hits", totalHits}};
}

json modrinthProject(const std::string& id, const std::string& slug, const std::string& title) {
    // Only id, slug and title vary, along with the texts and links made from them. A test that
    // needs another value, such as a different loader, changes the returned object.
    return {
        {"id", id},
        {"slug", slug},
        {"project_type", "mod"},
        {"team", "peSx5UYg"},
        {"title", title},
        {"description", "Description of " + title},
        {"body", "# " + title + "\n\nLong **markdown** body."},
        {"body_url", nullptr},
        {"published", "2021-01-03T00:53:34.185936Z"},
        {"updated", "2024-06-01T12:00:00.000000Z"},
        {"approved", "2021-01-03T00:53:34.185936Z"},
        {"queued", nullptr},
        {"status", "approved"},
        {"requested_status", nullptr},
        {"moderator_message", nullptr},
        {"license", {{"id", "LGPL-3.0-only"}, {"name", "GNU Lesser General Public License v3.0 only"}, {"url", nullptr}}},
        {"client_side", "required"},
        {"server_side", "optional"},
        {"downloads", 54321},
        {"followers", 321},
        {"categories", {"optimization"}},
        {"additional_categories", json::array()},
        {"game_versions", {"1.20.1", "1.21.1"}},
        {"loaders", {"fabric", "quilt"}},
        {"versions", {"AAAA1111", "BBBB2222"}},
        {"icon_url", "https://cdn.modrinth.com/data/" + id + "/icon.png"},
        {"issues_url", "https://github.com/example/" + slug + "/issues"},
        {"source_url", "https://github.com/example/" + slug},
        {"wiki_url", nullptr},
        {"discord_url", "https://discord.gg/example"},
        {"donation_urls", json::array()},
        {"gallery",
         {{{"url", "https://cdn.modrinth.com/data/" + id + "/images/1.png"},
           {"raw_url", "https://cdn.modrinth.com/data/" + id + "/images/1.png"},
           {"featured", true},
           {"title", "Screenshot"},
           {"description", nullptr},
           {"created", "2022-01-01T00:00:00Z"},
           {"ordering", 0}}}},
        {"color", 7580915},
        {"thread_id", "TTTTTTTT"},
        {"monetization_status", "monetized"},
    };
}

json modrinthFile(const std::string& url, const std::string& filename, const std::string& sha1, std::int64_t size,
                  bool primary) {
    // The sha512 has the right length, 128 hex digits for 512 bits, but is the same for every file
    // and not computed from its bytes. Only the sha1 can match real content. An empty sha1 leaves
    // the key out altogether, unlike the null that modrinthDependency writes for an empty id.
    json hashes = {{"sha512", std::string(128, 'e')}};
    if (!sha1.empty()) hashes["sha1"] = sha1;
    return {{"hashes", hashes}, {"url", url},      {"filename", filename},
            {"primary", primary}, {"size", size}, {"file_type", nullptr}};
}

json modrinthDependency(const std::string& projectId, const std::string& versionId, const std::string& type) {
    // Either id may be empty and becomes null, so a dependency can name a project, an exact
    // version or both. The arguments take the project first although the JSON lists the version
    // first.
    return {{"version_id", nullIfEmpty(versionId)},
            {"project_id", nullIfEmpty(projectId)},
            {"file_name", nullptr},
            {"dependency_type", type}};
}

json modrinthVersion(const std::string& id, const std::string& projectId, const std::string& number,
                     const std::vector<json>& files, const std::vector<json>& dependencies) {
    // Files and dependencies go in as given, and an empty list becomes an empty array, not null.
    // The game version and loader are fixed at 1.20.1 and fabric, so a test of version matching
    // has to overwrite them in the result.
    return {
        {"name", "Release " + number},
        {"version_number", number},
        {"changelog", "Fixed things."},
        {"dependencies", dependencies},
        {"game_versions", {"1.20.1"}},
        {"version_type", "release"},
        {"loaders", {"fabric"}},
        {"featured", false},
        {"status", "listed"},
        {"requested_status", nullptr},
        {"id", id},
        {"project_id", projectId},
        {"author_id", "uG5GLIZs"},
        {"date_published", "2024-05-01T10:00:00.000000Z"},
        {"downloads", 1200},
        {"changelog_url", nullptr},
        {"files", files},
    };
}

// ---------------------------------------------------------------- CurseForge

json curseMod(std::int64_t id, const std::string& slug, const std::string& name) {
    // The id also shapes the author name, the logo links and mainFileId, which is 4000000 + id:
    // mod 5 gets main file 4000005. That number is not tied to a file made by curseFile, so a test
    // that follows it must give its file the same id. latestFiles starts empty.
    return {
        {"id", id},
        {"gameId", 432},
        {"name", name},
        {"slug", slug},
        {"links",
         {{"websiteUrl", "https://www.curseforge.com/minecraft/mc-mods/" + slug},
          {"wikiUrl", ""},
          {"issuesUrl", "https://github.com/example/" + slug + "/issues"},
          {"sourceUrl", "https://github.com/example/" + slug}}},
        {"summary", "Summary of " + name},
        {"status", 4},
        {"downloadCount", 1234567.0},
        {"isFeatured", false},
        {"primaryCategoryId", 412},
        {"categories",
         {{{"id", 412},
           {"gameId", 432},
           {"name", "Technology"},
           {"slug", "technology"},
           {"url", "https://www.curseforge.com/minecraft/mc-mods/technology"},
           {"iconUrl", "https://media.forgecdn.net/avatars/6/38/635351497437388438.png"},
           {"dateModified", "2014-05-08T17:42:23.74Z"},
           {"isClass", false},
           {"classId", 6},
           {"parentCategoryId", 6}}}},
        {"classId", 6},
        {"authors", {{{"id", 1001}, {"name", "Author" + std::to_string(id)}, {"url", "https://www.curseforge.com/members/a"}}}},
        {"logo",
         {{"id", 5000},
          {"modId", id},
          {"title", "logo.png"},
          {"description", ""},
          {"thumbnailUrl", "https://media.forgecdn.net/avatars/thumbnails/" + std::to_string(id) + "/256/256/logo.png"},
          {"url", "https://media.forgecdn.net/avatars/" + std::to_string(id) + "/logo.png"}}},
        {"screenshots",
         {{{"id", 6000},
           {"modId", id},
           {"title", "shot"},
           {"description", ""},
           {"thumbnailUrl", "https://media.forgecdn.net/attachments/thumb.png"},
           {"url", "https://media.forgecdn.net/attachments/shot.png"}}}},
        {"mainFileId", 4000000 + id},
        {"latestFiles", json::array()},
        {"latestFilesIndexes", json::array()},
        {"latestEarlyAccessFilesIndexes", json::array()},
        {"dateCreated", "2019-03-01T10:00:00.000Z"},
        {"dateModified", "2024-06-01T12:00:00.000Z"},
        {"dateReleased", "2024-06-01T11:59:00.000Z"},
        {"allowModDistribution", true},
        {"gamePopularityRank", 42},
        {"isAvailable", true},
        {"thumbsUpCount", 77},
        {"rating", nullptr},
    };
}

FixtureRoute curseModsAnswer(std::map<std::int64_t, std::int64_t> classes) {
    FixtureRoute r;
    // The map is moved into the handler, which lives on in the route after this function returns.
    // The handler answers the ids in the request's own order and makes up a mod for each one, so
    // an unknown id never comes back missing and a repeated id comes back twice.
    r.handler = [classes = std::move(classes)](const httplib::Request& req, httplib::Response& res) {
        json data = json::array();
        const json asked = json::parse(req.body);
        for (const json& id : asked.at("modIds")) {
            json mod = curseMod(id.get<std::int64_t>(), "project-" + id.dump(), "Project " + id.dump());
            const auto cls = classes.find(id.get<std::int64_t>());
            // Ids not in the map get class 6. With classes {7: 12}, a request for 7 and 8 yields
            // classId 12 for project-7 and 6 for project-8.
            mod["classId"] = cls == classes.end() ? 6 : cls->second;
            data.push_back(std::move(mod));
        }
        res.set_content(json{{"data", data}}.dump(), "application/json");
    };
    return r;
}

json curseSearchAnswer(const std::vector<json>& mods, std::int64_t totalCount, std::int64_t index,
                       std::int64_t pageSize) {
    // resultCount is taken from the list itself, while totalCount, index and pageSize are the
    // caller's. Three mods with totalCount 120 describe one page of a longer result.
    return {{"data", mods},
            {"pagination",
             {{"index", index},
              {"pageSize", pageSize},
              {"resultCount", static_cast<std::int64_t>(mods.size())},
              {"totalCount", totalCount}}}};
}

json curseFile(std::int64_t id, std::int64_t modId, const std::string& displayName, const std::string& fileName,
               const std::string& downloadUrl, const std::string& sha1, std::int64_t length) {
    json hashes = json::array();
    // The sha1 entry, algo 1, comes first when there is one. Without it the list still holds the
    // algo 2 entry, so code that looks for a sha1 must select by algo and not take the first
    // element.
    if (!sha1.empty()) hashes.push_back({{"value", sha1}, {"algo", 1}});
    hashes.push_back({{"value", std::string(32, 'd')}, {"algo", 2}});
    // An empty downloadUrl becomes null, which gives a file without a direct link. The fingerprint
    // is 3000000000 plus the last three digits of the id: file 4000005 gets 3000000005, beyond the
    // range of a signed 32-bit number. Ids that differ by a multiple of 1000, such as 1005 and
    // 2005, share a fingerprint, so files told apart by it need different endings.
    return {
        {"id", id},
        {"gameId", 432},
        {"modId", modId},
        {"isAvailable", true},
        {"displayName", displayName},
        {"fileName", fileName},
        {"releaseType", 1},
        {"fileStatus", 4},
        {"hashes", hashes},
        {"fileDate", "2024-05-01T10:00:00.000Z"},
        {"fileLength", length},
        {"downloadCount", 5000},
        {"fileSizeOnDisk", nullptr},
        {"downloadUrl", nullIfEmpty(downloadUrl)},
        {"gameVersions", {"1.20.1", "Fabric", "Client", "Server", "Java 17"}},
        {"sortableGameVersions",
         {{{"gameVersionName", "1.20.1"},
           {"gameVersionPadded", "0000000001.0000000020.0000000001"},
           {"gameVersion", "1.20.1"},
           {"gameVersionReleaseDate", "2023-06-12T00:00:00Z"},
           {"gameVersionTypeId", 75125}}}},
        {"dependencies", json::array()},
        {"alternateFileId", 0},
        {"isServerPack", false},
        {"fileFingerprint", 3000000000u + static_cast<std::uint32_t>(id % 1000)},
        {"modules", {{{"name", "META-INF"}, {"fingerprint", 1234567}}}},
    };
}

json curseFingerprintAnswer(const std::vector<json>& files) {
    json matches = json::array();
    json fingerprints = json::array();
    for (const auto& f : files) {
        // The id of a match is the mod's id, not the file's, which is found inside file. A file
        // without modId gets 0.
        matches.push_back({{"id", f.value("modId", 0)}, {"file", f}, {"latestFiles", json::array({f})}});
        // The unsigned default also sets the type that value returns. A plain 0 would make it int,
        // too small for fingerprints from 3000000000 up.
        fingerprints.push_back(f.value("fileFingerprint", 0u));
    }
    // The answer reports every given file as an exact match and nothing as unmatched. To show an
    // unknown file, a test leaves it out of the list, and its fingerprint then appears nowhere.
    return {{"data",
             {{"isCacheBuilt", true},
              {"exactMatches", matches},
              {"exactFingerprints", fingerprints},
              {"partialMatches", json::array()},
              {"partialMatchFingerprints", json::object()},
              {"installedFingerprints", fingerprints},
              {"unmatchedFingerprints", json::array()}}}};
}

json curseData(json data) {
    // Wraps an object or an array alike in the data envelope, without the pagination that
    // curseSearchAnswer adds.
    return {{"data", std::move(data)}};
}

// ---------------------------------------------------------------- translation

json translateAnswer(const std::vector<std::string>& segments) {
    json segs = json::array();
    // Each segment becomes an array of its own with the translated text in first place and the
    // fixed word "source" in second. A reader has to join the first elements in order to get the
    // full text: segments "Hello " and "world" give "Hello world".
    for (const auto& s : segments) segs.push_back({s, "source", nullptr, nullptr, 10});
    // This is a bare array, so its parts are found by position: the segments at index 0 and the
    // language "en" at index 2. The nulls have to stay, because without them the later parts would
    // move forward.
    return {segs, nullptr, "en", nullptr, nullptr, nullptr, 1.0, json::array(), {{"en"}, nullptr, {1.0}, {"en"}}};
}

} // namespace mc::test
