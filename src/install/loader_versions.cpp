/*
 * Builds the list of loader versions for one game version and picks one from it. A request runs
 * from pickVersion to listVersions, which takes raw entries from a builder per loader, sorts them
 * and caches the result by loader and game version. The Forge and NeoForge builders read through
 * mavenVersions, whose own cache goes by URL, so lists for several game versions share one
 * metadata download. One mutex guards both caches and is free during requests, so two threads may
 * fetch the same list at once; the later result then replaces the earlier.
 */
#include "install/loader_versions.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/base/log.h"
#include "core/files/util.h"
#include "core/net/http_json.h"
#include "core/net/services.h"

namespace mc::loaders {

using nlohmann::json;

namespace {

constexpr std::int64_t kListLifetimeSec = 600;
constexpr std::int64_t kMavenLifetimeSec = 900;

// An expired entry is not evicted: it stays in its map until the same key is fetched again or
// clearVersionCaches runs.
template <class T>
struct Cached {
    std::int64_t fetchedAt = 0;
    T value;
};

// The loader cache lock guards both maps; never held across a request.
std::mutex cacheMutex;
std::map<std::string, Cached<std::vector<LoaderVersion>>> listCache;
std::map<std::string, Cached<std::vector<std::string>>> mavenCache;

// With a lifetime of 600, a stamp 599 seconds old is fresh and one 600 seconds old is not.
bool fresh(std::int64_t fetchedAt, std::int64_t lifetime) {
    // a stamp from the future (clock turned back) still counts as fresh
    return util::nowSec() - fetchedAt < lifetime;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Fabric and Quilt answer the same shape: [{"loader": {"version", "stable"?}}, ...].
std::vector<LoaderVersion> metaList(const std::string& url) {
    const json answer = http::getJson(url, {}, 2);
    // Looping over a JSON null does nothing, so without this check such an answer would pass for
    // an empty list.
    if (!answer.is_array()) throw json::type_error::create(302, "loader list must be an array", &answer);
    std::vector<LoaderVersion> out;
    for (const json& element : answer) {
        const json& loader = element.at("loader");
        if (!loader.is_object()) throw json::type_error::create(302, "\"loader\" must be an object", &loader);
        LoaderVersion v;
        v.version = loader.value("version", std::string());
        // Without a "stable" field the name decides: "0.20.0-beta.3" is unstable, "0.20.0" is
        // stable. A field that is not a boolean makes get throw, which fails the whole list.
        if (auto s = loader.find("stable"); s != loader.end())
            v.stable = s->get<bool>();
        else
            v.stable = !contains(v.version, "beta");
        out.push_back(std::move(v));
    }
    return out;
}

// The recommended Forge build of a game version; empty on any failure.
std::string forgeRecommended(const std::string& gameVersion) {
    try {
        const json promotions =
            http::getJson(services::forgeFileHost() + "/net/minecraftforge/forge/promotions_slim.json", {}, 1);
        const json& promos = promotions.at("promos");
        if (!promos.is_object()) return {};
        return promos.value(gameVersion + "-recommended", std::string());
    } catch (const CancelledError&) {
        // Cancelling has to end the whole request, so it is passed on; the failures handled below
        // only cost the recommended mark.
        throw;
    } catch (const std::exception& e) {
        log::warn("loaders", "Forge promotions unavailable: {}", e.what());
        return {};
    }
}

std::vector<LoaderVersion> forgeList(const std::string& gameVersion) {
    const std::vector<std::string> published =
        mavenVersions(services::forgeMaven() + "/net/minecraftforge/forge/maven-metadata.xml");
    const std::string recommended = forgeRecommended(gameVersion);
    // The dash ends the game version, so "1.20" does not pick up "1.20.1-47.2.0".
    const std::string prefix = gameVersion + "-";
    std::vector<LoaderVersion> out;
    for (const std::string& p : published) {
        if (!util::startsWith(p, prefix)) continue;
        LoaderVersion v;
        v.version = p.substr(prefix.size());
        v.stable = true;
        // Promotions are compared with the build number alone, and some versions repeat the game
        // version after it. "1.7.10-10.13.4.1614-1.7.10" gives the version "10.13.4.1614-1.7.10"
        // and the build "10.13.4.1614". Without a second dash, find returns npos and substr keeps
        // the whole text.
        const std::string build = v.version.substr(0, v.version.find('-'));
        v.recommended = !recommended.empty() && recommended == build;
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<LoaderVersion> neoForgeList(const std::string& gameVersion) {
    std::vector<LoaderVersion> out;
    if (gameVersion == "1.20.1") {
        // the first NeoForge builds were published under the old Forge name
        const std::string prefix = "1.20.1-";
        for (const std::string& p :
             mavenVersions(services::neoForgeMaven() + "/releases/net/neoforged/forge/maven-metadata.xml")) {
            if (!util::startsWith(p, prefix)) continue;
            LoaderVersion v;
            v.version = p.substr(prefix.size());
            v.stable = !contains(v.version, "beta");
            out.push_back(std::move(v));
        }
        return out;
    }
    const std::string prefix = neoForgePrefix(gameVersion);
    for (const std::string& p :
         mavenVersions(services::neoForgeMaven() + "/releases/net/neoforged/neoforge/maven-metadata.xml")) {
        if (!util::startsWith(p, prefix)) continue;
        LoaderVersion v;
        // Kept whole, unlike in the 1.20.1 branch: the prefix is part of the NeoForge version
        // itself, as in "21.1.77".
        v.version = p;
        v.stable = !contains(p, "beta") && !contains(p, "alpha");
        out.push_back(std::move(v));
    }
    return out;
}

} // namespace

// Drops a leading "1" and fills a missing third part with "0": "1.21" gives "21.0.", while "26.1"
// keeps its first part and gives "26.1.0.". The closing dot keeps "21.1." from matching "21.10.5".
std::string neoForgePrefix(const std::string& gameVersion) {
    const std::vector<std::string> parts = util::split(gameVersion, '.', false);
    if (parts.size() <= 1) return gameVersion + ".";
    const std::string third = parts.size() > 2 ? parts[2] : "0";
    if (parts[0] == "1") return parts[1] + "." + third + ".";
    return parts[0] + "." + parts[1] + "." + third + ".";
}

std::vector<std::string> mavenVersions(const std::string& url) {
    {
        std::lock_guard lock(cacheMutex);
        if (auto it = mavenCache.find(url); it != mavenCache.end() && fresh(it->second.fetchedAt, kMavenLifetimeSec))
            return it->second.value;
    }
    const std::string text = http::getString(url, 2);
    // Never destroyed: pool workers fetching loader lists may still parse at exit.
    // RE2 matches in linear time without recursion, whatever one tag holds.
    static const RE2& versionTag = *new RE2("<version>([^<]+)</version>");
    std::vector<std::string> versions;
    // FindAndConsume moves rest past each match, which gives document order and ends the loop. The
    // text itself must outlive rest, which only points into it.
    re2::StringPiece rest(text);
    std::string version;
    while (RE2::FindAndConsume(&rest, versionTag, &version)) versions.push_back(std::move(version));

    std::lock_guard lock(cacheMutex);
    mavenCache[url] = {util::nowSec(), versions};
    return versions;
}

std::vector<LoaderVersion> listVersions(LoaderType type, const std::string& gameVersion) {
    // For example "fabric|1.20.1": the same game version has a separate entry for each loader.
    const std::string key = loaderId(type) + "|" + gameVersion;
    {
        std::lock_guard lock(cacheMutex);
        if (auto it = listCache.find(key); it != listCache.end() && fresh(it->second.fetchedAt, kListLifetimeSec))
            return it->second.value;
    }

    std::vector<LoaderVersion> list;
    switch (type) {
    case LoaderType::Fabric:
        list = metaList(services::fabricMeta() + "/v2/versions/loader/" + util::urlEncode(gameVersion));
        break;
    case LoaderType::Quilt:
        list = metaList(services::quiltMeta() + "/v3/versions/loader/" + util::urlEncode(gameVersion));
        break;
    case LoaderType::Forge: list = forgeList(gameVersion); break;
    case LoaderType::NeoForge: list = neoForgeList(gameVersion); break;
    // Vanilla has no source to ask, so its list stays empty and an automatic pickVersion for it
    // throws.
    default: break;
    }
    // compareVersions is a strict weak ordering, so the sort is well defined
    std::stable_sort(list.begin(), list.end(), [](const LoaderVersion& a, const LoaderVersion& b) {
        // "Greater" as the order puts the newest first, which pickVersion relies on; versions that
        // compare equal keep the order of their source.
        return util::compareVersions(a.version, b.version) > 0;
    });

    std::lock_guard lock(cacheMutex);
    listCache[key] = {util::nowSec(), list};
    return list;
}

std::string pickVersion(LoaderType type, const std::string& gameVersion, const std::string& requested) {
    const std::string wanted = util::toLower(util::trim(requested));
    const bool automatic = wanted.empty() || wanted == "auto" || wanted == "latest" || requested == "Авто";
    // Returned as it came, with its case and spaces, and not looked up in any list, so an explicit
    // version needs no network here.
    if (!automatic) return requested;

    const std::vector<LoaderVersion> list = listVersions(type, gameVersion);
    if (list.empty())
        throw std::runtime_error("Нет версий " + loaderDisplayName(type) + " для Minecraft " + gameVersion);
    // The list is newest first, so the first hit of each pass is the newest of its kind. With
    // 47.4.0 unmarked and 47.3.0 recommended, the older 47.3.0 wins.
    for (const LoaderVersion& v : list)
        if (v.recommended) return v.version;
    for (const LoaderVersion& v : list)
        if (v.stable) return v.version;
    // Reached when every entry is unstable, for example a NeoForge line with betas only.
    return list.front().version;
}

// Both maps go together: a Forge list rebuilt from metadata still in mavenCache could show the old
// versions for up to 900 seconds.
void clearVersionCaches() {
    std::lock_guard lock(cacheMutex);
    listCache.clear();
    mavenCache.clear();
}

} // namespace mc::loaders
