// Helper program of bench/install: publishes a game version made from real
// descriptions (contents generated to the listed sizes), installs it with
// mc::installGameFiles and times the no-op re-check.
//
//   bench_install port
//   bench_install publish INDEX.json VERSION.json SERVE_DIR BASE_URL LIST
//   bench_install install BASE_URL DATA_DIR ID
//   bench_install recheck BASE_URL DATA_DIR ID
//
// publish writes the publisher's layout below SERVE_DIR (served at BASE_URL)
// and LIST, "url output" lines naming every URL an install of the version
// asks for and the file it becomes below the data folder. It prints the
// version id.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/http.h"
#include "install/game_files.h"
#include "install/resolve.h"
#include "install/version_files.h"
#include "platform/platform.h"
#include "support/service_mirror.h"
#include "bench_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {


void pointServicesAt(const std::string& base) {
    for (const auto& [key, suffix] : mc::test::kServiceMirrorPaths) mc::Settings::instance().set<std::string>(key, base + suffix);
}

// splitmix64: fast, and every file gets its own content.
std::string randomBytes(std::int64_t size, std::uint64_t seed) {
    std::string buf(static_cast<std::size_t>(size), '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::size_t i = 0;
    for (; i + 8 <= buf.size(); i += 8) {
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(&buf[i], &z, 8);
    }
    for (; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 31 + seed);
    return buf;
}

void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

json readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return json::parse(in);
}

class Publisher {
public:
    Publisher(fs::path dir, std::string base) : dir(std::move(dir)), base(std::move(base)) {}

    // Serves bytes at a server path ("/x/y"); returns {sha1, size, url}.
    json file(const std::string& path, const std::string& bytes) {
        writeFile(dir / path.substr(1), bytes);
        return {{"sha1", mc::hash::sha1Hex(bytes)}, {"size", bytes.size()}, {"url", base + path}};
    }
    // A generated stand-in for a published file of this size.
    json generated(const std::string& path, std::int64_t size) { return file(path, randomBytes(size, ++seed)); }
    // Generated content of this size at the asset host; returns its hash.
    std::string object(std::int64_t size) {
        const std::string bytes = randomBytes(size, ++seed);
        const std::string h = mc::hash::sha1Hex(bytes);
        writeFile(dir / "assets" / h.substr(0, 2) / h, bytes);
        return h;
    }
    const std::string& baseUrl() const { return base; }

private:
    fs::path dir;
    std::string base;
    std::uint64_t seed = 0;
};

