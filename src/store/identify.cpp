/*
 * Asks Modrinth and CurseForge which projects local files belong to, and Modrinth which of them
 * have newer versions. The two identify functions first match the files, then make a second
 * request for titles and icons, whose failed response leaves the matches usable. There a failed
 * lookup gives an empty map while a request limit throws; checkUpdates throws for both. Only
 * identifyByHashes waits out a limit, through a wait function that setRateLimitWait can replace
 * and a mutex guards.
 */
#include "store/identify.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <thread>

#include "core/base/jobs.h"
#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/files/util.h"
#include "core/net/http_json.h"
#include "store/repository.h"
#include "store/search.h"
#include "store/versions.h"

namespace mc::store {

namespace {

constexpr int kTimeout = 30;

constexpr int kTooManyRequests = 429;
// Modrinth counts requests per minute: no window lasts longer.
constexpr std::chrono::seconds kLongestWindow{60};

// A 429 counts as failed too, so tooManyRequests has to be asked first wherever the two are
// treated differently.
bool failed(const http::Response& r) {
    return !r.error.empty() || r.status < 200 || r.status > 299;
}

bool tooManyRequests(const http::Response& r) {
    return r.error.empty() && r.status == kTooManyRequests;
}

// Seconds until the request limit's window resets, as the answer says.
std::optional<std::chrono::seconds> resetAfter(const http::Response& r) {
    auto it = r.headers.find("x-ratelimit-reset");
    if (it == r.headers.end()) return std::nullopt;
    const std::string& v = it->second;
    long long n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a number that is not negative: "12" gives 12 s, while "12s", an
    // empty text, "-1" or an overflowing number gives nothing. A value of 75 is cut to 60 below.
    if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
    return std::min(std::chrono::seconds(n), kLongestWindow);
}

// Sleeps in slices of at most 100 ms, so a cancel is noticed soon and leaves as an exception.
// Without a token on hand it simply sleeps for the whole time.
void sleepUnlessCancelled(std::chrono::seconds total) {
    const CancelToken* cancel = currentCancelToken();
    const auto end = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < end) {
        if (cancel) cancel->throwIfCancelled();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), end - std::chrono::steady_clock::now()));
    }
    // Catches a cancel during the last slice, and one made before a wait of zero seconds, for
    // which the loop never runs.
    if (cancel) cancel->throwIfCancelled();
}

// Guards the function object that installedWait returns by reference; hold it while touching that
// object.
std::mutex waitMutex;
RateLimitWait& installedWait() {
    static RateLimitWait wait;
    return wait;
}

void waitForRateLimit(std::chrono::seconds s) {
    RateLimitWait wait;
    {
        // Only the copy is made under the lock. Calling the function under it would block
        // setRateLimitWait for the whole wait.
        std::lock_guard lock(waitMutex);
        wait = installedWait();
    }
    // An installed function replaces the sleep together with its cancel checks.
    if (wait)
        wait(s);
    else
        sleepUnlessCancelled(s);
}

} // namespace

// An empty function brings back the built-in sleep. A wait already running keeps the copy it took.
void setRateLimitWait(RateLimitWait wait) {
    std::lock_guard lock(waitMutex);
    installedWait() = std::move(wait);
}

std::map<std::string, RemoteMatch> identifyByHashes(const std::vector<std::string>& sha1s) {
    std::map<std::string, RemoteMatch> out;
    if (sha1s.empty()) return out;
    json body = {{"hashes", sha1s}, {"algorithm", "sha1"}};
    // Used for the first request and the repeat, so both check for a cancel before their answer is
    // judged.
    const auto ask = [&] {
        http::Response r = http::postJson(modrinthApi() + "/version_files", body, modrinthHeaders(), kTimeout);
        http::throwIfCancelled(r);
        return r;
    };
    http::Response resp = ask();
    if (tooManyRequests(resp)) {
        // One repeat at most: a limit without a readable reset time throws at once, and so does a
        // second 429 after the wait.
        const auto reset = resetAfter(resp);
        if (!reset) throw HttpError(httpStatusMessage(kTooManyRequests), kTooManyRequests);
        log::info("store", "Modrinth limits requests: identification asked again in {} s", reset->count());
        waitForRateLimit(*reset);
        resp = ask();
        if (tooManyRequests(resp)) throw HttpError(httpStatusMessage(kTooManyRequests), kTooManyRequests);
    }
    // Other failures give an empty map, which the caller cannot tell from hashes that Modrinth
    // does not know.
    if (failed(resp)) return out;
    json answer = http::parseJson(resp);
    requireObject(answer);

    // A set, so that several files of one project ask for its title only once.
    std::set<std::string> ids;
    for (const auto& [sha1, v] : answer.items()) ids.insert(v.value("project_id", std::string()));

    std::map<std::string, json> projects;
    if (!ids.empty()) {
        try {
            json idList(ids);
            json list = http::getJson(modrinthApi() + "/projects?ids=" + util::urlEncode(idList.dump()),
                                      modrinthHeaders(), 2);
            for (const auto& p : list) projects[p.value("id", std::string())] = p;
        } catch (...) {
            // Titles and icons are a nicety; the matches stand without them.
        }
    }

    for (const auto& [sha1, v] : answer.items()) {
        RemoteMatch m;
        m.projectId = v.value("project_id", std::string());
        m.versionId = v.value("id", std::string());
        m.versionName = v.value("version_number", std::string());
        m.source = Modrinth;
        // A project missing from the second answer leaves title and icon unset, but the match is
        // still returned.
        if (auto it = projects.find(m.projectId); it != projects.end()) {
            m.title = stringField(it->second, "title");
            m.iconUrl = stringField(it->second, "icon_url");
        }
        out[sha1] = std::move(m);
    }
    return out;
}

