// Pack installation, export and import, with hostile archives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "mods/modpacks.h"
#include "mods/pack_common.h"
#include "mods/scan.h"
#include "mods_helpers.h"
#include "rar4_writer.h"
#include "support/full_disk.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::modpacks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FixtureRoute;

const Progress kQuiet = [](const std::string&, float) {};

// Hashes a string with the program's own file hash, by way of a scratch file that is overwritten
// and then removed. The caller picks a path that holds nothing it needs.
std::string sha512Of(const std::string& bytes, const fs::path& scratch) {
    test::writeTextFile(scratch, bytes);
    auto out = detail::sha512File(scratch);
    fs::remove(scratch);
    return out;
}

std::set<std::string> tree(const fs::path& root) {
    auto v = test::walk(root);
    return {v.begin(), v.end()};
}

// Everything that appeared below root must lie inside the instance folder.
void expectOnlyInside(const std::set<std::string>& before, const fs::path& root, const std::string& id) {
    // Paths from tree() are relative to root and use forward slashes on any platform, so the
    // prefix can be written as text.
    const std::string inside = "instances/" + id;
    // before is the listing from ahead of the import; beyond it only the instances folder, the
    // instance itself, the launcher's logs and an empty temp folder may have appeared. Each other
    // path is its own failure, so a run names all of them.
    for (const auto& p : tree(root)) {
        // an empty temp folder is where the run's records of its temporaries were
        if (before.count(p) || p == "instances" || p.rfind(inside, 0) == 0 || p.rfind("launcher_logs", 0) == 0 ||
            (p == "temp" && fs::is_empty(root / "temp")))
            continue;
        ADD_FAILURE() << "written outside the instance: " << p;
    }
    // A link inside the instance could lead writes elsewhere while its own path looks harmless, so
    // links are refused separately.
    std::error_code ec;
    for (const auto& p : test::walk(paths::instanceDir(id)))
        EXPECT_FALSE(fs::is_symlink(paths::instanceDir(id) / p, ec)) << "link created: " << p;
}

// Gets the record when the import ended in a warning and so returned nothing. The first match
// wins, so names must be unique within a test. Without a match the failure is recorded and the
// caller goes on with an empty Instance.
Instance findByName(const std::string& name) {
    for (const auto& i : InstanceStore::instance().list())
        if (i.name == name) return i;
    ADD_FAILURE() << "no instance named " << name;
    return {};
}

// Imports the same pack twice, from disk and by address, and holds both results to the same
// checks.
TEST(ModsPacks, MrpackWithHostilePathsEnvOverridesAndIcon) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir work;
    const std::string a = "jar a bytes", opt = "optional jar";
    s.cdn.route("/a.jar", FixtureRoute::ok(a));
    s.cdn.route("/opt.jar", FixtureRoute::ok(opt));
    // Really served, so an entry that was wrongly accepted would be fetched and counted; the test
    // ends by asking for zero hits.
    s.cdn.route("/evil", FixtureRoute::ok("evil"));
    // Neither the address nor the pack says what image this is: icon.gif below has to come from
    // the GIF bytes or the content type.
    s.cdn.route("/icon", FixtureRoute::ok("GIF89a" + std::string(20, 'x'), "image/gif"));

    json files = json::array();
    // Four ways an entry can be treated: a.jar is checked by both hashes, opt.jar is optional on
    // the client and still installed, server.jar is unsupported there and skipped, nourl.jar has
    // no address and must not fail the import.
    files.push_back({{"path", "mods/a.jar"}, {"downloads", {s.cdn.url("/a.jar")}}, {"fileSize", a.size()},
                     {"hashes", {{"sha1", hash::sha1Hex(a)}, {"sha512", sha512Of(a, work / "s")}}}});
    files.push_back({{"path", "mods/opt.jar"}, {"downloads", {s.cdn.url("/opt.jar")}},
                     {"env", {{"client", "optional"}, {"server", "unsupported"}}}});
    files.push_back({{"path", "mods/server.jar"}, {"downloads", {s.cdn.url("/evil")}}, {"env", {{"client", "unsupported"}}}});
    files.push_back({{"path", "mods/nourl.jar"}, {"downloads", json::array()}});
    // Paths that climb out, start at a root or a drive, use backslashes or are empty, and the two
    // files the launcher writes itself, instance.json and the mod index. They are dropped in
    // silence: the import below has to end without throwing.
    for (const char* p : {"../evil.jar", "/abs.jar", "\\abs.jar", "C:evil.jar", "mods\\..\\..\\x.jar", "",
                          "instance.json", "./instance.json", "mods/.olvane_index.json", "mods/../../../evil2.jar"})
        files.push_back({{"path", p}, {"downloads", {s.cdn.url("/evil")}}});
    const json index = {{"formatVersion", 1}, {"game", "minecraft"}, {"versionId", "2.1"}, {"name", "Hostile"},
                        {"files", files},
                        {"dependencies", {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}, {"forge", "47"}}}};
    const fs::path pack = work / "hostile.mrpack";
    // config/a.txt is in both override folders, and the client's copy has to win. server-overrides
    // is not for a client. The link entry is followed by a file that would pass through it, so the
    // link must not have been created by the time that file is handled.
    test::writeRawZip(pack, json::array({
        {{"name", "modrinth.index.json"}, {"data", index.dump()}},
        {{"name", "overrides/config/a.txt"}, {"data", "over"}},
        {{"name", "client-overrides/config/a.txt"}, {"data", "client"}},
        {{"name", "overrides/instance.json"}, {"data", R"({"name":"pwned","javaPath":"/bin/sh"})"}},
        {{"name", "client-overrides/./instance.json"}, {"data", R"({"name":"pwned2"})"}},
        {{"name", "overrides/mods/.olvane_index.json"}, {"data", "{}"}},
        {{"name", "overrides/../../escape.txt"}, {"data", "x"}},
        {{"name", "overrides/..\\..\\escape2.txt"}, {"data", "x"}},
        {{"name", "overrides/link"}, {"data", "/etc"}, {"link", true}},
        {{"name", "overrides/link/passwd"}, {"data", "through the link"}},
        {{"name", "server-overrides/s.txt"}, {"data", "server"}},
    }));
    const auto before = tree(data.path());

    const Instance inst = importArchive(pack, kQuiet, nullptr);  // ".mrpack" goes to the dispatcher
    (void)inst;
    // The file name handed in holds a colon and a slash, which must not be taken as a path, and
    // the name given replaces the pack's own.
    const Instance viaUrl = [&] {
        s.cdn.route("/pack.mrpack", FixtureRoute::ok(*util::readFile(pack)));
        return installFromUrl(s.cdn.url("/pack.mrpack"), "p:a/ck.mrpack", "Named", s.cdn.url("/icon"), kQuiet, nullptr);
    }();
    EXPECT_EQ(inst.name, "Hostile");
    EXPECT_EQ(inst.mcVersion, "1.20.1");
    EXPECT_EQ(inst.loaderType, "fabric");
    EXPECT_EQ(inst.loaderVersion, "0.15.0");
    EXPECT_EQ(inst.source, "modrinth");
    EXPECT_EQ(inst.extra.value("modpackVersion", ""), "2.1");
    EXPECT_EQ(viaUrl.name, "Named");
    EXPECT_EQ(viaUrl.icon, "icon.gif");
    EXPECT_TRUE(fs::exists(viaUrl.gameDir() / "icon.gif"));
    EXPECT_TRUE(fs::is_empty(paths::tempDir()));  // the downloaded pack is gone

    for (const Instance& i : {inst, viaUrl}) {
        const fs::path g = i.gameDir();
        EXPECT_EQ(util::readFile(g / "mods" / "a.jar").value_or(""), a);
        EXPECT_EQ(util::readFile(g / "mods" / "opt.jar").value_or(""), opt);
        EXPECT_FALSE(fs::exists(g / "mods" / "server.jar"));
        EXPECT_FALSE(fs::exists(g / "mods" / mods::kIndexFileName));
        EXPECT_EQ(util::readFile(g / "config" / "a.txt").value_or(""), "client");
        // The pack brought its own instance.json twice. The one on disk must be the launcher's:
        // the right name, and no javaPath from the pack.
        const json doc = json::parse(*util::readFile(g / "instance.json"));
        EXPECT_EQ(doc["name"], i.name);
        EXPECT_FALSE(doc.contains("javaPath"));
        EXPECT_FALSE(fs::is_symlink(g / "link"));
        EXPECT_FALSE(fs::exists(g / "s.txt"));
    }
    EXPECT_EQ(s.cdn.hits("/evil"), 0u);
    // The walk below covers the data folder only, so its parent is looked at here.
    EXPECT_FALSE(fs::exists(data.path().parent_path() / "escape.txt"));
    // Walk: nothing outside the two new instances.
    std::set<std::string> allowed = before;
    // expectOnlyInside allows one instance, so the paths of the second are added to what was there
    // before.
    for (const auto& p : tree(paths::instanceDir(viaUrl.id))) allowed.insert("instances/" + viaUrl.id + "/" + p);
    allowed.insert("instances/" + viaUrl.id);
    allowed.insert("temp");
    expectOnlyInside(allowed, data.path(), inst.id);
}

