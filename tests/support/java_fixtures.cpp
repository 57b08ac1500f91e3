/*
 * Fakes what a launcher meets when it looks for, runs or downloads Java. publishRuntime and
 * publishAdoptium hash the very bytes they serve, build the JSON answer around them and register
 * both as routes on srv. The members index and adoptium gather what has been published, while
 * their routes hold copies, so a change shows only once setIndex or serveAdoptium has run.
 * Settings of the whole process point at the server while a JavaServices lives, so two of them
 * must be destroyed in the reverse order of their making.
 */
#include "support/java_fixtures.h"

#include <sys/stat.h>

#include <stdexcept>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/settings.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mc::test {

namespace {

// The constructor saves these and the destructor puts them back. A further setting redirected in
// the constructor has to be listed here, or its test value outlives the object.
const char* const kSettingKeys[] = {"service_java_runtimes", "service_adoptium_api"};

// The image type is left out because it travels in the query string: one route per major answers
// for all of them.
std::string adoptiumPath(int major) { return "/adoptium/v3/assets/latest/" + std::to_string(major) + "/hotspot"; }

} // namespace

// version is pasted into single-quoted shell text, so it must hold no single quote. The script
// ends with the status of its last echo, whatever its arguments.
std::string fakeJavaScript(const std::string& version) {
    // "1.8.0_392" is platform version "1.8", "17.0.8" is "17"
    const std::size_t cut = version.find('.', version.starts_with("1.") ? 2 : 0);
    // Without a dot, as in "21", the whole version is taken. For "1.8.0_392" the search starts at
    // index 2, which skips the dot at 1 and stops at 3.
    const std::string spec = version.substr(0, cut == std::string::npos ? version.size() : cut);
    return "#!/bin/sh\n"
           "if [ \"$1\" = -XshowSettings:properties ]; then\n"
           "  echo 'Property settings:' >&2\n"
           "  echo '    java.home = /opt/fake' >&2\n"
           "  echo '    java.specification.version = " + spec + "' >&2\n"
           "  echo '    java.version = " + version + "' >&2\n"
           "  echo '    java.vm.specification.version = " + spec + "' >&2\n"
           "  echo >&2\n"
           "fi\n"
           "echo 'openjdk version \"" + version + "\" 2023-07-18' >&2\n"
           "echo 'OpenJDK Runtime Environment (build " + version + "+7)' >&2\n"
           "echo 'OpenJDK 64-Bit Server VM (build " + version + "+7, mixed mode, sharing)' >&2\n";
}

void writeFakeJava(const fs::path& path, const std::string& version) {
    writeTextFile(path, fakeJavaScript(version));
    // chmod sets the mode exactly; bits asked for at creation would be cut by the umask.
    if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + path.string());
}

std::string makeTarGz(const fs::path& dir, const std::vector<std::string>& members,
                      const std::vector<std::string>& options) {
    // Archive and log get a folder of their own, so packing "." cannot pick them up.
    TempDir out;
    const fs::path archive = out / "a.tar.gz";
    std::vector<std::string> argv{"/usr/bin/tar"};
    argv.insert(argv.end(), options.begin(), options.end());
    // f takes the next argument as the archive's name and -C applies to the names after it, so
    // this order is fixed.
    argv.insert(argv.end(), {"-czf", archive.string(), "-C", dir.string()});
    argv.insert(argv.end(), members.begin(), members.end());
    if (runProgram(argv, out / "tar.log") != 0)
        throw std::runtime_error("tar failed: " + util::readFile(out / "tar.log").value_or(""));
    auto bytes = util::readFile(archive);
    if (!bytes) throw std::runtime_error("tar wrote no archive");
    return *bytes;
}

// The old values must be read before the new ones are set. srv is a member and so already built,
// which is why its address can be used here.
JavaServices::JavaServices() {
    for (const char* key : kSettingKeys) savedSettings[key] = Settings::instance().get(key);
    Settings::instance().set("service_java_runtimes", json(srv.baseUrl() + "/java"));
    Settings::instance().set("service_adoptium_api", json(srv.baseUrl() + "/adoptium"));
    setIndex(json::object());
}

// The body runs before the members are destroyed, so the settings stop pointing at the server
// before it goes.
JavaServices::~JavaServices() {
    for (const auto& [key, value] : savedSettings) Settings::instance().set(key, value);
}

// The name is the route, so two entries with different bytes need different names.
json JavaServices::fileEntry(const std::string& name, const std::string& bytes, bool executable) {
    const std::string path = "/files/" + name;
    srv.route(path, FixtureRoute::ok(bytes));
    json raw = {{"sha1", hash::sha1Hex(bytes)}, {"size", bytes.size()}, {"url", srv.url(path)}};
    // The publisher also offers lzma downloads; only raw is read.
    json lzma = {{"sha1", std::string(40, '0')}, {"size", 1}, {"url", srv.url(path + ".lzma")}};
    return {{"type", "file"}, {"executable", executable}, {"downloads", {{"raw", raw}, {"lzma", lzma}}}};
}

