// Project versions: the lenient Modrinth reader and the strict CurseForge one.

#include <gtest/gtest.h>

#include "core/net/http.h"
#include "store/versions.h"
#include "support/store_fixtures.h"

namespace mc::store {
namespace {

using nlohmann::json;
using test::FixtureRoute;

const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";

TEST(StoreVersions, ModrinthVersionFromCannedObject) {
    json v = test::modrinthVersion("VER1", "PROJ", "1.2.3",
                                   {test::modrinthFile("https://cdn/a.jar", "a.jar", kSha1, 2048, true)},
                                   {test::modrinthDependency("DEP", "", "required"),
                                    test::modrinthDependency("", "V9", "optional")});
    // The two dependencies cover both ways to name one: by project with no version, and by version
    // with no project. The missing half reads as an empty string.
    ProjectVersion r = parseModrinthVersion(v);
    EXPECT_EQ(r.id, "VER1");
    EXPECT_EQ(r.projectId, "PROJ");
    EXPECT_EQ(r.name, "Release 1.2.3");
    EXPECT_EQ(r.versionNumber, "1.2.3");
    EXPECT_EQ(r.versionType, "release");
    EXPECT_EQ(r.datePublished, "2024-05-01T10:00:00.000000Z");
    EXPECT_EQ(r.downloads, 1200);
    EXPECT_EQ(r.gameVersions, (std::vector<std::string>{"1.20.1"}));
    EXPECT_EQ(r.loaders, (std::vector<std::string>{"fabric"}));
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].url, "https://cdn/a.jar");
    EXPECT_EQ(r.files[0].sha1, kSha1);
    EXPECT_EQ(r.files[0].size, 2048);
    EXPECT_TRUE(r.files[0].primary);
    ASSERT_EQ(r.dependencies.size(), 2u);
    EXPECT_EQ(r.dependencies[0].projectId, "DEP");
    EXPECT_EQ(r.dependencies[0].versionId, "");  // null
    EXPECT_EQ(r.dependencies[1].projectId, "");
    EXPECT_EQ(r.dependencies[1].type, "optional");
}

TEST(StoreVersions, ModrinthReaderNeverThrowsOnShape) {
    // Nearly every field has the wrong type. Lists keep their usable entries and drop the rest,
    // and a wrong scalar falls back to its default, so one bad field does not cost the whole
    // version.
    const json odd = {
        {"id", 5},
        {"version_number", nullptr},
        {"version_type", ""},
        {"downloads", 12.7},
        {"game_versions", {"1.20.1", 7, nullptr, "1.21"}},
        {"loaders", "fabric"},
        {"files", {"x", {{"url", "u"}, {"primary", "true"}, {"size", "5"}, {"hashes", "sha1"}}}},
        {"dependencies", {1, {{"project_id", "P"}}}},
    };
    ProjectVersion r = parseModrinthVersion(odd);
    EXPECT_EQ(r.id, "");
    EXPECT_EQ(r.versionNumber, "");
    // An empty type counts as absent and becomes "release".
    EXPECT_EQ(r.versionType, "release");
    // A fractional count is cut, not rounded: 12.7 gives 12.
    EXPECT_EQ(r.downloads, 12);
    EXPECT_EQ(r.gameVersions, (std::vector<std::string>{"1.20.1", "1.21"}));
    // A bare string is not taken as a list of one.
    EXPECT_TRUE(r.loaders.empty());
    // The entry "x" is dropped, but the object beside it stays although its flag, size and hashes
    // are unusable.
    ASSERT_EQ(r.files.size(), 1u);
    // The text "true" is not a boolean, so the flag stays off; likewise the size "5" is not
    // converted and gives 0.
    EXPECT_FALSE(r.files[0].primary);
    EXPECT_EQ(r.files[0].size, 0);
    EXPECT_EQ(r.files[0].sha1, "");
    ASSERT_EQ(r.dependencies.size(), 1u);
    // A dependency without a type counts as required here, while the CurseForge reader takes a
    // missing relationType as optional.
    EXPECT_EQ(r.dependencies[0].type, "required");
    // A root that is not an object gives a version made of defaults.
    for (const json& j : {json(nullptr), json::array(), json("v"), json(3)})
        EXPECT_EQ(parseModrinthVersion(j).versionType, "release");
}

