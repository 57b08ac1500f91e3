/*
 * Lists a project's versions from either repository as the same ProjectVersion records.
 * projectVersions takes the address from projectVersionsUrl, fetches it, and hands the elements to
 * parseCurseFile or parseModrinthVersion. The "curse-" prefix of the id decides the branch both
 * when the address is built and when the answer is read, so the two tests must stay in agreement.
 * The Modrinth parser skips list entries of the wrong type, while the CurseForge one lets the JSON
 * library throw on them, which fails the whole list.
 */
#include "store/versions.h"

#include <algorithm>
#include <set>

#include "core/files/util.h"
#include "store/repository.h"
#include "store/search.h"

namespace mc::store {

namespace {

// Relies on the numeric order of Kind: Mods and Modpacks are filtered by loader, resource packs
// and shaders are not.
bool filtersLoader(const std::string& loader, Kind kind) {
    return !loader.empty() && loader != "vanilla" && kind <= Modpacks;
}

// The loaders CurseForge names among a file's game versions (its mod loader types).
const std::set<std::string>& loaderNames() {
    // Spelled in lower case because parseCurseFile lowers the text before looking it up.
    static const std::set<std::string> names = {"fabric", "forge", "neoforge", "quilt", "liteloader", "cauldron"};
    return names;
}

// What else CurseForge lists there: the side a file runs on and the Java it
// needs ("Client", "Server", "Java 17"). None is a game version.
bool isCurseEnvironmentTag(const std::string& lower) {
    if (lower == "client" || lower == "server") return true;
    // Size 5 is "java " with nothing behind it, which all_of would accept as an empty range. "java
    // 17" and "java 1.8" pass; "java x" does not and stays a game version.
    if (!util::startsWith(lower, "java ") || lower.size() == 5) return false;
    return std::all_of(lower.begin() + 5, lower.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string releaseType(std::int64_t t) {
    if (t == 2) return "beta";
    if (t == 3) return "alpha";
    return "release";
}

// Code 2 and unknown codes count as "optional", so an unfamiliar relation is not turned into a
// requirement.
std::string relationType(std::int64_t t) {
    switch (t) {
    case 3: return "required";
    case 5: return "incompatible";
    case 1: return "embedded";
    default: return "optional";
    }
}

std::vector<std::string> stringElements(const json& obj, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& e : arrayField(obj, key))
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

} // namespace

ProjectVersion parseModrinthVersion(const json& v) {
    ProjectVersion r;
    r.id = stringField(v, "id");
    r.projectId = stringField(v, "project_id");
    r.name = stringField(v, "name");
    r.versionNumber = stringField(v, "version_number");
    r.versionType = stringField(v, "version_type");
    // The assignment above has overwritten the record's default "release", so it is restored here
    // when the field came back empty.
    if (r.versionType.empty()) r.versionType = "release";
    r.datePublished = stringField(v, "date_published");
    r.downloads = countField(v, "downloads", false);
    r.gameVersions = stringElements(v, "game_versions");
    r.loaders = stringElements(v, "loaders");
    for (const auto& f : arrayField(v, "files")) {
        if (!f.is_object()) continue;
        FileInfo fi;
        fi.url = stringField(f, "url");
        fi.filename = stringField(f, "filename");
        fi.size = sizeField(f, "size", false);
        if (auto it = f.find("primary"); it != f.end() && it->is_boolean()) fi.primary = it->get<bool>();
        if (auto it = f.find("hashes"); it != f.end()) fi.sha1 = stringField(*it, "sha1");
        r.files.push_back(std::move(fi));
    }
    for (const auto& d : arrayField(v, "dependencies")) {
        if (!d.is_object()) continue;
        Dependency dep;
        dep.projectId = stringField(d, "project_id");
        dep.versionId = stringField(d, "version_id");
        dep.type = stringField(d, "dependency_type");
        // A dependency without a type is taken as required, the opposite of relationType, which
        // falls back to optional.
        if (dep.type.empty()) dep.type = "required";
        r.dependencies.push_back(std::move(dep));
    }
    return r;
}

ProjectVersion parseCurseFile(const json& f) {
    requireObject(f);
    ProjectVersion r;
    const std::int64_t fileId = idField(f, "id");
    r.id = std::to_string(fileId);
    // The prefix lets this id go straight back into projectVersionsUrl, which uses it to recognise
    // CurseForge projects.
    r.projectId = kCursePrefix + std::to_string(idField(f, "modId"));
    r.name = f.value("displayName", std::string());
    // The display name serves as the version number too, so it may be free text and not a
    // comparable number.
    r.versionNumber = r.name;
    r.versionType = releaseType(codeField(f, "releaseType"));
    r.datePublished = f.value("fileDate", std::string());
    r.downloads = countField(f, "downloadCount");
    if (f.contains("gameVersions")) {
        // One list mixes game versions, loaders and environment tags: "1.20.1", "Forge", "Client",
        // "Java 17" give the game version "1.20.1" and the loader "forge". Loaders are stored
        // lowered, game versions as they were spelled.
        for (const auto& g : f.at("gameVersions").get_ref<const json::array_t&>()) {
            const auto& text = g.get_ref<const std::string&>();
            std::string lower = util::toLower(text);
            if (loaderNames().count(lower))
                r.loaders.push_back(lower);
            else if (!isCurseEnvironmentTag(lower))
                r.gameVersions.push_back(text);
        }
    }
    FileInfo fi;
    fi.filename = f.value("fileName", std::string());
    // A CurseForge file becomes a version holding exactly this one file, so it is marked primary
    // and primaryFile returns it.
    fi.primary = true;
    fi.size = sizeField(f, "fileLength");
    if (f.contains("hashes")) {
        for (const auto& h : f.at("hashes").get_ref<const json::array_t&>()) {
            requireObject(h);
            // Hashes with another algo are ignored; if none has 1, sha1 stays empty, which means
            // not given.
            if (h.contains("algo") && codeField(h, "algo") == 1) fi.sha1 = h.value("value", std::string());
        }
    }
    // downloadUrl may be null or absent; the address is then put together from the file id and
    // name, so filename must be set before this point.
    if (auto it = f.find("downloadUrl"); it != f.end() && it->is_string())
        fi.url = it->get<std::string>();
    else
        fi.url = curseCdn() + curseCdnPath(fileId, fi.filename);
    r.files.push_back(std::move(fi));
    if (f.contains("dependencies")) {
        for (const auto& d : f.at("dependencies").get_ref<const json::array_t&>()) {
            requireObject(d);
            Dependency dep;
            // versionId is left empty here, which stands for any version of that project.
            dep.projectId = kCursePrefix + std::to_string(idField(d, "modId"));
            dep.type = relationType(codeField(d, "relationType"));
            r.dependencies.push_back(std::move(dep));
        }
    }
    return r;
}

std::string projectVersionsUrl(const std::string& id, const std::string& gameVersion, const std::string& loader,
                               Kind kind) {
    if (isCurseId(id)) {
        std::string url = curseApi() + "/mods/" + curseNumericId(id) + "/files?pageSize=50";
        if (!gameVersion.empty()) url += "&gameVersion=" + util::urlEncode(gameVersion);
        // Both tests are needed: curseLoaderType gives 0 for a loader it has no number for, such
        // as "liteloader", and filtersLoader drops the loader for packs and shaders.
        if (int t = curseLoaderType(loader); t != 0 && filtersLoader(loader, kind))
            url += "&modLoaderType=" + std::to_string(t);
        return url;
    }
    // Modrinth expects these parameters as JSON arrays: 1.20.1 becomes ["1.20.1"] and is then
    // URL-encoded. Broken UTF-8 is replaced, since dump would otherwise throw.
    auto oneElement = [](const std::string& s) {
        return util::urlEncode(json::array({s}).dump(-1, ' ', false, json::error_handler_t::replace));
    };
    std::vector<std::string> params;
    if (!gameVersion.empty()) params.push_back("game_versions=" + oneElement(gameVersion));
    if (filtersLoader(loader, kind)) params.push_back("loaders=" + oneElement(loader));
    std::string url = modrinthApi() + "/project/" + util::urlEncode(id) + "/version";
    // With no filter the address ends at /version, without a bare question mark.
    if (!params.empty()) url += "?" + util::join(params, "&");
    return url;
}

std::vector<ProjectVersion> projectVersions(const std::string& id, const std::string& gameVersion,
                                            const std::string& loader, Kind kind) {
    std::string url = projectVersionsUrl(id, gameVersion, loader, kind);
    std::vector<ProjectVersion> out;
    if (isCurseId(id)) {
        json answer = curseGetJson(url);
        requireObject(answer);
        if (answer.contains("data"))
            for (const auto& f : answer.at("data").get_ref<const json::array_t&>()) out.push_back(parseCurseFile(f));
        return out;
    }
    json answer = http::getJson(url, modrinthHeaders(), 2);
    // An answer that is not an array gives an empty list here, the same result as a project
    // without matching versions.
    if (answer.is_array())
        for (const auto& v : answer) out.push_back(parseModrinthVersion(v));
    return out;
}

} // namespace mc::store
