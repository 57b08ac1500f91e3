// Loader version lists from the fixture services: marks, order, caches and
// the automatic choice.

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/net/http.h"
#include "core/net/services.h"
#include "install/loader_versions.h"
#include "support/test_env.h"
#include "install_test_util.h"
#include "support/loader_fixtures.h"

namespace mc {
namespace {

using mc::test::errorOf;

using loaders::LoaderVersion;
using nlohmann::json;
using test::LoaderFixtures;

// Keeps the order of the list, so one comparison checks both the contents and the sorting.
std::vector<std::string> versionsOf(const std::vector<LoaderVersion>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.version);
    return out;
}

// Gives each test fixture services, a data folder and a clock that moves only when told to, so the
// lifetime of a cached list can be tested without waiting.
class LoaderVersions : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    test::FakeClock clock;
    LoaderFixtures fx;

    // Cached lists outlive a fixture object; one left over from another test would hide a request
    // that this test counts.
    void SetUp() override { loaders::clearVersionCaches(); }
    void TearDown() override { loaders::clearVersionCaches(); }

    std::string fabricRoute(const std::string& gv) {
        return fx.pathOf(services::fabricMeta()) + "/v2/versions/loader/" + gv;
    }
    std::string forgeMetadataRoute() {
        return fx.pathOf(services::forgeMaven()) + "/net/minecraftforge/forge/maven-metadata.xml";
    }
};

