// The loader dispatcher: Fabric and Quilt profiles, the loader registry, and
// Forge through the same entry point.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>

#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/http.h"
#include "core/net/services.h"
#include "install/loader_install.h"
#include "install/loader_versions.h"
#include "install/version_files.h"
#include "install_test_util.h"
#include "support/closed_port.h"
#include "support/full_disk.h"
#include "support/loader_fixtures.h"

namespace mc {
namespace {

using nlohmann::json;
using test::LoaderFixtures;
namespace fs = std::filesystem;

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs loaders::install against fixture services and a data folder of its own. What the callbacks
// saw is kept in progress and javaCalls, so a test can show not only the result but also that a
// repeated install did no work.
class LoaderInstall : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the data folder is there before
    // the fixtures start and outlives them.
    test::NestedDataDir dir;
    LoaderFixtures fx;
    std::vector<std::string> progress;
    int javaCalls = 0;

    // The version caches live outside the fixture. Without clearing them on both sides, a list
    // fetched by one test could answer a request in the next.
    void SetUp() override { loaders::clearVersionCaches(); }
    void TearDown() override { loaders::clearVersionCaches(); }

    // The Java callback counts its calls, which shows whether an install asked for Java at all. Of
    // each progress report only the text is kept; the number is dropped.
    std::string install(LoaderType type, const std::string& game, const std::string& loader) {
        return loaders::install(
            type, game, loader,
            [this] {
                ++javaCalls;
                return java::Installation{test::systemJava(), test::systemJava(), 17, "17", "custom"};
            },
            [this](const std::string& text, float) { progress.push_back(text); }, nullptr);
    }

