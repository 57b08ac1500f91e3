/*
 * Makes the answers and installer files of mod loaders, and serves the answers from the fixture
 * server inside pub. The addresses come from the services functions and pathOf turns them into
 * routes, so those services must already point at that server. modernInstaller compiles small Java
 * programs once per process, serves them as libraries and packs an installer whose profile runs
 * them; its result also carries the contents an install should produce. legacyInstaller only packs
 * a zip. Neither serves the installer itself: that takes publishForgeInstaller with the returned
 * bytes.
 */
#include "support/loader_fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "core/archive/zip.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/net/services.h"
#include "support/test_env.h"

namespace mc::test {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The patching step of an install. Options are read in pairs, so a flag needs a value after it.
// The log line is written before any check, so even a run that fails is counted. Being run with
// --server ends with status 5 and a missing file with status 3, which tells the two mistakes
// apart. The input is only checked for existence; the output is "patched:" followed by the patch
// bytes, which lets the expected hash be computed without running Java.
const char* kProcA = R"JAVA(package fixture;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.HashMap;
import java.util.Map;

public class ProcA {
    public static void main(String[] args) throws Exception {
        Map<String, String> opts = new HashMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) opts.put(args[i], args[i + 1]);
        Files.write(Paths.get(opts.get("--log")), "proc-a\n".getBytes(StandardCharsets.UTF_8),
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        if (opts.containsKey("--server")) {
            System.out.println("ProcA: a server processor ran on the client");
            System.exit(5);
        }
        Path input = Paths.get(opts.get("--input"));
        Path patch = Paths.get(opts.get("--patch"));
        if (!Files.isRegularFile(input) || !Files.isRegularFile(patch)) {
            System.out.println("ProcA: missing input " + input + " or " + patch);
            System.exit(3);
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.write("patched:".getBytes(StandardCharsets.UTF_8));
        out.write(Files.readAllBytes(patch));
        Path target = Paths.get(opts.get("--output"));
        Files.createDirectories(target.getParent());
        Files.write(target, out.toByteArray());
        System.out.println("ProcA: wrote " + target);
    }
}
)JAVA";

// The second step, which needs the Helper class from another jar and so fails if the processor's
// classpath is ignored. With --fail it prints a first line, then 40 lines padded to 49 characters,
// 2000 bytes with their newlines, and last a FATAL line on stderr. A test can tell by this which
// end of a long output is kept in an error message.
const char* kProcB = R"JAVA(package fixture;

import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.HashMap;
import java.util.Map;

public class ProcB {
    public static void main(String[] args) throws Exception {
        Map<String, String> opts = new HashMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) opts.put(args[i], args[i + 1]);
        Files.write(Paths.get(opts.get("--log")), "proc-b\n".getBytes(StandardCharsets.UTF_8),
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        if (opts.containsKey("--fail")) {
            System.out.println("FIRST LINE of a long failure");
            for (int i = 0; i < 40; i++) {
                StringBuilder line = new StringBuilder("noise line " + i + ":");
                while (line.length() < 49) line.append('.');
                System.out.println(line);
            }
            System.err.println("FATAL: mappings broken");
            System.exit(2);
        }
        Path target = Paths.get(opts.get("--output"));
        Files.createDirectories(target.getParent());
        Files.write(target, Helper.mappings(opts.get("--side")).getBytes(StandardCharsets.UTF_8));
        System.out.println("ProcB: wrote " + target);
    }
}
)JAVA";

// For side "client" this must give exactly the mappingsContent of modernInstaller, final newline
// included, because the profile announces the hash of that text.
const char* kHelper = R"JAVA(package fixture;

public class Helper {
    public static String mappings(String side) {
        return "mappings for " + side + "\n";
    }
}
)JAVA";

// Entries are stored in the order given. Any failure throws, so a half-made zip never becomes a
// fixture.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    TempDir dir;
    const fs::path file = dir / "a.zip";
    ZipWriter zip;
    if (!zip.open(file)) throw std::runtime_error("fixture zip: cannot open");
    for (const auto& [name, bytes] : entries)
        if (!zip.addBytes(name, bytes)) throw std::runtime_error("fixture zip: cannot add " + name);
    // A zip's directory of entries stands at its end, so the file can be read back only after
    // finish.
    if (!zip.finish()) throw std::runtime_error("fixture zip: cannot write");
    return util::readFile(file).value();
}

