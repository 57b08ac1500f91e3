#include "core/net/services.h"

#include <gtest/gtest.h>

#include "core/files/settings.h"

namespace services = mc::services;

TEST(Services, PublicDefaultsAndOverrides) {
    auto& settings = mc::Settings::instance();
    EXPECT_EQ(services::versionManifestHost(), "https://piston-meta.mojang.com");
    EXPECT_EQ(services::assetObjectBase(), "https://resources.download.minecraft.net/");
    EXPECT_EQ(services::libraryRepository(), "https://libraries.minecraft.net");
    EXPECT_EQ(services::adoptiumApi(), "https://api.adoptium.net");
    EXPECT_EQ(services::mavenRepositoryBases(),
              (std::vector<std::string>{"https://libraries.minecraft.net/", "https://maven.minecraftforge.net/",
                                        "https://maven.neoforged.net/releases/", "https://maven.fabricmc.net/",
                                        "https://repo1.maven.org/maven2/"}));

    // Tests point services at a fixture; a trailing "/" in the setting is dropped.
    settings.set<std::string>("service_asset_objects", "http://127.0.0.1:5000/objects/");
    settings.set<std::string>("service_libraries", "http://127.0.0.1:5000/libs//");
    settings.set<std::string>("service_fabric_meta", "http://127.0.0.1:5001");
    EXPECT_EQ(services::assetObjectBase(), "http://127.0.0.1:5000/objects/");
    EXPECT_EQ(services::libraryRepository(), "http://127.0.0.1:5000/libs");
    EXPECT_EQ(services::mavenRepositoryBases().front(), "http://127.0.0.1:5000/libs/");
    EXPECT_EQ(services::fabricMeta(), "http://127.0.0.1:5001");

    // An empty value means the public default again.
    for (const char* key : {"service_asset_objects", "service_libraries", "service_fabric_meta"})
        settings.set<std::string>(key, "");
    EXPECT_EQ(services::fabricMeta(), "https://meta.fabricmc.net");
    EXPECT_EQ(services::assetObjectBase(), "https://resources.download.minecraft.net/");
}
