// Identification of local files against the store fixtures.

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "mods/identify.h"
#include "mods/scan.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::mods {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FixtureRoute;

// One file for each outcome: both.jar is found on Modrinth, curse.jar.disabled only on CurseForge,
// none.jar on neither. The steps build on each other: the second scan reads the cache the first
// identify wrote, and the failing run starts from that scan.
TEST(ModsIdentify, ModrinthFirstThenCurseForgeWithUpdatesAndCache) {
    test::TempDataDir data;
    test::StoreServers s;
    const fs::path mods = data / "inst" / "mods";
    test::writeTextFile(mods / "both.jar", "both");
    test::writeTextFile(mods / "curse.jar.disabled", "curse");
    test::writeTextFile(mods / "none.jar", "none");
    auto files = scan(data / "inst", store::Mods);
    ASSERT_EQ(files.size(), 3u);
    // The fixture answers are matched by content, so these must be taken from the same bytes as
    // written above, or the routes below answer for files that are not there.
    const std::string shaBoth = hash::sha1Hex("both");
    const std::uint32_t fpCurse = hash::curseFingerprint("curse");
    const std::uint32_t fpNone = hash::curseFingerprint("none");

    json versions = {{shaBoth, test::modrinthVersion("V1", "P1", "1.0", {})}};
    s.modrinth.route("/v2/version_files", FixtureRoute::json(versions.dump()));
    s.modrinth.route("/v2/projects", FixtureRoute::json(json::array({test::modrinthProject("P1", "both", "Both")}).dump()));
    // Keyed by the SHA-1 of the installed file, not of the one offered, whose own hash is forty
    // times "e".
    json update = {{shaBoth, test::modrinthVersion("V2", "P1", "2.0",
                                                   {test::modrinthFile("https://cdn/b2.jar", "b2.jar", std::string(40, 'e'), 5, true)})}};
    s.modrinth.route("/v2/version_files/update", FixtureRoute::json(update.dump()));
    json cf = test::curseFile(77, 500, "Curse", "curse.jar", "", "", 5);
    // Ties file 77 of mod 500 to the local bytes; the project id expected below, "curse-500",
    // comes from that mod number.
    cf["fileFingerprint"] = fpCurse;
    s.curse.route("/v1/fingerprints/432", FixtureRoute::json(test::curseFingerprintAnswer({cf}).dump()));
    s.curse.route("/v1/mods", FixtureRoute::json(test::curseData(json::array({test::curseMod(500, "curse", "Curse Mod")})).dump()));

    identify(files, "1.20.1", "fabric", true);
    // Looking up an absent name in this map adds an empty LocalFile, so the check that none.jar
    // has no project id relies on the count of three above.
    std::map<std::string, LocalFile> by;
    for (const auto& f : files) by[f.fileName] = f;
    EXPECT_EQ(by["both.jar"].source, "modrinth");
    EXPECT_EQ(by["both.jar"].remoteTitle, "Both");
    EXPECT_TRUE(by["both.jar"].hasUpdate);
    EXPECT_EQ(by["both.jar"].latestVersion, "2.0");
    EXPECT_EQ(by["both.jar"].updateFileName, "b2.jar");
    EXPECT_EQ(by["curse.jar.disabled"].source, "curseforge");
    EXPECT_EQ(by["curse.jar.disabled"].projectId, "curse-500");
    EXPECT_EQ(by["none.jar"].projectId, "");

    // The Modrinth match's fingerprint is never sent to CurseForge.
    const json fpBody = json::parse(s.curse.requests("/v1/fingerprints/432").at(0).body);
    // JSON arrays compare in order: curse.jar.disabled has to come before none.jar, as in the
    // scan.
    EXPECT_EQ(fpBody["fingerprints"], json::array({fpCurse, fpNone}));

    // The cache carries the identification under the enabled name; a rescan shows it.
    const json cache = json::parse(*util::readFile(mods / kIndexFileName));
    EXPECT_EQ(cache["both.jar"]["projectId"], "P1");
    EXPECT_EQ(cache["curse.jar"]["source"], "curseforge");
    // The const cache may only be indexed by keys it has, so none.jar needs an entry even though
    // nothing was found.
    EXPECT_FALSE(cache["none.jar"].contains("projectId"));
    // The update offer is not kept, only the identification.
    EXPECT_FALSE(cache["both.jar"].contains("latestVersion"));
    auto again = scan(data / "inst", store::Mods);
    EXPECT_EQ(again[0].displayName(), "Both");

    // Failing repositories: nothing thrown, identification from the cache kept.
    s.modrinth.route("/v2/version_files", FixtureRoute::status(500));
    // The path fails both with and without the trailing 432, so neither form can supply a match.
    s.curse.route("/v1/fingerprints/432", FixtureRoute::status(500));
    s.curse.route("/v1/fingerprints", FixtureRoute::status(500));
    EXPECT_NO_THROW(identify(again, "1.20.1", "fabric", false));
    EXPECT_EQ(again[0].projectId, "P1");

    // Empty list: no request, no cache file anywhere.
    s.clearLogs();
    // Without clearing, the requests of the runs above would still be counted below.
    std::vector<LocalFile> none;
    identify(none, "", "", true);
    EXPECT_TRUE(s.modrinth.requests().empty());
    EXPECT_TRUE(s.curse.requests().empty());
    EXPECT_NE(data.readLog().find("identify: 0 files, 0 modrinth matches, 0 update entries"), std::string::npos);
}

} // namespace
} // namespace mc::mods