    // A missing file reads as JSON null, so a comparison fails with a readable message. A file
    // that exists but holds broken JSON still throws here.
    json registry() const { return json::parse(util::readFile(loaders::registryFile()).value_or("null")); }
    // Has to match the path the installer requests, both for publishing a reply under it and for
    // counting its hits.
    std::string profileRoute(const std::string& game, const std::string& loader) const {
        return fx.pathOf(services::fabricMeta()) + "/v2/versions/loader/" + game + "/" + loader + "/profile/json";
    }
};

TEST_F(LoaderInstall, FabricWritesItsProfileAndRegistry) {
    json profile = fx.publishFabricProfile("1.21.1", "0.16.9");
    const std::string id = "fabric-loader-0.16.9-1.21.1";

    EXPECT_EQ(install(LoaderType::Fabric, "1.21.1", "0.16.9"), id);
    EXPECT_EQ(fx.server().hits(profileRoute("1.21.1", "0.16.9")), 1u);
    const json written = json::parse(util::readFile(versions::versionJsonPath(id)).value_or("null"));
    EXPECT_EQ(written, profile);  // unchanged apart from "id", which is already ours
    EXPECT_EQ(written["inheritsFrom"], "1.21.1");
    // The key is the loader in lower case, the game version and the loader version, joined by "|";
    // the value is the id of the installed version.
    EXPECT_EQ(registry(), json({{"fabric|1.21.1|0.16.9", id}}));
    EXPECT_EQ(progress, std::vector<std::string>{"Установка Fabric 0.16.9…"});
    EXPECT_EQ(countOf(dir.readLog(), "Installed Fabric 0.16.9 for 1.21.1 as fabric-loader-0.16.9-1.21.1"), 1);
    EXPECT_EQ(loaders::findInstalled(LoaderType::Fabric, "1.21.1", "0.16.9"), id);

    // found in the registry: no progress, no request, no log line
    fx.server().clearLog();
    // The server log and progress are emptied first, so anything found in them afterwards comes
    // from the second install.
    progress.clear();
    EXPECT_EQ(install(LoaderType::Fabric, "1.21.1", "0.16.9"), id);
    EXPECT_TRUE(fx.server().requests().empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(countOf(dir.readLog(), "Installed Fabric"), 1);

    // the user deleted the version: the entry no longer counts
    util::removeAll(paths::versionsDir() / id);
    EXPECT_EQ(loaders::findInstalled(LoaderType::Fabric, "1.21.1", "0.16.9"), "");
    // The entry left in the registry must not block a new install: the description has to be back
    // on disk afterwards.
    EXPECT_EQ(install(LoaderType::Fabric, "1.21.1", "0.16.9"), id);
    EXPECT_TRUE(fs::exists(versions::versionJsonPath(id)));
    // Holds for all three installs above: a Fabric install writes a profile and never asks for
    // Java.
    EXPECT_EQ(javaCalls, 0);
}

TEST_F(LoaderInstall, QuiltAndTheAutomaticChoice) {
    // The beta is newer and comes first in the list, yet the automatic choice must pass over it.
    // Neither element has a stable mark, so the version text decides.
    fx.publishQuiltList("1.21.1", json::array({LoaderFixtures::metaElement("0.27.0-beta.2", std::nullopt),
                                               LoaderFixtures::metaElement("0.26.4", std::nullopt)}));
    fx.publishQuiltProfile("1.21.1", "0.26.4");
    const std::string id = install(LoaderType::Quilt, "1.21.1", "Авто");
    EXPECT_EQ(id, "quilt-loader-0.26.4-1.21.1");
    // the key holds the concrete version, so an explicit request finds it
    EXPECT_EQ(registry(), json({{"quilt|1.21.1|0.26.4", id}}));
    fx.server().clearLog();
    EXPECT_EQ(install(LoaderType::Quilt, "1.21.1", "0.26.4"), id);
    EXPECT_TRUE(fx.server().requests().empty());
}

// Offline, the automatic choice takes the newest installed version of the
// game version; without one the reason says the network is needed.
TEST_F(LoaderInstall, OfflineAutomaticChoiceTakesTheNewestInstalled) {
    // The order is deliberate: 0.16.10 is neither the last one installed nor the highest as plain
    // text, where "0.16.9" sorts after it. Only a comparison by number finds it.
    for (const char* v : {"0.16.9", "0.16.10", "0.15.0"}) {
        fx.publishFabricProfile("1.21.1", v);
        install(LoaderType::Fabric, "1.21.1", v);
    }
    fx.publishFabricProfile("1.20.1", "0.17.0");  // another game version does not count
    install(LoaderType::Fabric, "1.20.1", "0.17.0");
    // The folder goes but its registry entry stays, so the last check of this test meets an entry
    // with nothing behind it.
    util::removeAll(paths::versionsDir() / "fabric-loader-0.15.0-1.21.1");

    // nothing listens there: the list cannot be fetched
    Settings::instance().set("service_fabric_meta", json(test::closedUrl()));
    Settings::instance().set("service_quilt_meta", json(test::closedUrl()));
    // Without this a list still held in memory could answer, and the closed address would never be
    // tried.
    loaders::clearVersionCaches();
    for (const char* automatic : {"", "Авто", "latest"})
        EXPECT_EQ(install(LoaderType::Fabric, "1.21.1", automatic), "fabric-loader-0.16.10-1.21.1") << automatic;
    EXPECT_NE(dir.readLog().find("using the installed 0.16.10"), std::string::npos);

    // No Quilt version is installed, and the Fabric ones must not stand in for it.
    const std::string none = test::errorOf([&] { install(LoaderType::Quilt, "1.21.1", ""); });
    EXPECT_NE(none.find("нужна сеть"), std::string::npos) << none;
    EXPECT_NE(none.find("Quilt"), std::string::npos) << none;
    // Fabric is installed for two other game versions; neither may be offered for 1.19.4.
    const std::string otherGame = test::errorOf([&] { install(LoaderType::Fabric, "1.19.4", ""); });
    EXPECT_NE(otherGame.find("нужна сеть"), std::string::npos) << otherGame;
    // an explicit version still needs its own installation
    EXPECT_NE(test::errorOf([&] { install(LoaderType::Fabric, "1.21.1", "0.15.0"); }), "(no error)");
}

TEST_F(LoaderInstall, VanillaAndBrokenRegistries) {
    EXPECT_EQ(install(LoaderType::Vanilla, "1.20.1", "auto"), "1.20.1");
    // A value outside the enumeration is treated like Vanilla: the game version is returned as the
    // id, with no registry written and no request made.
    EXPECT_EQ(install(static_cast<LoaderType>(9), "1.20.1", ""), "1.20.1");
    EXPECT_FALSE(fs::exists(loaders::registryFile()));
    EXPECT_TRUE(fx.server().requests().empty());

    // a broken registry finds nothing and is replaced by a one-key object
    test::writeTextFile(loaders::registryFile(), "{\"fabric|1.21.1|0.16.9\": ");
    fx.publishFabricProfile("1.21.1", "0.16.9");
    // The version's description exists on disk, so the empty answer below can only come from the
    // unreadable registry.
    test::installDescription("fabric-loader-0.16.9-1.21.1", json{{"id", "old"}});
    EXPECT_EQ(loaders::findInstalled(LoaderType::Fabric, "1.21.1", "0.16.9"), "");
    install(LoaderType::Fabric, "1.21.1", "0.16.9");
    EXPECT_EQ(registry(), json({{"fabric|1.21.1|0.16.9", "fabric-loader-0.16.9-1.21.1"}}));

    // valid JSON of another shape is replaced as well
    test::writeTextFile(loaders::registryFile(), "[1, 2]");
    EXPECT_EQ(loaders::findInstalled(LoaderType::Fabric, "1.21.1", "0.16.9"), "");
    install(LoaderType::Fabric, "1.21.1", "0.16.9");
    // One key means the old array was replaced and not extended.
    EXPECT_EQ(registry().size(), 1u);
}

TEST_F(LoaderInstall, FailedProfilesWriteNothing) {
    // each failure names the loader and its version; a transfer failure stays an HttpError
    fx.server().route(profileRoute("1.21.1", "0.16.9"), test::FixtureRoute::json("[1, 2]"));
    const std::string shape = test::errorOf([&] { install(LoaderType::Fabric, "1.21.1", "0.16.9"); });
    // rfind with position 0 is a starts-with test: it cannot match further along. The reason after
    // the colon is left open.
    EXPECT_EQ(shape.rfind("Не удалось установить Fabric 0.16.9: ", 0), 0u) << shape;
    fx.server().route(profileRoute("1.21.1", "0.16.8"), test::FixtureRoute::status(404));
    // A failed transfer is worded as a failed download, a wrong reply as a failed install. Any
    // exception other than HttpError leaves this block uncaught and fails the test.
    try {
        install(LoaderType::Fabric, "1.21.1", "0.16.8");
        ADD_FAILURE() << "expected a failure";
    } catch (const HttpError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Не удалось скачать Fabric 0.16.8: " + httpStatusMessage(404), 0), 0u) << text;
        EXPECT_EQ(e.status, 404);
    }
    // Checked after both failures: neither may leave a registry behind, and the malformed profile
    // may not leave a version folder, which could later pass for an installation.
    EXPECT_FALSE(fs::exists(loaders::registryFile()));
    EXPECT_FALSE(fs::exists(paths::versionsDir() / "fabric-loader-0.16.9-1.21.1"));

    // a version text that is a path never becomes one
    fx.server().clearLog();
    EXPECT_THROW(install(LoaderType::Fabric, "1.21.1", "../../x"), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir.top() / "x"));
}

// A profile that cannot be written is no installed loader: the install fails
// with the disk's reason, and nothing says the loader is there.
TEST_F(LoaderInstall, AProfileTheDiskRefusesFailsTheInstall) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    // told is the complete message and is compared in full. Any disk value other than "file" and
    // "read-only" is handled as the full disk.
    struct Row {
        const char* name;
        LoaderType type;
        const char* disk;  // "read-only", "full", "file"
        std::string told;
    };
    const std::vector<Row> rows{
        {"fabric, read-only", LoaderType::Fabric, "read-only",
         "Не удалось установить Fabric 0.16.9: Диск доступен только для чтения"},
        {"fabric, full", LoaderType::Fabric, "full", "Не удалось установить Fabric 0.16.9: Недостаточно места на диске"},
        {"fabric, versions a file", LoaderType::Fabric, "file",
         "Не удалось установить Fabric 0.16.9: «versions» — не папка"},
        {"quilt, read-only", LoaderType::Quilt, "read-only",
         "Не удалось установить Quilt 0.26.4: Диск доступен только для чтения"},
        {"quilt, full", LoaderType::Quilt, "full", "Не удалось установить Quilt 0.26.4: Недостаточно места на диске"},
    };
    // Both profiles can be fetched, so a failure below comes from writing and not from the
    // download.
    fx.publishFabricProfile("1.21.1", "0.16.9");
    fx.publishQuiltProfile("1.21.1", "0.26.4");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string loader = row.type == LoaderType::Fabric ? "0.16.9" : "0.26.4";
        const fs::path versions = paths::versionsDir();
        // Each row puts its own obstacle at this very path, so whatever stands there has to go
        // first.
        fs::remove_all(versions);
        // These keep the mount in place while the checks run. If the test leaves early, their
        // destructors still run.
        std::optional<test::ReadOnlyFolder> readOnly;
        std::optional<test::SmallDisk> small;
        if (std::string(row.disk) == "file") {
            test::writeTextFile(versions, "not a folder");
        } else if (std::string(row.disk) == "read-only") {
            readOnly.emplace(versions);
            // Skipping returns from the whole test, so the remaining rows are not tried either.
            if (!readOnly->ok()) GTEST_SKIP() << readOnly->why();
        } else {
            // 64 KiB hold at most 16 blocks of 4096 bytes, so filling the disk takes a moment.
            small.emplace(versions, 64 * 1024);
            if (!small->ok()) GTEST_SKIP() << small->why();
            std::ofstream filler(versions / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            // The loop ends when a write fails and the stream turns false. The filler file stays
            // on the disk, so the install finds no room left.
            while (filler.write(block.data(), std::streamsize(block.size()))) {}
        }
        EXPECT_EQ(test::errorOf([&] { install(row.type, "1.21.1", loader); }), row.told);
        EXPECT_EQ(loaders::findInstalled(row.type, "1.21.1", loader), "");
        // The log is shared by all rows, so a success line written by an earlier row would show up
        // here as well.
        EXPECT_EQ(countOf(dir.readLog(), "Installed " + loaderDisplayName(row.type) + " " + loader), 0);
        // The mount has to be gone before the folder can be removed. The error code overload keeps
        // a failed cleanup from throwing out of the test.
        readOnly.reset();
        small.reset();
        std::error_code ec;
        fs::remove_all(versions, ec);
    }
}

