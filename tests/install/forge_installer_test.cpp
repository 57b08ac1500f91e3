// Forge installers made by the test: a modern one whose two processors are
// compiled with javac, and a legacy one, installed from the fixture maven.

#include <gtest/gtest.h>

#include "core/base/ownership.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/net/http.h"
#include "core/net/services.h"
#include "install/forge_installer.h"
#include "install/loader_versions.h"
#include "install/version_files.h"
#include "support/test_env.h"
#include "install_test_util.h"
#include "support/loader_fixtures.h"

namespace mc {
namespace {

using mc::test::errorOf;

using nlohmann::json;
using test::LoaderFixtures;
using test::ModernInstaller;
using test::ModernInstallerOptions;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ForgeInstall : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    LoaderFixtures fx;
    int javaCalls = 0;
    std::vector<std::pair<std::string, float>> progress;
    std::function<void(const std::string&)> onProgress;
    CancelToken cancel;

    void SetUp() override {
        loaders::clearVersionCaches();
        if (!test::javaToolsAvailable() || test::systemJava().empty()) GTEST_SKIP() << "no JDK";
    }
    void TearDown() override { loaders::clearVersionCaches(); }

    std::string install(const std::string& loaderVersion, LoaderType type = LoaderType::Forge) {
        return loaders::installForgeLike(
            type, fx.gameVersion(), loaderVersion,
            [this] {
                ++javaCalls;
                return java::Installation{test::systemJava(), test::systemJava(), 17, "17", "custom"};
            },
            [this](const std::string& text, float fraction) {
                progress.emplace_back(text, fraction);
                if (onProgress) onProgress(text);
            },
            &cancel);
    }

    ModernInstaller publishModern(const ModernInstallerOptions& options, const std::vector<std::string>& listed) {
        ModernInstaller inst = fx.modernInstaller(options);
        fx.publishForgeMetadata(listed);
        fx.publishForgeInstaller(inst.fullVersion, inst.bytes);
        return inst;
    }

