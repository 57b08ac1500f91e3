/*
 * Turns a version id into one merged description. ensureVersionJson yields the parsed JSON of a
 * single id, from disk or from the network; resolveVersion calls it for the requested id and then
 * for each parent named by "inheritsFrom", collecting the descriptions child first. Single fields
 * are then merged from the base up, so a child's value overwrites its parent's, while libraries
 * are gathered from the child down, so the child's row for a library wins.
 */
#include "install/resolve.h"

#include <optional>
#include <set>
#include <stdexcept>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/thread_rules.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/net/http.h"
#include "install/manifest.h"
#include "install/version_files.h"

namespace mc::versions {

using nlohmann::json;

namespace {

constexpr int kDescriptionTimeoutSec = 30;
// Tested before each load: eleven descriptions may be read, and a twelfth id throws even when no
// id repeats.
constexpr std::size_t kMaxChain = 11;

std::optional<json> parseOrNull(const std::string& text) { return jsonutil::tryParse(text); }

} // namespace

json ensureVersionJson(const std::string& id, bool allowNetwork) {
    const std::filesystem::path path = versionJsonPath(id);  // refuses ids that are not plain names
    VersionManifest& manifest = VersionManifest::instance();
    std::optional<ManifestEntry> entry = manifest.find(id);
    const std::optional<std::string> local = util::readFile(path);

    // The checksum is compared only with the network allowed and a manifest entry at hand.
    // Offline, or for an id the manifest does not list, any local copy that parses is taken as it
    // is.
    if (local) {
        // A copy that differs from the manifest's checksum is fetched again;
        // when that fails, resolution fails too rather than run a stale copy.
        const bool stale = entry && !entry->sha1.empty() && allowNetwork &&
                           hash::sha1Hex(*local) != util::toLower(entry->sha1);
        if (!stale) {
            if (std::optional<json> parsed = parseOrNull(*local)) return std::move(*parsed);
            log::warn("versions", "Broken {} – will re-download", util::pathToUtf8(path));
        }
    }

    if (!allowNetwork) throw std::runtime_error("Версия " + id + " не установлена");
    // An id the manifest does not know yet gets one refresh and a second lookup. Past this block
    // entry holds a value, which the download below relies on.
    if (!entry) {
        manifest.refresh(false);
        entry = manifest.find(id);
        // without the list nobody can say the version does not exist
        if (!entry && !manifest.loaded() && !manifest.lastError().empty())
            throw std::runtime_error("Не удалось скачать описание версии " + id +
                                     ": список версий недоступен: " + manifest.lastError());
        if (!entry) throw std::runtime_error("Версия " + id + " не найдена (нет локального JSON и нет в манифесте Mojang)");
    }

    http::Response resp = http::get(entry->url, {}, kDescriptionTimeoutSec);
    // A status outside 200-299 counts as failure, so the body of an error page never reaches the
    // checksum or the parser.
    if (!resp.error.empty() || resp.status < 200 || resp.status > 299) {
        const std::string reason = http::failureText(resp);
        throw std::runtime_error("Не удалось скачать описание версии " + id + ": " + reason);
    }
    if (!entry->sha1.empty() && hash::sha1Hex(resp.body) != util::toLower(entry->sha1))
        throw std::runtime_error("Не удалось скачать описание версии " + id + ": контрольная сумма не совпала");
    std::string parseError;
    std::optional<json> parsed = jsonutil::tryParse(resp.body, &parseError);
    if (!parsed) {
        log::warn("versions", "Description of {} is not JSON: {}", id, parseError);
        throw std::runtime_error("Не удалось скачать описание версии " + id + ": сервер прислал повреждённые данные");
    }
    // The bytes are stored as received, not serialised anew: the next call hashes this file
    // against the manifest, and a different layout would make it look stale. Checksum and parsing
    // come first, so a rejected body never replaces the local copy.
    util::writeFileAtomic(path, resp.body);
    return std::move(*parsed);
}

} // namespace mc::versions