TEST(ModsPacks, MrpackChecksSha512AndRollsBackOnCancel) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir work;
    // The index promises the SHA-512 of "original", so this download arrives whole and is refused
    // by its hash. nohash.jar has no hash and is installed, with a line in the log.
    s.cdn.route("/bad.jar", FixtureRoute::ok("tampered"));
    s.cdn.route("/nohash.jar", FixtureRoute::ok("plain"));
    const json index = {{"name", "Checked"},
                        {"files", {{{"path", "mods/bad.jar"}, {"downloads", {s.cdn.url("/bad.jar")}},
                                    {"hashes", {{"sha512", sha512Of("original", work / "s")}}}},
                                   {{"path", "mods/nohash.jar"}, {"downloads", {s.cdn.url("/nohash.jar")}}}}}};
    const fs::path pack = work / "p.mrpack";
    test::writeZip(pack, {{"modrinth.index.json", index.dump()}});
    // A missing mod does not undo the install: the instance stays and the result is a warning, so
    // it is looked up by name.
    const std::string err = test::warningOf([&] { installFromArchive(pack, "", "", kQuiet, nullptr); });
    EXPECT_EQ(err, "Сборка установлена, но 1 файл(ов) не скачалось: bad.jar: контрольная сумма не совпала");
    const Instance inst = findByName("Checked");
    EXPECT_FALSE(fs::exists(inst.gameDir() / "mods" / "bad.jar"));
    EXPECT_TRUE(fs::exists(inst.gameDir() / "mods" / "nohash.jar"));
    const std::string log = data.readLog();
    EXPECT_NE(log.find("[WARN] [modpack] 1 files failed: bad.jar"), std::string::npos);
    EXPECT_NE(log.find("Installing nohash.jar unverified"), std::string::npos);

    // Cancelled during the downloads: the instance is gone again.
    CancelToken cancel;
    // Set before the call, so the install meets it at its first check. The pack is the one that
    // just installed, which leaves the token as the only cause.
    cancel.cancelled = true;
    const auto count = InstanceStore::instance().list().size();
    EXPECT_THROW(installFromArchive(pack, "Cancelled", "", kQuiet, &cancel), CancelledError);
    EXPECT_EQ(InstanceStore::instance().list().size(), count);
    for (const auto& i : InstanceStore::instance().list()) EXPECT_NE(i.name, "Cancelled");

    // Neither index nor manifest; not a zip at all.
    test::writeZip(work / "none.zip", {{"x", "y"}});
    EXPECT_EQ(test::errorOf([&] { installFromArchive(work / "none.zip", "", "", kQuiet, nullptr); }),
              "Некорректный формат сборки: нет modrinth.index.json или manifest.json");
    // A readable zip without a descriptor and a file that is no zip get different messages.
    test::writeTextFile(work / "junk.zip", "junk");
    EXPECT_EQ(test::errorOf([&] { installFromArchive(work / "junk.zip", "", "", kQuiet, nullptr); }),
              "Не удалось открыть архив сборки");
}

// Real indexes give "fileSize": 0 for every file. Sizes of 0 or less, and any
// hostile number or text there, mean "unknown": every file is fetched once
// and still checked by its hash.
TEST(ModsPacks, MrpackWithUnknownSizesInstallsEveryFileOnce) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir work;
    // Zero, negatives, numbers beyond 64 bits, a fraction, and values of other types. 9.3e18 lies
    // just above the largest signed 64-bit number, about 9.22e18.
    const json sizes[] = {0, -1, 1e30, -1e30, 12.5, "NaN", "12", nullptr, true, json::array(), 9.3e18};
    json files = json::array();
    for (int i = 0; i < 35; ++i) {
        // Each file has its own bytes, so a mix-up between downloads shows in the content check.
        const std::string bytes = "mod number " + std::to_string(i);
        const std::string name = "/m" + std::to_string(i) + ".jar";
        s.cdn.route(name, FixtureRoute::ok(bytes));
        json f = {{"path", "mods" + name}, {"downloads", {s.cdn.url(name)}}, {"hashes", {{"sha1", hash::sha1Hex(bytes)}}},
                  {"env", {{"client", "required"}, {"server", "required"}}}};
        // Files 0 to 23 have 0. The last eleven take one entry of sizes each: 24 % 11 = 2 gives
        // 1e30, 32 gives the last, and 33 and 34 wrap round to 0 and -1.
        f["fileSize"] = i < 24 ? json(0) : sizes[i % std::size(sizes)];
        files.push_back(f);
    }
    const json index = {{"formatVersion", 1}, {"game", "minecraft"}, {"versionId", "1"}, {"name", "Real"},
                        {"files", files}, {"dependencies", {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.11"}}}};
    test::writeZip(work / "real.mrpack", {{"modrinth.index.json", index.dump()}});
    std::vector<float> shown;
    const Instance inst = installFromArchive(work / "real.mrpack", "", "", [&](const std::string&, float f) {
        shown.push_back(f);
    }, nullptr);
    for (int i = 0; i < 35; ++i) {
        const std::string name = "m" + std::to_string(i) + ".jar";
        EXPECT_EQ(util::readFile(inst.gameDir() / "mods" / name).value_or(""), "mod number " + std::to_string(i)) << name;
        // One hit means that an unknown size did not cause a second try.
        EXPECT_EQ(s.cdn.hits("/" + name), 1u) << name;
    }
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));

    // The hash still decides, and a known size still counts; the bar never
    // goes back and never passes the download share, whatever fails.
    s.cdn.route("/tampered.jar", FixtureRoute::ok("tampered"));
    // big.jar comes with neither size nor hash in the index; sized.jar announces its true 5 bytes.
    // gone.jar gets no route at all.
    s.cdn.route("/big.jar", FixtureRoute::ok(std::string(200000, 'b')));
    s.cdn.route("/sized.jar", FixtureRoute::ok("sized"));
    files.push_back({{"path", "mods/tampered.jar"}, {"downloads", {s.cdn.url("/tampered.jar")}}, {"fileSize", 0},
                     {"hashes", {{"sha1", hash::sha1Hex("original")}}}});
    files.push_back({{"path", "mods/gone.jar"}, {"downloads", {s.cdn.url("/gone.jar")}}, {"fileSize", 0}});
    files.push_back({{"path", "mods/big.jar"}, {"downloads", {s.cdn.url("/big.jar")}}, {"fileSize", 0}});
    files.push_back({{"path", "mods/sized.jar"}, {"downloads", {s.cdn.url("/sized.jar")}}, {"fileSize", 5}});
    // Starts from the first index, so the 35 good files are installed again along with the four
    // new ones.
    json second = index;
    second["name"] = "Partly";
    second["files"] = files;
    test::writeZip(work / "partly.mrpack", {{"modrinth.index.json", second.dump()}});
    shown.clear();
    const std::string err = test::warningOf([&] {
        installFromArchive(work / "partly.mrpack", "", "", [&](const std::string& text, float f) {
            // Other stages report as well; only the download texts are kept, because the limit of
            // 0.95 is for that stage.
            if (text.rfind("Скачивание модов", 0) == 0) shown.push_back(f);
        }, nullptr);
    });
    // tampered.jar and gone.jar make the two. Their order is left open, so each name is searched
    // for.
    EXPECT_EQ(err.rfind("Сборка установлена, но 2 файл(ов) не скачалось: ", 0), 0u) << err;
    // the job ends done, naming every file that did not come
    for (const char* missing : {"tampered.jar: ", "gone.jar: "}) EXPECT_NE(err.find(missing), std::string::npos) << err;
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_LE(shown.back(), 0.95f + 1e-6f);
    const Instance partly = findByName("Partly");
    EXPECT_FALSE(fs::exists(partly.gameDir() / "mods" / "tampered.jar"));
    EXPECT_EQ(fs::file_size(partly.gameDir() / "mods" / "big.jar"), 200000u);
    EXPECT_EQ(util::readFile(partly.gameDir() / "mods" / "sized.jar").value_or(""), "sized");
}