    std::string runs() const { return util::readFile(paths::dataDir() / "processor-runs.log").value_or(""); }
    fs::path cachedInstaller(const std::string& full) const {
        return paths::cacheDir() / "installers" / ("forge-" + fx.gameVersion() + "-" + full + "-installer.jar");
    }
    bool hasProgress(const std::string& text, float fraction) const {
        for (const auto& [t, f] : progress)
            if (t == text && std::abs(f - fraction) < 1e-4f) return true;
        return false;
    }
    static std::string read(const fs::path& p) { return util::readFile(p).value_or("<missing>"); }
};

TEST_F(ForgeInstall, ModernInstallerRunsBothProcessorsAndASecondCallDoesNothing) {
    ModernInstallerOptions options;
    options.byteOrderMark = true;
    const ModernInstaller inst = fx.modernInstaller(options);
    fx.publishForgeMetadata({fx.gameVersion() + "-1.2.3"});
    // checksum files may name the file after the digest
    fx.publishForgeInstaller(inst.fullVersion, inst.bytes,
                             hash::sha1Hex(inst.bytes) + "  forge-" + fx.gameVersion() + "-1.2.3-installer.jar\n");

    EXPECT_EQ(install("1.2.3"), inst.versionId);

    // the server-only processor was left out; both client processors ran once
    EXPECT_EQ(runs(), "proc-a\nproc-b\n");
    EXPECT_EQ(javaCalls, 1);
    const fs::path lib = paths::librariesDir();
    EXPECT_EQ(read(lib / inst.patchedPath), inst.patchedContent);
    EXPECT_EQ(read(lib / inst.mappingsPath), inst.mappingsContent);
    EXPECT_EQ(read(lib / inst.universalPath), inst.universalContent);  // carried by the installer
    EXPECT_EQ(read(lib / inst.helperPath), LoaderFixtures::processorJars().helper);
    EXPECT_EQ(fx.server().hits(inst.helperRoute), 1u);  // its "url" got the missing "/"
    EXPECT_EQ(read(versions::versionJarPath(fx.gameVersion())), fx.publisher().clientJar);
    EXPECT_EQ(json::parse(read(versions::versionJsonPath(inst.versionId))), inst.version);
    EXPECT_EQ(read(cachedInstaller("1.2.3")), inst.bytes);
    for (const auto& e : fs::directory_iterator(paths::tempDir()))
        EXPECT_FALSE(util::startsWith(e.path().filename().string(), "installer-")) << e.path();

    EXPECT_TRUE(hasProgress("Загрузка установщика Forge 1.2.3…", -1.0f));
    EXPECT_TRUE(hasProgress("Установка Forge: proc-a (1/2)", 0.4f));
    EXPECT_TRUE(hasProgress("Установка Forge: proc-b (2/2)", 0.7f));
    const std::string log = dir.readLog();
    EXPECT_TRUE(contains(
        log, "Processor net.fixture:proc-a:1.0 -cp " + util::pathToUtf8(lib / "net/fixture/proc-a/1.0/proc-a-1.0.jar") +
                 " fixture.ProcA --input " + util::pathToUtf8(versions::versionJarPath(fx.gameVersion()))))
        << log;

    // everything is in place: no request, no Java, no process
    fx.server().clearLog();
    progress.clear();
    javaCalls = 0;
    EXPECT_EQ(install("1.2.3"), inst.versionId);
    EXPECT_TRUE(fx.server().requests().empty());
    EXPECT_EQ(javaCalls, 0);
    EXPECT_EQ(runs(), "proc-a\nproc-b\n");
}

// The installer is held from its download until the last processor that
// reads it ends: its cache key, so the cache clearing leaves it, and the
// download's own recorded temporary, in the launcher's own 0700 folder.
TEST_F(ForgeInstall, TheInstallerIsHeldFromItsDownloadToItsLastProcessor) {
    const ModernInstaller inst = publishModern({}, {fx.gameVersion() + "-1.2.3"});
    const std::string key = own::cacheKey("installers/" + cachedInstaller("1.2.3").filename().string());
    std::vector<std::string> seenDownloading, seenProcessing;
    bool recorded = false;
    onProgress = [&](const std::string& text) {
        if (text == "Загрузка установщика Forge…") {
            seenDownloading.push_back(own::heldBy(key, own::Use::Write).value_or(""));
            for (const fs::path& p : util::heldTemporaries())
                recorded |= p.parent_path() == cachedInstaller("1.2.3").parent_path() &&
                            util::startsWith(p.filename().string(), cachedInstaller("1.2.3").filename().string() +
                                                                        ".unverified-");
        }
        if (util::startsWith(text, "Установка Forge: proc-"))
            seenProcessing.push_back(own::heldBy(key, own::Use::Write).value_or(""));
    };
    EXPECT_EQ(install("1.2.3"), inst.versionId);
    ASSERT_FALSE(seenDownloading.empty());
    ASSERT_EQ(seenProcessing.size(), 2u);
    for (const auto& holder : seenDownloading) EXPECT_EQ(holder, "Установка Forge");
    for (const auto& holder : seenProcessing) EXPECT_EQ(holder, "Установка Forge");
    EXPECT_TRUE(recorded);
    EXPECT_EQ(fs::status(cachedInstaller("1.2.3").parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    // done: nothing held, nothing recorded, nothing aside
    EXPECT_EQ(own::heldBy(key, own::Use::Write), std::nullopt);
    EXPECT_TRUE(util::heldTemporaries().empty());
    EXPECT_EQ(read(cachedInstaller("1.2.3")), inst.bytes);
    for (const auto& e : fs::directory_iterator(cachedInstaller("1.2.3").parent_path()))
        EXPECT_EQ(e.path(), cachedInstaller("1.2.3"));
}

TEST_F(ForgeInstall, InstallerWithAWrongPublishedChecksumIsRefusedBeforeAnythingRuns) {
    const ModernInstaller inst = fx.modernInstaller({});
    fx.publishForgeMetadata({fx.gameVersion() + "-1.2.3"});
    fx.publishForgeInstaller(inst.fullVersion, inst.bytes, hash::sha1Hex("something else"));

    const std::string error = errorOf([&] { install("1.2.3"); });
    EXPECT_EQ(error,
              "Установщик Forge не прошёл проверку: контрольная сумма не совпадает с опубликованной. "
              "Установка остановлена, ничего не запускалось.");
    EXPECT_EQ(javaCalls, 0);
    EXPECT_EQ(runs(), "");
    EXPECT_FALSE(fs::exists(paths::cacheDir() / "installers") && !fs::is_empty(paths::cacheDir() / "installers"));
    EXPECT_FALSE(fs::exists(paths::librariesDir()));
    EXPECT_FALSE(fs::exists(versions::versionJsonPath(inst.versionId)));

    // no published checksum at all: refused too
    fx.server().route(fx.forgeInstallerRoute(inst.fullVersion) + ".sha1", test::FixtureRoute::status(404));
    EXPECT_TRUE(
        contains(errorOf([&] { install("1.2.3"); }), "Не удалось получить контрольную сумму установщика Forge"));
    EXPECT_EQ(runs(), "");
}

TEST_F(ForgeInstall, FailingProcessorReportsTheEndOfItsOutput) {
    ModernInstallerOptions options;
    options.failingProcessor = true;
    publishModern(options, {fx.gameVersion() + "-1.2.3"});

    const std::string error = errorOf([&] { install("1.2.3"); });
    const std::string head = "Ошибка установщика Forge (proc-b):\n";
    ASSERT_TRUE(error.rfind(head, 0) == 0) << error;
    const std::string tail = error.substr(head.size());
    EXPECT_LE(tail.size(), 1500u);
    EXPECT_GT(tail.size(), 1400u);
    EXPECT_TRUE(contains(tail, "FATAL: mappings broken\n"));
    EXPECT_FALSE(contains(tail, "FIRST LINE"));
    // the whole output is in the log
    const std::string log = dir.readLog();
    EXPECT_TRUE(contains(log, "Processor failed (2): FIRST LINE of a long failure"));
    EXPECT_TRUE(contains(log, "FATAL: mappings broken"));
    EXPECT_EQ(runs(), "proc-a\nproc-b\n");
    for (const auto& e : fs::directory_iterator(paths::tempDir()))
        EXPECT_FALSE(util::startsWith(e.path().filename().string(), "installer-")) << e.path();
    // a failed installation leaves no version that looks installed
    EXPECT_FALSE(fs::exists(versions::versionJsonPath(fx.gameVersion() + "-forge-1.2.3")));
}

TEST_F(ForgeInstall, OutputWithAnotherChecksumIsReported) {
    ModernInstallerOptions options;
    options.wrongOutputSha = true;
    publishModern(options, {fx.gameVersion() + "-1.2.3"});
    EXPECT_EQ(errorOf([&] { install("1.2.3"); }),
              "Установщик Forge создал неверный файл forge-" + fx.gameVersion() + "-1.2.3-client.jar");
    EXPECT_EQ(runs(), "proc-a\n");
}

TEST_F(ForgeInstall, CancellationStopsBeforeTheNextProcessor) {
    publishModern({}, {fx.gameVersion() + "-1.2.3"});
    onProgress = [this](const std::string& text) {
        if (contains(text, "(1/2)")) cancel.cancelled = true;
    };
    EXPECT_THROW(install("1.2.3"), CancelledError);
    EXPECT_EQ(runs(), "proc-a\n");
    for (const auto& e : fs::directory_iterator(paths::tempDir()))
        EXPECT_FALSE(util::startsWith(e.path().filename().string(), "installer-")) << e.path();
}

TEST_F(ForgeInstall, LegacyInstallersWriteTheVersionFileAndTheLoaderJar) {
    fx.publishForgeMetadata({fx.gameVersion() + "-1.2.0", fx.gameVersion() + "-1.2.1"});
    const auto noId = fx.legacyInstaller("1.2.0", false, true);
    fx.publishForgeInstaller("1.2.0", noId.bytes);
    const std::string id = install("1.2.0");
    EXPECT_EQ(id, fx.gameVersion() + "-forge-1.2.0");
    const json written = json::parse(read(versions::versionJsonPath(id)));
    EXPECT_EQ(written["inheritsFrom"], fx.gameVersion());
    EXPECT_EQ(written["jar"], fx.gameVersion());
    EXPECT_EQ(written["mainClass"], noId.versionInfo["mainClass"]);
    EXPECT_EQ(read(paths::librariesDir() / noId.universalPath), noId.universalContent);
    EXPECT_EQ(javaCalls, 0);

    const auto withId = fx.legacyInstaller("1.2.1", true, false);
    fx.publishForgeInstaller("1.2.1", withId.bytes);
    EXPECT_EQ(install("1.2.1"), fx.gameVersion() + "-Forge1.2.1");
    EXPECT_EQ(json::parse(read(versions::versionJsonPath(fx.gameVersion() + "-Forge1.2.1")))["inheritsFrom"],
              fx.gameVersion());
}

// A legacy installer missing the loader jar it names fails without leaving
// the version file behind (it once came first and made the loader look installed).
TEST_F(ForgeInstall, FailedLegacyInstallLeavesNoVersionFile) {
    fx.publishForgeMetadata({fx.gameVersion() + "-1.2.0"});
    const auto full = fx.legacyInstaller("1.2.0", false, false);
    ZipReader in;
    ASSERT_TRUE(in.openMemory(full.bytes));
    test::TempDir tmp;
    ZipWriter out;
    ASSERT_TRUE(out.open(tmp / "i.jar"));
    out.addBytes("install_profile.json", in.read("install_profile.json", 1 << 20).value());
    ASSERT_TRUE(out.finish());
    fx.publishForgeInstaller("1.2.0", util::readFile(tmp / "i.jar").value());

    EXPECT_TRUE(contains(errorOf([&] { install("1.2.0"); }), "В установщике нет forge-"));
    EXPECT_FALSE(fs::exists(versions::versionJsonPath(fx.gameVersion() + "-forge-1.2.0")));
}

TEST_F(ForgeInstall, DamagedInstallers) {
    const ModernInstaller inst = fx.modernInstaller({});
    fx.publishForgeMetadata({fx.gameVersion() + "-1.2.3"});

    // published damaged: the checksum matches, the archive does not open
    fx.publishForgeInstaller(inst.fullVersion, "not a zip archive");
    EXPECT_EQ(errorOf([&] { install("1.2.3"); }), "Установщик Forge повреждён");

    // a damaged cached copy is fetched again
    fx.publishForgeInstaller(inst.fullVersion, inst.bytes);
    test::writeTextFile(cachedInstaller("1.2.3"), "damaged");
    fx.server().clearLog();
    EXPECT_EQ(install("1.2.3"), inst.versionId);
    EXPECT_EQ(fx.server().hits(fx.forgeInstallerRoute("1.2.3")), 1u);
    EXPECT_EQ(read(cachedInstaller("1.2.3")), inst.bytes);
}

TEST_F(ForgeInstall, PathsFromInstallerDataStayInside) {
    fx.publishForgeMetadata({fx.gameVersion() + "-1.2.4", fx.gameVersion() + "-1.2.5"});

    ModernInstallerOptions escapingLibrary;
    escapingLibrary.loaderVersion = "1.2.4";
    escapingLibrary.carriedLibraryPath = "../../escape.jar";
    const ModernInstaller a = fx.modernInstaller(escapingLibrary);
    fx.publishForgeInstaller(a.fullVersion, a.bytes);
    EXPECT_EQ(errorOf([&] { install("1.2.4"); }), "Недопустимый путь библиотеки net.minecraftforge:forge:" +
                                                      fx.gameVersion() + "-1.2.4:universal: ../../escape.jar");

    ModernInstallerOptions escapingData;
    escapingData.loaderVersion = "1.2.5";
    escapingData.binpatchData = "/../../escape.txt";
    const ModernInstaller b = fx.modernInstaller(escapingData);
    fx.publishForgeInstaller(b.fullVersion, b.bytes);
    EXPECT_EQ(errorOf([&] { install("1.2.5"); }), "Недопустимый путь в установщике: /../../escape.txt");

    EXPECT_FALSE(fs::exists(dir.top() / "escape.jar"));
    EXPECT_FALSE(fs::exists(dir.top() / "escape.txt"));
    EXPECT_FALSE(fs::exists(paths::tempDir() / "escape.txt"));
    EXPECT_EQ(runs(), "");

    // loader versions end up in file names: a path in one is refused
    EXPECT_TRUE(contains(errorOf([&] { install("../1.2.3"); }), "Недопустимая версия Forge"));
}

TEST_F(ForgeInstall, FullVersionsAndAddresses) {
    fx.publishForgeMetadata({"g-10.13.4.1614-1.7.10", "g-10.13.4.16", "g-2.0"});
    EXPECT_EQ(loaders::fullLoaderVersion(LoaderType::Forge, "g", "10.13.4.1614"), "10.13.4.1614-1.7.10");
    EXPECT_EQ(loaders::fullLoaderVersion(LoaderType::Forge, "g", "10.13.4.16"), "10.13.4.16");
    EXPECT_EQ(loaders::fullLoaderVersion(LoaderType::Forge, "g", "7.7"), "7.7");
    EXPECT_EQ(loaders::fullLoaderVersion(LoaderType::NeoForge, "g", "2"), "2");

    const std::string forge = services::forgeMaven(), neo = services::neoForgeMaven();
    EXPECT_EQ(loaders::installerUrl(LoaderType::Forge, "1.20.1", "47.2.0"),
              forge + "/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar");
    EXPECT_EQ(loaders::installerUrl(LoaderType::NeoForge, "1.20.1", "47.1.106"),
              neo + "/releases/net/neoforged/forge/1.20.1-47.1.106/forge-1.20.1-47.1.106-installer.jar");
    EXPECT_EQ(loaders::installerUrl(LoaderType::NeoForge, "1.21.1", "21.1.77"),
              neo + "/releases/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar");
}

TEST_F(ForgeInstall, LibraryCollection) {
    const fs::path lib = paths::librariesDir();
    test::TempDir tmp;
    const std::string carried = "carried library bytes";
    {
        ZipWriter w;
        ASSERT_TRUE(w.open(tmp / "i.jar"));
        w.addBytes("maven/net/x/carried/1.0/carried-1.0.jar", carried);
        ASSERT_TRUE(w.finish());
    }
    ZipReader zip;
    ASSERT_TRUE(zip.open(tmp / "i.jar"));
    const json libraries = json::array({
        {{"name", "net.x:carried:1.0"},
         {"downloads",
          {{"artifact",
            {{"path", "net/x/carried/1.0/carried-1.0.jar"}, {"url", ""}, {"sha1", hash::sha1Hex(carried)}}}}}},
        {{"name", "net.x:absent:1.0"}, {"downloads", {{"artifact", {{"url", ""}}}}}},  // not carried: nothing
        {{"name", "net.x:remote:1.0"},
         {"downloads", {{"artifact", {{"url", "https://example.invalid/r.jar"}, {"sha1", "AB"}, {"size", 5}}}}}},
        {{"name", "net.x:plain:1.0"}},
        {{"name", "not a coordinate"}},
    });
    std::vector<DownloadItem> items;
    loaders::collectLibraries(libraries, items, zip);
    EXPECT_EQ(read(lib / "net/x/carried/1.0/carried-1.0.jar"), carried);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].urls, std::vector<std::string>{"https://example.invalid/r.jar"});
    EXPECT_EQ(items[0].target, lib / "net/x/remote/1.0/remote-1.0.jar");
    EXPECT_EQ(items[0].sha1, "AB");
    EXPECT_EQ(items[0].size, 5);
    const std::string p = "net/x/plain/1.0/plain-1.0.jar";
    const std::string pub = services::libraryRepository() + "/" + p;
    EXPECT_EQ(items[1].urls, (std::vector<std::string>{pub, services::forgeMaven() + "/" + p, pub}));
    EXPECT_EQ(items[1].size, -1);

    // a carried file already of the entry's size is left alone
    test::writeTextFile(lib / "net/x/carried/1.0/carried-1.0.jar", std::string(carried.size(), 'x'));
    items.clear();
    loaders::collectLibraries(libraries, items, zip);
    EXPECT_EQ(read(lib / "net/x/carried/1.0/carried-1.0.jar"), std::string(carried.size(), 'x'));

    EXPECT_THROW(loaders::collectLibraries(json::array({"net.x:y:1"}), items, zip), json::type_error);
    EXPECT_THROW(loaders::collectLibraries(json::array({{{"name", "g:a:../../.."}}}), items, zip), std::runtime_error);

    // A carried library that fails its CRC stops the installation: a game
    // without it could not start.
    {
        ZipWriter w;
        ASSERT_TRUE(w.open(tmp / "stored.jar"));
        w.addBytes("maven/net/x/carried/1.0/carried-1.0.jar", carried, 0);
        ASSERT_TRUE(w.finish());
    }
    std::string bytes = util::readFile(tmp / "stored.jar").value();
    bytes[bytes.find(carried)] ^= 1;
    test::writeTextFile(tmp / "damaged.jar", bytes);
    ZipReader damaged;
    ASSERT_TRUE(damaged.open(tmp / "damaged.jar"));
    fs::remove(lib / "net/x/carried/1.0/carried-1.0.jar");
    items.clear();
    try {
        loaders::collectLibraries(libraries, items, damaged);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Не удалось распаковать maven/net/x/carried/1.0/carried-1.0.jar");
    }
    EXPECT_FALSE(fs::exists(lib / "net/x/carried/1.0/carried-1.0.jar"));
}

} // namespace
} // namespace mc
