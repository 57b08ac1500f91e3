// Installing versions of the fixture publisher into a temporary data folder.

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/net/http.h"
#include "install/asset_index.h"
#include "install/game_files.h"
#include "install/natives.h"
#include "install/version_files.h"
#include "support/test_env.h"
#include "install_test_util.h"
#include "support/fixture_publisher.h"
#include "support/full_disk.h"

namespace mc {
namespace {

using mc::test::errorOf;

namespace fs = std::filesystem;
using nlohmann::json;
using test::FixturePublisher;
using test::kLinux;

// A missing file reads as a marker text, so comparing it with expected bytes fails readably, and
// it cannot be mistaken for an empty file.
std::string read(const fs::path& p) { return util::readFile(p).value_or("<missing>"); }

// Regular files below dir, relative, "/" separated.
std::set<std::string> filesBelow(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    // A folder that does not exist sets ec and gives an empty set instead of an exception.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out.insert(it->path().lexically_relative(dir).generic_string());
    return out;
}

// Objects are stored by content: a SHA-1 starting with ab lies in objects/ab under its full hash.
// Two asset names with equal bytes therefore share one object file.
fs::path objectFile(const std::string& bytes) {
    const std::string h = hash::sha1Hex(bytes);
    return paths::assetsDir() / "objects" / h.substr(0, 2) / h;
}

// Joins a temporary data folder with a local publisher that serves the fixture versions and logs
// the requests it gets. Tests install, change files on disk or answers on the server, install
// again, and compare disk, log and error text. The folder is declared before the publisher, so it
// is made first and removed last.
class GameFilesInstall : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    FixturePublisher pub;

    // The system facts are passed in as Linux, so the result does not depend on the rules matching
    // the machine that runs the test.
    GameFiles install(const std::string& id, bool verify = false) {
        InstallOptions opt;
        opt.threads = 8;
        opt.verifyFiles = verify;
        return installGameFiles(resolveVersion(id, true, kLinux), opt);
    }
    // Holds what was asked since the log was last cleared. Call clearLog() before the install
    // under test, or requests of earlier installs are counted too.
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> out;
        for (const auto& r : pub.server().requests()) out.push_back(r.path);
        return out;
    }
    // Only the data folder exists beside the data folder's parent.
    void expectNothingOutsideTheDataFolder() const {
        // Directory order is unspecified, but exactly one name is expected, so it does not matter
        // here. A file written one level too high would appear as a second name.
        std::vector<std::string> top;
        for (const auto& e : fs::directory_iterator(dir.top())) top.push_back(e.path().filename());
        EXPECT_EQ(top, std::vector<std::string>{"data"});
    }
};

