#pragma once
// Base addresses of the outside web services the installation reads. Each is a
// setting whose default is the real public address, so tests can point it at
// 127.0.0.1. Values come back without a trailing "/" (a trailing "/" in the
// setting is dropped), except assetObjectBase, which always ends in "/".

#include <string>
#include <vector>

namespace mc::services {

// A service base address: the setting under key, else the public default;
// without a trailing "/". Tests point these settings at 127.0.0.1.
std::string baseAddress(const char* key, const char* publicDefault);

// The game publisher.
std::string versionManifestHost();   // + "/mc/game/version_manifest_v2.json"
std::string assetObjectBase();       // + hash[0..2] + "/" + hash; ends in "/"
std::string libraryRepository();     // maven layout root, the default library base
std::string javaRuntimeIndexHost();  // + "/v1/products/java-runtime/<id>/all.json"

// Loader projects, Maven Central, Adoptium.
std::string forgeMaven();       // maven root
std::string forgeFileHost();    // + "/net/minecraftforge/forge/promotions_slim.json"; its "/maven/" is the old maven folder
std::string neoForgeMaven();    // + "/releases/..."
std::string fabricMaven();      // maven root
std::string fabricMeta();       // + "/v2/versions/loader/..."
std::string quiltMeta();        // + "/v3/versions/loader/..."
std::string mavenCentral();     // + "/maven2/..."
std::string adoptiumApi();      // + "/v3/assets/latest/..."

// The library fall-back repositories in their fixed order, each ending in "/":
// publisher's library root, Forge maven, NeoForge "releases/", Fabric maven,
// Maven Central "maven2/".
std::vector<std::string> mavenRepositoryBases();

} // namespace mc::services
