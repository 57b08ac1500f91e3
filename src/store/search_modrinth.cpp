/*
 * Turns a SearchQuery into a Modrinth search request and the JSON answer into a SearchResult.
 * searchModrinth fetches the address built by modrinthSearchUrl and passes the elements of "hits"
 * to parseModrinthHit, which also accepts a project object with its differing field names. Nothing
 * is stored between calls; modrinthNext tells the caller where to continue.
 */
#include "store/search.h"

#include "core/files/util.h"
#include "store/repository.h"

namespace mc::store {

namespace {

std::string projectType(Kind kind) {
    switch (kind) {
    case Modpacks: return "modpack";
    case ResourcePacks: return "resourcepack";
    case ShaderPacks: return "shader";
    default: return "mod";
    }
}

// Names outside these four, the empty one included, become "relevance", so an arbitrary sort text
// does not reach the URL.
std::string sortIndex(const std::string& sort) {
    if (sort == "updated" || sort == "newest" || sort == "downloads" || sort == "follows") return sort;
    return "relevance";
}

} // namespace

// Each condition sits in an inner array of its own because Modrinth joins the outer entries with
// AND and those inside one with OR. Mods for 1.20.1 on fabric give
// [["project_type:mod"],["versions:1.20.1"],["categories:fabric"]].
std::string modrinthSearchUrl(const SearchQuery& q, std::int32_t offset) {
    json facets = json::array();
    facets.push_back(json::array({"project_type:" + projectType(q.kind)}));
    if (!q.gameVersion.empty()) facets.push_back(json::array({"versions:" + q.gameVersion}));
    // Modrinth files loaders under categories, so the loader and the category chosen below are two
    // separate conditions that must both hold.
    if (!q.loader.empty() && q.loader != "vanilla" && q.kind <= Modpacks)
        facets.push_back(json::array({"categories:" + q.loader}));
    if (!q.category.empty()) facets.push_back(json::array({"categories:" + q.category}));

    std::string url = modrinthApi() + "/search?query=" + util::urlEncode(q.text);
    url += "&limit=" + std::to_string(q.limit);
    url += "&offset=" + std::to_string(offset);
    url += "&index=" + sortIndex(q.sort);
    // Texts from the user may hold broken UTF-8; replace rather than throw.
    url += "&facets=" + util::urlEncode(facets.dump(-1, ' ', false, json::error_handler_t::replace));
    return url;
}

ProjectHit parseModrinthHit(const json& p) {
    requireObject(p);
    ProjectHit h;
    // A search hit carries project_id, while a project object has id. The same split explains
    // follows or followers and date_modified or updated further down.
    if (p.contains("project_id"))
        h.id = p.at("project_id").get<std::string>();
    else if (p.contains("id"))
        h.id = p.at("id").get<std::string>();
    h.slug = p.value("slug", std::string());
    h.title = p.value("title", std::string());
    if (p.contains("author")) h.author = p.at("author").get<std::string>();
    h.description = p.value("description", std::string());
    // The icon may be null, and value() would throw on a null that is present, hence the type
    // check.
    if (auto it = p.find("icon_url"); it != p.end() && it->is_string()) h.iconUrl = it->get<std::string>();
    h.downloads = countField(p, "downloads");
    if (p.contains("follows"))
        h.follows = countField(p, "follows");
    else if (p.contains("followers"))
        h.follows = countField(p, "followers");
    if (p.contains("date_modified"))
        h.updated = p.at("date_modified").get<std::string>();
    else if (p.contains("updated"))
        h.updated = p.at("updated").get<std::string>();
    if (p.contains("categories")) h.categories = p.at("categories").get<std::vector<std::string>>();
    h.source = Modrinth;
    return h;
}

SearchResult searchModrinth(const SearchQuery& q, std::int32_t offset) {
    json answer = http::getJson(modrinthSearchUrl(q, offset), modrinthHeaders(), 2);
    requireObject(answer);
    SearchResult r;
    r.total = countField(answer, "total_hits");
    if (answer.contains("hits"))
        for (const auto& hit : answer.at("hits").get_ref<const json::array_t&>()) r.hits.push_back(parseModrinthHit(hit));
    r.modrinthNext = offset + static_cast<std::int32_t>(r.hits.size());
    return r;
}

} // namespace mc::store
