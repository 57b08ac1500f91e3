/*
 * Checks the mapping between loader types and their text ids, and the turning of Maven coordinates
 * into paths below the libraries folder; unknown loaders quietly become Vanilla, while unusable
 * coordinates throw.
 */
#include <gtest/gtest.h>

#include "core/files/paths.h"
#include "install/mod_loaders.h"
#include "support/test_env.h"

namespace mc {
namespace {

TEST(LoaderKinds, IdsNamesAndParsing) {
    const std::pair<LoaderType, const char*> kinds[] = {
        {LoaderType::Vanilla, "vanilla"}, {LoaderType::Fabric, "fabric"},     {LoaderType::Quilt, "quilt"},
        {LoaderType::Forge, "forge"},     {LoaderType::NeoForge, "neoforge"},
    };
    for (const auto& [type, id] : kinds) {
        EXPECT_EQ(loaderId(type), id);
        EXPECT_EQ(parseLoaderType(id), type);
    }
    EXPECT_EQ(loaderDisplayName(LoaderType::NeoForge), "NeoForge");
    EXPECT_EQ(loaderDisplayName(LoaderType::Fabric), "Fabric");
    // Values outside the enum, above or below, are treated as Vanilla instead of indexing past a
    // table or failing.
    EXPECT_EQ(loaderId(static_cast<LoaderType>(7)), "vanilla");
    EXPECT_EQ(loaderDisplayName(static_cast<LoaderType>(7)), "Vanilla");
    EXPECT_EQ(loaderDisplayName(static_cast<LoaderType>(-1)), "Vanilla");

    EXPECT_EQ(parseLoaderType("NeoForge"), LoaderType::NeoForge);
    EXPECT_EQ(parseLoaderType("FABRIC"), LoaderType::Fabric);
    // Case is ignored but nothing is trimmed: a leading space or a trailing newline already makes
    // the name unknown.
    for (const char* other : {" fabric", "neo forge", "vanilla", "", "forge\n"})
        EXPECT_EQ(parseLoaderType(other), LoaderType::Vanilla) << other;
}

TEST(LoaderKinds, MavenPath) {
    test::TempDataDir dir;
    // Dots become folders in the group only; the version keeps its dots, and the classifier ends
    // the file name.
    EXPECT_EQ(loaders::mavenPath("net.minecraftforge:forge:1.20.1-47.3.0:installer"),
              paths::librariesDir() / "net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar");
    // Too few parts, or a step upwards in the group, version or classifier, is refused.
    for (const char* bad : {"a:b", "g:a:../../x", "..:a:1", "g:a:1:../../../x"}) {
        try {
            loaders::mavenPath(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Некорректная координата ") + bad);
        }
    }
}

} // namespace
} // namespace mc
