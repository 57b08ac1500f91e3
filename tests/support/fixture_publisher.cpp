/*
 * Builds a small set of game downloads in memory and serves it from a loopback HTTP server, with
 * the service settings pointed there for as long as the object lives. Content is published
 * bottom-up: bytes are hashed and routed first, and the resulting record (url, SHA-1, size) is
 * embedded in the JSON that refers to them, up to the version descriptions. Listing a version
 * regenerates the manifest that clients start from. The standard content also fills the public
 * expectation members, so tests compare an install against the same values that were served.
 * Destruction puts the earlier settings back.
 */
#include "support/fixture_publisher.h"

#include <stdexcept>

#include "core/archive/zip.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/settings.h"
#include "support/service_mirror.h"
#include "support/test_env.h"

namespace mc::test {

using nlohmann::json;

namespace {


// Goes through a file in a temporary folder because the writer opens a path; the bytes are copied
// out before the folder object goes out of scope. Any failing step throws, so a half-built archive
// cannot end up as fixture data. Entries are added in the order given.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    TempDir dir;
    const auto file = dir / "a.zip";
    ZipWriter zip;
    if (!zip.open(file)) throw std::runtime_error("fixture zip: cannot open");
    for (const auto& [name, bytes] : entries)
        if (!zip.addBytes(name, bytes)) throw std::runtime_error("fixture zip: cannot add " + name);
    // Must succeed before the file is read back: a zip's central directory sits at its end, so
    // without it the bytes are not a readable archive.
    if (!zip.finish()) throw std::runtime_error("fixture zip: cannot write");
    auto bytes = util::readFile(file);
    if (!bytes) throw std::runtime_error("fixture zip: cannot read back");
    return *bytes;
}

// The path added here is the one below the libraries folder, not the server path. For the common
// library it is "org/fixture/common/1.0/common-1.0.jar", while the url has "/maven/" in front of
// that.
json artifact(const PublishedFile& f, const std::string& path) {
    json r = f.record();
    r["path"] = path;
    return r;
}

} // namespace

// The url is absolute and holds the server's port, so JSON built from a record, and the SHA-1 of
// that JSON, can differ from run to run.
json PublishedFile::record() const { return json{{"sha1", sha1}, {"size", size}, {"url", url}}; }

// The server member is already listening when this body runs, so its base address is final and can
// be written into the settings.
FixturePublisher::FixturePublisher() {
    for (const auto& [key, suffix] : kServiceMirrorPaths) {
        // The old value has to be read before the next statement overwrites it; the destructor has
        // no other source for it.
        savedSettings[key] = Settings::instance().get(key);
        Settings::instance().set(key, json(srv.baseUrl() + suffix));
    }
    publishStandard();
}

// Runs before the members are destroyed, so the settings stop naming the server while it is still
// up.
FixturePublisher::~FixturePublisher() {
    for (const auto& [key, value] : savedSettings) Settings::instance().set(key, value);
}

// Every piece of fixture content passes through here, so the announced SHA-1 and size come from
// the very bytes that are served. Publishing to a path again replaces the route and restarts its
// request count.
PublishedFile FixturePublisher::publishFile(const std::string& path, std::string bytes) {
    PublishedFile f;
    f.url = srv.url(path);
    // Digest and size are taken before the bytes are moved into the route below; after the move
    // their content is unspecified.
    f.sha1 = hash::sha1Hex(bytes);
    f.size = static_cast<std::int64_t>(bytes.size());
    srv.route(path, FixtureRoute::ok(std::move(bytes)));
    return f;
}