TEST_F(LoaderInstall, ForgeThroughTheDispatcher) {
    // Unlike the profile loaders, this install asks for Java, so it needs a real one on the
    // machine.
    if (!test::javaToolsAvailable() || test::systemJava().empty()) GTEST_SKIP() << "no JDK";
    const auto inst = fx.modernInstaller({});
    // The metadata lists builds with the game version in front, while the promotion names the bare
    // build "1.2.3". The automatic choice has to bring the two together.
    fx.publishForgeMetadata({fx.gameVersion() + "-1.2.2", fx.gameVersion() + "-1.2.3"});
    fx.publishForgePromotions({{fx.gameVersion() + "-recommended", "1.2.3"}});
    fx.publishForgeInstaller(inst.fullVersion, inst.bytes);

    EXPECT_EQ(install(LoaderType::Forge, fx.gameVersion(), "auto"), inst.versionId);
    // The key holds the bare loader version without the game prefix, which is why the explicit
    // "1.2.3" below finds it.
    EXPECT_EQ(registry(), json({{"forge|" + fx.gameVersion() + "|1.2.3", inst.versionId}}));
    EXPECT_EQ(javaCalls, 1);
    EXPECT_EQ(countOf(dir.readLog(), "Installed Forge 1.2.3 for " + fx.gameVersion() + " as " + inst.versionId), 1);

    fx.server().clearLog();
    EXPECT_EQ(install(LoaderType::Forge, fx.gameVersion(), "1.2.3"), inst.versionId);
    EXPECT_TRUE(fx.server().requests().empty());
    // Still one: the second install is answered from the registry before Java is asked for.
    EXPECT_EQ(javaCalls, 1);
}

} // namespace
} // namespace mc
