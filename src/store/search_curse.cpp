/*
 * Turns a SearchQuery into a CurseForge search request and the JSON answer into a SearchResult.
 * searchCurse runs the whole path: curseSearchUrl translates kind, sort, loader and category into
 * the service's numbers, curseGetJson fetches, and parseCurseHit converts the elements of "data".
 * No state is kept between calls, so the caller carries the position forward through curseNext.
 */
#include "store/search.h"

#include <algorithm>

#include "core/files/util.h"
#include "store/categories.h"
#include "store/repository.h"

namespace mc::store {

namespace {

constexpr int kGameId = 432;

int classId(Kind kind) {
    switch (kind) {
    case Modpacks: return 4471;
    case ResourcePacks: return 12;
    case ShaderPacks: return 6552;
    default: return 6;
    }
}

// "relevance" and unknown names reach the last line: 1 needs a search text to rank against, so an
// empty text sorts by 2, the same field as "follows".
int sortField(const SearchQuery& q) {
    if (q.sort == "downloads") return 6;
    if (q.sort == "updated" || q.sort == "newest") return 3;
    if (q.sort == "follows") return 2;
    return q.text.empty() ? 2 : 1;
}

} // namespace

int curseLoaderType(const std::string& loader) {
    if (loader == "forge") return 1;
    if (loader == "fabric") return 4;
    if (loader == "quilt") return 5;
    if (loader == "neoforge") return 6;
    return 0;
}

std::string curseSearchUrl(const SearchQuery& q, std::int32_t offset) {
    std::string url = curseApi() + "/mods/search?gameId=" + std::to_string(kGameId) +
                      "&classId=" + std::to_string(classId(q.kind));
    // The limit also bounds the index sent next: with 20 the cap is 9999 - 20 = 9979, so an offset
    // of 9990 goes out as 9979. The subtraction is done in 64 bits so that a negative limit cannot
    // overflow it.
    url += "&pageSize=" + std::to_string(q.limit);
    // The API refuses index + pageSize beyond 10000.
    url += "&index=" + std::to_string(std::min<std::int64_t>(offset, 9999 - static_cast<std::int64_t>(q.limit)));
    url += "&sortOrder=desc";
    if (!q.text.empty()) url += "&searchFilter=" + util::urlEncode(q.text);
    if (!q.gameVersion.empty()) url += "&gameVersion=" + util::urlEncode(q.gameVersion);
    if (int t = curseLoaderType(q.loader); t != 0 && q.kind <= Modpacks) url += "&modLoaderType=" + std::to_string(t);
    // A slug the table does not know adds no parameter, so the search then runs over all
    // categories instead of failing.
    if (!q.category.empty() && q.kind == Mods) {
        const auto& ids = curseCategoryId();
        if (auto it = ids.find(q.category); it != ids.end()) url += "&categoryId=" + std::to_string(it->second);
    }
    url += "&sortField=" + std::to_string(sortField(q));
    return url;
}

ProjectHit parseCurseHit(const json& m) {
    requireObject(m);
    ProjectHit h;
    h.id = kCursePrefix + std::to_string(idField<std::int32_t>(m, "id"));
    h.slug = m.value("slug", std::string());
    h.title = m.value("name", std::string());
    std::vector<std::string> authors;
    if (m.contains("authors"))
        for (const auto& a : m.at("authors").get_ref<const json::array_t&>())
            authors.push_back(a.value("name", std::string()));
    h.author = authors.empty() ? "Неизвестно" : util::join(authors, ", ");
    h.description = m.value("summary", std::string());
    // A null logo leaves the icon empty. Inside the object, thumbnailUrl wins whenever the key
    // exists and must then be a string; url is read only when the key is absent.
    if (auto it = m.find("logo"); it != m.end() && it->is_object()) {
        if (it->contains("thumbnailUrl"))
            h.iconUrl = it->at("thumbnailUrl").get<std::string>();
        else
            h.iconUrl = it->value("url", std::string());
    }
    h.downloads = countField(m, "downloadCount");
    h.follows = countField(m, "thumbsUpCount");
    h.updated = m.value("dateModified", std::string());
    if (m.contains("categories"))
        for (const auto& c : m.at("categories").get_ref<const json::array_t&>())
            h.categories.push_back(c.value("name", std::string()));
    h.source = CurseForge;
    return h;
}

SearchResult searchCurse(const SearchQuery& q, std::int32_t offset) {
    json answer = curseGetJson(curseSearchUrl(q, offset));
    requireObject(answer);
    SearchResult r;
    if (answer.contains("pagination")) {
        const json& p = answer.at("pagination");
        // Results past 10000 cannot be requested, so a reported 25000 becomes 10000; search()
        // compares curseNext with this total to decide whether more pages exist.
        r.total = std::min<std::int64_t>(countField(p, "totalCount"), 10000);
    }
    if (answer.contains("data"))
        for (const auto& mod : answer.at("data").get_ref<const json::array_t&>()) r.hits.push_back(parseCurseHit(mod));
    // Advances by the hits received, not by q.limit: 7 hits from offset 40 give 47.
    r.curseNext = offset + static_cast<std::int32_t>(r.hits.size());
    return r;
}

} // namespace mc::store