// A CurseForge pack whose file information cannot be had is an error naming
// why, never an instance without its mods; nothing of it stays behind.
TEST(ModsPacks, CurseForgeFailuresLeaveNoInstance) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir work;
    int packs = 0;
    // Builds a pack from any JSON values as file ids, which lets later cases put in text, null or
    // fractions. The counter gives each pack its own file.
    auto packWith = [&](const json& fileIds) {
        json files = json::array();
        for (const auto& id : fileIds) files.push_back({{"projectID", 1}, {"fileID", id}, {"required", true}});
        const json manifest = {{"name", "CF"}, {"minecraft", {{"version", "1.20.1"}}}, {"files", files}};
        const fs::path zip = work / ("cf" + std::to_string(++packs) + ".zip");
        test::writeZip(zip, {{"manifest.json", manifest.dump()}});
        return zip;
    };
    const auto instancesBefore = tree(data / "instances");
    const auto countBefore = InstanceStore::instance().list().size();
    auto expectNothingLeft = [&](const std::string& what) {
        EXPECT_EQ(InstanceStore::instance().list().size(), countBefore) << what;
        EXPECT_EQ(tree(data / "instances"), instancesBefore) << what;
    };
    const fs::path pack = packWith({11, 12});
    const std::string lookup = "Не удалось получить сведения о модах сборки с CurseForge: ";

    s.curse.route("/v1/mods/files", FixtureRoute::status(500));
    EXPECT_EQ(test::errorOf([&] { importArchive(pack, kQuiet, nullptr); }), lookup + "Ошибка на стороне сервера, попробуйте позже (HTTP 500)");
    expectNothingLeft("HTTP 500");

    // The reason for a cut connection comes from the network layer, so only the start is fixed and
    // something has to follow it.
    s.curse.route("/v1/mods/files", FixtureRoute::dropped());
    const std::string dropped = test::errorOf([&] { importArchive(pack, kQuiet, nullptr); });
    EXPECT_EQ(dropped.rfind(lookup, 0), 0u) << dropped;
    EXPECT_GT(dropped.size(), lookup.size());
    expectNothingLeft("dropped");

    // An answer that is not the expected shape, or names a file by a hostile id.
    for (const std::string& body : {std::string("[1]"), std::string(R"({"data":[{"id":1e30,"fileName":"a.jar"}]})"),
                                    std::string(R"({"data":[{"id":-1,"fileName":"a.jar"}]})")}) {
        // A bare array, an id beyond 64 bits and a negative id. Which message comes is left open;
        // "(no error)" would mean that the import went through.
        s.curse.route("/v1/mods/files", FixtureRoute::json(body));
        EXPECT_NE(test::errorOf([&] { importArchive(pack, kQuiet, nullptr); }), "(no error)") << body;
        expectNothingLeft(body);
    }

    // No key: refused before the instance exists and before any request.
    s.clearLogs();
    // The logs were cleared just before, so an empty request list proves that this import asked
    // for nothing. The key is put back for the cases after it.
    s.setCurseKey("");
    EXPECT_EQ(test::errorOf([&] { importArchive(pack, kQuiet, nullptr); }),
              "Не удалось установить сборку CurseForge: не задан ключ CurseForge API");
    EXPECT_TRUE(s.curse.requests().empty());
    expectNothingLeft("no key");
    s.setCurseKey(test::kTestCurseKey);

    // Hostile file ids in the manifest are refused before anything exists.
    for (const json& id : {json(1e30), json(-1), json(1.5), json("NaN"), json("12"), json(nullptr)}) {
        s.clearLogs();
        const std::string err = test::errorOf([&] { importArchive(packWith({11, id}), kQuiet, nullptr); });
        // A number that is no valid id gets the message naming the field. Text and null fail as
        // well, with the wording left open.
        if (id.is_number()) EXPECT_EQ(err, "Неверный формат данных: поле «fileID»") << id.dump();
        else EXPECT_NE(err, "(no error)") << id.dump();
        EXPECT_TRUE(s.curse.requests().empty()) << id.dump();
        expectNothingLeft(id.dump());
    }

    // A file the answer does not mention is missing and said so; sizes the
    // answer gets wrong are unknown, the hash still checks.
    s.cdn.route("/files/0/11/a.jar", FixtureRoute::ok("a"));
    // Only file 11 is in the answer, so file 12 is the one missing. With no direct address the
    // path is built from the id: 11 / 1000 = 0 and 11 % 1000 = 11 give /files/0/11/a.jar.
    s.curse.route("/v1/mods/files", FixtureRoute::json(json{{"data", {test::curseFile(11, 1, "A", "a.jar", "",
        hash::sha1Hex("a"), 0)}}}.dump()));
    for (const json& length : {json(0), json(-1), json(1e30), json(0.5)}) {
        s.curse.route("/v1/mods/files", FixtureRoute{.handler = [&](const httplib::Request&, httplib::Response& res) {
            json f = test::curseFile(11, 1, "A", "a.jar", "", hash::sha1Hex("a"), 0);
            f["fileLength"] = length;
            res.set_content(json{{"data", {f}}}.dump(), "application/json");
        }});
        EXPECT_EQ(test::warningOf([&] { importArchive(pack, kQuiet, nullptr); }),
                  "Сборка установлена, но 1 мод(ов) не скачалось (автор запретил сторонние загрузки?): "
                  "файл 12: нет на CurseForge") << length.dump();
        const Instance inst = findByName("CF");
        EXPECT_EQ(util::readFile(inst.gameDir() / "mods" / "a.jar").value_or(""), "a") << length.dump();
        // Each round installs under the name CF, and findByName takes the first match, so the
        // instance goes before the next round.
        InstanceStore::instance().remove(inst.id);
    }
}

