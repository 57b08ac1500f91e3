#pragma once
// Store searches: one page from Modrinth, one from CurseForge, and the
// combined search that asks both at once and merges the pages.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "store/types.h"

namespace mc::store {

// Search URLs, exposed for the request tables of the tests.
std::string modrinthSearchUrl(const SearchQuery& q, std::int32_t offset);
std::string curseSearchUrl(const SearchQuery& q, std::int32_t offset);

// CurseForge modLoaderType of a loader name (exact, lower case); 0 for others.
int curseLoaderType(const std::string& loader);

// One page; offset is sent in place of q.offset. Throw HttpError or the JSON
// library's type error (one bad hit fails the page).
SearchResult searchModrinth(const SearchQuery& q, std::int32_t offset);
SearchResult searchCurse(const SearchQuery& q, std::int32_t offset);

// A Modrinth search hit or project object.
ProjectHit parseModrinthHit(const nlohmann::json& project);
// A CurseForge mod object.
ProjectHit parseCurseHit(const nlohmann::json& mod);

// By q.source: "modrinth" or "curseforge" alone (their exceptions pass), else
// both on two threads, deduplicated by q.preferred, interleaved, cut to q.limit.
// Sets SearchResult::more.
SearchResult search(const SearchQuery& q);

// Title lower-cased in ASCII with everything but ASCII letters and digits removed.
std::string titleKey(const std::string& title);
// kept: the hit of the preferred repository.
bool isSameProject(const ProjectHit& kept, const ProjectHit& other);

} // namespace mc::store
