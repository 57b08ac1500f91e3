// Reading search answers: lenient where a key may be missing, strict where a
// present value has the wrong type; one bad hit fails the whole page.

#include <gtest/gtest.h>

#include "core/base/user_message.h"

#include "core/net/http.h"
#include "store/search.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::store {
namespace {

using nlohmann::json;
using test::FixtureRoute;

// Follows each key of a search hit into its field, with the categories kept in the order of the
// answer.
TEST(StoreSearchParse, ModrinthHitFromCannedSearchHit) {
    ProjectHit h = parseModrinthHit(test::modrinthSearchHit("AANobbMI", "sodium", "Sodium"));
    EXPECT_EQ(h.id, "AANobbMI");
    EXPECT_EQ(h.slug, "sodium");
    EXPECT_EQ(h.title, "Sodium");
    EXPECT_EQ(h.author, "jellysquid3");
    EXPECT_EQ(h.iconUrl, "https://cdn.modrinth.com/data/AANobbMI/icon.png");
    EXPECT_EQ(h.updated, "2024-06-01T12:00:00.000000Z");
    EXPECT_EQ(h.downloads, 54321);
    EXPECT_EQ(h.follows, 321);
    EXPECT_EQ(h.categories, (std::vector<std::string>{"fabric", "optimization"}));
    EXPECT_EQ(h.source, Modrinth);
}

TEST(StoreSearchParse, ModrinthHitKeyChoicesAndDefaults) {
    // A project object: "id", "followers", "updated" stand in for the search-hit keys.
    ProjectHit p = parseModrinthHit(test::modrinthProject("P1", "proj", "Proj"));
    EXPECT_EQ(p.id, "P1");
    EXPECT_EQ(p.follows, 321);
    EXPECT_EQ(p.updated, "2024-06-01T12:00:00.000000Z");
    EXPECT_EQ(p.author, "");

    // When both spellings are present the search-hit key wins: "A" from project_id over "B" from
    // id, and 1 from follows over 2 from followers.
    ProjectHit both = parseModrinthHit(json{{"project_id", "A"}, {"id", "B"}, {"follows", 1}, {"followers", 2}});
    EXPECT_EQ(both.id, "A");
    EXPECT_EQ(both.follows, 1);

    // Missing keys are no error: text becomes empty, numbers 0 and lists empty.
    ProjectHit empty = parseModrinthHit(json::object());
    EXPECT_EQ(empty.id, "");
    EXPECT_EQ(empty.downloads, 0);
    EXPECT_TRUE(empty.categories.empty());

    // The icon is more lenient than the other text fields: null or a number gives an empty
    // address, while a null title or author throws in ModrinthHitStrictCases.
    EXPECT_EQ(parseModrinthHit(json{{"icon_url", nullptr}}).iconUrl, "");
    EXPECT_EQ(parseModrinthHit(json{{"icon_url", 5}}).iconUrl, "");
    // A fractional count is cut, not rounded: 12.9 gives 12.
    EXPECT_EQ(parseModrinthHit(json{{"downloads", 12.9}}).downloads, 12);
}

// An empty object parses without error in the test above, so in the keyed rows the throw comes
// from the present value and not from the keys left out. One wrong element is enough to fail a
// whole category list, and a hit that is not an object fails as well.
TEST(StoreSearchParse, ModrinthHitStrictCases) {
    const json bad[] = {
        json{{"author", nullptr}},
        json{{"title", nullptr}},
        json{{"author", 5}},
        json{{"downloads", "12"}},
        json{{"categories", {"a", 1}}},
        json{{"categories", "fabric"}},
        json{{"project_id", nullptr}},
        json::array(),
        json("hit"),
    };
    for (const auto& j : bad) EXPECT_THROW(parseModrinthHit(j), json::type_error) << j.dump();
}

// The numeric id gets the "curse-" prefix, so 238222 becomes "curse-238222". That is the form
// project() and projectVersionsUrl() take to address CurseForge, so changing it here would break
// those calls.
TEST(StoreSearchParse, CurseHitFromCannedMod) {
    ProjectHit h = parseCurseHit(test::curseMod(238222, "jei", "Just Enough Items"));
    EXPECT_EQ(h.id, "curse-238222");
    EXPECT_EQ(h.slug, "jei");
    EXPECT_EQ(h.title, "Just Enough Items");
    EXPECT_EQ(h.author, "Author238222");
    EXPECT_EQ(h.description, "Summary of Just Enough Items");
    EXPECT_EQ(h.iconUrl, "https://media.forgecdn.net/avatars/thumbnails/238222/256/256/logo.png");
    EXPECT_EQ(h.downloads, 1234567);
    EXPECT_EQ(h.follows, 77);
    EXPECT_EQ(h.updated, "2024-06-01T12:00:00.000Z");
    EXPECT_EQ(h.categories, (std::vector<std::string>{"Technology"}));
    EXPECT_EQ(h.source, CurseForge);
}

TEST(StoreSearchParse, CurseHitRules) {
    // A missing id reads as 0 and still gets the prefix, whereas an id sent as text throws in the
    // table below.
    EXPECT_EQ(parseCurseHit(json::object()).id, "curse-0");
    EXPECT_EQ(parseCurseHit(json::object()).author, "Неизвестно");
    // An empty author list counts the same as a missing one. Several names are joined with a comma
    // and a space, in the order of the answer.
    EXPECT_EQ(parseCurseHit(json{{"authors", json::array()}}).author, "Неизвестно");
    EXPECT_EQ(parseCurseHit(json{{"authors", {{{"name", "A"}}, {{"name", "B"}}}}}).author, "A, B");
    // A logo that has just "url" still gives an icon, and a logo that is null or not an object
    // gives none.
    EXPECT_EQ(parseCurseHit(json{{"logo", {{"url", "u"}}}}).iconUrl, "u");
    EXPECT_EQ(parseCurseHit(json{{"logo", nullptr}}).iconUrl, "");
    EXPECT_EQ(parseCurseHit(json{{"logo", "x"}}).iconUrl, "");
    EXPECT_EQ(parseCurseHit(json{{"downloadCount", 1234.9}}).downloads, 1234);
    // A category without a name keeps its place as an empty string.
    EXPECT_EQ(parseCurseHit(json{{"categories", {json::object()}}}).categories, (std::vector<std::string>{""}));

    // Nothing is converted between text and numbers: "238222" as an id and "5" as a download count
    // both throw. List elements must be objects, so a bare "A" among the authors or 1 among the
    // categories fails too.
    const json bad[] = {
        json{{"id", "238222"}},
        json{{"name", nullptr}},
        json{{"downloadCount", "5"}},
        json{{"authors", {"A"}}},
        json{{"categories", {1}}},
        json::array(),
    };
    for (const auto& j : bad) EXPECT_THROW(parseCurseHit(j), json::type_error) << j.dump();
}

// Runs the same parsing behind real requests to the fake servers, and adds what belongs to the
// page as a whole: the total. Setting a route again for the same path replaces its earlier answer.
TEST(StoreSearchParse, AnswersOverHttp) {
    test::StoreServers s;
    SearchQuery q;

    s.modrinth.route("/v2/search", FixtureRoute::json(test::modrinthSearchAnswer(
        {test::modrinthSearchHit("A", "a", "Alpha"), test::modrinthSearchHit("B", "b", "Beta")}, 157).dump()));
    // The total is taken from the answer, 157, not from the two hits on this page.
    SearchResult m = searchModrinth(q, 0);
    ASSERT_EQ(m.hits.size(), 2u);
    EXPECT_EQ(m.hits[1].id, "B");
    EXPECT_EQ(m.total, 157);

    // An object without any keys is an empty page, not an error.
    s.modrinth.route("/v2/search", FixtureRoute::json("{}"));
    EXPECT_EQ(searchModrinth(q, 0).hits.size(), 0u);
    EXPECT_EQ(searchModrinth(q, 0).total, 0);

    s.curse.route("/v1/mods/search", FixtureRoute::json(test::curseSearchAnswer(
        {test::curseMod(1, "one", "One"), test::curseMod(2, "two", "Two")}, 25000).dump()));
    SearchResult c = searchCurse(q, 0);
    ASSERT_EQ(c.hits.size(), 2u);
    EXPECT_EQ(c.hits[0].id, "curse-1");
    // The CurseForge total is capped: the answer reports 25000 and the result says 10000. The
    // index limit in the CurseForge URL table keeps to the same range.
    EXPECT_EQ(c.total, 10000);

    s.curse.route("/v1/mods/search", FixtureRoute::json(R"({"data":[]})"));
    EXPECT_EQ(searchCurse(q, 0).total, 0);
}

// Each half puts one good hit before the bad one, to show that hits already read are not handed
// back as a partial page.
TEST(StoreSearchParse, OneBadHitFailsThePage) {
    test::StoreServers s;
    json answer = test::modrinthSearchAnswer({test::modrinthSearchHit("A", "a", "Alpha")}, 2);
    json bad = test::modrinthSearchHit("B", "b", "Beta");
    bad["author"] = nullptr;
    answer["hits"].push_back(bad);
    s.modrinth.route("/v2/search", FixtureRoute::json(answer.dump()));
    EXPECT_THROW(searchModrinth(SearchQuery{}, 0), json::type_error);

    json c = test::curseSearchAnswer({test::curseMod(1, "one", "One")}, 2);
    // An empty array stands in for a hit. It is not an object, so reading keys from it throws.
    c["data"].push_back(json::array());
    s.curse.route("/v1/mods/search", FixtureRoute::json(c.dump()));
    EXPECT_THROW(searchCurse(SearchQuery{}, 0), json::type_error);
}

// The order of the parts matters for the counts: hits() adds up requests since the log was last
// cleared, so the 404 is counted first and the log cleared before the next case.
TEST(StoreSearchParse, HttpFailuresCarryStatusAndUrl) {
    test::StoreServers s;
    s.modrinth.route("/v2/search", FixtureRoute::status(404));
    try {
        searchModrinth(SearchQuery{}, 0);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 404);
        // The message ends with the address without its query string, although the request itself
        // carried one.
        EXPECT_EQ(std::string(e.what()), mc::httpStatusMessage(404) + " (" + s.modrinth.url("/v2/search") + ")");
    }
    EXPECT_EQ(s.modrinth.hits("/v2/search"), 1u);  // 404 is not retried

    // Not JSON: retried, then reported with the parser's text.
    s.modrinth.clearLog();
    s.modrinth.route("/v2/search", FixtureRoute::ok("<html>busy</html>", "text/html"));
    std::string err = test::errorOf([] { searchModrinth(SearchQuery{}, 0); });
    // rfind with position 0 matches just at the start, so this is a prefix check that leaves the
    // parser's own text free to differ.
    EXPECT_EQ(err.rfind("Сервер прислал повреждённые данные", 0), 0u) << err;
    // Three requests are one first try and two retries.
    EXPECT_EQ(s.modrinth.hits("/v2/search"), 3u);

    // 500 then a good answer: the retry succeeds.
    FixtureRoute flaky = FixtureRoute::json(test::curseSearchAnswer({}, 3).dump());
    // The statuses are used up one per request: the first gets 500, the retry 200. The total of 3
    // then shows that the second answer was the one read.
    flaky.statuses = {500, 200};
    s.curse.route("/v1/mods/search", flaky);
    EXPECT_EQ(searchCurse(SearchQuery{}, 0).total, 3);
    EXPECT_EQ(s.curse.hits("/v1/mods/search"), 2u);
}

} // namespace
} // namespace mc::store