// argv must not be empty. The tool's output goes into the exception, and a log that cannot be read
// leaves that part blank instead of hiding the failure.
void run(const std::vector<std::string>& argv, const fs::path& logFile) {
    if (runProgram(argv, logFile) != 0)
        throw std::runtime_error(argv.front() + " failed: " + util::readFile(logFile).value_or(""));
}

// Compiles every source into dir/classes.
fs::path compile(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& sources) {
    // Release 8 lets the classes run on Java 8 and on later ones, and holds the sources to the
    // Java 8 library.
    std::vector<std::string> argv{"javac", "--release", "8", "-encoding", "UTF-8", "-d", (dir / "classes").string()};
    for (const auto& [cls, text] : sources) {
        // javac wants a public class in a file of its own name: "fixture.ProcA" becomes
        // src/fixture/ProcA.java.
        const fs::path file = dir / "src" / (util::replaceAll(cls, ".", "/") + ".java");
        writeTextFile(file, text);
        // All sources go into one javac run, so they may use each other, as ProcB does Helper.
        argv.push_back(file.string());
    }
    run(argv, dir / "javac.log");
    return dir / "classes";
}

// The jar tool's archive of the given classes (relative names below classes).
std::string packageJar(const TempDir& dir, const fs::path& classes, const std::vector<std::string>& classFiles,
                       const std::string& mainClass, const std::string& name) {
    const fs::path jar = dir / name;
    std::vector<std::string> argv{"jar", "--create", "--file", jar.string()};
    // Without a main class the manifest gets no Main-Class line, as suits a plain library.
    if (!mainClass.empty()) {
        argv.push_back("--main-class");
        argv.push_back(mainClass);
    }
    for (const std::string& cls : classFiles) {
        // The jar tool applies -C to the one name that follows, so it is repeated for each class.
        // The entry keeps the relative name, such as fixture/ProcA.class.
        argv.push_back("-C");
        argv.push_back(classes.string());
        argv.push_back(cls);
    }
    run(argv, dir / "jar.log");
    return util::readFile(jar).value();
}

std::string sha1(const std::string& bytes) { return hash::sha1Hex(bytes); }

// url may be empty: the modern installer does so for the library it carries in its own maven
// folder.
json artifactOf(const std::string& path, const std::string& url, const std::string& bytes) {
    return {{"path", path}, {"url", url}, {"sha1", sha1(bytes)}, {"size", bytes.size()}};
}

} // namespace

// A test should ask this before buildJavaJar, processorJars or modernInstaller, which throw when a
// tool cannot be run. legacyInstaller needs no Java tools.
bool javaToolsAvailable() { return ::access("/usr/bin/javac", X_OK) == 0 && ::access("/usr/bin/jar", X_OK) == 0; }

// Empty when there is no runnable Java at that path.
std::string systemJava() {
    if (::access("/usr/bin/java", X_OK) == 0) return "/usr/bin/java";
    return {};
}

// Only classes named in sources are packed. A nested class gets a class file of its own, such as
// Outer$Inner.class, which would be left out of the jar.
std::string buildJavaJar(const std::vector<std::pair<std::string, std::string>>& sources,
                         const std::string& mainClass) {
    TempDir dir;
    const fs::path classes = compile(dir, sources);
    std::vector<std::string> files;
    for (const auto& [cls, text] : sources) files.push_back(util::replaceAll(cls, ".", "/") + ".class");
    return packageJar(dir, classes, files, mainClass, "out.jar");
}

// The jars are built at the first call and shared by all fixtures of the process, since compiling
// is slow. Callers on other threads wait for the first. If the build throws, the flag stays unset
// and the next call tries again.
const LoaderFixtures::ProcessorJars& LoaderFixtures::processorJars() {
    static ProcessorJars jars;
    static std::once_flag once;
    std::call_once(once, [] {
        TempDir dir;
        // Compiled together because ProcB refers to Helper, but packed apart below, so proc-b.jar
        // alone cannot run.
        const fs::path classes =
            compile(dir, {{"fixture.ProcA", kProcA}, {"fixture.ProcB", kProcB}, {"fixture.Helper", kHelper}});
        jars.procA = packageJar(dir, classes, {"fixture/ProcA.class"}, "fixture.ProcA", "proc-a.jar");
        jars.procB = packageJar(dir, classes, {"fixture/ProcB.class"}, "fixture.ProcB", "proc-b.jar");
        jars.helper = packageJar(dir, classes, {"fixture/Helper.class"}, "", "helper.jar");
    });
    return jars;
}

LoaderFixtures::LoaderFixtures() = default;

