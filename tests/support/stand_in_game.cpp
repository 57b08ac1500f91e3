/*
 * Compiles a small Java program with the machine's own JDK, publishes it as a game version on the
 * fixture servers, and reads back what the program wrote when it ran. machineJava finds the JDK,
 * standInJar turns the source into jar bytes, and the StandInVersion constructor publishes those
 * bytes with two library entries, a version description and a Java runtime. The JDK lookup and the
 * jar are cached for the whole process, so later versions reuse them. readStandInRecord works on
 * the game folder after a launch.
 */
#include "support/stand_in_game.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/archive/zip.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/process.h"
#include "support/build_paths.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mc::test {

namespace {

// Takes the first folder on PATH that holds a regular file of this name. The result is canonical,
// with symlinks resolved: machineJava climbs two levels from it to the JDK's home, which would go
// wrong from a link such as /usr/bin/javac.
std::optional<fs::path> onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    for (const std::string& dir : util::split(path, ':', false)) {
        std::error_code ec;
        fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && fs::is_regular_file(candidate, ec)) return fs::canonical(candidate, ec);
    }
    return std::nullopt;
}

// Reads the major number from the text of java -version, where the old scheme puts it second:
// version "17.0.2" gives 17, while version "1.8.0_392" loses its "1." and gives 8. The 9 skips the
// length of the searched text, and atoi stops at the first character that is not a digit. Without
// a banner the result is 0, which machineJava treats as no JDK.
int majorOf(const std::string& banner) {
    const auto at = banner.find("version \"");
    if (at == std::string::npos) return 0;
    std::string v = banner.substr(at + 9);
    if (util::startsWith(v, "1.")) v = v.substr(2);
    return std::atoi(v.c_str());
}

// Writes the archive to a temporary folder and returns its bytes, because publishFile takes
// contents. Entries keep the order given, and a failed step throws with its name.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    TempDir dir;
    ZipWriter zip;
    if (!zip.open(dir / "a.zip")) throw std::runtime_error("stand-in zip: cannot open");
    for (const auto& [name, bytes] : entries)
        if (!zip.addBytes(name, bytes)) throw std::runtime_error("stand-in zip: cannot add " + name);
    if (!zip.finish()) throw std::runtime_error("stand-in zip: cannot write");
    return util::readFile(dir / "a.zip").value_or("");
}

// A library entry needs its path below the libraries folder as well as the published file's
// record, so the path is added to a copy of that record.
json artifact(const PublishedFile& f, const std::string& path) {
    json r = f.record();
    r["path"] = path;
    return r;
}

} // namespace

std::optional<MachineJava> machineJava() {
    // The search runs once, on the first call, and a missing JDK is remembered too. Changing PATH
    // later in the process has no effect.
    static const std::optional<MachineJava> found = []() -> std::optional<MachineJava> {
        auto javac = onPath("javac");
        if (!javac) return std::nullopt;
        MachineJava jdk;
        jdk.home = javac->parent_path().parent_path();
        std::error_code ec;
        if (!fs::exists(jdk.home / "bin" / "java", ec) || !fs::exists(jdk.home / "bin" / "jar", ec)) return std::nullopt;
        jdk.major = majorOf(runCapture(jdk.home / "bin" / "java", {"-version"}, {}, 30).output);
        if (jdk.major == 0) return std::nullopt;
        return jdk;
    }();
    return found;
}

const std::string& standInJar(const MachineJava& jdk) {
    // The lock is held through the whole build, so threads that arrive meanwhile wait and then get
    // the same jar. The string is filled only after both tools succeed: a failed build leaves it
    // empty and the next call tries again. Once filled it is not changed, which keeps the returned
    // reference valid.
    static std::mutex mutex;
    static std::string jar;
    std::lock_guard lock(mutex);
    if (!jar.empty()) return jar;
    TempDir dir;
    const fs::path source = mc::test::sourceDir() / "tests" / "support" / "stand_in" / "Main.java";
    CaptureResult r = runCapture(jdk.home / "bin" / "javac",
                                 {"--release", "8", "-encoding", "UTF-8", "-nowarn", "-d",
                                  util::pathToUtf8(dir / "classes"), util::pathToUtf8(source)},
                                 dir.path(), 180);
    if (r.exitCode != 0) throw std::runtime_error("javac failed: " + r.output);
    // With -C and "." the entries start at the package folders, not at "classes/", as the class
    // loader needs to find the main class.
    r = runCapture(jdk.home / "bin" / "jar",
                   {"cf", util::pathToUtf8(dir / "client.jar"), "-C", util::pathToUtf8(dir / "classes"), "."},
                   dir.path(), 120);
    if (r.exitCode != 0) throw std::runtime_error("jar failed: " + r.output);
    jar = util::readFile(dir / "client.jar").value_or("");
    if (jar.empty()) throw std::runtime_error("jar wrote nothing");
    return jar;
}

