#pragma once
// Stand-ins for the mod loader services, served next to the fixture publisher
// (so the game version FixturePublisher::kBase can be installed under them):
// Fabric and Quilt loader lists and profiles, Forge and NeoForge maven
// metadata, Forge promotions, and installer archives.
//
// The modern installer carries two processors that are real Java programs,
// compiled with javac and packaged with jar during the test (once per test
// program) and published as libraries:
//   proc-a  checks that the client jar and the installer's data/client.lzma
//           exist, writes "patched:" + that file's bytes to --output
//   proc-b  (with helper.jar on its class path) writes "mappings for <side>\n"
//           to --output; with --fail it prints about 2000 bytes and exits 2
// Both append their name to --log (ROOT/processor-runs.log), so a test sees
// which processors started and how often. A third processor for the server
// side only would exit 5 if it ever ran on the client.
//
//     mc::test::LoaderFixtures fx;          // publisher and routes on 127.0.0.1
//     auto inst = fx.modernInstaller({});
//     fx.publishForgeMetadata({fx.gameVersion() + "-" + inst.fullVersion});
//     fx.publishForgeInstaller(inst.fullVersion, inst.bytes);

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixture_publisher.h"

namespace mc::test {

// javac and jar are installed (tests that build processors need them).
bool javaToolsAvailable();
// A Java executable for running processors in tests: /usr/bin/java or "java" in PATH; empty when none.
std::string systemJava();

// Compiles the sources (class name "pkg.Name" -> source text) with
// javac --release 8 and packages every class with the jar tool; the manifest
// names mainClass when it is not empty. Returns the jar's bytes. Throws when a
// tool fails.
std::string buildJavaJar(const std::vector<std::pair<std::string, std::string>>& sources, const std::string& mainClass);

struct ModernInstallerOptions {
    std::string loaderVersion = "1.2.3";
    bool failingProcessor = false;  // proc-b fails with long output
    bool wrongOutputSha = false;    // proc-a's expected SHA-1 does not match what it writes
    bool byteOrderMark = false;     // install_profile.json starts with EF BB BF
    // Replaces the path of the library the installer carries itself
    // (default: the universal jar's repository path).
    std::string carriedLibraryPath;
    // Replaces the "client" value of the BINPATCH data entry ("/data/client.lzma").
    std::string binpatchData;
};

struct ModernInstaller {
    std::string bytes;
    std::string fullVersion;  // as published after "<game version>-"
    std::string versionId;    // id of the version file inside
    // Below the libraries folder.
    std::string patchedPath;
    std::string mappingsPath;
    std::string universalPath;
    std::string helperPath;
    std::string patchedContent;
    std::string mappingsContent;
    std::string universalContent;
    std::string binpatchContent;
    // Server path where the helper library is first looked for (name-only library).
    std::string helperRoute;
    nlohmann::json profile;
    nlohmann::json version;
};

struct LegacyInstaller {
    std::string bytes;
    std::string universalPath;  // below the libraries folder
    std::string universalContent;
    nlohmann::json versionInfo;
};

class LoaderFixtures {
public:
    LoaderFixtures();

    FixturePublisher& publisher() { return pub; }
    FixtureServer& server() { return pub.server(); }
    // The game version the installers are made for (FixturePublisher::kBase).
    std::string gameVersion() const;

    // Server path of a service address ("http://127.0.0.1:p/fabric-meta/x" -> "/fabric-meta/x").
    std::string pathOf(const std::string& url) const;

    // /v2/versions/loader/<gv> and /v3/versions/loader/<gv>.
    void publishFabricList(const std::string& gameVersion, const nlohmann::json& answer);
    void publishQuiltList(const std::string& gameVersion, const nlohmann::json& answer);
    // One answer element: {"loader": {"version", "stable"?}, "intermediary", "launcherMeta"}.
    static nlohmann::json metaElement(const std::string& version, std::optional<bool> stable);
    // .../<gv>/<lv>/profile/json; returns the profile served.
    nlohmann::json publishFabricProfile(const std::string& gameVersion, const std::string& loaderVersion);
    nlohmann::json publishQuiltProfile(const std::string& gameVersion, const std::string& loaderVersion);

    // A maven-metadata.xml listing the versions in the order given.
    static std::string mavenMetadata(const std::string& groupId, const std::string& artifactId,
                                     const std::vector<std::string>& versions);
    void publishForgeMetadata(const std::vector<std::string>& versions);
    // promos object, e.g. {"1.7.10-recommended": "10.13.4.1614"}.
    void publishForgePromotions(const nlohmann::json& promos);
    // forgeName: the "/releases/net/neoforged/forge/" metadata of the 1.20.1 builds.
    void publishNeoForgeMetadata(bool forgeName, const std::vector<std::string>& versions);

    // Serves the installer at its Forge maven address for gameVersion() and
    // its checksum file beside it: the real SHA-1, or the text given.
    void publishForgeInstaller(const std::string& fullVersion, const std::string& bytes,
                               std::optional<std::string> publishedSha1 = std::nullopt);
    // Server path of that installer.
    std::string forgeInstallerRoute(const std::string& fullVersion) const;

    ModernInstaller modernInstaller(const ModernInstallerOptions& options);
    // install_profile.json with "install" and "versionInfo" (id left out when
    // withId is false) and the universal jar inside.
    LegacyInstaller legacyInstaller(const std::string& fullVersion, bool withId, bool byteOrderMark);

    // The three processor programs (compiled once per test program).
    struct ProcessorJars {
        std::string procA, procB, helper;
    };
    static const ProcessorJars& processorJars();

private:
    FixturePublisher pub;
};

} // namespace mc::test
