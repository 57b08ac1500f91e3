// What the searches send: exact URLs for both repositories and the headers
// that reach each host.

#include <gtest/gtest.h>

#include "core/base/user_message.h"
#include "core/net/http.h"
#include "store/repository.h"
#include "store/search.h"
#include "store/versions.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::store {
namespace {

using test::FixtureRoute;

// Builds a query from just the values a table row cares about. The defaults match the fixed parts
// of the expected addresses, such as limit=20 and index=relevance, so changing one means changing
// the rows that lean on it.
SearchQuery query(std::string text, Kind kind, std::string loader = "", std::string gameVersion = "",
                  std::string category = "", std::string sort = "relevance", std::int32_t limit = 20) {
    SearchQuery q;
    q.text = std::move(text);
    q.kind = kind;
    q.loader = std::move(loader);
    q.gameVersion = std::move(gameVersion);
    q.category = std::move(category);
    q.sort = std::move(sort);
    q.limit = limit;
    return q;
}

// Checks that the address starts with the base and returns the rest, so the tables can hold
// constant text while the base comes from the running fake server. It uses EXPECT because the
// ASSERT macros cannot be used in a function that returns a value.
std::string afterBase(const std::string& url, const std::string& base) {
    EXPECT_EQ(url.rfind(base, 0), 0u) << url;
    return url.substr(base.size());
}

// Compares whole strings, so the order of the parameters is part of the check. Decoded, the facets
// of the second row read [["project_type:mod"],["versions:1.20.1"],["categories:fabric"]]: project
// type first, then game version, then loader, then category, each in its own inner list and left
// out when empty.
TEST(StoreSearchRequest, ModrinthUrlTable) {
    test::StoreServers s;
    const std::string base = s.modrinth.url("/v2");
    struct Row { SearchQuery q; std::int32_t offset; const char* tail; };
    // The last two rows cover odd input. Search text is percent-encoded, so "a&b=c" stays one
    // value instead of starting a new parameter, and a kind outside the known ones, 9, is searched
    // as mods. The sort name goes into index as it is.
    const Row rows[] = {
        {query("", Mods), 0,
         "/search?query=&limit=20&offset=0&index=relevance&facets=%5B%5B%22project_type%3Amod%22%5D%5D"},
        {query("", Mods, "fabric", "1.20.1"), 40,
         "/search?query=&limit=20&offset=40&index=relevance&facets="
         "%5B%5B%22project_type%3Amod%22%5D%2C%5B%22versions%3A1.20.1%22%5D%2C%5B%22categories%3Afabric%22%5D%5D"},
        {query("", ShaderPacks, "", "", "", "newest"), 0,
         "/search?query=&limit=20&offset=0&index=newest&facets=%5B%5B%22project_type%3Ashader%22%5D%5D"},
        // Loaders filter only mods and modpacks; "vanilla" filters nothing.
        {query("", ResourcePacks, "fabric"), 0,
         "/search?query=&limit=20&offset=0&index=relevance&facets=%5B%5B%22project_type%3Aresourcepack%22%5D%5D"},
        {query("", Mods, "vanilla"), 0,
         "/search?query=&limit=20&offset=0&index=relevance&facets=%5B%5B%22project_type%3Amod%22%5D%5D"},
        {query("", Modpacks, "quilt"), 0,
         "/search?query=&limit=20&offset=0&index=relevance&facets="
         "%5B%5B%22project_type%3Amodpack%22%5D%2C%5B%22categories%3Aquilt%22%5D%5D"},
        // Loader and category are two separate facets, loader first.
        {query("", Mods, "forge", "", "economy"), 0,
         "/search?query=&limit=20&offset=0&index=relevance&facets="
         "%5B%5B%22project_type%3Amod%22%5D%2C%5B%22categories%3Aforge%22%5D%2C%5B%22categories%3Aeconomy%22%5D%5D"},
        {query("", Modpacks, "", "", "adventure"), 0,
         "/search?query=&limit=20&offset=0&index=relevance&facets="
         "%5B%5B%22project_type%3Amodpack%22%5D%2C%5B%22categories%3Aadventure%22%5D%5D"},
        {query("жук мод", Mods, "", "", "", "name", 24), 0,
         "/search?query=%D0%B6%D1%83%D0%BA%20%D0%BC%D0%BE%D0%B4&limit=24&offset=0&index=relevance&facets="
         "%5B%5B%22project_type%3Amod%22%5D%5D"},
        {query("a&b=c", static_cast<Kind>(9), "", "", "", "downloads"), 0,
         "/search?query=a%26b%3Dc&limit=20&offset=0&index=downloads&facets=%5B%5B%22project_type%3Amod%22%5D%5D"},
    };
    for (const auto& r : rows) EXPECT_EQ(afterBase(modrinthSearchUrl(r.q, r.offset), base), r.tail);
}

// CurseForge takes numbers where Modrinth takes names, so these rows pin the mapping. Loaders
// become forge 1, fabric 4, quilt 5 and neoforge 6, and each kind has its own classId. Relevance
// sorts by field 1 when there is search text and by field 2 when there is none.
TEST(StoreSearchRequest, CurseForgeUrlTable) {
    test::StoreServers s;
    const std::string base = s.curse.url("/v1");
    struct Row { SearchQuery q; std::int32_t offset; const char* tail; };
    // A value with no match is dropped, not sent: "Fabric" with a capital adds no modLoaderType,
    // and "economy" for mods or "adventure" for modpacks adds no categoryId, while "optimization"
    // becomes 6814. "newest" and "updated" share field 3. For the index limit, offset 9990 with a
    // page of 24 becomes 9999 - 24 = 9975, and offset 100 passes unchanged.
    const Row rows[] = {
        {query("", Mods), 0, "/mods/search?gameId=432&classId=6&pageSize=20&index=0&sortOrder=desc&sortField=2"},
        {query("sodium", Mods), 0,
         "/mods/search?gameId=432&classId=6&pageSize=20&index=0&sortOrder=desc&searchFilter=sodium&sortField=1"},
        // The index never passes 9999 - page size.
        {query("", Mods, "", "", "", "relevance", 24), 9990,
         "/mods/search?gameId=432&classId=6&pageSize=24&index=9975&sortOrder=desc&sortField=2"},
        {query("", Mods, "", "", "", "relevance", 24), 100,
         "/mods/search?gameId=432&classId=6&pageSize=24&index=100&sortOrder=desc&sortField=2"},
        {query("", Mods, "fabric", "1.20.1", "optimization", "downloads"), 0,
         "/mods/search?gameId=432&classId=6&pageSize=20&index=0&sortOrder=desc&gameVersion=1.20.1"
         "&modLoaderType=4&categoryId=6814&sortField=6"},
        {query("", Modpacks, "neoforge", "", "adventure", "newest"), 0,
         "/mods/search?gameId=432&classId=4471&pageSize=20&index=0&sortOrder=desc&modLoaderType=6&sortField=3"},
        {query("", ResourcePacks, "forge", "", "", "updated"), 0,
         "/mods/search?gameId=432&classId=12&pageSize=20&index=0&sortOrder=desc&sortField=3"},
        {query("", ShaderPacks, "", "", "", "follows"), 0,
         "/mods/search?gameId=432&classId=6552&pageSize=20&index=0&sortOrder=desc&sortField=2"},
        {query("жук мод", Mods, "Fabric", "", "economy"), 0,
         "/mods/search?gameId=432&classId=6&pageSize=20&index=0&sortOrder=desc"
         "&searchFilter=%D0%B6%D1%83%D0%BA%20%D0%BC%D0%BE%D0%B4&sortField=1"},
        {query("", Mods, "quilt"), 0,
         "/mods/search?gameId=432&classId=6&pageSize=20&index=0&sortOrder=desc&modLoaderType=5&sortField=2"},
        {query("", Mods, "forge"), 0,
         "/mods/search?gameId=432&classId=6&pageSize=20&index=0&sortOrder=desc&modLoaderType=1&sortField=2"},
    };
    for (const auto& r : rows) EXPECT_EQ(afterBase(curseSearchUrl(r.q, r.offset), base), r.tail);
}

// The id decides the repository: a "curse-" prefix leads to the CurseForge base with the prefix
// removed, other ids go to Modrinth. As in the searches, the loader is sent for mods and modpacks
// but dropped for shader and resource packs.
TEST(StoreSearchRequest, VersionUrlTable) {
    test::StoreServers s;
    const std::string m = s.modrinth.url("/v2");
    const std::string c = s.curse.url("/v1");
    EXPECT_EQ(afterBase(projectVersionsUrl("AANobbMI", "", "", Mods), m), "/project/AANobbMI/version");
    EXPECT_EQ(afterBase(projectVersionsUrl("AANobbMI", "1.20.1", "fabric", Mods), m),
              "/project/AANobbMI/version?game_versions=%5B%221.20.1%22%5D&loaders=%5B%22fabric%22%5D");
    // Modrinth gets the loader name as written, capital included. The same "Fabric" finds no
    // number on the CurseForge side and is left out there.
    EXPECT_EQ(afterBase(projectVersionsUrl("AANobbMI", "", "Fabric", Modpacks), m),
              "/project/AANobbMI/version?loaders=%5B%22Fabric%22%5D");
    EXPECT_EQ(afterBase(projectVersionsUrl("AANobbMI", "", "fabric", ShaderPacks), m), "/project/AANobbMI/version");
    EXPECT_EQ(afterBase(projectVersionsUrl("AANobbMI", "", "vanilla", Mods), m), "/project/AANobbMI/version");
    // Ids go into the path encoded: a slash or query cannot steer the request.
    EXPECT_EQ(afterBase(projectVersionsUrl("../x?y", "", "", Mods), m), "/project/..%2Fx%3Fy/version");
    EXPECT_EQ(afterBase(projectVersionsUrl("curse-238222", "1.20.1", "neoforge", Mods), c),
              "/mods/238222/files?pageSize=50&gameVersion=1.20.1&modLoaderType=6");
    EXPECT_EQ(afterBase(projectVersionsUrl("curse-238222", "", "Fabric", Mods), c), "/mods/238222/files?pageSize=50");
    EXPECT_EQ(afterBase(projectVersionsUrl("curse-238222", "", "forge", ResourcePacks), c),
              "/mods/238222/files?pageSize=50");
    // A CurseForge id has to be all digits, so this one is refused outright, not encoded as the
    // Modrinth id above is.
    EXPECT_THROW(projectVersionsUrl("curse-12/../files", "", "", Mods), std::runtime_error);
}

// Both searches run against the same set of servers, so the last check can count over all of them:
// one request with the key in total, and it is the CurseForge one.
TEST(StoreSearchRequest, KeyOnlyOnCurseForgeApiCalls) {
    test::StoreServers s;
    s.modrinth.route("/v2/search", FixtureRoute::json(test::modrinthSearchAnswer({}, 0).dump()));
    s.curse.route("/v1/mods/search", FixtureRoute::json(test::curseSearchAnswer({}, 0).dump()));
    SearchQuery q;
    searchModrinth(q, 0);
    searchCurse(q, 0);

    auto m = s.modrinth.requests("/v2/search");
    // Must stop the test when the count is wrong, because the next lines index the first request.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].header("Accept"), "application/json");
    EXPECT_FALSE(m[0].hasHeader("x-api-key"));
    auto c = s.curse.requests("/v1/mods/search");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].header("Accept"), "application/json");
    EXPECT_EQ(c[0].header("x-api-key"), test::kTestCurseKey);
    EXPECT_EQ(s.requestsWithKey().size(), 1u);
}