TEST(ModsPacks, CurseForgePackInBatchesOverTwoCdnHosts) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir work;
    json manifestFiles = json::array();
    // Sixty files, ids 1000 to 1059, the project id 5000 higher. Two are special: 1058 is served
    // nowhere, and 1059 is named like the launcher's mod index.
    for (int id = 1000; id < 1060; ++id) manifestFiles.push_back({{"projectID", id + 5000}, {"fileID", id}});
    auto nameOf = [](std::int64_t id) { return id == 1059 ? std::string(".olvane_index.json") : "mod-" + std::to_string(id) + ".jar"; };
    auto bytesOf = [](std::int64_t id) { return "content of " + std::to_string(id); };
    // Answers for exactly the ids asked, so an id lost between batches would show as a missing
    // mod.
    s.curse.route("/v1/mods/files", FixtureRoute{.handler = [&](const httplib::Request& req, httplib::Response& res) {
        json data = json::array();
        const json asked = json::parse(req.body);
        for (const auto& idv : asked["fileIds"]) {
            const std::int64_t id = idv.get<std::int64_t>();
            // Ids divisible by three have a direct address; for the others it is empty and the CDN
            // path must be worked out from the id.
            const std::string direct = id % 3 == 0 ? s.cdn.url("/direct/" + nameOf(id)) : "";
            data.push_back(test::curseFile(id, id + 5000, "M", nameOf(id), direct, hash::sha1Hex(bytesOf(id)),
                                           static_cast<std::int64_t>(bytesOf(id).size())));
        }
        res.set_content(json{{"data", data}}.dump(), "application/json");
    }});
    for (int id = 1000; id < 1060; ++id) {
        if (id == 1058) continue;  // nowhere: one failure
        // The id is split at the thousands and not padded: 1007 becomes /files/1/7/mod-1007.jar.
        const std::string path = "/files/1/" + std::to_string(id % 1000) + "/" + nameOf(id);
        // Three ways to arrive: 1002 directly, 1000 from the second host after the first has
        // failed, 1001 from the first host.
        if (id % 3 == 0) s.cdn.route("/direct/" + nameOf(id), FixtureRoute::ok(bytesOf(id)));
        else if (id % 3 == 1) s.cdn2.route(path, FixtureRoute::ok(bytesOf(id)));  // first CDN answers 404
        else s.cdn.route(path, FixtureRoute::ok(bytesOf(id)));
    }
    // The loader marked primary wins over the one listed first, and its id loses the game version:
    // neoforge-1.20.1-47.1.106 gives 47.1.106. Overrides are in ov, so the usual overrides folder
    // in the archive is just ignored.
    const json manifest = {
        {"name", "CF Pack"},
        {"minecraft", {{"version", "1.20.1"},
                       {"modLoaders", {{{"id", "forge-47.2.0"}}, {{"id", "neoforge-1.20.1-47.1.106"}, {"primary", true}}}}}},
        {"files", manifestFiles},
        {"overrides", "ov"}};
    const fs::path pack = work / "cf.zip";
    test::writeRawZip(pack, json::array({{{"name", "manifest.json"}, {"data", manifest.dump()}},
                                         {{"name", "ov/config/c.txt"}, {"data", "cfg"}},
                                         {{"name", "ov/instance.json"}, {"data", "{}"}},
                                         {{"name", "ov/../x.txt"}, {"data", "x"}},
                                         {{"name", "overrides/config/d.txt"}, {"data", "ignored"}}}));
    const auto before = tree(data.path());
    const std::string err = test::warningOf([&] { importArchive(pack, kQuiet, nullptr); });
    // One missing mod, and it is 1058. The file named like the index is left out without being
    // counted.
    EXPECT_EQ(err.rfind("Сборка установлена, но 1 мод(ов) не скачалось (автор запретил сторонние загрузки?): mod-1058.jar", 0), 0u)
        << err;
    const Instance inst = findByName("CF Pack");
    EXPECT_EQ(inst.loaderType, "neoforge");
    EXPECT_EQ(inst.loaderVersion, "47.1.106");
    EXPECT_EQ(inst.mcVersion, "1.20.1");
    EXPECT_EQ(inst.source, "curseforge");

    const auto posts = s.curse.requests("/v1/mods/files");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(json::parse(posts[0].body)["fileIds"].size(), 50u);
    EXPECT_EQ(json::parse(posts[1].body)["fileIds"].size(), 10u);
    EXPECT_EQ(posts[0].header("x-api-key"), test::kTestCurseKey);
    // The key belongs to the API alone and must not travel to the download host.
    for (const auto& r : s.cdn.requests()) EXPECT_FALSE(r.hasHeader("x-api-key"));

    // This variable does not hide the namespace: in mods::kIndexFileName the lookup before ::
    // considers no variables.
    const fs::path mods = inst.gameDir() / "mods";
    int present = 0;
    // Adds up comparisons, each 0 or 1. Ids 1000 to 1057 make 58; the two special ones lie past
    // the end.
    for (int id = 1000; id < 1058; ++id) present += util::readFile(mods / nameOf(id)).value_or("") == bytesOf(id);
    EXPECT_EQ(present, 58);
    EXPECT_FALSE(fs::exists(mods / mods::kIndexFileName));
    EXPECT_EQ(util::readFile(inst.gameDir() / "config" / "c.txt").value_or(""), "cfg");
    EXPECT_FALSE(fs::exists(inst.gameDir() / "config" / "d.txt"));
    EXPECT_EQ(json::parse(*util::readFile(inst.gameDir() / "instance.json"))["name"], "CF Pack");
    expectOnlyInside(before, data.path(), inst.id);
}