TEST(StoreVersions, CurseFileMapping) {
    // The servers must exist before the file is parsed, because the address built for a file
    // without a downloadUrl starts with the CDN address they set up.
    test::StoreServers s;
    json f = test::curseFile(4567890, 238222, "jei-1.20.1-15.2.0.jar", "jei-1.20.1-15.2.0.jar", "", kSha1, 1048576);
    f["releaseType"] = 2;
    f["downloadCount"] = 5000.9;
    // The last entry has no relationType; it reads as optional, as type 4 does.
    f["dependencies"] = {{{"modId", 1}, {"relationType", 3}}, {{"modId", 2}, {"relationType", 4}},
                         {{"modId", 3}, {"relationType", 5}}, {{"modId", 4}, {"relationType", 1}}, {{"modId", 5}}};
    // This is a second entry with algo 1, after the one the fixture made from kSha1; the later one
    // wins.
    f["hashes"].push_back({{"value", "ffffffffffffffffffffffffffffffffffffffff"}, {"algo", 1}});
    // An entry without algo is neither an error nor taken as a SHA-1, so it does not replace the
    // value before it.
    f["hashes"].push_back({{"value", "no-algo"}});
    ProjectVersion r = parseCurseFile(f);
    EXPECT_EQ(r.id, "4567890");
    // The prefix marks the project as a CurseForge one; projectVersions takes ids in this form.
    EXPECT_EQ(r.projectId, "curse-238222");
    EXPECT_EQ(r.name, "jei-1.20.1-15.2.0.jar");
    // The display name serves as both the name and the version number.
    EXPECT_EQ(r.versionNumber, r.name);
    EXPECT_EQ(r.versionType, "beta");
    EXPECT_EQ(r.downloads, 5000);
    // the sides and the Java it needs are no game versions
    EXPECT_EQ(r.gameVersions, (std::vector<std::string>{"1.20.1"}));
    EXPECT_EQ(r.loaders, (std::vector<std::string>{"fabric"}));
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_TRUE(r.files[0].primary);
    EXPECT_EQ(r.files[0].size, 1048576);
    EXPECT_EQ(r.files[0].sha1, "ffffffffffffffffffffffffffffffffffffffff");  // the last SHA-1 entry
    // downloadUrl null: the CDN address.
    EXPECT_EQ(r.files[0].url, s.cdn.url("/files/4567/890/jei-1.20.1-15.2.0.jar"));
    std::vector<std::string> types;
    for (const auto& d : r.dependencies) types.push_back(d.projectId + ":" + d.type);
    EXPECT_EQ(types, (std::vector<std::string>{"curse-1:required", "curse-2:optional", "curse-3:incompatible",
                                               "curse-4:embedded", "curse-5:optional"}));

    json tagged = f;
    // CurseForge mixes loaders, sides, Java versions and game versions in one list. Known loaders
    // go to loaders in lower case, "Server" and the "Java ..." entries are dropped, and the rest
    // are game versions, "1.21-Snapshot" included.
    tagged["gameVersions"] = {"NeoForge", "1.21.1", "Java 21", "Server", "LiteLoader", "1.21-Snapshot", "Java 8"};
    r = parseCurseFile(tagged);
    EXPECT_EQ(r.gameVersions, (std::vector<std::string>{"1.21.1", "1.21-Snapshot"}));
    EXPECT_EQ(r.loaders, (std::vector<std::string>{"neoforge", "liteloader"}));

    // Strict means strict about types, not about presence: an empty object still parses.
    json plain = json::object();
    EXPECT_EQ(parseCurseFile(plain).versionType, "release");
    json with = test::curseFile(1000, 1, "d", "My Mod.jar", "https://edge.example/x.jar", "", 1);
    // A downloadUrl that is present is used as it stands, with no CDN address built.
    EXPECT_EQ(parseCurseFile(with).files[0].url, "https://edge.example/x.jar");
    EXPECT_EQ(parseCurseFile(with).files[0].sha1, "");

    // One wrong type per entry, down to single list elements, and last a root that is not an
    // object. The lenient reader would skip or default such values; here each one throws.
    const json bad[] = {json{{"displayName", nullptr}}, json{{"id", "1"}}, json{{"gameVersions", {1}}},
                        json{{"hashes", {"x"}}}, json{{"dependencies", {1}}}, json::array()};
    for (const auto& j : bad) EXPECT_THROW(parseCurseFile(j), json::type_error) << j.dump();
}

TEST(StoreVersions, OverHttp) {
    test::StoreServers s;
    json list = json::array({test::modrinthVersion("V1", "P", "1.0", {}), 5,
                             test::modrinthVersion("V2", "P", "2.0", {})});
    s.modrinth.route("/v2/project/P/version", FixtureRoute::json(list.dump()));
    auto m = projectVersions("P", "1.20.1", "fabric", Mods);
    // The 5 is not dropped, unlike bad entries inside a version: the result has as many elements
    // as the answer.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].id, "V1");
    EXPECT_EQ(m[1].id, "");  // a non-object element reads as all defaults
    // Both filters are sent as percent-encoded JSON lists, here ["1.20.1"] and ["fabric"].
    EXPECT_EQ(s.modrinth.requests().at(0).query, "game_versions=%5B%221.20.1%22%5D&loaders=%5B%22fabric%22%5D");

    json files = json::array();
    for (int i = 0; i < 3; ++i)
        files.push_back(test::curseFile(100 + i, 42, "f" + std::to_string(i), "f.jar", "https://x/f.jar", kSha1, 10));
    s.curse.route("/v1/mods/42/files", FixtureRoute::json(test::curseData(files).dump()));
    // The "curse-" prefix selects CurseForge and the digits after it go into the path. The empty
    // game version and loader add no parameters, which leaves only pageSize in the query.
    auto c = projectVersions("curse-42", "", "", Mods);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2].id, "102");
    EXPECT_EQ(s.curse.requests().at(0).query, "pageSize=50");
    EXPECT_EQ(s.curse.requests().at(0).header("x-api-key"), test::kTestCurseKey);

    // One wrong field in the middle file fails the whole list; the two good files are not
    // returned.
    files[1]["fileLength"] = "10";
    s.curse.route("/v1/mods/42/files", FixtureRoute::json(test::curseData(files).dump()));
    EXPECT_THROW(projectVersions("curse-42", "", "", Mods), json::type_error);
    // A refused request surfaces as HttpError and not as an empty list, so callers can tell it
    // from a project without files.
    s.curse.route("/v1/mods/42/files", FixtureRoute::status(403));
    EXPECT_THROW(projectVersions("curse-42", "", "", Mods), HttpError);
}

} // namespace
} // namespace mc::store