// The path contains the digest of the text, so a changed description gets a new url and the
// earlier one keeps answering. An unlisted version is reachable through the returned url but has
// no manifest row.
PublishedFile FixturePublisher::publishVersion(const json& description, bool listed, const std::string& type) {
    const std::string id = description.value("id", std::string());
    // Serialized once: this exact text is both hashed and served. A second dump with other
    // indentation would not match the announced SHA-1.
    const std::string text = description.dump(2);
    const std::string sha1 = hash::sha1Hex(text);
    PublishedFile f = publishFile("/v1/packages/" + sha1 + "/version.json", text);
    descriptions[id] = description;
    if (listed) {
        json row = {{"id", id},
                    {"type", type},
                    {"url", f.url},
                    {"time", "2024-01-01T00:00:00+00:00"},
                    {"releaseTime", "2024-01-01T00:00:00+00:00"},
                    {"sha1", f.sha1},
                    {"complianceLevel", 1}};
        bool replaced = false;
        for (json& r : rows) {
            // A row with the same id is overwritten in place and keeps its position, which matters
            // because rebuildManifest() takes the first row as the latest release.
            if (r["id"] == id) {
                r = row;
                replaced = true;
            }
        }
        if (!replaced) rows.push_back(row);
        rebuildManifest();
    }
    return f;
}

// totalSize is summed per name, not per distinct object. In the standard fixture "dup/a.txt" and
// "dup/b.txt" share 12 bytes of content but add 24, for a total of 18 + 20 + 17 + 12 + 12 = 79.
json FixturePublisher::publishAssetIndex(const std::string& id, const json& index) {
    const std::string text = index.dump();
    PublishedFile f = publishFile("/indexes/" + id + ".json", text);
    std::int64_t total = 0;
    // The check is needed because operator[] on a const json must not be used with a missing key.
    // An index without objects gets a total of 0.
    if (index.contains("objects"))
        for (const auto& [name, entry] : index["objects"].items()) total += entry.value("size", std::int64_t(0));
    return json{{"id", id}, {"sha1", f.sha1}, {"size", f.size}, {"totalSize", total}, {"url", f.url}};
}

// The path is the first two hex digits of the hash, then the full hash. Equal bytes lead to the
// same path, so publishing them twice just replaces the route with identical content.
std::string FixturePublisher::publishAssetObject(const std::string& bytes) {
    const std::string hash = hash::sha1Hex(bytes);
    publishFile("/assets/" + hash.substr(0, 2) + "/" + hash, bytes);
    return hash;
}

// Regenerates the whole document from the rows and replaces its route. "release" names the first
// row whatever its type is, or an empty string while there are no rows.
void FixturePublisher::rebuildManifest() {
    json doc = {{"latest", {{"release", rows.empty() ? "" : rows.front().value("id", "")}, {"snapshot", ""}}},
                {"versions", rows}};
    manifest = doc.dump();
    srv.route("/mc/game/version_manifest_v2.json", FixtureRoute::json(manifest));
}

