// Project pages from both repositories.

#include <gtest/gtest.h>

#include "core/net/http.h"
#include "store/project.h"
#include "support/store_fixtures.h"

namespace mc::store {
namespace {

using nlohmann::json;
using test::FixtureRoute;

// The fake route has to be in place before project() runs, because the request is sent inside that
// call. The page is asked for by slug, "sodium", yet the hit takes the id from the answer,
// "AANobbMI".
TEST(StoreProject, ModrinthPage) {
    test::StoreServers s;
    s.modrinth.route("/v2/project/sodium", FixtureRoute::json(test::modrinthProject("AANobbMI", "sodium", "Sodium").dump()));
    ProjectDetails d = project("sodium");
    EXPECT_EQ(d.hit.id, "AANobbMI");
    EXPECT_EQ(d.hit.title, "Sodium");
    EXPECT_EQ(d.body, "# Sodium\n\nLong **markdown** body.");
    EXPECT_FALSE(d.bodyIsHtml);
    EXPECT_EQ(d.gallery, (std::vector<std::string>{"https://cdn.modrinth.com/data/AANobbMI/images/1.png"}));
    // The page address is put together from the slug in the answer, not read from it, and it sits
    // under the fake server's own base.
    EXPECT_EQ(d.pageUrl, s.modrinth.url("/web/mod/sodium"));
    // wiki_url is null: three links, in byte order of the labels.
    std::vector<std::string> labels;
    for (const auto& [label, url] : d.links) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Discord", "Баг-трекер", "Исходный код"}));
    EXPECT_EQ(s.modrinth.requests().at(0).header("Accept"), "application/json");
    EXPECT_TRUE(s.requestsWithKey().empty());
}

// Starts from the canned project and changes single keys, so each difference from the plain page
// has one cause. With project_type gone the page address still falls under "/web/mod/", and with
// wiki_url set the three links become four.
TEST(StoreProject, ModrinthVariants) {
    test::StoreServers s;
    json p = test::modrinthProject("P", "my-mod", "My Mod");
    p.erase("project_type");
    p["wiki_url"] = "https://wiki";
    // A gallery entry without an address is kept as an empty string, so two entries in give two
    // out.
    p["gallery"].push_back(json::object());
    s.modrinth.route("/v2/project/P", FixtureRoute::json(p.dump()));
    ProjectDetails d = project("P");
    EXPECT_EQ(d.pageUrl, s.modrinth.url("/web/mod/my-mod"));
    EXPECT_EQ(d.links.size(), 4u);
    EXPECT_EQ(d.gallery.size(), 2u);
    EXPECT_EQ(d.gallery[1], "");

    // A present body of the wrong type fails the page instead of counting as missing. A 404 comes
    // out as HttpError, so callers can tell the two apart.
    s.modrinth.route("/v2/project/bad", FixtureRoute::json(json{{"body", 5}}.dump()));
    EXPECT_THROW(project("bad"), json::type_error);
    s.modrinth.route("/v2/project/missing", FixtureRoute::status(404));
    EXPECT_THROW(project("missing"), HttpError);
}

// The digits after "curse-" become the path. One page takes two requests: the mod itself, then its
// description, whose "data" string becomes the body and marks it as HTML.
TEST(StoreProject, CurseForgePage) {
    test::StoreServers s;
    s.curse.route("/v1/mods/238222", FixtureRoute::json(test::curseData(test::curseMod(238222, "jei", "JEI")).dump()));
    s.curse.route("/v1/mods/238222/description", FixtureRoute::json(R"({"data":"<p>Long <b>HTML</b></p>"})"));
    ProjectDetails d = project("curse-238222");
    EXPECT_EQ(d.hit.id, "curse-238222");
    EXPECT_EQ(d.body, "<p>Long <b>HTML</b></p>");
    EXPECT_TRUE(d.bodyIsHtml);
    EXPECT_EQ(d.gallery, (std::vector<std::string>{"https://media.forgecdn.net/attachments/shot.png"}));
    EXPECT_EQ(d.pageUrl, "https://www.curseforge.com/minecraft/mc-mods/jei");
    // wikiUrl is "": not stored.
    EXPECT_EQ(d.links.size(), 2u);
    EXPECT_EQ(d.links.count("Вики"), 0u);
    for (const auto& r : s.curse.requests()) EXPECT_EQ(r.header("x-api-key"), test::kTestCurseKey);
}

// A failed description does not fail the page: the mod's summary takes its place and is marked as
// plain text. Without "links" both the link list and the page address stay empty.
TEST(StoreProject, CurseForgeDescriptionFailureAndMissingLinks) {
    test::StoreServers s;
    json mod = test::curseMod(7, "m", "M");
    mod.erase("links");
    s.curse.route("/v1/mods/7", FixtureRoute::json(test::curseData(mod).dump()));
    s.curse.route("/v1/mods/7/description", FixtureRoute::status(404));
    ProjectDetails d = project("curse-7");
    EXPECT_EQ(d.body, "Summary of M");
    EXPECT_FALSE(d.bodyIsHtml);
    EXPECT_TRUE(d.links.empty());
    EXPECT_EQ(d.pageUrl, "");

    // An answered but empty description must not be marked as HTML either.
    s.curse.route("/v1/mods/7/description", FixtureRoute::json(R"({"data":""})"));
    EXPECT_FALSE(project("curse-7").bodyIsHtml);

    // The mod's own answer has no such fallback, so null data throws.
    s.curse.route("/v1/mods/8", FixtureRoute::json(R"({"data":null})"));
    EXPECT_THROW(project("curse-8"), json::type_error);
    EXPECT_THROW(project("curse-8/description"), std::runtime_error);  // not all digits
}

} // namespace
} // namespace mc::store