int publish(const std::string& indexPath, const std::string& versionPath, const fs::path& serveDir,
            const std::string& base, const std::string& listPath) {
    Publisher pub(serveDir, base);
    json version = readJson(versionPath);
    const std::string id = version.at("id").get<std::string>();

    // Asset objects: one generated content per distinct hash, so names sharing
    // an object still share one.
    json index = readJson(indexPath);
    std::map<std::string, std::string> rehash;
    std::int64_t totalSize = 0;
    for (auto& [name, obj] : index.at("objects").items()) {
        const std::string old = obj.at("hash").get<std::string>();
        const std::int64_t size = obj.at("size").get<std::int64_t>();
        auto it = rehash.find(old);
        if (it == rehash.end()) {
            it = rehash.emplace(old, pub.object(size)).first;
            totalSize += size;
        }
        obj["hash"] = it->second;
    }
    const std::string indexId = version.value("assets", std::string("5"));
    const std::string indexText = index.dump();
    const std::string indexSha = mc::hash::sha1Hex(indexText);
    json indexRecord = pub.file("/v1/packages/" + indexSha + "/" + indexId + ".json", indexText);
    indexRecord["id"] = indexId;
    indexRecord["totalSize"] = totalSize;
    version["assetIndex"] = indexRecord;

    // Client, logging file and every library row (all OSes) at their sizes.
    json& client = version["downloads"]["client"];
    client = pub.generated("/v1/objects/client/" + id + ".jar", client.at("size").get<std::int64_t>());
    if (version.contains("logging")) {
        json& f = version["logging"]["client"]["file"];
        const std::string name = f.at("id").get<std::string>();
        json rec = pub.generated("/v1/objects/logging/" + name, f.at("size").get<std::int64_t>());
        rec["id"] = name;
        f = rec;
    }
    for (json& lib : version.at("libraries")) {
        if (!lib.contains("downloads")) continue;
        auto replace = [&](json& art) {
            const std::string path = art.at("path").get<std::string>();
            json rec = pub.generated("/maven/" + path, art.at("size").get<std::int64_t>());
            rec["path"] = path;
            art = rec;
        };
        json& d = lib["downloads"];
        if (d.contains("artifact")) replace(d["artifact"]);
        if (d.contains("classifiers"))
            for (auto& [k, art] : d["classifiers"].items()) replace(art);
    }

    const std::string versionText = version.dump(2);
    const json versionRecord =
        pub.file("/v1/packages/" + mc::hash::sha1Hex(versionText) + "/" + id + ".json", versionText);
    const json manifest = {
        {"latest", {{"release", id}, {"snapshot", id}}},
        {"versions", json::array({{{"id", id},
                                   {"type", version.value("type", "release")},
                                   {"url", versionRecord["url"]},
                                   {"time", version.value("time", "")},
                                   {"releaseTime", version.value("releaseTime", "")},
                                   {"sha1", versionRecord["sha1"]},
                                   {"complianceLevel", 1}}})},
    };
    pub.file("/mc/game/version_manifest_v2.json", manifest.dump());

    // The URLs an install asks for, found by resolving the description the
    // way the launcher does (rules of this system), from a scratch folder.
    const fs::path scratch = serveDir.parent_path() / "resolve-scratch";
    mc::paths::init(scratch);
    pointServicesAt(base);
    writeFile(mc::versions::versionJsonPath(id), versionText);
    const mc::ResolvedVersion v = mc::resolveVersion(id, false);
    std::ofstream list(listPath);
    auto entry = [&](const std::string& url, const fs::path& target) {
        list << url << " " << target.lexically_relative(scratch).generic_string() << "\n";
    };
    entry(base + "/mc/game/version_manifest_v2.json", mc::paths::versionsDir() / "version_manifest_v2.json");
    entry(versionRecord["url"].get<std::string>(), mc::versions::versionJsonPath(id));
    entry(indexRecord["url"].get<std::string>(), mc::paths::assetsDir() / "indexes" / (indexId + ".json"));
    entry(v.client["url"].get<std::string>(), mc::versions::versionJarPath(v.jar));
    if (v.logging.is_object())
        entry(v.logging["file"]["url"].get<std::string>(), mc::paths::assetsDir() / "log_configs" / v.logging["file"]["id"].get<std::string>());
    for (const mc::Library& lib : v.libraries) entry(lib.url, mc::paths::librariesDir() / lib.path);
    std::set<std::string> hashes;
    for (const auto& [old, h] : rehash) hashes.insert(h);
    for (const std::string& h : hashes)
        entry(base + "/assets/" + h.substr(0, 2) + "/" + h, mc::paths::assetsDir() / "objects" / h.substr(0, 2) / h);
    list.close();
    if (!list) throw std::runtime_error("cannot write " + listPath);
    mc::util::removeAll(scratch);

    std::cerr << "published " << id << ": " << index.at("objects").size() << " asset names, " << hashes.size()
              << " objects, " << v.libraries.size() << " libraries for this system\n";
    std::cout << id << "\n";
    return 0;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A fresh process on a data folder, as the launcher starts.
void startOn(const std::string& base, const fs::path& dataDir) {
    if (!mc::paths::init(dataDir)) throw std::runtime_error("cannot use the data folder " + dataDir.string());
    pointServicesAt(base);
    mc::http::init();
}

int install(const std::string& base, const fs::path& dataDir, const std::string& id) {
    startOn(base, dataDir);
    const auto t0 = std::chrono::steady_clock::now();
    const mc::ResolvedVersion v = mc::resolveVersion(id, true);
    mc::InstallOptions opt;  // the launcher's defaults
    mc::installGameFiles(v, opt);
    std::printf("install %.6f\n", secondsSince(t0));
    mc::http::shutdown();
    return 0;
}

int recheck(const std::string& base, const fs::path& dataDir, const std::string& id) {
    startOn(base, dataDir);
    const auto t0 = std::chrono::steady_clock::now();
    const mc::ResolvedVersion v = mc::resolveVersion(id, true);
    const double resolveSec = secondsSince(t0);
    const auto t1 = std::chrono::steady_clock::now();
    mc::installGameFiles(v, mc::InstallOptions{});
    const double installSec = secondsSince(t1);
    std::printf("recheck %.6f %.6f\n", installSec, resolveSec);
    mc::http::shutdown();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    mc::platform::initProcess();
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 1 && a[0] == "port") return bench::printFreePort();
        if (a.size() == 6 && a[0] == "publish") return publish(a[1], a[2], a[3], a[4], a[5]);
        if (a.size() == 4 && a[0] == "install") return install(a[1], a[2], a[3]);
        if (a.size() == 4 && a[0] == "recheck") return recheck(a[1], a[2], a[3]);
        std::cerr << "usage: see the comment at the top of bench/install_main.cpp\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "bench_install: " << e.what() << "\n";
        return 1;
    }
}