// Installs the child version once into an empty folder and compares the outcome in several places:
// files on disk, the returned GameFiles, the progress texts, the server's requests and the log.
TEST_F(GameFilesInstall, InstallsTheFixtureVersion) {
    std::vector<std::string> texts;
    InstallOptions opt;
    opt.threads = 8;
    opt.progress = [&](const std::string& text, float) { texts.push_back(text); };
    const ResolvedVersion v = resolveVersion(FixturePublisher::kChild, true, kLinux);
    const GameFiles files = installGameFiles(v, opt);

    // client jar, and its copy for the inheriting version
    EXPECT_EQ(read(versions::versionJarPath(FixturePublisher::kBase)), pub.clientJar);
    EXPECT_EQ(read(versions::jarPathFor(v)), pub.clientJar);

    // the libraries the rules allow, the child's common 2.0 in place of 1.0
    std::set<std::string> expected(pub.childLibraries.begin(), pub.childLibraries.end());
    for (const std::string& p : pub.linuxLibraries)
        if (p.find("common/1.0") == std::string::npos) expected.insert(p);
    // The whole sets are compared, so a library too many fails the test just as a missing one
    // does.
    EXPECT_EQ(filesBelow(paths::librariesDir()), expected);

    // assets, index and logging configuration
    for (const auto& [name, bytes] : pub.assetsByName) EXPECT_EQ(read(objectFile(bytes)), bytes) << name;
    EXPECT_TRUE(fs::exists(paths::assetsDir() / "indexes" / "fx-assets.json"));
    EXPECT_EQ(files.assetsDir, paths::assetsDir());
    EXPECT_EQ(files.assetIndexName, FixturePublisher::kAssets);
    EXPECT_FALSE(files.mapToResources);
    EXPECT_EQ(files.logConfigFile, paths::assetsDir() / "log_configs" / "client-fx.xml");
    EXPECT_EQ(read(files.logConfigFile), pub.loggingXml);
    // The argument is passed on with its placeholder unfilled; the path that belongs there is
    // returned separately in logConfigFile.
    EXPECT_EQ(files.logConfigArgument, "-Dlog4j.configurationFile=${path}");

    // natives without META-INF and the excluded folder
    EXPECT_EQ(files.nativesDir, paths::versionsDir() / FixturePublisher::kChild / "natives");
    // The marker lies in the same folder as the extracted files, so it has to be part of the
    // expected set.
    std::set<std::string> natives = {".olvane_natives"};
    for (const auto& [name, bytes] : pub.linuxNatives) {
        natives.insert(name);
        EXPECT_EQ(read(files.nativesDir / name), bytes);
    }
    EXPECT_EQ(filesBelow(files.nativesDir), natives);
    const auto marker = nlohmann::json::parse(read(files.nativesDir / ".olvane_natives"));
    // The marker ties the folder to the jars it was built from through nativesKey(v). Its list of
    // files does not include the marker itself.
    EXPECT_EQ(marker.value("jars", std::string()), nativesKey(v));
    EXPECT_EQ(marker.at("files").size(), pub.linuxNatives.size());  // each named with its size and SHA-1

    // nothing of the other systems was asked for
    for (const std::string& p : requestedPaths()) {
        EXPECT_EQ(p.find("windows"), std::string::npos) << p;
        EXPECT_EQ(p.find("osxonly"), std::string::npos) << p;
    }
    // Stops the test here if there are too few texts, because front() on an empty vector is
    // undefined.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts.front(), "Проверка ресурсов игры…");
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.rfind("Загрузка файлов игры: ", 0) == 0; }));
    EXPECT_NE(dir.readLog().find(std::string(FixturePublisher::kChild) + ": "), std::string::npos);
    expectNothingOutsideTheDataFolder();
}

// The Windows facts are handed to resolveVersion, so the choice of libraries and natives can be
// tested on another system.
TEST_F(GameFilesInstall, WindowsFactsGiveTheWindowsFiles) {
    const GameFiles files = installGameFiles(resolveVersion(FixturePublisher::kBase, true, test::kWindows), {});
    EXPECT_EQ(filesBelow(paths::librariesDir()),
              std::set<std::string>(pub.windowsLibraries.begin(), pub.windowsLibraries.end()));
    EXPECT_EQ(filesBelow(files.nativesDir), (std::set<std::string>{".olvane_natives", "fixture64.dll"}));
}

TEST_F(GameFilesInstall, SecondInstallMakesNoRequestsAndKeepsNatives) {
    const GameFiles first = install(FixturePublisher::kChild);
    struct stat before {};
    ASSERT_EQ(::stat((first.nativesDir / "libfixture.so").c_str(), &before), 0);
    // This file belongs to no natives jar, so it survives only if the folder is left as it is.
    test::writeTextFile(first.nativesDir / "sentinel", "a rebuild would remove this");

    pub.server().clearLog();
    const GameFiles second = install(FixturePublisher::kChild);
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(second.nativesDir / "sentinel"));
    struct stat after {};
    ASSERT_EQ(::stat((second.nativesDir / "libfixture.so").c_str(), &after), 0);
    // An equal inode shows that the file was not replaced by a new one, and the equal time stamp
    // below that it was not rewritten in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_NE(dir.readLog().find(std::string(FixturePublisher::kChild) + ": 0 downloaded"), std::string::npos);
}