// A CurseForge pack lists resource packs, shader packs and worlds among its
// files (the projects' classes 12, 6552 and 17): each goes where the game
// finds it, so the resource pack the pack's options.txt switches on is
// there; a world archive is unpacked into "saves". A project whose class the
// answer does not give is taken for a mod.
TEST(ModsPacks, CurseForgePackFilesGoWhereTheirProjectsClassSays) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir work;
    // The world archive has level.dat in a folder of its own; the broken one has none and is used
    // at the end.
    const fs::path worldZip = work / "world.zip", brokenZip = work / "broken.zip";
    test::writeZip(worldZip, {{"Skyblock Island/level.dat", "level"}, {"Skyblock Island/region/r.0.0.mca", "region"}});
    test::writeZip(brokenZip, {{"readme.txt", "no world here"}});
    struct PackFile {
        std::int64_t fileId, projectId, classId;
        std::string name, bytes;
    };
    const std::vector<PackFile> files = {
        {3001, 394468, 6, "sodium-fabric-0.5.3.jar", "sodium"},
        {3002, 236821, 12, "Faithful 32x - 1.20.1.zip", "faithful"},
        {3003, 385587, 6552, "ComplementaryReimagined_r5.1.zip", "shaders"},
        {3004, 402044, 17, "Skyblock.zip", *util::readFile(worldZip)},
        {3005, 777777, 4546, "extra.jar", "customization"},  // a class not placed elsewhere
        {3006, 888888, 0, "unlisted.jar", "unlisted"},  // the answer leaves its project out
    };
    // as the fixture server sees it: decoded
    auto cdnPath = [](std::int64_t id, const std::string& name) {
        return "/files/" + std::to_string(id / 1000) + "/" + std::to_string(id % 1000) + "/" + name;
    };
    json manifestFiles = json::array(), answer = json::array();
    std::map<std::int64_t, std::int64_t> classes;
    for (const PackFile& f : files) {
        manifestFiles.push_back({{"projectID", f.projectId}, {"fileID", f.fileId}, {"required", true}});
        // Filled in the order of files, so answer[3] is the world; its entry is replaced by
        // position further down.
        answer.push_back(test::curseFile(f.fileId, f.projectId, f.name, f.name, "", hash::sha1Hex(f.bytes),
                                         static_cast<std::int64_t>(f.bytes.size())));
        s.cdn.route(cdnPath(f.fileId, f.name), FixtureRoute::ok(f.bytes));
        if (f.classId != 0) classes[f.projectId] = f.classId;
    }
    s.curse.route("/v1/mods/files", FixtureRoute::json(json{{"data", answer}}.dump()));
    FixtureRoute mods = test::curseModsAnswer(classes);
    // Wraps the ready-made handler: it writes its answer first, then project 888888 is taken out
    // of the body. The copy in inner is needed because the assignment replaces the original.
    mods.handler = [inner = mods.handler](const httplib::Request& req, httplib::Response& res) {
        inner(req, res);
        json kept = json::array();
        // Kept in a variable, because before C++23 a range-for straight over
        // json::parse(...)["data"] would walk a value already destroyed.
        const json answered = json::parse(res.body);
        for (const json& m : answered["data"])
            if (m["id"] != 888888) kept.push_back(m);
        res.set_content(json{{"data", kept}}.dump(), "application/json");
    };
    s.curse.route("/v1/mods", mods);
    // The name after file/ is the resource pack's file name, so the option only works if the
    // archive keeps that name in resourcepacks.
    const std::string options = "version:3465\nresourcePacks:[\"vanilla\",\"file/Faithful 32x - 1.20.1.zip\"]\nlang:ru_ru\n";
    const json manifest = {{"name", "Skyblock Pack"}, {"minecraft", {{"version", "1.20.1"}}}, {"files", manifestFiles}};
    const fs::path pack = work / "cf.zip";
    test::writeZip(pack, {{"manifest.json", manifest.dump()}, {"overrides/options.txt", options}});

    const auto before = tree(data.path());
    EXPECT_EQ(test::warningOf([&] { importArchive(pack, kQuiet, nullptr); }), "");
    const Instance inst = findByName("Skyblock Pack");
    const fs::path game = inst.gameDir();
    // readFile gives an optional, so a missing file fails the comparison just as wrong bytes do.
    EXPECT_EQ(util::readFile(game / "mods" / "sodium-fabric-0.5.3.jar"), "sodium");
    EXPECT_EQ(util::readFile(game / "resourcepacks" / "Faithful 32x - 1.20.1.zip"), "faithful");
    EXPECT_EQ(util::readFile(game / "shaderpacks" / "ComplementaryReimagined_r5.1.zip"), "shaders");
    // The folder is named by the archive's contents, Skyblock Island, and not by the archive
    // Skyblock.zip.
    EXPECT_EQ(util::readFile(game / "saves" / "Skyblock Island" / "level.dat"), "level");
    EXPECT_EQ(util::readFile(game / "saves" / "Skyblock Island" / "region" / "r.0.0.mca"), "region");
    EXPECT_EQ(util::readFile(game / "mods" / "extra.jar"), "customization");
    EXPECT_EQ(util::readFile(game / "mods" / "unlisted.jar"), "unlisted");
    // the resource pack the options switch on is the one in place; no archive is left over
    EXPECT_EQ(util::readFile(game / "options.txt"), options);
    // The full listing, so a stray file or a leftover world archive fails the test even where no
    // check names it.
    EXPECT_EQ(tree(game), (std::set<std::string>{"instance.json", "options.txt", "mods", "mods/sodium-fabric-0.5.3.jar",
                                     "mods/extra.jar", "mods/unlisted.jar", "resourcepacks",
                                     "resourcepacks/Faithful 32x - 1.20.1.zip", "shaderpacks",
                                     "shaderpacks/ComplementaryReimagined_r5.1.zip", "saves", "saves/Skyblock Island",
                                     "saves/Skyblock Island/level.dat", "saves/Skyblock Island/region",
                                     "saves/Skyblock Island/region/r.0.0.mca"}));
    const auto asked = s.curse.requests("/v1/mods");
    ASSERT_EQ(asked.size(), 1u);
    // One request for all six projects, ids in ascending order although the manifest lists them
    // otherwise.
    EXPECT_EQ(json::parse(asked[0].body), (json{{"modIds", {236821, 385587, 394468, 402044, 777777, 888888}}}));
    EXPECT_EQ(asked[0].header("x-api-key"), test::kTestCurseKey);
    expectOnlyInside(before, data.path(), inst.id);
    // Removed, so the next snapshot is taken without it and both failed imports are compared with
    // that state.
    InstanceStore::instance().remove(inst.id);

    // The classes that cannot be had, or a world archive with no world in it, install nothing.
    const auto instancesBefore = tree(data / "instances");
    const auto countBefore = InstanceStore::instance().list().size();
    // Only the class lookup fails here; the file lookup still answers. Not knowing where a file
    // goes ends the install.
    s.curse.route("/v1/mods", FixtureRoute::status(500));
    EXPECT_EQ(test::errorOf([&] { importArchive(pack, kQuiet, nullptr); }),
              "Не удалось получить сведения о проектах сборки с CurseForge: "
              "Ошибка на стороне сервера, попробуйте позже (HTTP 500)");
    s.curse.route("/v1/mods", mods);
    const std::string broken = *util::readFile(brokenZip);
    s.cdn.route(cdnPath(3004, "Skyblock.zip"), FixtureRoute::ok(broken));
    // Served bytes, hash and size change together, so the download passes and the unpacking is
    // what fails.
    answer[3] = test::curseFile(3004, 402044, "Skyblock.zip", "Skyblock.zip", "", hash::sha1Hex(broken),
                                static_cast<std::int64_t>(broken.size()));
    s.curse.route("/v1/mods/files", FixtureRoute::json(json{{"data", answer}}.dump()));
    EXPECT_EQ(test::errorOf([&] { importArchive(pack, kQuiet, nullptr); }),
              "Не удалось распаковать мир «Skyblock.zip»: В архиве нет мира (level.dat): сборка не установлена");
    EXPECT_EQ(InstanceStore::instance().list().size(), countBefore);
    EXPECT_EQ(tree(data / "instances"), instancesBefore);
}

TEST(ModsPacks, OwnZipRoundTripAndExportKeepsEarlierArchiveOnFailure) {
    test::TempDataDir data;
    test::TempDir work;
    Instance rec;
    rec.name = "Моя сборка";
    rec.mcVersion = "1.20.1";
    rec.loaderType = "fabric";
    rec.loaderVersion = "0.15.0";
    rec.ramMb = 4096;
    rec.group = "G";
    // extra holds free JSON, which the round trip has to bring back unchanged.
    rec.extra = json{{"custom", {{"k", 1}}}};
    const Instance inst = InstanceStore::instance().create(rec);
    const fs::path g = inst.gameDir();
    test::writeTextFile(g / "mods" / "a.jar", "a");
    test::writeTextFile(g / "config" / "x.txt", "x");
    test::writeTextFile(g / "saves" / "w" / "level.dat", "w");
    // logs is left out of an export and Logs is kept: the names differ by case only, and on a
    // case-sensitive disk they are two folders.
    test::writeTextFile(g / "logs" / "latest.log", "l");
    test::writeTextFile(g / "Logs" / "kept.txt", "k");
    test::writeTextFile(g / "options.txt", "o");

    const fs::path dest = work / "out" / "export.zip";
    // The flag decides about saves: here the world goes in, in the exports with false further down
    // it does not.
    exportZip(inst, dest, true, kQuiet, nullptr);
    ZipReader z;
    ASSERT_TRUE(z.open(dest));
    std::set<std::string> names;
    for (const auto& e : z.entries()) names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"instance.json", "mods/a.jar", "config/x.txt", "saves/w/level.dat",
                                            "Logs/kept.txt", "options.txt"}));
    z.close();

    const Instance back = importArchive(dest, kQuiet, nullptr);
    EXPECT_NE(back.id, inst.id);
    // The files are compared as parsed JSON without "created", which may differ; memory, group and
    // the extra field must match.
    json was = json::parse(*util::readFile(g / "instance.json"));
    json now = json::parse(*util::readFile(back.gameDir() / "instance.json"));
    was.erase("created");
    now.erase("created");
    EXPECT_EQ(now, was);
    EXPECT_EQ(util::readFile(back.gameDir() / "saves" / "w" / "level.dat").value_or(""), "w");

    // A failed (here: cancelled) export leaves the earlier archive alone.
    test::writeTextFile(work / "old.zip", "OLD");
    // The target already exists, so a writer that opened it directly could have emptied it before
    // noticing the cancel. The check for .part- names covers the temporary copy.
    CancelToken cancel;
    cancel.cancelled = true;
    EXPECT_THROW(exportZip(inst, work / "old.zip", false, kQuiet, &cancel), CancelledError);
    EXPECT_EQ(util::readFile(work / "old.zip").value_or(""), "OLD");
    EXPECT_EQ(tree(work.path()).count("old.zip"), 1u);
    for (const auto& p : tree(work.path())) EXPECT_EQ(p.find(".part-"), std::string::npos) << p;

    // An export into the instance's own folder does not pack itself.
    exportZip(inst, g / "self.zip", false, kQuiet, nullptr);
    // The target lies in the folder being packed. Its own name must not be among the entries, and
    // the world is absent because the flag is false.
    ASSERT_TRUE(z.open(g / "self.zip"));
    EXPECT_FALSE(z.find("self.zip"));
    EXPECT_FALSE(z.find("saves/w/level.dat"));
}

