#pragma once
// A stand-in for the game publisher's services, served by a FixtureServer: a
// version manifest generated from the published descriptions, version
// descriptions, asset indexes and objects, libraries, jars and a logging
// configuration, all announced with their real SHA-1s and sizes.
//
// While it lives, every service base address of core/net/services.h points at its
// server (paths nobody published answer 404), so no request leaves 127.0.0.1.
//
// The standard fixture it publishes on construction:
//   kBase      natives (linux and windows classifiers, META-INF and an
//              "excluded/" folder inside), libraries for every OS rule kind, a
//              maven-only library, a logging file, asset index kAssets
//   kChild     inherits kBase: a newer "common" library, one more library,
//              extra arguments, no client of its own (the jar is inherited)
//   kVirtual   asset index kVirtualAssets with "virtual": true
//   kResources asset index kResourceAssets with "map_to_resources": true
//
//     mc::test::FixturePublisher pub;
//     ... mc::resolveVersion(pub.kChild, true) ...
//     pub.server().clearLog(); ... pub.server().requests() ...

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixture_server.h"

namespace mc::test {

struct PublishedFile {
    std::string url;
    std::string sha1;
    std::int64_t size = 0;
    // {"sha1", "size", "url"} as in the publisher's download records.
    nlohmann::json record() const;
};

class FixturePublisher {
public:
    static constexpr const char* kBase = "fx-1.0";
    static constexpr const char* kChild = "fx-1.0-child";
    static constexpr const char* kVirtual = "fx-virtual";
    static constexpr const char* kResources = "fx-resources";
    static constexpr const char* kAssets = "fx-assets";
    static constexpr const char* kVirtualAssets = "fx-legacy";
    static constexpr const char* kResourceAssets = "fx-pre";

    FixturePublisher();
    ~FixturePublisher();
    FixturePublisher(const FixturePublisher&) = delete;
    FixturePublisher& operator=(const FixturePublisher&) = delete;

    FixtureServer& server() { return srv; }
    const FixtureServer& server() const { return srv; }

    // Serves bytes at a server path ("/files/x.jar").
    PublishedFile publishFile(const std::string& path, std::string bytes);
    // Serves a description (at a path named after its SHA-1) and, when listed,
    // adds or replaces its manifest row. Returns the row's url and sha1.
    PublishedFile publishVersion(const nlohmann::json& description, bool listed = true,
                                 const std::string& type = "release");
    // Serves an asset index; returns the "assetIndex" value of a description.
    nlohmann::json publishAssetIndex(const std::string& id, const nlohmann::json& index);
    // Serves an asset object at the asset host; returns its hash.
    std::string publishAssetObject(const std::string& bytes);

    // As published (with the server's addresses).
    const nlohmann::json& description(const std::string& id) const { return descriptions.at(id); }
    std::string manifestText() const { return manifest; }

    // Contents of the standard fixture, for assertions.
    std::string clientJar;
    std::string loggingXml;
    std::map<std::string, std::string> assetsByName;  // asset name -> bytes
    // Files a Linux install unpacks into the natives folder, relative name -> bytes.
    std::map<std::string, std::string> linuxNatives;
    // Library paths (below the libraries folder) of kBase per OS, rules applied.
    std::vector<std::string> linuxLibraries;
    std::vector<std::string> windowsLibraries;
    // Library paths kChild adds or replaces (all OSes).
    std::vector<std::string> childLibraries;

private:
    void publishStandard();
    void rebuildManifest();

    std::map<std::string, nlohmann::json> descriptions;
    std::vector<nlohmann::json> rows;  // manifest rows in publishing order
    std::string manifest;
    std::map<std::string, nlohmann::json> savedSettings;
    // last: stopped before the data its handlers read goes away
    FixtureServer srv;
};

} // namespace mc::test