// The game would start without its native libraries and fail far from the
// cause: an install whose natives do not extract fails, naming the file.
TEST_F(GameFilesInstall, NativesThatDoNotExtractFailTheInstall) {
    // The first install puts the downloads in place, so the failing one below has nothing left to
    // write but the natives.
    const GameFiles first = install(FixturePublisher::kChild);
    fs::remove(first.nativesDir / ".olvane_natives");  // the next install extracts them again
    std::string err;
    {
        // every file present; only the natives are written, and none fits
        test::FileSizeLimit limit(4);
        // The size limit ends with this block, so the retry further down can write again.
        err = errorOf([&] { install(FixturePublisher::kChild); });
    }
    EXPECT_EQ(err, "Не удалось распаковать «libfixture.so» из org/fixture/natives/1.0/natives-1.0-natives-linux.jar: "
                   "Недостаточно места на диске");
    // A marker left here would let the next install take the incomplete folder for a finished one.
    EXPECT_FALSE(fs::exists(first.nativesDir / ".olvane_natives"));
    // room again: the next install builds and marks the folder
    const GameFiles again = install(FixturePublisher::kChild);
    EXPECT_EQ(read(again.nativesDir / "libfixture.so"), pub.linuxNatives["libfixture.so"]);
    EXPECT_TRUE(fs::exists(again.nativesDir / ".olvane_natives"));
}

// What the batch's files need, taken away while it runs (at the client jar's
// answer), is no installed version: the install fails naming it.
TEST_F(GameFilesInstall, FilesTakenAwayDuringTheBatchFailTheInstall) {
    // The target is a function, so its path is worked out when the server's handler runs. The last
    // field is the complete error text expected.
    struct Row {
        const char* name;
        std::function<fs::path()> target;
        std::string told;
    };
    const Row rows[] = {
        {"asset index removed", [] { return paths::assetsDir() / "indexes" / (std::string(FixturePublisher::kAssets) + ".json"); },
         std::string("Файлы версии удалены во время установки: индекс ресурсов ") + FixturePublisher::kAssets},
        {"version folder removed", [] { return paths::versionsDir() / FixturePublisher::kBase; },
         std::string("Не удалось установить Minecraft ") + FixturePublisher::kBase + ": папка удалена"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // Each row starts without version folders and indexes, so the client jar must be
        // downloaded again. Without that request the handler below would not run and nothing would
        // be taken away.
        fs::remove_all(paths::versionsDir(), ec);
        fs::remove_all(paths::assetsDir() / "indexes", ec);
        // The handler removes the target first and then sends the correct jar, so the download
        // itself succeeds and the error can come from the removed files alone. It refers to the
        // current row, and it is replaced before the rows go out of scope.
        pub.server().route("/files/client.jar", test::FixtureRoute{.handler = [&](const httplib::Request&,
                                                                                   httplib::Response& res) {
            fs::remove_all(row.target());
            res.set_content(pub.clientJar, "application/java-archive");
        }});
        EXPECT_EQ(errorOf([&] { install(FixturePublisher::kBase); }), row.told);
        // An install that failed must not leave the folder marked as finished.
        EXPECT_FALSE(fs::exists(paths::versionsDir() / FixturePublisher::kBase / "natives" / ".olvane_natives"));
    }
    // everything there again: the next install is whole
    pub.server().route("/files/client.jar", test::FixtureRoute::ok(pub.clientJar));
    const GameFiles files = install(FixturePublisher::kBase);
    EXPECT_TRUE(fs::exists(files.nativesDir / ".olvane_natives"));
}

TEST_F(GameFilesInstall, CorruptedAssetIsFetchedAgainWhenVerifying) {
    install(FixturePublisher::kBase);
    const std::string& bytes = pub.assetsByName.at("minecraft/sounds/step.ogg");
    std::string damaged = bytes;
    // Flipping one bit keeps the length, so a comparison of sizes cannot notice the change.
    damaged[0] ^= 0x20;  // same size, other content
    test::writeTextFile(objectFile(bytes), damaged);

    pub.server().clearLog();
    install(FixturePublisher::kBase);
    EXPECT_TRUE(requestedPaths().empty());  // sizes match: not looked into

    install(FixturePublisher::kBase, true);
    const std::string h = hash::sha1Hex(bytes);
    // One request in all, for the damaged object: the address repeats the first two hash digits as
    // a folder. The intact files were hashed and kept without a download.
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{"/assets/" + h.substr(0, 2) + "/" + h});
    EXPECT_EQ(read(objectFile(bytes)), bytes);
}