// Links inside the instance are exported as what they name (a mods/ or saves/
// kept elsewhere), except links that loop or lead back into the instance or
// the export itself.
// Links in the instance (a shared mods or saves folder, a linked options
// file, links back into it or above it, one naming nothing) may lead anywhere:
// exports leave every one out and count them; they never pack themselves.
TEST(ModsPacks, ExportsLeaveLinksOutAndNeverPackThemselves) {
    test::TempDataDir data;
    test::StoreServers s;  // the Modrinth lookup finds nothing
    test::TempDir outside;
    Instance rec;
    rec.name = "Linked";
    const Instance inst = InstanceStore::instance().create(rec);
    const fs::path g = inst.gameDir();
    // The real files live in outside, and the instance reaches them through links; config/c.txt is
    // the one ordinary file besides instance.json.
    test::writeTextFile(outside / "shared-mods" / "a.jar", "a");
    test::writeTextFile(outside / "saves" / "w" / "level.dat", "w");
    test::writeTextFile(outside / "options.txt", "o");
    test::writeTextFile(g / "config" / "c.txt", "c");
    fs::create_directory_symlink(outside / "shared-mods", g / "mods");
    fs::create_directory_symlink(outside / "saves", g / "saves");
    fs::create_symlink(outside / "options.txt", g / "options.txt");
    // This link sits in the linked saves folder, so an export that follows no links never meets it
    // and it is not part of the count.
    fs::create_directory_symlink(outside / "saves", outside / "saves" / "w" / "loop");  // a loop
    fs::create_directory_symlink(g, g / "config" / "self");                           // back into the instance
    fs::create_directory_symlink(data.path(), g / "config" / "above");                // above it
    fs::create_symlink(outside / "nowhere", g / "config" / "dangling");
    fs::create_directory_symlink(g, g / "resourcepacks");

    // The export is written into a linked folder: it does not pack itself.
    const fs::path dest = outside / "saves" / "export.zip";
    ArchiveReport report;
    exportZip(inst, dest, true, kQuiet, nullptr, &report);
    // mods, saves, options.txt, resourcepacks and three under config: self, above and dangling.
    EXPECT_EQ(report.linksLeftOut, 7);
    // each named, with where it points
    const std::string text = archiveReportText(report);
    for (const std::string& named : {"mods \u2192 " + (outside / "shared-mods").string(),
                                     "saves \u2192 " + (outside / "saves").string(),
                                     "options.txt \u2192 " + (outside / "options.txt").string(),
                                     "config/dangling \u2192 " + (outside / "nowhere").string()})
        EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;
    // EXPECT and not ASSERT inside, because a lambda that returns a value cannot hold a fatal
    // assertion.
    auto namesOf = [](const fs::path& archive) {
        ZipReader z;
        EXPECT_TRUE(z.open(archive));
        std::set<std::string> names;
        for (const auto& e : z.entries()) names.insert(e.name);
        return names;
    };
    EXPECT_EQ(namesOf(dest), (std::set<std::string>{"instance.json", "config/c.txt"}));
    // The export written into the instance itself packs neither itself nor an earlier export there.
    const fs::path inside = g / "export.zip";
    // The second run finds the first archive in its place, under the name it is about to write.
    exportZip(inst, inside, true, kQuiet, nullptr);
    exportZip(inst, inside, true, kQuiet, nullptr);
    EXPECT_EQ(namesOf(inside), (std::set<std::string>{"instance.json", "config/c.txt"}));
    fs::remove(inside);

    const fs::path mrpack = outside / "e.mrpack";
    exportMrpack(inst, mrpack, kQuiet, nullptr, &report);
    // The same report object is used again and holds 6, not 13: each export starts its own count.
    EXPECT_EQ(report.linksLeftOut, 6);  // "saves" is no part of a pack
    EXPECT_EQ(namesOf(mrpack), (std::set<std::string>{"modrinth.index.json", "overrides/config/c.txt"}));
}