// The data folder is set up before anything is requested, so that the warnings from the failing
// searches land in a log this test can read back. The key is then looked for in three places: the
// error of the joint search, the error of the CurseForge search alone, and the log.
TEST(StoreSearchRequest, KeyNeverReachesTheLogOrErrors) {
    test::TempDataDir data;
    test::StoreServers s;
    s.curse.route("/v1/mods/search", FixtureRoute::status(500));
    s.modrinth.route("/v2/search", FixtureRoute::status(500));
    const std::string both = test::errorOf([] { search(SearchQuery{}); });  // both halves fail, retry and warn
    EXPECT_EQ(both.find(test::kTestCurseKey), std::string::npos);
    std::string err = test::errorOf([] { searchCurse(SearchQuery{}, 0); });
    std::string log = data.readLog();
    // The failure has to be in the log first. Without this check an empty log would pass the
    // search for the key below.
    EXPECT_NE(log.find("CurseForge: " + mc::httpStatusMessage(500)), std::string::npos) << log;
    EXPECT_EQ(log.find(test::kTestCurseKey), std::string::npos);
    EXPECT_EQ(err.find(test::kTestCurseKey), std::string::npos);
}

// The redirect target holds a valid search answer, so following it would make the search succeed
// and the expected HttpError would not come. The hit count then shows that the other host was not
// contacted at all.
TEST(StoreSearchRequest, CurseForgeRedirectIsNotFollowedWithTheKey) {
    test::StoreServers s;
    s.cdn.route("/elsewhere", FixtureRoute::json(test::curseSearchAnswer({}, 0).dump()));
    s.curse.route("/v1/mods/search", FixtureRoute::redirectTo(s.cdn.url("/elsewhere")));
    EXPECT_THROW(searchCurse(SearchQuery{}, 0), HttpError);
    EXPECT_EQ(s.cdn.hits("/elsewhere"), 0u);
}

// The route has a good answer ready, so the error cannot come from the server's side. It has to be
// raised before anything is sent, with the exact text of kNoCurseKeyText.
TEST(StoreSearchRequest, NoKeyFailsClearlyWithoutARequest) {
    test::StoreServers s;
    s.setCurseKey("");
    s.curse.route("/v1/mods/search", FixtureRoute::json(test::curseSearchAnswer({}, 0).dump()));
    try {
        searchCurse(SearchQuery{}, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // Compares the characters; a plain equality check on two C strings would compare their
        // addresses.
        EXPECT_STREQ(e.what(), kNoCurseKeyText);
    }
    // Called without a path, requests() covers the whole server, so a request to some other
    // address would be noticed too.
    EXPECT_EQ(s.curse.requests().size(), 0u);
}

} // namespace
} // namespace mc::store