// After an unclean stop a library may be torn under its full size: the
// libraries are hashed then (and fetched again), the assets are not.
TEST_F(GameFilesInstall, LibrariesAloneAreHashedWhenAsked) {
    install(FixturePublisher::kBase);
    const fs::path library = paths::librariesDir() / pub.linuxLibraries.front();
    const std::string bytes = read(library);
    std::string torn = bytes;
    torn[torn.size() / 2] ^= 0x20;  // same size, other content
    test::writeTextFile(library, torn);
    const std::string& asset = pub.assetsByName.at("minecraft/sounds/step.ogg");
    std::string damaged = asset;
    // The asset is damaged as a control. It shows that verifyLibraries does not reach beyond the
    // libraries.
    damaged[0] ^= 0x20;
    test::writeTextFile(objectFile(asset), damaged);

    pub.server().clearLog();
    install(FixturePublisher::kBase);
    EXPECT_TRUE(requestedPaths().empty());  // sizes match: not looked into
    InstallOptions opt;
    opt.threads = 8;
    opt.verifyLibraries = true;
    installGameFiles(resolveVersion(FixturePublisher::kBase, true, kLinux), opt);
    // A second request would mean that the damaged asset had been looked into as well.
    EXPECT_EQ(requestedPaths().size(), 1u);
    EXPECT_EQ(read(library), bytes);
    EXPECT_EQ(read(objectFile(asset)), damaged);  // left for the full check
}