// Matches by CurseForge fingerprints. Unlike identifyByHashes it does not wait when requests are
// limited, but throws straight away.
std::map<std::uint32_t, RemoteMatch> identifyByFingerprints(const std::vector<std::uint32_t>& fingerprints) {
    std::map<std::uint32_t, RemoteMatch> out;
    if (fingerprints.empty()) return out;
    json body = {{"fingerprints", fingerprints}};
    http::Response resp = cursePostJson(curseApi() + "/fingerprints/432", body, kTimeout);
    if (tooManyRequests(resp)) throw HttpError(httpStatusMessage(kTooManyRequests), kTooManyRequests);
    // A failure other than the limit is tried once more at the general address; only when that
    // fails as well is the result empty.
    if (failed(resp)) {
        resp = cursePostJson(curseApi() + "/fingerprints", body, kTimeout);
        if (tooManyRequests(resp)) throw HttpError(httpStatusMessage(kTooManyRequests), kTooManyRequests);
        if (failed(resp)) return out;
    }
    json answer = http::parseJson(resp);
    requireObject(answer);
    const json& data = answer.at("data");
    requireObject(data);

    // Mod id to the fingerprints of its files: the titles come back per mod and must be spread
    // over its files.
    std::map<std::int64_t, std::vector<std::uint32_t>> groups;
    if (data.contains("exactMatches")) {
        // get_ref throws when the value is not an array, so a malformed answer ends in an
        // exception and not in an empty result.
        for (const auto& match : data.at("exactMatches").get_ref<const json::array_t&>()) {
            requireObject(match);
            const json& file = match.at("file");
            requireObject(file);
            // Only the low 32 bits count.
            const auto fp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(codeField(file, "fileFingerprint")));
            const std::int64_t modId = idField(file, "modId");
            RemoteMatch m;
            // The prefix marks the id as CurseForge's; identifyByHashes stores Modrinth's ids
            // bare.
            m.projectId = kCursePrefix + std::to_string(modId);
            m.versionId = std::to_string(idField(file, "id"));
            m.versionName = file.value("displayName", std::string());
            m.source = CurseForge;
            out[fp] = std::move(m);
            groups[modId].push_back(fp);
        }
    }
    // Without matches there are no mods to ask about, so the second request is saved.
    if (groups.empty()) return out;

    json modIds = json::array();
    for (const auto& [id, fps] : groups) modIds.push_back(id);
    http::Response mods = cursePostJson(curseApi() + "/mods", json{{"modIds", modIds}}, kTimeout);
    // The matches are complete except for titles and icons, so here even a 429 returns them
    // instead of throwing.
    if (failed(mods)) return out;
    json modsAnswer = http::parseJson(mods);
    requireObject(modsAnswer);
    if (modsAnswer.contains("data")) {
        for (const auto& mod : modsAnswer.at("data").get_ref<const json::array_t&>()) {
            ProjectHit hit = parseCurseHit(mod);
            auto g = groups.find(idField(mod, "id"));
            // An answer about a mod that was not asked for is ignored.
            if (g == groups.end()) continue;
            // Each fingerprint in groups was put into out in the same step, so the index finds an
            // entry and never adds one.
            for (std::uint32_t fp : g->second) {
                out[fp].title = hit.title;
                out[fp].iconUrl = hit.iconUrl;
            }
        }
    }
    return out;
}

std::map<std::string, ProjectVersion> checkUpdates(const std::vector<std::string>& sha1s,
                                                   const std::string& gameVersion, const std::string& loader) {
    std::map<std::string, ProjectVersion> out;
    if (sha1s.empty()) return out;
    json body = {{"hashes", sha1s}, {"algorithm", "sha1"}};
    // An empty game version or loader sends no filter, and neither does "vanilla". With "1.20.1"
    // and "fabric" the body gets game_versions ["1.20.1"] and loaders ["fabric"].
    if (!gameVersion.empty()) body["game_versions"] = json::array({gameVersion});
    if (!loader.empty() && loader != "vanilla") body["loaders"] = json::array({loader});
    http::Response resp;
    try {
        resp = http::postJson(modrinthApi() + "/version_files/update", body, modrinthHeaders(), kTimeout);
    } catch (const std::exception& e) {
        // Only a text that is not UTF-8 gets here, before anything is sent.
        log::warn("store", "update check: {}", e.what());
        return out;
    }
    // a lookup that failed is not "no updates": the caller says so
    if (failed(resp)) {
        log::write(log::Debug, "store", fmt::format("update check: HTTP {} {}", resp.status, resp.error));
        // Status 0 means no HTTP answer arrived, so it is reported as a lost connection before the
        // status is looked at further.
        if (resp.status == 0) throw std::runtime_error("Не удалось проверить обновления: нет связи с Modrinth");
        if (tooManyRequests(resp))
            throw std::runtime_error("Не удалось проверить обновления: " + httpStatusMessage(kTooManyRequests));
        throw std::runtime_error("Не удалось проверить обновления: Modrinth ответил ошибкой " +
                                 std::to_string(resp.status));
    }
    // All or nothing: an entry that cannot be parsed discards those already read. The cause goes
    // to the log, and the caller gets a text meant for the user.
    try {
        json answer = http::parseJson(resp);
        if (!answer.is_object()) throw std::runtime_error("not an object");
        for (const auto& [sha1, v] : answer.items()) out[sha1] = parseModrinthVersion(v);
    } catch (const std::exception& e) {
        log::warn("store", "update check: {}", e.what());
        throw std::runtime_error("Не удалось проверить обновления: ответ Modrinth не прочитан");
    }
    return out;
}

} // namespace mc::store