std::string LoaderFixtures::gameVersion() const { return FixturePublisher::kBase; }

// Cuts the server's base address off: base + "/maven" gives "/maven". A service still set to
// another host throws here, instead of getting a route that no request would reach.
std::string LoaderFixtures::pathOf(const std::string& url) const {
    const std::string base = pub.server().baseUrl();
    if (!util::startsWith(url, base)) throw std::runtime_error("not a fixture address: " + url);
    return url.substr(base.size());
}

json LoaderFixtures::metaElement(const std::string& version, std::optional<bool> stable) {
    json loader = {
        {"separator", "."}, {"build", 1}, {"maven", "net.fabricmc:fabric-loader:" + version}, {"version", version}};
    // Without a value the key is absent, which a reader must tell apart from false.
    if (stable) loader["stable"] = *stable;
    return {{"loader", loader},
            {"intermediary", {{"maven", "net.fabricmc:intermediary:1.21.1"}, {"version", "1.21.1"}, {"stable", true}}},
            {"launcherMeta",
             {{"version", 2}, {"mainClass", {{"client", "net.fabricmc.loader.impl.launch.knot.KnotClient"}}}}}};
}

// The answer is served as given, so an empty array or a malformed element works too. A second game
// version gets a route of its own.
void LoaderFixtures::publishFabricList(const std::string& gameVersion, const json& answer) {
    server().route(pathOf(services::fabricMeta()) + "/v2/versions/loader/" + gameVersion,
                   FixtureRoute::json(answer.dump()));
}

// The same shape as Fabric's list, but below /v3.
void LoaderFixtures::publishQuiltList(const std::string& gameVersion, const json& answer) {
    server().route(pathOf(services::quiltMeta()) + "/v3/versions/loader/" + gameVersion,
                   FixtureRoute::json(answer.dump()));
}

namespace {

json loaderProfile(const std::string& id, const std::string& gameVersion, const std::string& mainClass,
                   const std::string& maven, const std::string& repo) {
    return {{"id", id},
            {"inheritsFrom", gameVersion},
            {"releaseTime", "2024-11-04T15:32:21+0000"},
            {"time", "2024-11-04T15:32:21+0000"},
            {"type", "release"},
            {"mainClass", mainClass},
            {"arguments",
             {{"game", json::array()}, {"jvm", json::array({"-DFabricMcEmu= net.minecraft.client.main.Main "})}}},
            {"libraries",
             json::array({{{"name", "org.ow2.asm:asm:9.7.1"}, {"url", repo}}, {{"name", maven}, {"url", repo}}})}};
}

} // namespace

// Serves the profile alone, not the jars it names. The result is the same JSON that is served, so
// a test can compare an installed version with it.
json LoaderFixtures::publishFabricProfile(const std::string& gameVersion, const std::string& loaderVersion) {
    const json profile = loaderProfile("fabric-loader-" + loaderVersion + "-" + gameVersion, gameVersion,
                                       "net.fabricmc.loader.impl.launch.knot.KnotClient",
                                       "net.fabricmc:fabric-loader:" + loaderVersion, services::fabricMaven() + "/");
    server().route(
        pathOf(services::fabricMeta()) + "/v2/versions/loader/" + gameVersion + "/" + loaderVersion + "/profile/json",
        FixtureRoute::json(profile.dump()));
    return profile;
}

json LoaderFixtures::publishQuiltProfile(const std::string& gameVersion, const std::string& loaderVersion) {
    // The library repository is a fixed address here, while Fabric's is taken from services.
    const json profile =
        loaderProfile("quilt-loader-" + loaderVersion + "-" + gameVersion, gameVersion,
                      "org.quiltmc.loader.impl.launch.knot.KnotClient", "org.quiltmc:quilt-loader:" + loaderVersion,
                      "https://maven.quiltmc.org/repository/release/");
    server().route(
        pathOf(services::quiltMeta()) + "/v3/versions/loader/" + gameVersion + "/" + loaderVersion + "/profile/json",
        FixtureRoute::json(profile.dump()));
    return profile;
}

// The last version is announced as both latest and release, so the order of the list matters. The
// texts go in without XML escaping and must hold no markup characters.
std::string LoaderFixtures::mavenMetadata(const std::string& groupId, const std::string& artifactId,
                                          const std::vector<std::string>& versions) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <groupId>" + groupId +
                      "</groupId>\n  <artifactId>" + artifactId + "</artifactId>\n  <versioning>\n";
    // An empty list has no last element to name; the document then keeps an empty versions
    // element.
    if (!versions.empty()) {
        xml += "    <latest>" + versions.back() + "</latest>\n    <release>" + versions.back() + "</release>\n";
    }
    xml += "    <versions>\n";
    for (const std::string& v : versions) xml += "      <version>" + v + "</version>\n";
    xml += "    </versions>\n    <lastUpdated>20241104153221</lastUpdated>\n  </versioning>\n</metadata>\n";
    return xml;
}

