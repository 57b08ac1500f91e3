/*
 * Checks how version ids are read and how the version list is fetched, held and replaced. The id
 * tests compare plain functions with tables of literals. The fixture tests drive one process-wide
 * VersionManifest through refresh() against a local HTTP server: the server's hit counts tell a
 * fetch from a reuse, and the cache file shows what reached the disk. Since that object outlives a
 * test, clear() stands in for a restart, and a test that redirects the list's address resets the
 * setting at its end.
 */
#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "install_test_util.h"
#include "support/fixture_publisher.h"

namespace mc {
namespace {

using nlohmann::json;

// The table sits on the boundaries: 1.20.4 gives 17 and 1.20.5 gives 21, and for weekly ids 24w13a
// gives 17 and 24w14a gives 21. Ids of no known shape, such as b1.7.3, fall back to 21, while a
// suffix after a full release number is ignored, so 1.20.1-forge-47.3.0 is read as 1.20.1.
TEST(VersionIds, JavaMajorFor) {
    const std::pair<const char*, int> cases[] = {
        {"1.7.10", 8},   {"1.16.5", 8},          {"1.17", 16},        {"1.17.1", 16},         {"1.18.2", 17},
        {"1.20", 17},    {"1.20.4", 17},         {"1.20.5", 21},      {"1.21.4", 21},         {"25.1", 21},
        {"26.1", 25},    {"20w14infinite", 8},   {"21w44a", 17},      {"24w13a", 17},         {"24w14a", 21},
        {"25w14craftmine", 21}, {"26w01a", 25},  {"b1.7.3", 21},      {"1.RV-Pre1", 21},      {"3D Shareware v1.34", 21},
        {"1.20.1-forge-47.3.0", 17},
    };
    for (const auto& [id, major] : cases) EXPECT_EQ(versions::javaMajorFor(id), major) << id;
}

// An id of any length from a manifest is matched in linear time without
// recursion (a backtracking matcher overflowed the stack from about 40,000
// characters) and numbers past int's range are no error.
TEST(VersionIds, LongIdsAreMatchedWithoutRecursion) {
    // As a number this lies far past int's range, yet it must still compare as large: as the patch
    // of 1.20 it counts as 5 or more and gives 21, while 1.16 gives 8 whatever the patch.
    const std::string digits(200000, '7');
    const std::pair<std::string, int> cases[] = {
        {"1." + digits, 21},
        {"1.20." + digits, 21},
        {"1.16." + digits, 8},
        {"26." + digits, 25},
        {"24w14" + std::string(200000, 'a'), 21},
        {"1.12.2-" + std::string(200000, 'x'), 8},
        {std::string(200000, 'x'), 21},
    };
    for (const auto& [id, major] : cases) EXPECT_EQ(versions::javaMajorFor(id), major) << id.substr(0, 12);
    EXPECT_TRUE(versions::isAprilFools("24w14" + std::string(200000, 'a')));
    // The one wrong character stands last, so the matcher has to get through the whole id before
    // it can refuse it.
    EXPECT_FALSE(versions::isAprilFools("24w14" + std::string(200000, 'a') + "1"));
}

// The shape alone does not decide: 15w14a is accepted although 24w14a, built the same way, is an
// ordinary weekly id. A longer suffix counts in week 14 but not in week 15, and bytes outside
// ASCII may be part of it.
TEST(VersionIds, AprilFools) {
    for (const char* yes : {"2.0", "15w14a", "26w14foo_bar", "20w14\xE2\x88\x9E", "23w13a_or_b"})
        EXPECT_TRUE(versions::isAprilFools(yes)) << yes;
    for (const char* no : {"24w14a", "23w13a", "1.20.1", "24w15ab", "x24w14ab"})
        EXPECT_FALSE(versions::isAprilFools(no)) << no;
}

class Manifest : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    test::FakeClock clock;
    // A reference to the shared instance: a new fixture object does not bring a new list.
    VersionManifest& manifest = VersionManifest::instance();
    std::filesystem::path cache() const { return paths::versionsDir() / "version_manifest_v2.json"; }
};

TEST_F(Manifest, RefreshCachesAndThrottles) {
    test::FixturePublisher pub;
    const std::string path = "/mc/game/version_manifest_v2.json";
    EXPECT_TRUE(manifest.refresh(false));
    EXPECT_EQ(pub.server().hits(path), 1u);
    EXPECT_EQ(util::readFile(cache()).value_or(""), pub.manifestText());
    EXPECT_EQ(manifest.latestRelease(), test::FixturePublisher::kBase);
    ASSERT_TRUE(manifest.find(test::FixturePublisher::kChild));

    // The window is 600'000 on the fake clock. The unforced call at 599'000 sends nothing; the
    // forced one at the same moment does and starts the window again, so the next unforced fetch
    // comes 600'000 after it, not after the first.
    clock.advance(599'000);
    EXPECT_TRUE(manifest.refresh(false));
    EXPECT_EQ(pub.server().hits(path), 1u);
    EXPECT_TRUE(manifest.refresh(true));
    EXPECT_EQ(pub.server().hits(path), 2u);
    clock.advance(599'000);
    EXPECT_TRUE(manifest.refresh(false));
    EXPECT_EQ(pub.server().hits(path), 2u);
    clock.advance(1'000);
    EXPECT_TRUE(manifest.refresh(false));
    EXPECT_EQ(pub.server().hits(path), 3u);
}

TEST_F(Manifest, CacheServesWhenOffline) {
    // Declared outside the block because the publisher, and its text with it, is gone when the
    // comparison is made.
    std::string cached;
    {
        test::FixturePublisher pub;
        ASSERT_TRUE(manifest.refresh(false));
        cached = pub.manifestText();
    }
    manifest.clear();  // a fresh process
    // the publisher is gone: its port refuses connections now
    test::FixtureServer down;
    // The setting is a base to which the manifest's path is added, and this server has no routes,
    // so the fetch ends in a 404 and only the cache file can supply the list.
    Settings::instance().set("service_version_manifest", down.url("/nothing"));
    EXPECT_TRUE(manifest.refresh(false));
    EXPECT_TRUE(manifest.find(test::FixturePublisher::kBase));
    EXPECT_NE(dir.readLog().find("Manifest fetch failed: 404"), std::string::npos);
    EXPECT_EQ(util::readFile(cache()).value_or(""), cached);
    Settings::instance().set("service_version_manifest", json());
}

TEST_F(Manifest, FailuresKeepWhatIsHeld) {
    test::FixtureServer srv;
    Settings::instance().set("service_version_manifest", srv.baseUrl());
    const std::string path = "/mc/game/version_manifest_v2.json";

    srv.route(path, test::FixtureRoute::status(500));
    // With neither a held list nor a cache file there is nothing to fall back on, so this is the
    // one refresh here that returns false.
    EXPECT_FALSE(manifest.refresh(false));
    EXPECT_FALSE(manifest.loaded());

    srv.route(path, test::FixtureRoute::json(R"({"latest":{"release":"b","snapshot":"s"},"versions":[
        {"id":"a","url":"u1","sha1":"h1"},{"id":"b","type":"snapshot","releaseTime":"t"},{"id":"a","url":"u2"}]})"));
    EXPECT_TRUE(manifest.refresh(true));
    auto a = manifest.find("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->url, "u1");  // the first of two rows with one id
    EXPECT_EQ(a->type, "release");
    auto b = manifest.find("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->url, "");
    EXPECT_EQ(b->sha1, "");
    EXPECT_EQ(b->releaseTime, "t");
    const std::string goodCache = util::readFile(cache()).value_or("");

    // a body that is no manifest: logged, list and cache kept, retried next time
    srv.route(path, test::FixtureRoute::json(R"({"nope":1})"));
    // True means that a list is held, not that this fetch succeeded.
    EXPECT_TRUE(manifest.refresh(true));
    EXPECT_NE(dir.readLog().find("Manifest parse failed"), std::string::npos);
    // Both rows with the id "a" stay in the list; only find() settles on the first.
    EXPECT_EQ(manifest.entries().size(), 3u);
    EXPECT_EQ(util::readFile(cache()).value_or(""), goodCache);

    // no "latest": the list is replaced, the latest ids stay
    srv.route(path, test::FixtureRoute::json(R"({"versions":[{"id":"c"}]})"));
    EXPECT_TRUE(manifest.refresh(true));
    EXPECT_EQ(manifest.entries().size(), 1u);
    EXPECT_EQ(manifest.latestRelease(), "b");
    EXPECT_EQ(manifest.latestSnapshot(), "s");

    // parse() itself throws, where refresh() logs and carries on. A throw leaves the held list as
    // it was, which the count below confirms.
    EXPECT_THROW(manifest.parse(json::parse(R"({"versions":["x"]})")), json::type_error);
    EXPECT_THROW(manifest.parse(json::parse(R"([])")), json::exception);
    EXPECT_EQ(manifest.entries().size(), 1u);
    Settings::instance().set("service_version_manifest", json());
}

} // namespace
} // namespace mc