TEST(ModsPacks, ImportedInstanceJsonChoosesNoProgramAndNoOutsideIcon) {
    test::TempDataDir data;
    test::TempDir work;
    // Each pair is the icon in the imported file and the one expected afterwards. An https address
    // stays, and so does a name that exists in the archive; an absolute path, a climbing one,
    // plain http and a missing file give none.
    for (const auto& [icon, kept] : std::vector<std::pair<std::string, std::string>>{
             {"/etc/passwd", ""}, {"../../x.png", ""}, {"http://plain/i.png", ""}, {"https://ok/i.png", "https://ok/i.png"},
             {"pic.png", "pic.png"}, {"missing.png", ""}}) {
        // Both javaPath and jvmArgs could start a program of the archive's choosing, so neither is
        // taken over.
        const json doc = {{"name", "Imp"}, {"javaPath", "/bin/sh"}, {"jvmArgs", "-javaagent:evil.jar"}, {"icon", icon},
                          {"source", ""}};
        const fs::path zip = work / "imp.zip";
        test::writeRawZip(zip, json::array({{{"name", "instance.json"}, {"data", doc.dump()}},
                                            {{"name", "pic.png"}, {"data", "png"}},
                                            {{"name", "mods/.olvane_index.json"}, {"data", "{}"}},
                                            {{"name", "../../escape.txt"}, {"data", "x"}}}));
        const Instance i = importArchive(zip, kQuiet, nullptr);
        EXPECT_EQ(i.javaPath, "");
        EXPECT_EQ(i.jvmArgs, "");
        EXPECT_EQ(i.icon, kept) << icon;
        EXPECT_EQ(i.source, "import");
        EXPECT_FALSE(fs::exists(i.gameDir() / "mods" / mods::kIndexFileName));
        // The file is checked as well as the record, since it is what the store reads on the next
        // load.
        const json written = json::parse(*util::readFile(i.gameDir() / "instance.json"));
        EXPECT_FALSE(written.contains("javaPath"));
        EXPECT_FALSE(written.contains("jvmArgs"));
    }
    // Two levels up from the instance's folder is the data folder itself; its parent is checked
    // too.
    EXPECT_FALSE(fs::exists(data.path().parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(data / "escape.txt"));
}

TEST(ModsPacks, MrpackExportInstallRoundTrip) {
    test::TempDataDir data;
    test::StoreServers s;
    Instance rec;
    rec.name = "Export me";
    rec.mcVersion = "1.20.1";
    rec.loaderType = "quilt";
    rec.loaderVersion = "0.21.0";
    const Instance inst = InstanceStore::instance().create(rec);
    const fs::path g = inst.gameDir();
    // Three mods for three outcomes: known.jar is found on Modrinth and becomes an address,
    // unknown.jar is packed as a file, and the disabled one is packed without being looked up.
    test::writeTextFile(g / "mods" / "known.jar", "known");
    test::writeTextFile(g / "mods" / "unknown.jar", "unknown");
    test::writeTextFile(g / "mods" / "off.jar.disabled", "off");
    // Only the instance.json at the top is the launcher's; one deeper down is an ordinary file and
    // goes along.
    test::writeTextFile(g / "config" / "instance.json", "{\"inner\":1}");
    test::writeTextFile(g / "resourcepacks" / "r.zip", "r");
    test::writeTextFile(g / "logs" / "l.log", "l");
    test::writeTextFile(g / "saves" / "w" / "level.dat", "w");
    mods::scan(g, store::ResourcePacks);  // leaves resourcepacks/.olvane_index.json

    const std::string sha = hash::sha1Hex("known");
    // The scratch file lies in the instance but is removed at once, so it does not get into the
    // export.
    const std::string sha512 = sha512Of("known", g / "tmp");
    s.cdn.route("/known.jar", FixtureRoute::ok("known"));
    json file = test::modrinthFile(s.cdn.url("/known.jar"), "known.jar", sha, 5, true);
    file["hashes"]["sha512"] = sha512;
    s.modrinth.route("/v2/version_files", FixtureRoute::json(json{{sha, test::modrinthVersion("V", "P", "1", {file})}}.dump()));

    test::TempDir work;
    const fs::path dest = work / "e.mrpack";
    exportMrpack(inst, dest, kQuiet, nullptr);
    ZipReader z;
    ASSERT_TRUE(z.open(dest));
    const json index = json::parse(*z.read("modrinth.index.json", 1 << 20));
    // quilt is written as quilt-loader in the index and read back as quilt by the install below.
    EXPECT_EQ(index["dependencies"], (json{{"minecraft", "1.20.1"}, {"quilt-loader", "0.21.0"}}));
    ASSERT_EQ(index["files"].size(), 1u);
    EXPECT_EQ(index["files"][0]["path"], "mods/known.jar");
    EXPECT_EQ(index["files"][0]["hashes"]["sha512"], sha512);
    std::set<std::string> names;
    for (const auto& e : z.entries()) names.insert(e.name);
    // known.jar is absent because the index names it. logs and saves are absent as well, being no
    // part of a pack.
    EXPECT_EQ(names, (std::set<std::string>{"modrinth.index.json", "overrides/mods/unknown.jar",
                                            "overrides/mods/off.jar.disabled", "overrides/config/instance.json",
                                            "overrides/resourcepacks/r.zip",
                                            "overrides/resourcepacks/.olvane_index.json"}));
    z.close();
    const json lookup = json::parse(s.modrinth.requests("/v2/version_files").at(0).body);
    EXPECT_EQ(lookup["hashes"].size(), 2u);  // the disabled mod is not looked up

    const Instance back = installFromArchive(dest, "", "", kQuiet, nullptr);
    EXPECT_EQ(back.name, "Export me");
    EXPECT_EQ(back.loaderType, "quilt");
    EXPECT_EQ(back.loaderVersion, "0.21.0");
    // known.jar comes back from its address and the others out of overrides; both must give the
    // bytes the export started from.
    for (const char* p : {"mods/known.jar", "mods/unknown.jar", "mods/off.jar.disabled", "config/instance.json"})
        EXPECT_EQ(util::readFile(back.gameDir() / p), util::readFile(g / p)) << p;
    // The pack's cache file is not taken over.
    EXPECT_FALSE(fs::exists(back.gameDir() / "resourcepacks" / mods::kIndexFileName));

    // Modrinth refusing for too many requests: every mod goes inside, and the job says why.
    s.modrinth.route("/v2/version_files", FixtureRoute::status(429));
    // The archive is still written when the lookup is refused: the warning tells why the mods are
    // inside, and dest is replaced by it.
    EXPECT_EQ(test::warningOf([&] { exportMrpack(inst, dest, kQuiet, nullptr); }),
              "Modrinth: Слишком много запросов, попробуйте позже (HTTP 429) — моды вложены в архив целиком");
    ASSERT_TRUE(z.open(dest));
    EXPECT_TRUE(z.read("overrides/mods/known.jar", 1 << 20));
}

TEST(ModsPacks, Rar4ImportFlattensAndGuesses) {
    test::TempDataDir data;
    test::TempDir work;
    const fs::path rar = work / "Best Pack 2.rar";
    // The third field is a Unix mode in octal: 040755 is a folder, 0120777 a link with its target
    // as data.
    test::writeTextFile(rar, test::rar4({
        {"MyPack", "", 040755},
        {"MyPack/mods", "", 040755},
        {"MyPack/mods/sodium-fabric-mc1.20.1-0.5.3.jar", "s"},
        {"MyPack/mods/lithium-fabric-mc1.20.1-0.11.2.jar", "l"},
        {"MyPack/mods/fabric-api-0.92.2+1.20.1.jar", "f"},
        {"MyPack/mods/old-mod-1.19.2-forge.jar", "o"},
        {"MyPack/MyPack/inner.txt", "same name as the top folder"},
        {"MyPack/config/a.txt", "cfg"},
        {"MyPack/link", "/etc", 0120777},
        {"../evil.txt", "x"},
    }));
    const auto before = tree(data.path());
    const Instance inst = importArchive(rar, kQuiet, nullptr);
    // The archive names nothing itself, so the name is that of the file without its extension.
    EXPECT_EQ(inst.name, "Best Pack 2");
    // Voted from the jar names: three say fabric and one forge, three say 1.20.1 and one 1.19.2.
    EXPECT_EQ(inst.loaderType, "fabric");
    EXPECT_EQ(inst.mcVersion, "1.20.1");
    EXPECT_EQ(inst.source, "custom");
    const fs::path g = inst.gameDir();
    EXPECT_EQ(util::readFile(g / "mods" / "sodium-fabric-mc1.20.1-0.5.3.jar").value_or(""), "s");
    EXPECT_EQ(util::readFile(g / "config" / "a.txt").value_or(""), "cfg");
    // The top folder is taken off once only, so the inner folder of the same name stays.
    EXPECT_EQ(util::readFile(g / "MyPack" / "inner.txt").value_or(""), "same name as the top folder");
    // symlink_status sees the link itself; exists on the plain path would follow it to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(g / "link")));
    EXPECT_FALSE(fs::exists(data / "instances" / "evil.txt"));
    expectOnlyInside(before, data.path(), inst.id);

    // A damaged RAR: the new folder is removed again.
    test::writeTextFile(work / "bad.rar", "Rar!\x1a\x07\x00garbage");
    const auto count = tree(data / "instances").size();
    EXPECT_EQ(test::errorOf([&] { importArchive(work / "bad.rar", kQuiet, nullptr); }), "Ошибка распаковки WinRAR");
    EXPECT_EQ(tree(data / "instances").size(), count);
}

// Flips one byte of an entry stored uncompressed: its CRC no longer matches.
void spoilStored(const fs::path& archive, const std::string& storedData) {
    // Works on the raw archive, so the text must be stored uncompressed and occur exactly once,
    // which the two assertions demand. The length stays the same, which keeps the offsets in the
    // zip right.
    std::string bytes = *util::readFile(archive);
    const auto at = bytes.find(storedData);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(storedData, at + 1), std::string::npos);
    // Turns over a single bit: S, 0x53, becomes s, 0x73.
    bytes[at] ^= 0x20;
    test::writeTextFile(archive, bytes);
}