// The versions go in as given. forgeInstallerRoute puts the game version in front by itself, so
// the entries here have to bear it already, as in "1.21.1-52.0.1".
void LoaderFixtures::publishForgeMetadata(const std::vector<std::string>& versions) {
    server().route(pathOf(services::forgeMaven()) + "/net/minecraftforge/forge/maven-metadata.xml",
                   FixtureRoute::ok(mavenMetadata("net.minecraftforge", "forge", versions), "text/xml"));
}

// promos is only the inner object. The promotions come from the file host, a separate service
// address from the Maven repository.
void LoaderFixtures::publishForgePromotions(const json& promos) {
    const json doc = {{"homepage", "https://files.minecraftforge.net/net/minecraftforge/forge/"}, {"promos", promos}};
    server().route(pathOf(services::forgeFileHost()) + "/net/minecraftforge/forge/promotions_slim.json",
                   FixtureRoute::json(doc.dump()));
}

void LoaderFixtures::publishNeoForgeMetadata(bool forgeName, const std::vector<std::string>& versions) {
    // The name goes into both the route and the document, so the two agree. The path starts with
    // /releases, which the Forge one lacks.
    const std::string artifact = forgeName ? "forge" : "neoforge";
    server().route(pathOf(services::neoForgeMaven()) + "/releases/net/neoforged/" + artifact + "/maven-metadata.xml",
                   FixtureRoute::ok(mavenMetadata("net.neoforged", artifact, versions), "text/xml"));
}

std::string LoaderFixtures::forgeInstallerRoute(const std::string& fullVersion) const {
    const std::string v = gameVersion() + "-" + fullVersion;
    return pathOf(services::forgeMaven()) + "/net/minecraftforge/forge/" + v + "/forge-" + v + "-installer.jar";
}

void LoaderFixtures::publishForgeInstaller(const std::string& fullVersion, const std::string& bytes,
                                           std::optional<std::string> publishedSha1) {
    const std::string route = forgeInstallerRoute(fullVersion);
    server().route(route, FixtureRoute::ok(bytes, "application/java-archive"));
    // The sum file is served beside the jar. A given sum is not checked against the bytes, which
    // makes a download that fails its check; an empty string is served as an empty file.
    server().route(route + ".sha1", FixtureRoute::ok(publishedSha1.value_or(sha1(bytes)), "text/plain"));
}

