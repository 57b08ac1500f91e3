#pragma once
// Stand-ins for Java: a shell script that answers "-version" like a real Java
// launcher, test-made .tar.gz archives, and the two Java download services
// (the game publisher's runtime index with its file manifests, and Adoptium's
// release API) served by a FixtureServer.
//
//     mc::test::JavaServices java;                 // base addresses point at it
//     java.publishRuntime("java-runtime-gamma", "17.0.8", java.standardFiles("17.0.8"));
//     java.publishAdoptium(17, "jre", "OpenJDK17.tar.gz",
//                          mc::test::JavaServices::adoptiumTarGz("jdk-17.0.8+7-jre", "17.0.8"), "17.0.8+7");

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixture_server.h"

namespace mc::test {

// A /bin/sh script printing the version banner of a Java launcher to stderr,
// as `java -version` does ("openjdk version "17.0.8" 2023-07-18" ...), after
// the "Property settings:" listing when the first argument is
// -XshowSettings:properties, as a real runtime does.
std::string fakeJavaScript(const std::string& version);
// Writes that script at path (folders created), executable.
void writeFakeJava(const std::filesystem::path& path, const std::string& version);

// A .tar.gz made by /usr/bin/tar of members named relative to dir. Options
// come first: "-P" keeps absolute and ".." names as given. Throws on failure.
std::string makeTarGz(const std::filesystem::path& dir, const std::vector<std::string>& members,
                      const std::vector<std::string>& options = {});

class JavaServices {
public:
    static constexpr const char* kIndexPath =
        "/java/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";

    // Points "service_java_runtimes" and "service_adoptium_api" at the server
    // and serves an index without builds; the destructor restores the settings.
    JavaServices();
    ~JavaServices();
    JavaServices(const JavaServices&) = delete;
    JavaServices& operator=(const JavaServices&) = delete;

    FixtureServer& server() { return srv; }

    // A manifest file entry whose bytes are served under /files/<name>.
    nlohmann::json fileEntry(const std::string& name, const std::string& bytes, bool executable);
    // bin/java (executable script), lib/libjli.so, legal/java.base/LICENSE with
    // a link to it from legal/java.compiler/LICENSE, and an empty folder
    // conf/empty; the files are served under /files/<version>/.
    nlohmann::json standardFiles(const std::string& version);
    // Adds a build of the component to the index under the platform key and
    // serves its manifest ({"files": files}). Returns the manifest's path.
    std::string publishRuntime(const std::string& component, const std::string& versionName,
                               const nlohmann::json& files, const std::string& platformKey = "linux");
    // Replaces the whole index (for malformed or partial ones).
    void setIndex(const nlohmann::json& index);

    // Serves one release for the major and image type ("jre" or "jdk") with
    // the archive, announced with its SHA-256, or with `checksum` when given
    // (an empty string: no checksum at all).
    void publishAdoptium(int major, const std::string& imageType, const std::string& archiveName,
                         const std::string& archive, const std::string& semver,
                         std::optional<std::string> checksum = std::nullopt);
    // Adoptium answers [] for the major and image type.
    void publishAdoptiumEmpty(int major, const std::string& imageType);
    // Requests to Adoptium's release API so far, query strings included.
    std::vector<std::string> adoptiumQueries() const;
    std::size_t indexHits() const { return srv.hits(kIndexPath); }

    // An archive as Adoptium ships it: <top>/bin/java (the script) and <top>/lib/modules.
    static std::string adoptiumTarGz(const std::string& top, const std::string& version);

private:
    void serveAdoptium(int major);

    nlohmann::json index = nlohmann::json::object();
    // major -> image type -> answer
    std::map<int, std::map<std::string, std::string>> adoptium;
    std::map<std::string, nlohmann::json> savedSettings;
    // last: stopped before the data its handlers read goes away
    FixtureServer srv;
};

} // namespace mc::test
