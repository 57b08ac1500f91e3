/*
 * Checks how a library entry of a version description turns into download rows, and which names
 * and paths are accepted for files on disk. Most entry tests feed parsed JSON and a system
 * description through rows(), which calls parseLibrary and hands back the filled vector. The
 * coordinate tests pin down the paths, keys and candidate addresses that such rows are made of.
 * The last tests cover the refusing side: entries whose path climbs out must throw, while the name
 * checks answer with true or false.
 */
#include <gtest/gtest.h>

#include "core/net/services.h"
#include "install/libraries.h"
#include "install/safe_names.h"
#include "install_test_util.h"

namespace mc::versions {
namespace {

using nlohmann::json;
using test::kLinux;
using test::kWindows;
using test::kWindows32;

// The {} passes default Features, so an entry whose rules ask for a feature needs a direct
// parseLibrary call, as in RulesDropRows. Exceptions pass straight through, which the refusal
// tests rely on.
std::vector<Library> rows(const json& entry, const OsFacts& os) {
    std::vector<Library> out;
    parseLibrary(entry, {}, out, os);
    return out;
}

TEST(Coordinates, ParseAndPath) {
    // Dots become folders in the group alone: "net.fabricmc" gives net/fabricmc, while version
    // "1.0" stays one folder. The text after "@" takes the place of the default jar extension.
    auto c = parseCoordinate("net.fabricmc:tiny-remapper:1.0@zip");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->extension, "zip");
    EXPECT_EQ(coordinatePath(*c), "net/fabricmc/tiny-remapper/1.0/tiny-remapper-1.0.zip");

    c = parseCoordinate("net.minecraftforge:forge:1.20.1-47.3.0:installer");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->classifier, "installer");
    EXPECT_EQ(coordinatePath(*c), "net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar");
    // The key leaves out the version and keeps the classifier, so two versions of one library
    // share a key while an installer jar has a key of its own.
    EXPECT_EQ(libraryKey(*c), "net.minecraftforge:forge:installer");
    EXPECT_EQ(libraryKey(*parseCoordinate("a.b:c:1")), "a.b:c");

    // An "@" with nothing after it still parses and gives an empty extension, not the default jar.
    c = parseCoordinate("a:b:1@");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->extension, "");
    EXPECT_FALSE(parseCoordinate("a:b"));
    // What remains is "a:b", which has two parts and fails just like the line above.
    EXPECT_FALSE(parseCoordinate("a:b@jar:1"));  // the "@" part is cut off first
    // further parts are ignored
    EXPECT_EQ(coordinatePath(*parseCoordinate("g:a:v:c:extra")), "g/a/v/a-v-c.jar");
}

TEST(Coordinates, MavenCandidatesAndUrlRepair) {
    const std::vector<std::string> bases = services::mavenRepositoryBases();
    ASSERT_EQ(bases.size(), 5u);
    const std::string path = "g/a/1/a-1.jar";
    auto all = mavenCandidates(path, "");
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], bases[0] + path);
    // Passing an address already in use takes it out of the candidates: five become four, and the
    // Forge repository moves up to the front.
    auto rest = mavenCandidates(path, bases[0] + path);
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[0], services::forgeMaven() + "/" + path);

    EXPECT_EQ(fixMavenUrl("http://example.org/x/http://y"), "https://example.org/x/https://y");
    // loopback mirrors keep their scheme
    EXPECT_EQ(fixMavenUrl("http://127.0.0.1:8080/m/http://localhost/x"), "http://127.0.0.1:8080/m/http://localhost/x");
    // The loopback exception is decided per address, not per string: [::1] keeps http while
    // local.example beside it is lifted to https.
    EXPECT_EQ(fixMavenUrl("http://[::1]/a http://local.example/"), "http://[::1]/a https://local.example/");
    std::string host = services::forgeFileHost();
    // The + 3 steps over "://", leaving the bare host so that both schemes can be put in front. On
    // this host the /maven folder is dropped as the address moves to forgeMaven().
    host = host.substr(host.find("://") + 3);
    EXPECT_EQ(fixMavenUrl("http://" + host + "/maven/net/x.jar"), services::forgeMaven() + "/net/x.jar");
    EXPECT_EQ(fixMavenUrl("https://" + host + "/maven/net/x.jar"), services::forgeMaven() + "/net/x.jar");
}