// The virtual layout holds a copy of each object under its asset name. Later installs repair those
// copies from the object store: wrong sizes in an ordinary install, wrong content of the right
// size when verifying.
TEST_F(GameFilesInstall, VirtualAssetsAreCopiedAndRepaired) {
    GameFiles files = install(FixturePublisher::kVirtual);
    const fs::path vdir = paths::assetsDir() / "virtual" / FixturePublisher::kVirtualAssets;
    // The game is pointed at the folder of named copies, not at the root of the assets.
    EXPECT_EQ(files.assetsDir, vdir);
    std::set<std::string> names;
    for (const auto& [name, bytes] : pub.assetsByName) {
        names.insert(name);
        EXPECT_EQ(read(vdir / name), bytes) << name;
    }
    EXPECT_EQ(filesBelow(vdir), names);  // two names of one object: two copies
    // This version brings no natives: the folder is still created, but it stays empty and gets no
    // marker.
    EXPECT_TRUE(fs::is_empty(files.nativesDir));
    EXPECT_FALSE(fs::exists(files.nativesDir / ".olvane_natives"));

    // a truncated copy, a copy replaced by a link to a file outside, a folder in a copy's place
    test::writeTextFile(vdir / "dup/a.txt", "same");
    test::TempDir elsewhere;
    test::writeTextFile(elsewhere / "victim", "not to be written");
    fs::remove(vdir / "icons/icon_16x16.png");
    // Writing to this path without removing the link first would change the victim file outside
    // the data folder. The checks below expect a regular file here and the victim untouched.
    fs::create_symlink(elsewhere / "victim", vdir / "icons/icon_16x16.png");
    fs::remove(vdir / "minecraft/lang/en_us.json");
    fs::create_directories(vdir / "minecraft/lang/en_us.json");
    pub.server().clearLog();
    files = install(FixturePublisher::kVirtual);
    // The copies are remade from objects already on disk, so the repair needs no network.
    EXPECT_TRUE(requestedPaths().empty());
    EXPECT_EQ(read(vdir / "dup/a.txt"), "same content");
    EXPECT_FALSE(fs::is_symlink(vdir / "icons/icon_16x16.png"));
    EXPECT_EQ(read(vdir / "icons/icon_16x16.png"), pub.assetsByName.at("icons/icon_16x16.png"));
    EXPECT_EQ(read(elsewhere / "victim"), "not to be written");
    EXPECT_TRUE(fs::is_directory(vdir / "minecraft/lang/en_us.json"));  // folders are never removed

    // same size, other content: repaired when verifying
    test::writeTextFile(vdir / "dup/b.txt", "SAME content");
    install(FixturePublisher::kVirtual);
    // "SAME content" and "same content" are both 12 bytes long, so an ordinary install sees no
    // difference.
    EXPECT_EQ(read(vdir / "dup/b.txt"), "SAME content");
    install(FixturePublisher::kVirtual, true);
    EXPECT_EQ(read(vdir / "dup/b.txt"), "same content");
    // no temporary copies are left behind
    for (const std::string& f : filesBelow(vdir)) EXPECT_EQ(f.find(".copy"), std::string::npos) << f;
}

// For this layout the install just stores the objects and sets mapToResources. Filling the game
// folder is a separate step, copyLegacyResources, which needs the cached index and objects and so
// has to come after the install.
TEST_F(GameFilesInstall, MapToResourcesLayout) {
    const ResolvedVersion v = resolveVersion(FixturePublisher::kResources, true, kLinux);
    InstallOptions opt;
    const GameFiles files = installGameFiles(v, opt);
    EXPECT_TRUE(files.mapToResources);
    EXPECT_EQ(files.assetsDir, paths::assetsDir());

    const fs::path game = paths::instanceDir("Vanilla");
    // the folder only grows: a file the player edited and a folder in the way are both kept
    test::writeTextFile(game / "resources" / "dup/a.txt", "edited");
    // A folder sits where a file should go. The copy must pass over it and still bring the other
    // names.
    fs::create_directories(game / "resources" / "icons/icon_16x16.png");
    copyLegacyResources(v, game);
    for (const auto& [name, bytes] : pub.assetsByName) {
        // These two names were occupied beforehand and are checked separately below.
        if (name == "icons/icon_16x16.png" || name == "dup/a.txt") continue;
        EXPECT_EQ(read(game / "resources" / name), bytes) << name;
    }
    EXPECT_EQ(read(game / "resources" / "dup/a.txt"), "edited");
    EXPECT_TRUE(fs::is_directory(game / "resources" / "icons/icon_16x16.png"));
    fs::remove(game / "resources" / "dup/a.txt");  // removed ones come back
    copyLegacyResources(v, game);
    EXPECT_EQ(read(game / "resources" / "dup/a.txt"), pub.assetsByName.at("dup/a.txt"));

    // without "map_to_resources" nothing is copied
    const fs::path other = dir.data() / "instances" / "other";
    // The version has an index on disk but does not ask for the mapping, so not even the resources
    // folder is created.
    copyLegacyResources(resolveVersion(FixturePublisher::kBase, true, kLinux), other);
    EXPECT_FALSE(fs::exists(other / "resources"));
    // without a cached index nothing happens either
    fs::remove_all(paths::assetsDir() / "indexes");
    // Here v does ask for the mapping, so it is the missing index that stops the copy, and it does
    // so without an exception.
    copyLegacyResources(v, other);
    EXPECT_FALSE(fs::exists(other / "resources"));
}

