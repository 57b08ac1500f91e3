// Deeply nested JSON in every description the install code reads from disk
// or the network is refused quickly, before the parser recurses into it.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/archive/zip.h"
#include "core/base/json.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "install/forge_installer.h"
#include "install/asset_index.h"
#include "install/game_files.h"
#include "install/java_install.h"
#include "install/loader_install.h"
#include "install/resolve.h"
#include "install/version_files.h"
#include "install_test_util.h"
#include "support/java_fixtures.h"

namespace fs = std::filesystem;

namespace mc {
namespace {

// 100,000 levels: about 200 KB that would recurse 100,000 times.
std::string deepJson() { return "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"; }

class DeepJson : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void TearDown() override { EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)); }
};

TEST_F(DeepJson, VersionDescriptionAndAssetIndex) {
    test::writeTextFile(versions::versionJsonPath("deep"), deepJson());
    EXPECT_THROW(versions::ensureVersionJson("deep", false), std::runtime_error);

    ResolvedVersion v;
    v.assets = "deep";
    v.assetIndex = nlohmann::json::object();
    test::writeTextFile(paths::assetsDir() / "indexes" / "deep.json", deepJson());
    EXPECT_THROW(ensureAssetIndex(v, false), jsonutil::ParseError);
}

TEST_F(DeepJson, LoaderRegistry) {
    test::writeTextFile(loaders::registryFile(), deepJson());
    EXPECT_EQ(loaders::findInstalled(LoaderType::Fabric, "1.20.1", "0.15.0"), "");
}

TEST_F(DeepJson, ForgeInstallerProfile) {
    const fs::path installer = paths::cacheDir() / "installers" / "neoforge-1.20.2-20.2.1-installer.jar";
    fs::create_directories(installer.parent_path());
    ZipWriter w;
    ASSERT_TRUE(w.open(installer));
    w.addBytes("install_profile.json", deepJson());
    ASSERT_TRUE(w.finish());
    EXPECT_THROW(loaders::installForgeLike(LoaderType::NeoForge, "1.20.2", "20.2.1", {}, [](const std::string&, float) {},
                                           nullptr),
                 jsonutil::ParseError);
}

TEST_F(DeepJson, JavaRuntimeIndexFromTheNetwork) {
    test::JavaServices svc;
    svc.server().route(test::JavaServices::kIndexPath, test::FixtureRoute::json(deepJson()));
    try {
        const auto inst = java::installMojang("java-runtime-gamma", 17, {}, nullptr);
        EXPECT_FALSE(inst.has_value());
    } catch (const std::exception&) {
        // refused as a malformed answer
    }
}

} // namespace
} // namespace mc