TEST(ModsPacks, DamagedEntriesAreNamedAndEveryPackKindSaysSo) {
    test::TempDataDir data;
    test::TempDir work;
    const std::string spoilt = "SPOILT-STORED-DATA";
    const json index = {{"formatVersion", 1}, {"name", "Broken"}, {"files", json::array()},
                        {"dependencies", {{"minecraft", "1.20.1"}}}};
    const json manifest = {{"name", "BrokenCF"}, {"minecraft", {{"version", "1.20.1"}}}, {"files", json::array()}};
    // Writes the descriptor entries in head, then one good and one bad file below prefix. With
    // nothing in head the result is a plain archive.
    auto make = [&](const fs::path& p, const std::vector<std::pair<std::string, std::string>>& head,
                    const std::string& prefix) {
        ZipWriter w;
        ASSERT_TRUE(w.open(p));
        for (const auto& [name, bytes] : head) ASSERT_TRUE(w.addBytes(name, bytes));
        ASSERT_TRUE(w.addBytes(prefix + "config/good.txt", "good"));
        // Level 0 stores the text as it is, so spoilStored can find it.
        ASSERT_TRUE(w.addBytes(prefix + "config/bad.txt", spoilt, 0));
        ASSERT_TRUE(w.finish());
        // Comes after finish(), when the CRC of the good text is already in the file.
        spoilStored(p, spoilt);
    };
    make(work / "broken.mrpack", {{"modrinth.index.json", index.dump()}}, "overrides/");
    make(work / "broken-cf.zip", {{"manifest.json", manifest.dump()}}, "overrides/");
    make(work / "broken-plain.zip", {}, "");

    // Packs keep the instance with what arrived and name what did not.
    const std::string kept = "Сборка установлена, но 1 файл(ов) архива не распаковалось: overrides/config/bad.txt: "
                             "Данные в архиве повреждены";
    for (const auto& [file, name] : {std::pair{"broken.mrpack", "Broken"}, std::pair{"broken-cf.zip", "BrokenCF"}}) {
        SCOPED_TRACE(file);
        const fs::path archive = work / file;
        EXPECT_EQ(test::warningOf([&] { importArchive(archive, kQuiet, nullptr); }), kept);
        const Instance inst = findByName(name);
        EXPECT_EQ(util::readFile(inst.gameDir() / "config" / "good.txt").value_or(""), "good");
        EXPECT_FALSE(fs::exists(inst.gameDir() / "config" / "bad.txt"));
    }
    // A plain archive is no instance without all its files: nothing is left.
    const auto before = tree(data / "instances");
    EXPECT_EQ(test::errorOf([&] { importArchive(work / "broken-plain.zip", kQuiet, nullptr); }),
              "Не удалось распаковать 1 файл(ов) архива: config/bad.txt: Данные в архиве повреждены");
    EXPECT_EQ(tree(data / "instances"), before);
}

TEST(ModsPacks, ArchivesThatDoNotFitTheDiskSaySoAndLeaveNothing) {
    test::TempDataDir data;
    test::TempDir work;
    // A world file far bigger than the room, and small enough as a zip.
    const std::string world(8 << 20, '\0');
    // The 8 MiB of zeros pack to very little, so the archives stay small while unpacking exceeds
    // both limits, 2 MiB for the disk and 1 MiB per file.
    const json index = {{"formatVersion", 1}, {"name", "Big"}, {"files", json::array()},
                        {"dependencies", {{"minecraft", "1.20.1"}}}};
    // options.txt comes first and fits, so the import fails with something already written that it
    // has to take away.
    test::writeZip(work / "big.mrpack", {{"modrinth.index.json", index.dump()}, {"overrides/options.txt", "o"},
                                         {"overrides/saves/W/region/r.0.0.mca", world}});
    // A pack under a .zip name is still recognised by its contents, so it gets the pack's wording.
    fs::copy_file(work / "big.mrpack", work / "big-pack.zip");
    test::writeZip(work / "big-plain.zip", {{"options.txt", "o"}, {"saves/W/region/r.0.0.mca", world}});
    test::writeTextFile(work / "big.rar", test::rar4({{"options.txt", "o"}, {"saves/W/region/r.0.0.mca", world}}));
    InstanceStore::instance().load();
    const auto countBefore = InstanceStore::instance().list().size();

    struct Row {
        const char* file;
        std::string text;
    };
    const Row rows[] = {
        {"big.mrpack", "Недостаточно места на диске: сборка не установлена"},
        {"big-pack.zip", "Недостаточно места на диске: сборка не установлена"},
        {"big-plain.zip", "Недостаточно места на диске: архив не импортирован"},
        {"big.rar", "Недостаточно места на диске: архив не импортирован"},
    };
    // Two ways to run out of room: a small disk in place of the instances folder, and a limit on
    // the size of one file. The second still runs where the first is not available.
    for (const bool tmpfs : {true, false}) {
        SCOPED_TRACE(tmpfs ? "small tmpfs" : "file-size limit");
        std::optional<test::SmallDisk> disk;
        if (tmpfs) {
            disk.emplace(paths::instancesDir(), 2 << 20);
            if (!disk->ok()) {
                std::fprintf(stderr, "tmpfs rows skipped: %s\n", disk->why().c_str());
                continue;
            }
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(row.file);
            std::string err;
            {
                // Holds for the import alone; the checks after it run without a limit.
                std::optional<test::FileSizeLimit> limit;
                if (!tmpfs) limit.emplace(1 << 20);
                err = test::errorOf([&] { importArchive(work / row.file, kQuiet, nullptr); });
            }
            EXPECT_EQ(err, row.text);
            EXPECT_EQ(InstanceStore::instance().list().size(), countBefore);
            EXPECT_TRUE(tree(paths::instancesDir()).empty());
        }
    }
}

TEST(ModsPacks, ZipImportGuessesAndDispatches) {
    test::TempDataDir data;
    test::TempDir work;
    // Descriptors only: the loader comes from the scan.
    test::TempDir jar;
    // The jar's name tells nothing; only the descriptor inside names the loader.
    test::writeZip(jar / "m.jar", {{"META-INF/neoforge.mods.toml", "[[mods]]\nmodId=\"n\"\n"}});
    test::writeZip(work / "plain.zip", {{"Top/mods/m.jar", *util::readFile(jar / "m.jar")}, {"Top/options.txt", "o"}});
    const Instance a = importArchive(work / "plain.zip", kQuiet, nullptr);
    EXPECT_EQ(a.loaderType, "neoforge");
    // Nothing in the archive names a game version, so this is the value used when there is no
    // vote.
    EXPECT_EQ(a.mcVersion, "1.20.1");
    EXPECT_EQ(a.name, "plain");
    EXPECT_TRUE(fs::exists(a.gameDir() / "options.txt"));

    // Tie of versions: the newer wins; tie of loaders: the first in order.
    test::writeZip(work / "votes.ZIP", {{"mods/a-fabric-1.19.2.jar", "1"}, {"mods/b-forge-1.20.1.jar", "2"},
                                        {"mods/c-fabric.jar", "3"}, {"mods/d-forge.jar", "4"}, {"x.txt", "x"}});
    // Fabric and forge have two votes each, 1.19.2 and 1.20.1 one each. The upper-case extension
    // has to be recognised too.
    const Instance b = importArchive(work / "votes.ZIP", kQuiet, nullptr);
    EXPECT_EQ(b.mcVersion, "1.20.1");
    EXPECT_EQ(b.loaderType, "fabric");
    EXPECT_TRUE(fs::exists(b.gameDir() / "x.txt"));  // not flattened: more than one root entry

    // manifest.json beside instance.json: an instance, not a CurseForge pack.
    test::writeZip(work / "both.zip", {{"manifest.json", "{}"}, {"instance.json", R"({"name":"Mine","source":"modrinth"})"}});
    // Were it taken for a CurseForge pack, the empty manifest could give neither this name nor
    // this source.
    const Instance c = importArchive(work / "both.zip", kQuiet, nullptr);
    EXPECT_EQ(c.name, "Mine");
    EXPECT_EQ(c.source, "modrinth");

    test::writeTextFile(work / "junk.zip", "junk");
    EXPECT_EQ(test::errorOf([&] { importArchive(work / "junk.zip", kQuiet, nullptr); }), "Не удалось открыть архив");
}

} // namespace
} // namespace mc::modpacks