// A version that inherits its client jar has a copy under its own name. The cases show which files
// at that path are replaced: an empty one at once, one of the right size but wrong content when
// verifying. A larger one counts as modified and stays.
TEST_F(GameFilesInstall, InheritedJarPlaceholdersAreReplacedAndModifiedJarsKept) {
    const fs::path own = versions::versionJarPath(FixturePublisher::kChild);
    test::writeTextFile(own, "");
    install(FixturePublisher::kChild);
    EXPECT_EQ(read(own), pub.clientJar);

    const std::string modified(5 * 1024 * 1024, 'm');
    test::writeTextFile(own, modified);
    // Even a verifying install keeps this 5 MiB jar, whose size differs from that of the inherited
    // one.
    install(FixturePublisher::kChild, true);
    EXPECT_EQ(read(own).size(), modified.size());

    std::string damaged = pub.clientJar;
    // One flipped bit in the last byte leaves the size equal, which sets this case apart from the
    // modified jar above.
    damaged.back() ^= 1;
    test::writeTextFile(own, damaged);
    install(FixturePublisher::kChild);
    EXPECT_EQ(read(own), damaged);  // same size: only a verifying install looks inside
    install(FixturePublisher::kChild, true);
    EXPECT_EQ(read(own), pub.clientJar);
}

TEST_F(GameFilesInstall, AssetIndexIsCheckedBeforeItIsStored) {
    const ResolvedVersion v = resolveVersion(FixturePublisher::kBase, true, kLinux);
    const std::string url = v.assetIndex.at("url");
    // The routes and hit counts of the server go by path, so the base address is cut off the front
    // of the URL.
    const std::string indexPath = url.substr(pub.server().baseUrl().size());
    // Must be fetched before the route is replaced below, since the true index is needed later for
    // restoring and comparing.
    const std::string original = http::get(url).body;
    const fs::path cached = paths::assetsDir() / "indexes" / "fx-assets.json";
    // Valid JSON whose checksum differs from the announced one, so it is the checksum that rejects
    // it and not the parser.
    const std::string stale = R"({"objects":{}})";

    // the server sends something else than the version announced
    pub.server().route(indexPath, test::FixtureRoute::json(stale));
    EXPECT_EQ(errorOf([&] { ensureAssetIndex(v, true); }),
              "Не удалось скачать индекс ресурсов: контрольная сумма не совпала");
    // A rejected download must not reach the cache, where a call without downloading would use it.
    EXPECT_FALSE(fs::exists(cached));

    // a stale cached copy is replaced by a fresh download
    pub.server().route(indexPath, test::FixtureRoute::json(original));
    pub.server().clearLog();
    test::writeTextFile(cached, stale);
    EXPECT_EQ(ensureAssetIndex(v, true), json::parse(original));
    // The cache holds the text exactly as it was sent. Writing the parsed JSON out again could
    // change its bytes and with them the checksum.
    EXPECT_EQ(read(cached), original);
    EXPECT_EQ(pub.server().hits(indexPath), 1u);
    EXPECT_EQ(ensureAssetIndex(v, true), json::parse(original));
    EXPECT_EQ(pub.server().hits(indexPath), 1u);  // a matching copy is trusted

    // without downloading a stale copy is used as it is
    test::writeTextFile(cached, stale);
    // With false no request is allowed, so the checksum mismatch is tolerated and the cached text
    // is returned.
    EXPECT_EQ(ensureAssetIndex(v, false), json::parse(stale));
    // a stale copy that cannot be refreshed is an error, not a silent fallback
    pub.server().route(indexPath, test::FixtureRoute::dropped());
    // rfind with position 0 asks whether the text starts with the prefix. The network error after
    // it is left open.
    EXPECT_EQ(errorOf([&] { ensureAssetIndex(v, true); }).rfind("Не удалось скачать индекс ресурсов: ", 0), 0u);
    // The failed refresh leaves the old copy in place, so a later call without downloading can
    // still use it.
    EXPECT_EQ(read(cached), stale);
    fs::remove(cached);
    EXPECT_EQ(errorOf([&] { ensureAssetIndex(v, true); }).rfind("Не удалось скачать индекс ресурсов: ", 0), 0u);
    pub.server().route(indexPath, test::FixtureRoute::status(404));
    EXPECT_EQ(errorOf([&] { ensureAssetIndex(v, true); }), "Не удалось скачать индекс ресурсов: На сервере нет такого адреса (HTTP 404)");

    ResolvedVersion noUrl = v;
    noUrl.assetIndex = json::object();
    // With neither a cached copy nor a URL there is nothing to try, and the message names the
    // index.
    EXPECT_EQ(errorOf([&] { ensureAssetIndex(noUrl, true); }), "Нет индекса ресурсов fx-assets");
    test::writeTextFile(cached, original);
    ResolvedVersion noIndex = v;
    noIndex.assetIndex = nullptr;
    // A good copy lies in the cache, yet a null description still ends in the JSON library's own
    // type error.
    EXPECT_THROW(ensureAssetIndex(noIndex, true), json::type_error);
}