// Makes an installer with processors for the client. Contents are fixed first, then their hashes
// go into the version and the profile, and the zip is packed last. An install should skip the
// server processor, let ProcA write the patched jar, then let ProcB write the mappings. Each call
// registers the processor routes again, so a test that wants to break one has to do it afterwards.
ModernInstaller LoaderFixtures::modernInstaller(const ModernInstallerOptions& options) {
    const ProcessorJars& jars = processorJars();
    const std::string gv = gameVersion();
    ModernInstaller inst;
    inst.fullVersion = options.loaderVersion;
    inst.versionId = gv + "-forge-" + inst.fullVersion;
    const std::string forgeVersion = gv + "-" + inst.fullVersion;
    const std::string maven = services::forgeMaven();

    // processor programs, published as libraries of the install profile
    const std::string procAPath = "net/fixture/proc-a/1.0/proc-a-1.0.jar";
    const std::string procBPath = "net/fixture/proc-b/1.0/proc-b-1.0.jar";
    inst.helperPath = "net/fixture/helper/1.0/helper-1.0.jar";
    server().route(pathOf(maven) + "/" + procAPath, FixtureRoute::ok(jars.procA));
    server().route(pathOf(maven) + "/" + procBPath, FixtureRoute::ok(jars.procB));
    // The helper lies in a repository of its own, and its route is handed out because the profile
    // gives no full address for it.
    inst.helperRoute = pathOf(maven) + "/helper-repo/" + inst.helperPath;
    server().route(inst.helperRoute, FixtureRoute::ok(jars.helper));

    // A path set by the test replaces the usual one both in the version's library entry and in the
    // name inside the zip.
    inst.universalPath = options.carriedLibraryPath.empty()
                             ? "net/minecraftforge/forge/" + forgeVersion + "/forge-" + forgeVersion + "-universal.jar"
                             : options.carriedLibraryPath;
    // The class entry is only the class-file magic and a word: enough for a zip member, not for a
    // JVM to load.
    inst.universalContent = makeZip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"},
                                     {"net/minecraftforge/fml/Fixture.class", "\xCA\xFE\xBA\xBE universal"}});
    inst.binpatchContent = "LZMA fixture binary patches";
    inst.patchedPath = "net/minecraftforge/forge/" + forgeVersion + "/forge-" + forgeVersion + "-client.jar";
    // Must match what ProcA writes, here "patched:LZMA fixture binary patches", or the output hash
    // would fail in a good install.
    inst.patchedContent = "patched:" + inst.binpatchContent;
    // The place of net.fixture:mappings:1.0:mappings@txt, where the part after the version is the
    // classifier and the part after @ the extension.
    inst.mappingsPath = "net/fixture/mappings/1.0/mappings-1.0-mappings.txt";
    inst.mappingsContent = "mappings for client\n";

    // The library's url is empty because its file comes out of the installer, from maven/ plus the
    // artifact's path.
    inst.version = {
        {"id", inst.versionId},
        {"inheritsFrom", gv},
        {"type", "release"},
        {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
        {"arguments", {{"game", json::array({"--launchTarget", "forgeclient"})}}},
        {"libraries",
         json::array({{{"name", "net.minecraftforge:forge:" + forgeVersion + ":universal"},
                       {"downloads", {{"artifact", artifactOf(inst.universalPath, "", inst.universalContent)}}}}})},
    };

    // Both programs append to this one file, so it shows which processors ran, in what order and
    // how often. A good first install leaves proc-a and proc-b, one line each; a second proc-a
    // means the server step ran too.
    const std::string runLog = "{ROOT}/processor-runs.log";
    json procB = {{"sides", json::array({"client", "server"})},
                  {"jar", "net.fixture:proc-b:1.0"},
                  {"classpath", json::array({"net.fixture:helper:1.0"})},
                  {"args", json::array({"--output", "{MAPPINGS}", "--side", "{SIDE}", "--log", runLog})},
                  {"outputs", {{"{MAPPINGS}", "{MAPPINGS_SHA}"}}}};
    if (options.failingProcessor) {
        // The value "yes" is needed because ProcB reads pairs. With --fail alone there are 7
        // arguments, and the loop stops at index 6 since 6 + 1 is not below 7; with 8 the pair is
        // read.
        procB["args"].push_back("--fail");
        procB["args"].push_back("yes");
    }

    // Data values come in three forms: a leading "/" names a file inside the installer, brackets
    // hold a Maven coordinate, single quotes a literal. Arguments and outputs refer to them by key
    // in braces. The first processor is for the server only and the second names no sides, so it
    // runs on each. wrongOutputSha changes only the hash expected of the patched jar; ProcA still
    // writes the same bytes. binpatchData changes only the path named, not the entry stored in the
    // zip.
    inst.profile = {
        {"spec", 1},
        {"profile", "forge"},
        {"version", inst.versionId},
        {"json", "/version.json"},
        {"minecraft", gv},
        {"data",
         {{"BINPATCH",
           {{"client", options.binpatchData.empty() ? "/data/client.lzma" : options.binpatchData},
            {"server", "/data/server.lzma"}}},
          {"PATCHED", {{"client", "[net.minecraftforge:forge:" + forgeVersion + ":client]"}}},
          {"PATCHED_SHA",
           {{"client", "'" + (options.wrongOutputSha ? std::string(40, '0') : sha1(inst.patchedContent)) + "'"}}},
          {"MAPPINGS", {{"client", "[net.fixture:mappings:1.0:mappings@txt]"}}},
          {"MAPPINGS_SHA", {{"client", "'" + sha1(inst.mappingsContent) + "'"}}}}},
        {"processors", json::array({
                           {{"sides", json::array({"server"})},
                            {"jar", "net.fixture:proc-a:1.0"},
                            {"args", json::array({"--server", "yes", "--log", runLog})}},
                           {{"jar", "net.fixture:proc-a:1.0"},
                            {"classpath", json::array()},
                            {"args", json::array({"--input", "{MINECRAFT_JAR}", "--patch", "{BINPATCH}", "--output",
                                                  "{PATCHED}", "--log", runLog})},
                            {"outputs", {{"{PATCHED}", "{PATCHED_SHA}"}}}},
                           procB,
                       })},
        {"libraries", json::array({
                          {{"name", "net.fixture:proc-a:1.0"},
                           {"downloads", {{"artifact", artifactOf(procAPath, maven + "/" + procAPath, jars.procA)}}}},
                          {{"name", "net.fixture:proc-b:1.0"},
                           {"downloads", {{"artifact", artifactOf(procBPath, maven + "/" + procBPath, jars.procB)}}}},
                          // no downloads: looked for below its "url", which lacks the final "/"
                          {{"name", "net.fixture:helper:1.0"}, {"url", maven + "/helper-repo"}},
                      })},
    };

    std::string profileText = inst.profile.dump(2);
    // The three bytes are a UTF-8 byte order mark, which a strict JSON reader may refuse.
    // version.json gets none.
    if (options.byteOrderMark) profileText = "\xEF\xBB\xBF" + profileText;
    // Entry names have no leading slash, so "/data/client.lzma" in the profile means
    // data/client.lzma here.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"install_profile.json", profileText},      {"version.json", inst.version.dump(2)},
        {"data/client.lzma", inst.binpatchContent}, {"data/server.lzma", "server patches"},
        {"big_logo.png", "\x89PNG logo"},
    };
    // an escaping path cannot be stored; the installer's profile names it anyway
    if (isSafeEntryPath("maven/" + inst.universalPath))
        entries.emplace_back("maven/" + inst.universalPath, inst.universalContent);
    // The zip holds the texts as they are now; changing inst.profile or inst.version afterwards
    // does not alter the bytes.
    inst.bytes = makeZip(entries);
    return inst;
}