// The order follows the references: a file must be published before the JSON that quotes its
// record, and the base version comes first so that it becomes the manifest's latest release.
void FixturePublisher::publishStandard() {
    // ---- files
    clientJar = makeZip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                         {"net/fixture/Main.class", std::string("\xCA\xFE\xBA\xBE") + " fixture client"}});
    const PublishedFile client = publishFile("/files/client.jar", clientJar);
    loggingXml = "<?xml version=\"1.0\"?><Configuration status=\"WARN\"></Configuration>\n";
    const PublishedFile logging = publishFile("/files/client-fx.xml", loggingXml);

    // What should remain after unpacking: the jar below has these two entries plus META-INF and
    // "excluded/" ones, which the library's exclude list names. The jar takes its bytes from this
    // map, so expectation and content stay the same.
    linuxNatives = {{"libfixture.so", "linux native library"}, {"sub/libinner.so", "inner native library"}};
    const std::string linuxJar = makeZip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                          {"META-INF/FIXTURE.SF", "signature"},
                                          {"libfixture.so", linuxNatives["libfixture.so"]},
                                          {"sub/libinner.so", linuxNatives["sub/libinner.so"]},
                                          {"excluded/skip.txt", "left out by the exclude list"}});
    const std::string windowsJar = makeZip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                            {"fixture64.dll", "windows native library"}});

    // ---- libraries (maven layout below /maven, one below /repo for the plain entry)
    auto lib = [this](const std::string& path, const std::string& bytes) {
        return publishFile("/maven/" + path, bytes);
    };
    const std::string commonPath = "org/fixture/common/1.0/common-1.0.jar";
    const std::string linuxPath = "org/fixture/linuxonly/1.0/linuxonly-1.0.jar";
    const std::string windowsPath = "org/fixture/windowsonly/1.0/windowsonly-1.0.jar";
    const std::string nativesMainPath = "org/fixture/natives/1.0/natives-1.0.jar";
    const std::string nativesLinuxPath = "org/fixture/natives/1.0/natives-1.0-natives-linux.jar";
    // The suffix has to match the natives template: "natives-windows-${arch}" with arch 64 gives
    // "natives-windows-64", which is also the key under "classifiers".
    const std::string nativesWindowsPath = "org/fixture/natives/1.0/natives-1.0-natives-windows-64.jar";
    const std::string plainPath = "org/fixture/plain/1.0/plain-1.0.jar";
    const PublishedFile common = lib(commonPath, "common library 1.0");
    const PublishedFile linuxOnly = lib(linuxPath, "linux-only library");
    const PublishedFile windowsOnly = lib(windowsPath, "windows-only library");
    const PublishedFile nativesMain = lib(nativesMainPath, "natives java part");
    const PublishedFile nativesLinux = lib(nativesLinuxPath, linuxJar);
    const PublishedFile nativesWindows = lib(nativesWindowsPath, windowsJar);
    // Served below /repo because its library entry gives just a base url and a checksum. The rest
    // of the address follows from the coordinate: org.fixture:plain:1.0 becomes
    // org/fixture/plain/1.0/plain-1.0.jar.
    const PublishedFile plain = publishFile("/repo/" + plainPath, "plain maven library");

    const json libraries = json::array({
        {{"name", "org.fixture:common:1.0"}, {"downloads", {{"artifact", artifact(common, commonPath)}}}},
        {{"name", "org.fixture:linuxonly:1.0"},
         {"downloads", {{"artifact", artifact(linuxOnly, linuxPath)}}},
         {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "linux"}}}}})}},
        {{"name", "org.fixture:windowsonly:1.0"},
         {"downloads", {{"artifact", artifact(windowsOnly, windowsPath)}}},
         {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "windows"}}}}})}},
        // never allowed on linux or windows, and not published: asking for it fails the test
        {{"name", "org.fixture:osxonly:1.0"},
         {"downloads",
          {{"artifact",
            {{"path", "org/fixture/osxonly/1.0/osxonly-1.0.jar"},
             {"sha1", std::string(40, '0')},
             {"size", 1},
             {"url", srv.url("/maven/org/fixture/osxonly/1.0/osxonly-1.0.jar")}}}}},
         {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})}},
        {{"name", "org.fixture:natives:1.0"},
         {"natives", {{"linux", "natives-linux"}, {"windows", "natives-windows-${arch}"}}},
         {"extract", {{"exclude", json::array({"META-INF/", "excluded/"})}}},
         {"downloads",
          {{"artifact", artifact(nativesMain, nativesMainPath)},
           {"classifiers",
            {{"natives-linux", artifact(nativesLinux, nativesLinuxPath)},
             {"natives-windows-64", artifact(nativesWindows, nativesWindowsPath)}}}}}},
        {{"name", "org.fixture:plain:1.0"}, {"url", srv.url("/repo/")}, {"checksums", json::array({plain.sha1})}},
    });
    // The libraries left once the rules are applied: the entries without rules, the one allowed
    // for this OS, and for the natives library both its main jar and the OS classifier. The osx
    // library belongs in neither list.
    linuxLibraries = {commonPath, linuxPath, nativesLinuxPath, nativesMainPath, plainPath};
    windowsLibraries = {commonPath, windowsPath, nativesWindowsPath, nativesMainPath, plainPath};

    // ---- assets: five names, four objects (two names share one)
    assetsByName = {{"minecraft/sounds/step.ogg", "OggS fixture sound"},
                    {"minecraft/lang/en_us.json", "{\"menu.play\":\"Play\"}"},
                    {"icons/icon_16x16.png", "\x89PNG fixture icon"},
                    {"dup/a.txt", "same content"},
                    {"dup/b.txt", "same content"}};
    json objects = json::object();
    // Five names go into the index but four distinct objects are served, since the two "dup"
    // entries hash alike and are published to the same path.
    for (const auto& [name, bytes] : assetsByName) {
        objects[name] = {{"hash", publishAssetObject(bytes)}, {"size", bytes.size()}};
    }
    // The three indexes share one object table and differ in their flags, so the same objects can
    // be installed in each layout.
    const json assetIndex = publishAssetIndex(kAssets, {{"objects", objects}});
    const json virtualIndex = publishAssetIndex(kVirtualAssets, {{"objects", objects}, {"virtual", true}});
    const json resourceIndex = publishAssetIndex(kResourceAssets, {{"map_to_resources", true}, {"objects", objects}});

    // ---- versions
    publishVersion({
        {"id", kBase},
        {"type", "release"},
        {"mainClass", "net.fixture.Main"},
        {"assets", kAssets},
        {"assetIndex", assetIndex},
        {"downloads", {{"client", client.record()}}},
        {"logging",
         {{"client",
           {{"argument", "-Dlog4j.configurationFile=${path}"},
            {"file", {{"id", "client-fx.xml"}, {"sha1", logging.sha1}, {"size", logging.size}, {"url", logging.url}}},
            {"type", "log4j2-xml"}}}}},
        {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}},
        {"arguments",
         {{"game", json::array({"--username", "${auth_player_name}"})},
          {"jvm", json::array({{{"rules", json::array({{{"action", "allow"}, {"os", {{"name", "windows"}}}}})},
                                {"value", "-Dfixture.windows=true"}},
                               "-cp", "${classpath}"})}}},
        {"libraries", libraries},
    });

    const std::string common2Path = "org/fixture/common/2.0/common-2.0.jar";
    const std::string loaderPath = "org/fixture/loaderlib/1.0/loaderlib-1.0.jar";
    const PublishedFile common2 = lib(common2Path, "common library 2.0");
    // The returned record is dropped on purpose: the child names this library by coordinate alone,
    // so the file has to sit at exactly the Maven path of that coordinate.
    lib(loaderPath, "loader library");
    childLibraries = {common2Path, loaderPath};
    publishVersion({
        {"id", kChild},
        {"inheritsFrom", kBase},
        {"type", "release"},
        {"mainClass", "net.fixture.loader.Main"},
        {"arguments", {{"game", json::array({"--loader", "fixture"})}, {"jvm", json::array({"-Dfixture.loader=true"})}}},
        {"libraries",
         json::array({
             {{"name", "org.fixture:common:2.0"}, {"downloads", {{"artifact", artifact(common2, common2Path)}}}},
             // no downloads: fetched from the library repository by its coordinate
             {{"name", "org.fixture:loaderlib:1.0"}},
         })},
    });

    // Spelled with json::array so that a single library stays a one-element array; bare braces
    // around one value are ambiguous in nlohmann's initializer lists.
    const json oldLibraries =
        json::array({{{"name", "org.fixture:common:1.0"}, {"downloads", {{"artifact", artifact(common, commonPath)}}}}});
    // The manifest row takes its type from the last argument, not from the description. Without it
    // this row would say "release" while the description says "old_beta".
    publishVersion(
        {
            {"id", kVirtual},
            {"type", "old_beta"},
            {"mainClass", "net.fixture.Main"},
            {"assets", kVirtualAssets},
            {"assetIndex", virtualIndex},
            {"downloads", {{"client", client.record()}}},
            {"minecraftArguments", "${auth_player_name} ${auth_session} --assetsDir ${game_assets}"},
            {"libraries", oldLibraries},
        },
        true, "old_beta");
    // Differs from the version above in its asset index and in having no assets placeholder among
    // its arguments.
    publishVersion(
        {
            {"id", kResources},
            {"type", "old_alpha"},
            {"mainClass", "net.fixture.Main"},
            {"assets", kResourceAssets},
            {"assetIndex", resourceIndex},
            {"downloads", {{"client", client.record()}}},
            {"minecraftArguments", "${auth_player_name} ${auth_session}"},
            {"libraries", oldLibraries},
        },
        true, "old_alpha");
}

} // namespace mc::test