// Names from descriptions and indexes become paths on disk, so each one that climbs out with ".."
// must be refused with a message naming it. At the end the folders are checked for anything
// written all the same.
TEST_F(GameFilesInstall, NamesThatWouldLeaveTheDataFolderAreRefused) {
    const json base = pub.description(FixturePublisher::kBase);
    // Copies the base description, gives it its own id, applies one change and publishes it, so
    // each variant differs from a working version in a single respect.
    auto variant = [&](const std::string& id, const std::function<void(json&)>& change) {
        json d = base;
        d["id"] = id;
        change(d);
        pub.publishVersion(d);
    };
    auto indexWith = [&](const std::string& id, const json& index) {
        // The id and index are captured by value, so the returned function does not depend on how
        // long the parameters live.
        return [this, id, index](json& d) {
            d["assets"] = id;
            d["assetIndex"] = pub.publishAssetIndex(id, index);
        };
    };
    // A well-formed hash, so that "bad-name" can fail for its name alone.
    const std::string hash = hash::sha1Hex("x");
    variant("bad-hash", indexWith("bad-hash", {{"objects", {{"a", {{"hash", "../x"}, {"size", 1}}}}}}));
    // The index is marked virtual because in that layout the asset names themselves are used as
    // paths.
    variant("bad-name", indexWith("bad-name", {{"virtual", true}, {"objects", {{"../../x", {{"hash", hash}, {"size", 1}}}}}}));
    variant("bad-index-name", indexWith("../bad-index", {{"objects", json::object()}}));
    variant("bad-library", [](json& d) {
        d["libraries"] = json::array({{{"name", "g:a:1"}, {"downloads", {{"artifact", {{"path", "../../x"}, {"url", "u"}}}}}}});
    });
    variant("bad-log", [](json& d) { d["logging"]["client"]["file"]["id"] = "../x.xml"; });
    // an installed loader profile over a base whose description names itself "../evil"
    json evil = base;
    evil["id"] = "../evil";
    // The description is installed under a harmless name while the id inside it is "../evil". A
    // check of the requested name alone would let it pass.
    test::installDescription("evil-base", evil);
    test::installDescription("evil-child", json{{"id", "evil-child"}, {"inheritsFrom", "evil-base"}, {"mainClass", "M"}});

    EXPECT_EQ(errorOf([&] { install("bad-hash"); }), "Некорректный хеш ресурса a: ../x");
    EXPECT_EQ(errorOf([&] { install("bad-name"); }), "Недопустимое имя ресурса: ../../x");
    EXPECT_EQ(errorOf([&] { install("bad-index-name"); }), "Недопустимое имя индекса ресурсов: ../bad-index");
    EXPECT_EQ(errorOf([&] { install("bad-library"); }), "Недопустимый путь библиотеки g:a:1: ../../x");
    EXPECT_EQ(errorOf([&] { install("bad-log"); }), "Недопустимое имя файла настроек журнала: ../x.xml");
    // The message names the id found in the parent description, not the version that was asked
    // for.
    EXPECT_EQ(errorOf([&] { install("evil-child"); }), "Недопустимый идентификатор версии: ../evil");
    EXPECT_EQ(errorOf([&] { install("../x"); }), "Недопустимый идентификатор версии: ../x");

    // a resolved version built elsewhere is checked too
    ResolvedVersion made = resolveVersion(FixturePublisher::kBase, true, kLinux);
    // Added after resolveVersion has finished, so the refusal has to come from installGameFiles
    // itself.
    Library lib;
    lib.name = "g:a:1";
    lib.path = "../../x";
    lib.url = pub.server().url("/nothing");
    made.libraries.push_back(lib);
    EXPECT_EQ(errorOf([&] { installGameFiles(made, {}); }), "Недопустимый путь библиотеки g:a:1: ../../x");

    expectNothingOutsideTheDataFolder();
    // An id of "../evil" would end up next to the versions folder, where the check on the parent
    // of the data folder does not look.
    EXPECT_FALSE(fs::exists(paths::versionsDir() / ".." / "evil"));
}

