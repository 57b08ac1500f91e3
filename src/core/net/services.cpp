/*
 * Builds the addresses of the web services from settings, with a public default for each. Every
 * getter goes through baseAddress, which reads the setting anew on each call and trims it, so
 * callers can append a path that starts with "/" without doubling the slash. The repository list
 * is put together from the same getters and therefore follows the same settings.
 */
#include "core/net/services.h"

#include "core/files/settings.h"

namespace mc::services {

std::string baseAddress(const char* key, const char* publicDefault) {
    std::string v = Settings::instance().get<std::string>(key, publicDefault);
    if (v.empty()) v = publicDefault;
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

namespace {

std::string base(const char* key, const char* publicDefault) { return baseAddress(key, publicDefault); }

} // namespace

std::string versionManifestHost() { return base("service_version_manifest", "https://piston-meta.mojang.com"); }
// The slash is added after trimming, so there is exactly one whether or not the setting had its
// own.
std::string assetObjectBase() { return base("service_asset_objects", "https://resources.download.minecraft.net") + "/"; }
std::string libraryRepository() { return base("service_libraries", "https://libraries.minecraft.net"); }
std::string javaRuntimeIndexHost() { return base("service_java_runtimes", "https://launchermeta.mojang.com"); }

std::string forgeMaven() { return base("service_forge_maven", "https://maven.minecraftforge.net"); }
std::string forgeFileHost() { return base("service_forge_files", "https://files.minecraftforge.net"); }
std::string neoForgeMaven() { return base("service_neoforge_maven", "https://maven.neoforged.net"); }
std::string fabricMaven() { return base("service_fabric_maven", "https://maven.fabricmc.net"); }
std::string fabricMeta() { return base("service_fabric_meta", "https://meta.fabricmc.net"); }
std::string quiltMeta() { return base("service_quilt_meta", "https://meta.quiltmc.org"); }
std::string mavenCentral() { return base("service_maven_central", "https://repo1.maven.org"); }
std::string adoptiumApi() { return base("service_adoptium_api", "https://api.adoptium.net"); }

std::vector<std::string> mavenRepositoryBases() {
    return {
        libraryRepository() + "/",
        forgeMaven() + "/",
        neoForgeMaven() + "/releases/",
        fabricMaven() + "/",
        mavenCentral() + "/maven2/",
    };
}

} // namespace mc::services