TEST(Libraries, ArtifactRow) {
    const json entry = json::parse(R"({"name":"g:a:1","downloads":{"artifact":{
        "path":"g/a/1/a-1.jar","url":"http://repo/g/a/1/a-1.jar","sha1":"ABCDEF","size":12}}})");
    auto out = rows(entry, kLinux);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "g:a:1");
    EXPECT_EQ(out[0].path, "g/a/1/a-1.jar");
    // The record has an http address and an upper-case hash; the row must carry https and lower
    // case, so later comparisons need no folding.
    EXPECT_EQ(out[0].url, "https://repo/g/a/1/a-1.jar");
    EXPECT_EQ(out[0].sha1, "abcdef");
    EXPECT_EQ(out[0].size, 12);
    EXPECT_FALSE(out[0].native);
    EXPECT_EQ(out[0].mirrors.size(), 5u);

    // a record without "path" takes the coordinate's path
    out = rows(json::parse(R"({"name":"g:a:1","downloads":{"artifact":{"url":""}}})"), kLinux);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, "g/a/1/a-1.jar");
    // An empty url stays empty and is not filled in from a Maven base. A missing size is reported
    // as -1, which cannot be mistaken for a real length.
    EXPECT_EQ(out[0].url, "");
    EXPECT_EQ(out[0].size, -1);
}

TEST(Libraries, MavenOnlyRows) {
    // Without "downloads" the url is a repository base, and the coordinate path is appended to it.
    // A single checksum is taken as written: "AbC" keeps its case, unlike the artifact's sha1.
    auto out = rows(json::parse(R"({"name":"g:a:1","url":"https://maven.example/repo","checksums":["AbC"]})"), kLinux);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].url, "https://maven.example/repo/g/a/1/a-1.jar");
    EXPECT_EQ(out[0].sha1, "AbC");

    // Two checksums give no hash at all rather than the first one, and a missing url falls back to
    // libraryRepository().
    out = rows(json::parse(R"({"name":"g:a:1","checksums":["a","b"]})"), kLinux);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].sha1, "");
    EXPECT_EQ(out[0].url, services::libraryRepository() + "/g/a/1/a-1.jar");

    // no downloads and no coordinate: no row
    EXPECT_TRUE(rows(json::parse(R"({"name":"justaname"})"), kLinux).empty());
    // An entry of the wrong JSON shape throws instead of giving no rows, so a caller can tell it
    // from an entry that merely has nothing to download.
    EXPECT_THROW(rows(json::parse(R"(["g:a:1"])"), kLinux), json::type_error);
}

TEST(Libraries, NativesPerOs) {
    // ${arch} becomes 64 or 32 depending on the system. Only the 64 classifier has a record here,
    // so kWindows32 has to take the fallback.
    const json entry = json::parse(R"({
        "name":"org.lwjgl:lwjgl:3.2.2",
        "natives":{"linux":"natives-linux","windows":"natives-windows-${arch}"},
        "extract":{"exclude":["META-INF/","x/"]},
        "downloads":{
          "artifact":{"path":"org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2.jar","url":"https://r/a.jar","sha1":"11","size":1},
          "classifiers":{
            "natives-linux":{"path":"org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-linux.jar","url":"https://r/l.jar","sha1":"22","size":2},
            "natives-windows-64":{"path":"org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-windows-64.jar","url":"https://r/w.jar","sha1":"33","size":3}}}})");

    auto out = rows(entry, kLinux);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].native);  // natives row first
    EXPECT_EQ(out[0].name, "org.lwjgl:lwjgl:3.2.2:natives-linux");
    EXPECT_EQ(out[0].sha1, "22");
    EXPECT_EQ(out[0].size, 2);
    EXPECT_EQ(out[0].extractExclude, (std::vector<std::string>{"META-INF/", "x/"}));
    EXPECT_FALSE(out[1].native);
    EXPECT_EQ(out[1].sha1, "11");

    out = rows(entry, kWindows);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "org.lwjgl:lwjgl:3.2.2:natives-windows-64");
    EXPECT_EQ(out[0].url, "https://r/w.jar");

    // 32-bit: no published record, so the coordinate path on the default base
    out = rows(entry, kWindows32);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].path, "org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-windows-32.jar");
    EXPECT_EQ(out[0].url, services::libraryRepository() + "/org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-windows-32.jar");
    EXPECT_EQ(out[0].size, -1);

    // natives only for other systems and no artifact: nothing at all
    const json macOnly = json::parse(R"({"name":"a:b:1","natives":{"osx":"natives-osx"},
        "downloads":{"classifiers":{"natives-osx":{"path":"p.jar","url":"u"}}}})");
    EXPECT_TRUE(rows(macOnly, kLinux).empty());
    EXPECT_TRUE(rows(macOnly, kWindows).empty());
    // natives without an artifact give only the natives row
    const json nativesOnly = json::parse(R"({"name":"a:b:1","natives":{"linux":"natives-linux"}})");
    out = rows(nativesOnly, kLinux);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, "a/b/1/b-1-natives-linux.jar");
}