// The bytes are served from this call on; the list itself only once publishRuntime gets it. The
// link's target counts from the link's own folder: legal/java.compiler plus ../java.base/LICENSE
// gives legal/java.base/LICENSE.
json JavaServices::standardFiles(const std::string& version) {
    // Served below the version, so runtimes of several versions can live side by side.
    const std::string at = version + "/";
    return {
        {"bin", {{"type", "directory"}}},
        {"bin/java", fileEntry(at + "bin/java", fakeJavaScript(version), true)},
        {"lib", {{"type", "directory"}}},
        {"lib/libjli.so", fileEntry(at + "lib/libjli.so", "not really a library\n", false)},
        {"legal/java.base/LICENSE", fileEntry(at + "legal/java.base/LICENSE", "GPLv2 with the classpath exception\n", false)},
        {"legal/java.compiler/LICENSE", {{"type", "link"}, {"target", "../java.base/LICENSE"}}},
        {"conf/empty", {{"type", "directory"}}},
    };
}

std::string JavaServices::publishRuntime(const std::string& component, const std::string& versionName,
                                         const json& files, const std::string& platformKey) {
    const std::string path = "/java/manifests/" + platformKey + "/" + component + ".json";
    // One dump is hashed, measured and served, so the three agree to the byte.
    const std::string text = json{{"files", files}}.dump();
    srv.route(path, FixtureRoute::json(text));
    json build = {
        {"availability", {{"group", 1}, {"progress", 100}}},
        {"manifest", {{"sha1", hash::sha1Hex(text)}, {"size", text.size()}, {"url", srv.url(path)}}},
        {"version", {{"name", versionName}, {"released", "2023-07-18T00:00:00+00:00"}}},
    };
    // Replaces an earlier build of the same component and platform and keeps the others. Throws if
    // setIndex last put in something that takes no keys, such as an array.
    index[platformKey][component] = json::array({build});
    // This assigns the member to itself, which json bears because its assignment works on a copy.
    setIndex(index);
    return path;
}

void JavaServices::setIndex(const json& value) {
    index = value;
    srv.route(kIndexPath, FixtureRoute::json(value.dump()));
}

void JavaServices::publishAdoptium(int major, const std::string& imageType, const std::string& archiveName,
                                   const std::string& archive, const std::string& semver,
                                   std::optional<std::string> checksum) {
    // The archive's name may be anything a test wants; the address stays plain.
    const std::string path = "/downloads/" + std::to_string(major) + "/" + imageType + "/package";
    // Only major and image type are in the path, so each such pair has one archive at a time.
    srv.route(path, FixtureRoute::ok(archive));
    json package = {{"link", srv.url(path)}, {"name", archiveName}, {"size", archive.size()}};
    // A given sum is not compared with the archive, so a test can announce a wrong one.
    const std::string sum = checksum ? *checksum : hash::sha256Hex(archive);
    if (!sum.empty()) package["checksum"] = sum;
    json release = {
        {"binary", {{"architecture", "x64"}, {"image_type", imageType}, {"os", "linux"}, {"package", package}}},
        {"release_name", "jdk-" + semver},
        {"vendor", "eclipse"},
        {"version", {{"major", major}, {"semver", semver}}},
    };
    adoptium[major][imageType] = json::array({release}).dump();
    serveAdoptium(major);
}

// Answers 200 with an empty list, whereas an image type that was never published gets a 404 from
// the same route.
void JavaServices::publishAdoptiumEmpty(int major, const std::string& imageType) {
    adoptium[major][imageType] = "[]";
    serveAdoptium(major);
}

void JavaServices::serveAdoptium(int major) {
    // The handler owns a copy of the answers, so a request never reads the map while a test
    // changes it. That is why each change is followed by a call of this method.
    const auto answers = adoptium[major];
    FixtureRoute route;
    route.handler = [answers](const httplib::Request& req, httplib::Response& res) {
        auto it = answers.find(req.get_param_value("image_type"));
        if (it == answers.end()) {
            res.status = 404;
            res.set_content(R"({"errorMessage":"No releases match the request"})", "application/json");
            return;
        }
        res.status = 200;
        res.set_content(it->second, "application/json");
    };
    srv.route(adoptiumPath(major), std::move(route));
}

std::vector<std::string> JavaServices::adoptiumQueries() const {
    std::vector<std::string> out;
    // Archive downloads lie under /downloads/ and are left out.
    for (const auto& r : srv.requests())
        if (r.path.rfind("/adoptium/", 0) == 0) out.push_back(r.path + "?" + r.query);
    return out;
}

std::string JavaServices::adoptiumTarGz(const std::string& top, const std::string& version) {
    TempDir dir;
    writeFakeJava(dir / top / "bin" / "java", version);
    writeTextFile(dir / top / "lib" / "modules", "modules of " + version + "\n");
    writeTextFile(dir / top / "release", "JAVA_VERSION=\"" + version + "\"\n");
    // Naming only top makes tar walk the folder, so each member's name begins with it.
    return makeTarGz(dir.path(), {top});
}

} // namespace mc::test