std::string StandInRecord::after(const std::string& arg) const {
    // Writing the bound as i + 1 < size keeps it right for an empty list, where size - 1 would
    // wrap around. The first match wins, and an argument in last place has no value.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == arg) return args[i + 1];
    return {};
}

std::optional<StandInRecord> readStandInRecord(const fs::path& gameDir) {
    auto text = util::readFile(gameDir / "standin-launch.txt");
    if (!text) return std::nullopt;
    StandInRecord rec;
    for (const std::string& line : util::split(*text, '\n', false)) {
        // Only the first '=' separates, so "arg=a=b" gives the argument "a=b". Lines without one
        // are skipped, and of a repeated key other than arg the last value stays.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        if (key == "arg") rec.args.push_back(line.substr(eq + 1));
        else rec.values[key] = line.substr(eq + 1);
    }
    return rec;
}

StandInVersion::StandInVersion(FixturePublisher& pub, JavaServices& java, const MachineJava& jdk) {
    clientJar = standInJar(jdk);
    const PublishedFile client = pub.publishFile(kClientJarPath, clientJar);

    nativeBytes = "stand-in native library";
    const std::string nativesPath = "org/fixture/standin-natives/1.0/standin-natives-1.0-natives-linux.jar";
    const std::string nativesMainPath = "org/fixture/standin-natives/1.0/standin-natives-1.0.jar";
    libraryPath = "org/fixture/standin-lib/1.0/standin-lib-1.0.jar";
    // The jar holds a META-INF entry beside the library because the description below excludes
    // META-INF/ from extraction, so the exclusion has something to act on.
    const PublishedFile natives = pub.publishFile(
        "/maven/" + nativesPath,
        zipOf({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {kNativeName, nativeBytes}}));
    const PublishedFile nativesMain = pub.publishFile(
        "/maven/" + nativesMainPath, zipOf({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}}));
    const PublishedFile library = pub.publishFile(
        "/maven/" + libraryPath,
        zipOf({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"standin/lib.txt", "library"}}));

    const json& base = pub.description(FixturePublisher::kBase);
    // Each list holds one conditional allow rule, so what it guards applies only where the
    // condition is met. On Linux the jvm arguments gain -Dstandin.linux=true and not
    // -Dstandin.windows=true.
    const json onLinux = json::array({{{"action", "allow"}, {"os", {{"name", "linux"}}}}});
    const json onWindows = json::array({{{"action", "allow"}, {"os", {{"name", "windows"}}}}});
    const json demo = json::array({{{"action", "allow"}, {"features", {{"is_demo_user", true}}}}});
    const json quickPlay = json::array({{{"action", "allow"}, {"features", {{"is_quick_play_multiplayer", true}}}}});
    // The values under rules come both as a plain string and as an array, so a launch has to read
    // both forms. Assets and logging are taken over from the base version, which must already be
    // described by the publisher.
    pub.publishVersion({
        {"id", kVersion},
        {"type", "release"},
        {"mainClass", kMainClass},
        {"assets", base["assets"]},
        {"assetIndex", base["assetIndex"]},
        {"downloads", {{"client", client.record()}}},
        {"logging", base["logging"]},
        {"javaVersion", {{"component", kJavaComponent}, {"majorVersion", jdk.major}}},
        {"arguments",
         {{"game", json::array({"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                                "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex",
                                "${assets_index_name}", "--uuid", "${auth_uuid}", "--accessToken",
                                "${auth_access_token}", "--userType", "${user_type}", "--versionType",
                                "${version_type}", {{"rules", demo}, {"value", "--demo"}},
                                {{"rules", quickPlay}, {"value", json::array({"--quickPlayMultiplayer",
                                                                              "${quickPlayMultiplayer}"})}}})},
          {"jvm", json::array({{{"rules", onWindows}, {"value", "-Dstandin.windows=true"}},
                               {{"rules", onLinux}, {"value", json::array({"-Dstandin.linux=true"})}},
                               "-Djava.library.path=${natives_directory}", "-cp", "${classpath}"})}}},
        {"libraries",
         json::array({
             {{"name", "org.fixture:standin-lib:1.0"}, {"downloads", {{"artifact", artifact(library, libraryPath)}}}},
             {{"name", "org.fixture:standin-natives:1.0"},
              {"natives", {{"linux", "natives-linux"}}},
              {"extract", {{"exclude", json::array({"META-INF/"})}}},
              {"downloads",
               {{"artifact", artifact(nativesMain, nativesMainPath)},
                {"classifiers", {{"natives-linux", artifact(natives, nativesPath)}}}}}},
         })},
    });

    // bin/java hands over to the machine's Java, so the process is a real JVM
    const std::string script =
        "#!/bin/sh\nexec '" + util::pathToUtf8(jdk.home / "bin" / "java") + "' \"$@\"\n";
    // The component name and major number match javaVersion in the description above, which ties
    // the version to this runtime.
    java.publishRuntime(kJavaComponent, std::to_string(jdk.major),
                        {{"bin", {{"type", "directory"}}}, {"bin/java", java.fileEntry("standin/bin/java", script, true)}});
}

} // namespace mc::test