TEST(Libraries, RulesDropRows) {
    // A list whose one allow rule does not match refuses the entry; having no matching rule is not
    // the same as having no rules.
    const json entry = json::parse(R"({"name":"g:a:1","rules":[{"action":"allow","os":{"name":"windows"}}]})");
    EXPECT_TRUE(rows(entry, kLinux).empty());
    EXPECT_EQ(rows(entry, kWindows).size(), 1u);
    std::vector<Library> out;
    parseLibrary(json::parse(R"({"name":"g:a:1","rules":[{"action":"allow","features":{"is_demo_user":true}}]})"),
                 Features{.isDemoUser = true}, out, kLinux);
    EXPECT_EQ(out.size(), 1u);
}

TEST(Libraries, PathsThatLeaveTheLibrariesFolderAreRefused) {
    // The first three entries put the bad path in the record: climbing, absolute, and with
    // backslashes. The other three hide it in the group, the version and the natives classifier,
    // from which a path is built.
    const char* entries[] = {
        R"({"name":"g:a:1","downloads":{"artifact":{"path":"../../x","url":"https://r/x"}}})",
        R"({"name":"g:a:1","downloads":{"artifact":{"path":"/etc/x","url":"https://r/x"}}})",
        R"({"name":"g:a:1","downloads":{"artifact":{"path":"a\\..\\..\\x","url":"https://r/x"}}})",
        R"({"name":"../..:a:1"})",
        R"({"name":"g:a:../../../x"})",
        R"({"name":"g:a:1","natives":{"linux":"../../x"}})",
    };
    for (const char* e : entries) {
        try {
            rows(json::parse(e), kLinux);
            // ADD_FAILURE records the failure without throwing, so the loop goes on to the next
            // entry.
            ADD_FAILURE() << "accepted " << e;
        } catch (const std::runtime_error& err) {
            // The text is matched so that an unrelated runtime_error does not pass as a refusal.
            EXPECT_NE(std::string(err.what()).find("Недопустимый путь библиотеки"), std::string::npos) << err.what();
        }
    }
}

TEST(SafeNames, Table) {
    // Spaces and non-ASCII letters are allowed, and so are two dots inside a longer name: "a..b"
    // passes while ".." alone does not.
    for (const char* ok : {"1.20.1", "fabric-loader-0.15.11-1.20.1", "3D Shareware v1.34", "20w14\xE2\x88\x9E", "a..b"})
        EXPECT_TRUE(isPlainFileName(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:x", "a\nb"})
        EXPECT_FALSE(isPlainFileName(bad)) << bad;

    // A hash is exactly 40 hex digits of either case. The last two refusals are one digit short,
    // and the right length with a "g" at the end.
    EXPECT_TRUE(isAssetHash("0d000710b71ca9aafabd8f587768431d0b560b32"));
    EXPECT_TRUE(isAssetHash("0D000710B71CA9AAFABD8F587768431D0B560B32"));
    EXPECT_FALSE(isAssetHash("../x"));
    EXPECT_FALSE(isAssetHash("0d000710b71ca9aafabd8f587768431d0b560b3"));
    EXPECT_FALSE(isAssetHash("0d000710b71ca9aafabd8f587768431d0b560b3g"));

    for (const char* ok : {"a/b/c.jar", "minecraft/sounds/x.ogg", "READ_ME_I_AM_VERY_IMPORTANT"})
        EXPECT_TRUE(isSafeRelativePath(ok)) << ok;
    // Empty and "." parts are refused along with "..", so "a//b", "a/" and "./a" fail although
    // they would stay inside the folder.
    for (const char* bad : {"", "/a", "\\a", "C:/a", "a/../../b", "..", "a//b", "a/", "./a", "a/\x01"})
        EXPECT_FALSE(isSafeRelativePath(bad)) << bad;
}

} // namespace
} // namespace mc::versions