// Collects the cases where an entry lacks something: a library without a URL, a file that cannot
// be downloaded, and asset objects without a usable hash. The first two stop the install, the last
// does not.
TEST_F(GameFilesInstall, MissingFilesAndEntriesWithoutHash) {
    ResolvedVersion v = resolveVersion(FixturePublisher::kBase, true, kLinux);

    // a library without URL must be on disk already
    Library local;
    local.name = "g:local:1";
    local.path = "g/local/1/local-1.jar";
    v.libraries.push_back(local);
    EXPECT_EQ(errorOf([&] { installGameFiles(v, {}); }), "Отсутствует библиотека g:local:1 (переустановите загрузчик)");
    // Any content will do: this entry sets neither hash nor size, so being on disk is enough.
    test::writeTextFile(paths::librariesDir() / local.path, "anything");
    EXPECT_NO_THROW(installGameFiles(v, {}));

    // a file no repository has: the batch fails, after trying every mirror on the fixture
    Library gone;
    gone.name = "g:gone:1";
    gone.path = "g/gone/1/gone-1.jar";
    gone.url = pub.server().url("/maven/" + gone.path);
    gone.mirrors = versions::mavenCandidates(gone.path, gone.url);
    // The local library is still in the list but now on disk, so this is the one file that can
    // fail, as the count in the message says.
    v.libraries.push_back(gone);
    const std::string err = errorOf([&] { installGameFiles(v, {}); });
    EXPECT_EQ(err.rfind("Не удалось скачать файлы Minecraft " + v.id + " (1 файл). gone-1.jar", 0), 0u) << err;
    // One hit on the central repository's path shows that the mirrors were tried before the
    // install gave up.
    EXPECT_EQ(pub.server().hits("/central/maven2/" + gone.path), 1u);

    // objects without a usable hash are skipped
    json d = pub.description(FixturePublisher::kBase);
    d["id"] = "odd-index";
    d["assets"] = "odd";
    // The three objects have no hash, an empty one and one that is too short.
    d["assetIndex"] = pub.publishAssetIndex(
        "odd", {{"objects", {{"a", {{"size", 1}}}, {"b", {{"hash", ""}}}, {"c", {{"hash", "x"}, {"size", 1}}}}}});
    pub.publishVersion(d);
    // A version was already resolved in this test, so the manifest is loaded again to take in the
    // one just published.
    VersionManifest::instance().refresh(true);
    EXPECT_NO_THROW(install("odd-index"));
}

} // namespace
} // namespace mc