// The older form has no processors and no separate version file: the version sits in the profile
// under versionInfo. Nothing is registered on the server.
LegacyInstaller LoaderFixtures::legacyInstaller(const std::string& fullVersion, bool withId, bool byteOrderMark) {
    const std::string gv = gameVersion();
    const std::string forgeVersion = gv + "-" + fullVersion;
    LegacyInstaller inst;
    // The installed name lacks "-universal", while the entry in the zip has it, so an install must
    // take the name from the coordinate in "path" and not from "filePath".
    inst.universalPath = "net/minecraftforge/forge/" + forgeVersion + "/forge-" + forgeVersion + ".jar";
    inst.universalContent = makeZip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"},
                                     {"cpw/mods/fml/common/Loader.class", "\xCA\xFE\xBA\xBE legacy"}});
    // Arguments are one string with ${...} places, not lists. The release time lies before 1970
    // and so is negative as Unix time. The launchwrapper library has no url at all, so its
    // repository has to come from a default.
    inst.versionInfo = {
        {"time", "2014-06-25T15:35:33-0500"},
        {"releaseTime", "1960-01-01T00:00:00-0700"},
        {"type", "release"},
        {"minecraftArguments",
         "--username ${auth_player_name} --version ${version_name} --tweakClass "
         "cpw.mods.fml.common.launcher.FMLTweaker"},
        {"mainClass", "net.minecraft.launchwrapper.Launch"},
        {"libraries", json::array({{{"name", "net.minecraftforge:forge:" + forgeVersion},
                                    {"url", "http://files.minecraftforge.net/maven/"}},
                                   {{"name", "net.minecraft:launchwrapper:1.12"}}})},
    };
    // Must come before the profile is built, which copies versionInfo. Without the id, the same
    // text is still found as "target" in the install part.
    if (withId) inst.versionInfo["id"] = gv + "-Forge" + fullVersion;
    const json profile = {
        {"install",
         {{"profileName", "Forge"},
          {"target", gv + "-Forge" + fullVersion},
          {"path", "net.minecraftforge:forge:" + forgeVersion},
          {"version", "Forge " + fullVersion},
          {"filePath", "forge-" + forgeVersion + "-universal.jar"},
          {"welcome", "Welcome to the simple Forge installer."},
          {"minecraft", gv},
          {"logo", "/big_logo.png"}}},
        {"versionInfo", inst.versionInfo},
    };
    std::string text = profile.dump(2);
    if (byteOrderMark) text = "\xEF\xBB\xBF" + text;
    // The universal jar lies at the top of the zip, under exactly the name that "filePath" gives.
    inst.bytes = makeZip({{"install_profile.json", text},
                          {"forge-" + forgeVersion + "-universal.jar", inst.universalContent},
                          {"big_logo.png", "\x89PNG logo"}});
    return inst;
}

} // namespace mc::test