TEST_F(LoaderVersions, FabricListIsMarkedSortedAndCached) {
    // The elements are out of order and mix two sources for the stable mark. Without the member
    // the text decides: 0.17.0-beta.3 is unstable and 0.15.0 stable. With it the text is ignored,
    // so 0.14.0-beta.1 counts as stable.
    fx.publishFabricList("1.21.1", json::array({
                                       LoaderFixtures::metaElement("0.16.9", true),
                                       LoaderFixtures::metaElement("0.17.0-beta.3", std::nullopt),
                                       LoaderFixtures::metaElement("0.15.0", std::nullopt),
                                       // the member decides alone, whatever the text says
                                       LoaderFixtures::metaElement("0.16.10", false),
                                       LoaderFixtures::metaElement("0.14.0-beta.1", true),
                                   }));
    const auto list = loaders::listVersions(LoaderType::Fabric, "1.21.1");
    // Newest first by number, so 0.16.10 stands before 0.16.9. The stable mark has no influence on
    // the order.
    EXPECT_EQ(versionsOf(list),
              (std::vector<std::string>{"0.17.0-beta.3", "0.16.10", "0.16.9", "0.15.0", "0.14.0-beta.1"}));
    // at() throws for a version that is not in this table, so an unexpected element cannot slip
    // through the loop.
    const std::map<std::string, bool> stable = {
        {"0.17.0-beta.3", false}, {"0.16.10", false}, {"0.16.9", true}, {"0.15.0", true}, {"0.14.0-beta.1", true}};
    for (const auto& v : list) {
        EXPECT_EQ(v.stable, stable.at(v.version)) << v.version;
        EXPECT_FALSE(v.recommended);
    }
    // nothing recommended: the newest stable one
    EXPECT_EQ(loaders::pickVersion(LoaderType::Fabric, "1.21.1", "auto"), "0.16.9");

    // served from memory for 600 s; another game version is another key
    clock.advance(599'000);
    // The clock counts milliseconds, so the list is now 599 s old and still answers. The single
    // hit also covers the pickVersion call above.
    loaders::listVersions(LoaderType::Fabric, "1.21.1");
    EXPECT_EQ(fx.server().hits(fabricRoute("1.21.1")), 1u);
    fx.publishFabricList("1.20.1", json::array({LoaderFixtures::metaElement("0.16.9", true)}));
    EXPECT_EQ(versionsOf(loaders::listVersions(LoaderType::Fabric, "1.20.1")), std::vector<std::string>{"0.16.9"});
    EXPECT_EQ(fx.server().hits(fabricRoute("1.20.1")), 1u);
    // 599 s and 2 s make 601 s since the first fetch, just past the limit. The read at 599 s did
    // not renew the entry: the age counts from the fetch, not from the last use.
    clock.advance(2'000);
    loaders::listVersions(LoaderType::Fabric, "1.21.1");
    EXPECT_EQ(fx.server().hits(fabricRoute("1.21.1")), 2u);
}

TEST_F(LoaderVersions, QuiltUsesItsOwnServiceAndEncodesTheGameVersion) {
    // The route is written with plain spaces, but a raw space cannot stand in an HTTP request
    // target. Reaching this route therefore shows that the game version was encoded on the way out
    // and decoded again by the server.
    fx.server().route(fx.pathOf(services::quiltMeta()) + "/v3/versions/loader/1.21 Pre-Release 1",
                      test::FixtureRoute::json(json::array({LoaderFixtures::metaElement("0.27.1-beta.1", std::nullopt),
                                                            LoaderFixtures::metaElement("0.26.4", std::nullopt)})
                                                   .dump()));
    const auto list = loaders::listVersions(LoaderType::Quilt, "1.21 Pre-Release 1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].version, "0.27.1-beta.1");
    EXPECT_FALSE(list[0].stable);
    EXPECT_TRUE(list[1].stable);
    const auto requests = fx.server().requests();
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, fx.pathOf(services::quiltMeta()) + "/v3/versions/loader/1.21 Pre-Release 1");
}

TEST_F(LoaderVersions, FailuresAreNotCached) {
    // The failure and the good list use the same route and the clock does not move in between. The
    // second call can only succeed if the 404 was not remembered.
    fx.server().route(fabricRoute("1.21.1"), test::FixtureRoute::status(404));
    EXPECT_THROW(loaders::listVersions(LoaderType::Fabric, "1.21.1"), HttpError);
    fx.publishFabricList("1.21.1", json::array({LoaderFixtures::metaElement("0.16.9", true)}));
    EXPECT_EQ(loaders::listVersions(LoaderType::Fabric, "1.21.1").size(), 1u);

    // a malformed element fails the whole listing
    fx.publishFabricList("1.20.4", json::array({{{"loader", "0.16.9"}}}));
    // "loader" is a string here, where an object with a "version" is expected.
    EXPECT_THROW(loaders::listVersions(LoaderType::Fabric, "1.20.4"), json::type_error);
    // A "stable" that is present but not a boolean is an error. It is neither read as true nor
    // treated as missing.
    fx.publishFabricList("1.20.2", json::array({{{"loader", {{"version", "0.1"}, {"stable", "yes"}}}}}));
    EXPECT_THROW(loaders::listVersions(LoaderType::Fabric, "1.20.2"), json::type_error);
}

TEST_F(LoaderVersions, ForgeListTakesTheGameVersionsBuildsAndTheRecommendedMark) {
    // Three of the five entries start with "1.7.10-"; "1.7.10_pre4" shares the digits but not the
    // dash and must stay out. The version is everything after the first dash, so the "-1.7.10" at
    // the end stays part of it.
    fx.publishForgeMetadata({"1.7.10-10.13.4.1558-1.7.10", "1.7.10-10.13.4.1614-1.7.10", "1.7.2-10.12.2.1161-mc172",
                             "1.7.10-10.13.4.1566-1.7.10", "1.7.10_pre4-10.12.2.1149-prerelease"});
    fx.publishForgePromotions({{"1.7.10-recommended", "10.13.4.1614"}, {"1.7.10-latest", "10.13.4.1614"}});
    const auto list = loaders::listVersions(LoaderType::Forge, "1.7.10");
    EXPECT_EQ(versionsOf(list),
              (std::vector<std::string>{"10.13.4.1614-1.7.10", "10.13.4.1566-1.7.10", "10.13.4.1558-1.7.10"}));
    for (const auto& v : list) {
        EXPECT_TRUE(v.stable);
        // The promotion says 10.13.4.1614 while the listed version has "-1.7.10" after it, so the
        // mark has to be matched in spite of that tail.
        EXPECT_EQ(v.recommended, v.version == "10.13.4.1614-1.7.10") << v.version;
    }
    // The request is trimmed and compared without regard to case. The answer is the full listed
    // version, tail included, because that is the text an install needs.
    EXPECT_EQ(loaders::pickVersion(LoaderType::Forge, "1.7.10", " Latest "), "10.13.4.1614-1.7.10");

    // the metadata file is cached by its address, so another game version reuses it
    EXPECT_EQ(versionsOf(loaders::listVersions(LoaderType::Forge, "1.7.2")),
              std::vector<std::string>{"10.12.2.1161-mc172"});
    EXPECT_EQ(fx.server().hits(forgeMetadataRoute()), 1u);
}

TEST_F(LoaderVersions, AVersionTagOfAnyLengthIsRead) {
    // 200,000 characters in one <version>: no recursion to run out of stack
    const std::string huge = "1.20.1-" + std::string(200000, '4');
    fx.publishForgeMetadata({"1.20.1-47.1.0", huge, "1.20.1-47.3.0"});
    // The run of digits fits no integer type, and sorting the list still has to get through it.
    const auto list = loaders::listVersions(LoaderType::Forge, "1.20.1");
    ASSERT_EQ(list.size(), 3u);
    // Index 1 is its place in the metadata: mavenVersions keeps the order of the file and returns
    // the text uncut, while sorting happens later in listVersions.
    EXPECT_EQ(loaders::mavenVersions(services::forgeMaven() + "/net/minecraftforge/forge/maven-metadata.xml").at(1), huge);
}

TEST_F(LoaderVersions, ForgeWithoutPromotionsHasNoRecommendedBuild) {
    fx.publishForgeMetadata({"1.20.1-47.1.0", "1.20.1-47.3.0", "1.20.1-47.2.0"});
    // promotions route not published: 404
    const auto list = loaders::listVersions(LoaderType::Forge, "1.20.1");
    // Missing promotions do not fail the listing; they only leave every build without the mark.
    ASSERT_EQ(list.size(), 3u);
    for (const auto& v : list) EXPECT_FALSE(v.recommended);
    // With nothing recommended, the choice falls to the newest stable build, wherever it stands in
    // the file. An empty request means automatic.
    EXPECT_EQ(loaders::pickVersion(LoaderType::Forge, "1.20.1", ""), "47.3.0");
}

TEST_F(LoaderVersions, NeoForgeLists) {
    // A leading "1." is dropped and a missing patch becomes 0: 1.21 gives "21.0.", 1.20.4 gives
    // "20.4.". Versions without that "1." keep all their numbers, so 26.1 gives "26.1.0.", while a
    // lone 25 gets just the dot.
    const std::pair<const char*, const char*> prefixes[] = {
        {"1.21", "21.0."}, {"1.20.4", "20.4."}, {"1.21.1", "21.1."}, {"26.1", "26.1.0."}, {"25", "25."}};
    for (const auto& [game, prefix] : prefixes) EXPECT_EQ(loaders::neoForgePrefix(game), prefix) << game;

    // 21.10.1 is there for the closing dot of the prefix: "21.1." does not match it, but "21.1"
    // would.
    fx.publishNeoForgeMetadata(false, {"20.4.237", "21.1.5-beta", "21.1.5-alpha", "21.1.77", "21.1.100", "21.10.1"});
    const auto list = loaders::listVersions(LoaderType::NeoForge, "1.21.1");
    // Builds compare by number, 100 before 77 before 5, and for the same build beta ranks above
    // alpha.
    EXPECT_EQ(versionsOf(list), (std::vector<std::string>{"21.1.100", "21.1.77", "21.1.5-beta", "21.1.5-alpha"}));
    for (const auto& v : list) EXPECT_EQ(v.stable, v.version.find('-') == std::string::npos) << v.version;

    // 1.20.1 builds were published under the old artifact name
    fx.publishNeoForgeMetadata(true, {"1.20.1-47.1.3", "1.20.1-47.1.106", "47.1.0", "1.20.1-47.1.5-beta"});
    const auto old = loaders::listVersions(LoaderType::NeoForge, "1.20.1");
    // The "1.20.1-" in front is both the filter and the part cut off: "47.1.0" lacks it and is
    // left out, while "1.20.1-47.1.106" is listed as 47.1.106.
    EXPECT_EQ(versionsOf(old), (std::vector<std::string>{"47.1.106", "47.1.5-beta", "47.1.3"}));
    EXPECT_FALSE(old[1].stable);
    EXPECT_EQ(loaders::pickVersion(LoaderType::NeoForge, "1.20.1", "auto"), "47.1.106");
}

// Sorting with a comparison that contradicts itself is undefined behaviour in the standard library
// and can read outside the list, so odd texts must be ordered consistently too.
TEST_F(LoaderVersions, SortIsAStrictWeakOrderingOnOddVersions) {
    std::vector<std::string> published;
    // Near-equal spellings such as 1, 1.0 and 1.0.0 or 01.2 and 1.2 stand beside texts with hardly
    // any number in them. These are the places where a comparison easily loses its consistency.
    for (const char* v :
         {"1.0",  "1",   "1.0-beta", "1.0.0",   "1..",      "a",  "",        "1.0-rc.1", "01.2", "1.2",
          "1.10", "1.9", "1.2-1.2",  "2.0-pre", "2.0-pre2", "10", "9.9.9.9", "-",        "1.0b", "1.0a"})
        published.push_back(std::string("g-") + v);
    // With "g-" in front each text belongs to the game version "g" and comes back unchanged, even
    // the empty one.
    fx.publishForgeMetadata(published);
    const auto list = loaders::listVersions(LoaderType::Forge, "g");
    // Versions that compare as equal must not be merged or dropped.
    ASSERT_EQ(list.size(), published.size());
    // Looks at all 190 pairs of the 20 versions, not just at neighbours, because a comparison that
    // is not transitive can hold for neighbours and break further apart. Equal versions may stand
    // in either order.
    for (std::size_t i = 0; i < list.size(); ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j)
            EXPECT_GE(util::compareVersions(list[i].version, list[j].version), 0)
                << list[i].version << " before " << list[j].version;
}

TEST_F(LoaderVersions, PickVersionRequests) {
    // Both are marked unstable, so the automatic choice has no stable version to prefer.
    fx.publishFabricList("1.21.1", json::array({LoaderFixtures::metaElement("0.16.8", false),
                                                LoaderFixtures::metaElement("0.16.9-beta.1", false)}));
    // Latin words match after trimming and in any case, the Russian one only as spelled: "авто"
    // comes back as if it were a version. A request that is not automatic is returned untouched
    // and unchecked, so " 0.16.8" keeps its space.
    const std::pair<const char*, const char*> cases[] = {
        {" AUTO ", "0.16.9-beta.1"},  // nothing stable: the newest
        {"Latest", "0.16.9-beta.1"}, {"", "0.16.9-beta.1"},
        {"Авто", "0.16.9-beta.1"},   {"авто", "авто"},  // only the exact word is the automatic choice
        {"9.9.9", "9.9.9"},                             // unknown versions are taken as asked
        {" 0.16.8", " 0.16.8"},
    };
    for (const auto& [request, expected] : cases)
        EXPECT_EQ(loaders::pickVersion(LoaderType::Fabric, "1.21.1", request), expected) << request;

    EXPECT_TRUE(loaders::listVersions(LoaderType::Vanilla, "1.20.1").empty());
    // An automatic choice from an empty list throws instead of returning an empty version, which a
    // caller could take for a real one.
    EXPECT_EQ(errorOf([] { loaders::pickVersion(LoaderType::Vanilla, "1.20.1", "auto"); }),
              "Нет версий Vanilla для Minecraft 1.20.1");
    fx.publishForgeMetadata({"1.20.1-47.3.0"});
    // The metadata loads, but none of its builds belongs to 1.2.5. That ends in the same message
    // as a loader without any versions.
    EXPECT_EQ(errorOf([] { loaders::pickVersion(LoaderType::Forge, "1.2.5", ""); }),
              "Нет версий Forge для Minecraft 1.2.5");
}

} // namespace
} // namespace mc