namespace mc {

using nlohmann::json;

namespace {

// A description that was read but cannot be used: the fault is in its file.
[[noreturn]] void damagedFile(const std::string& id, const std::string& detail) {
    const std::string path = util::pathToUtf8(versions::versionJsonPath(id));
    log::warn("versions", "Description {} unusable: {}", path, detail);
    throw std::runtime_error("Файл описания версии " + id + " повреждён: " + path);
}

} // namespace

ResolvedVersion resolveVersion(const std::string& id, bool allowNetwork, const versions::OsFacts& os) {
    checkMayBlock("resolveVersion");
    // an empty id would resolve nothing and pass for a description without a main class
    if (id.empty()) throw std::runtime_error("Версия игры не выбрана");
    std::vector<json> descriptions;
    std::vector<std::string> ids;  // the id each description was read under
    std::set<std::string> seen;
    // current moves from child to parent; a missing or empty "inheritsFrom" ends the walk.
    for (std::string current = id; !current.empty();) {
        // If A inherits from B and B from A, the third pass finds A in seen and throws instead of
        // looping.
        if (seen.count(current) || descriptions.size() >= versions::kMaxChain)
            throw std::runtime_error("Циклическое наследование версий: " + current);
        seen.insert(current);
        json d = versions::ensureVersionJson(current, allowNetwork);
        if (!d.is_object()) damagedFile(current, "not an object");
        ids.push_back(current);
        try {
            // value() falls back only when the key is absent; one that is present but not a string
            // throws a type error.
            current = d.value("inheritsFrom", std::string());
        } catch (const json::exception& e) {
            damagedFile(ids.back(), e.what());
        }
        descriptions.push_back(std::move(d));
    }

    ResolvedVersion r;
    r.id = id;
    for (const json& d : descriptions) r.chain.push_back(d.value("id", std::string()));
    // The last description read is the chain's base, whose client jar the whole chain shares.
    r.jar = descriptions.empty() ? id : descriptions.back().value("id", id);

    // These point into descriptions, which must not grow or change from here on.
    std::vector<const json*> libraryLists(descriptions.size(), nullptr);
    // Runs from the base to the requested version: with two descriptions i is 1, then 0. The try
    // block is the loop's body, so i is still in scope in the handler and picks the id of the file
    // at fault.
    for (std::size_t i = descriptions.size(); i-- > 0;) try {
        const json& d = descriptions[i];
        if (auto it = d.find("mainClass"); it != d.end()) r.mainClass = it->get<std::string>();
        if (auto it = d.find("type"); it != d.end()) r.type = it->get<std::string>();
        if (auto it = d.find("assets"); it != d.end()) r.assets = it->get<std::string>();
        if (auto it = d.find("minecraftArguments"); it != d.end()) r.minecraftArguments = it->get<std::string>();
        // Replaced whole, not merged key by key: a child's asset index leaves nothing of its
        // parent's.
        if (auto it = d.find("assetIndex"); it != d.end()) r.assetIndex = *it;
        if (auto it = d.find("downloads"); it != d.end() && it->is_object() && it->contains("client"))
            r.client = it->at("client");
        if (auto it = d.find("logging"); it != d.end() && it->is_object() && it->contains("client"))
            r.logging = it->at("client");
        // The two keys are taken separately, so a child that states only "majorVersion" keeps its
        // parent's component.
        if (auto it = d.find("javaVersion"); it != d.end()) {
            if (!it->is_object()) throw json::type_error::create(302, "\"javaVersion\" must be an object", &*it);
            if (auto c = it->find("component"); c != it->end()) r.javaComponent = c->get<std::string>();
            if (auto m = it->find("majorVersion"); m != it->end()) {
                if (m->is_boolean()) r.javaMajor = m->get<bool>() ? 1 : 0;
                else if (m->is_number()) r.javaMajor = jsonutil::value(*it, "majorVersion", 0);
                else r.javaMajor = m->get<int>();  // nlohmann's type error
            }
        }
        // Argument lists add up, the parent's first and the child's after them, unlike
        // minecraftArguments, where the child's string replaces the parent's.
        if (auto it = d.find("arguments"); it != d.end() && it->is_object()) {
            if (auto jvm = it->find("jvm"); jvm != it->end())
                for (const json& a : *jvm) r.jvmArgs.push_back(a);
            if (auto game = it->find("game"); game != it->end())
                for (const json& a : *game) r.gameArgs.push_back(a);
        }
        if (auto it = d.find("libraries"); it != d.end()) libraryLists[i] = &*it;
    } catch (const json::exception& e) {
        damagedFile(ids[i], e.what());
    }

    if (r.assets.empty() && r.assetIndex.is_object() && r.assetIndex.contains("id"))
        r.assets = r.assetIndex.at("id").get<std::string>();
    // Last resort, when neither "assets" nor the asset index gave a name.
    if (r.assets.empty()) r.assets = "legacy";
    // 0 means that no description gave a version. The base's id is used, as the requested id may
    // be a name of its own.
    if (r.javaMajor == 0) r.javaMajor = versions::javaMajorFor(r.jar);

    const versions::Features noFeatures;
    std::set<std::string> keys;
    // Index 0 is the requested version, so its rows claim their keys first and a parent's row with
    // the same key is dropped.
    for (const json* list : libraryLists) {
        if (!list) continue;
        for (const json& element : *list) {
            std::vector<Library> rows;
            versions::parseLibrary(element, noFeatures, rows, os);
            for (Library& row : rows) {
                std::optional<MavenCoord> coord = versions::parseCoordinate(row.name);
                // The prefix keeps a natives row from displacing the ordinary row of the same
                // library. A name that is no Maven coordinate serves whole as its key.
                std::string key = row.native ? "native:" : "";
                key += coord ? versions::libraryKey(*coord) : row.name;
                if (keys.insert(std::move(key)).second) r.libraries.push_back(std::move(row));
            }
        }
    }

    // every description was read, but none names the class the game starts with
    if (r.mainClass.empty()) damagedFile(id, "no mainClass in the chain");
    return r;
}

} // namespace mc
