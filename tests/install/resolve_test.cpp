// Resolution of made-up chains and the fetching of version descriptions.

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/settings.h"
#include "install/resolve.h"
#include "install/version_files.h"
#include "support/test_env.h"
#include "install_test_util.h"
#include "support/closed_port.h"
#include "support/fixture_publisher.h"

namespace mc {
namespace {

using mc::test::errorOf;

using nlohmann::json;
using test::kLinux;

// Works on descriptions written by hand into the local folder, so each rule of the merge can be
// seen apart from the others.
class Resolve : public ::testing::Test {
protected:
    test::NestedDataDir dir;

    // A complete root version for the profile test. It lists lwjgl twice, once with natives and
    // once without, to show that the two rows do not displace each other.
    static json base() {
        return json::parse(R"({
            "id":"1.16.5","type":"release","mainClass":"net.minecraft.client.main.Main","assets":"1.16",
            "assetIndex":{"id":"1.16","url":"https://x/1.16.json","sha1":"aa"},
            "downloads":{"client":{"url":"https://x/client.jar","sha1":"bb","size":10}},
            "logging":{"client":{"argument":"-Dlog=${path}","file":{"id":"c.xml","url":"https://x/c.xml"}}},
            "javaVersion":{"component":"jre-legacy","majorVersion":8},
            "arguments":{"game":["--a"],"jvm":["-Da"]},
            "libraries":[
              {"name":"org.ow2.asm:asm:9.1"},
              {"name":"com.google:guava:21.0"},
              {"name":"org.lwjgl:lwjgl:3.2.2","natives":{"linux":"natives-linux","windows":"natives-windows"}},
              {"name":"org.lwjgl:lwjgl:3.2.2"}
            ]})");
    }
};

// A profile laid over its base. Single values come from the profile if it has them, lists are
// joined, and what the profile leaves out is inherited.
TEST_F(Resolve, LoaderProfileOverBase) {
    test::installDescription("1.16.5", base());
    test::installDescription("fabric-loader-1.16.5", json::parse(R"({
        "id":"fabric-loader-1.16.5","inheritsFrom":"1.16.5","mainClass":"net.fabricmc.loader.Knot",
        "arguments":{"game":["--b"],"jvm":["-Db"]},
        "javaVersion":{"component":"java-runtime-alpha"},
        "libraries":[{"name":"org.ow2.asm:asm:9.6"},{"name":"net.fabricmc:fabric-loader:0.15.0"}]})"));

    const ResolvedVersion v = resolveVersion("fabric-loader-1.16.5", false, kLinux);
    EXPECT_EQ(v.id, "fabric-loader-1.16.5");
    // The jar belongs to the root of the chain, since the profile brings none of its own, while
    // the id stays the one asked for.
    EXPECT_EQ(v.jar, "1.16.5");
    EXPECT_EQ(v.chain, (std::vector<std::string>{"fabric-loader-1.16.5", "1.16.5"}));
    EXPECT_EQ(v.mainClass, "net.fabricmc.loader.Knot");
    // Arguments run from the base to the profile, so the profile's come last. Libraries go the
    // other way, with the profile's first.
    EXPECT_EQ(v.jvmArgs, (std::vector<json>{"-Da", "-Db"}));
    EXPECT_EQ(v.gameArgs, (std::vector<json>{"--a", "--b"}));
    // The two fields of javaVersion are inherited separately: the component comes from the profile
    // and the major version from the base.
    EXPECT_EQ(v.javaMajor, 8);  // the profile names only the component
    EXPECT_EQ(v.javaComponent, "java-runtime-alpha");
    EXPECT_EQ(v.assets, "1.16");
    EXPECT_EQ(v.client.value("sha1", ""), "bb");
    EXPECT_EQ(v.logging.value("argument", ""), "-Dlog=${path}");

    // Group and artifact, with the classifier, identify a library and the version does not. That
    // is why asm 9.6 displaces asm 9.1, while lwjgl and its natives row count as two.
    std::vector<std::string> names;
    for (const Library& l : v.libraries) names.push_back(l.name);
    // the profile's asm replaces the base's, at the profile's position; natives and main rows both stay
    EXPECT_EQ(names, (std::vector<std::string>{"org.ow2.asm:asm:9.6", "net.fabricmc:fabric-loader:0.15.0",
                                               "com.google:guava:21.0", "org.lwjgl:lwjgl:3.2.2:natives-linux",
                                               "org.lwjgl:lwjgl:3.2.2"}));
}

TEST_F(Resolve, DefaultsOfTheMerge) {
    // no "assets", an assetIndex with an id; no javaVersion: from the jar's id, not the requested one
    test::installDescription("1.20.5", json::parse(R"({"id":"1.20.5","mainClass":"M","assetIndex":{"id":"16"}})"));
    test::installDescription("old-profile", json::parse(R"({"id":"old-profile","inheritsFrom":"1.20.5"})"));
    ResolvedVersion v = resolveVersion("old-profile", false, kLinux);
    // The id of the inherited asset index stands in for the missing "assets".
    EXPECT_EQ(v.assets, "16");
    EXPECT_EQ(v.javaMajor, 21);
    EXPECT_EQ(v.type, "release");

    test::installDescription("1.7.10", json::parse(R"({"id":"1.7.10","mainClass":"M","type":"old"})"));
    v = resolveVersion("1.7.10", false, kLinux);
    // With neither "assets" nor an asset index the value is "legacy". The index and the client
    // block stay null, so code using them has to expect that.
    EXPECT_EQ(v.assets, "legacy");
    EXPECT_TRUE(v.assetIndex.is_null());
    EXPECT_TRUE(v.client.is_null());
    EXPECT_EQ(v.javaMajor, 8);
    EXPECT_EQ(v.type, "old");

    // a base without "id": the requested id is the jar
    test::installDescription("noid", json::parse(R"({"mainClass":"M","javaVersion":{"majorVersion":17.9}})"));
    v = resolveVersion("noid", false, kLinux);
    EXPECT_EQ(v.jar, "noid");
    // The chain records the ids the descriptions state themselves, here none, while the jar falls
    // back to the requested id.
    EXPECT_EQ(v.chain, std::vector<std::string>{""});
    // A fraction is cut off, not rounded: 17.9 gives 17.
    EXPECT_EQ(v.javaMajor, 17);

    // a major version no int can hold is refused, never cast
    test::installDescription("huge", json::parse(R"({"mainClass":"M","javaVersion":{"majorVersion":3e9}})"));
    // 3e9 lies above 2147483647, the largest value of a 32-bit int.
    EXPECT_EQ(errorOf([] { resolveVersion("huge", false, kLinux); }),
              "Файл описания версии huge повреждён: " + util::pathToUtf8(versions::versionJsonPath("huge")));
}

TEST_F(Resolve, ChainErrors) {
    test::installDescription("A", json{{"id", "A"}, {"inheritsFrom", "B"}, {"mainClass", "M"}});
    test::installDescription("B", json{{"id", "B"}, {"inheritsFrom", "A"}});
    // The error names the id at which the chain closes: A leads to B, and B leads back to A.
    EXPECT_EQ(errorOf([] { resolveVersion("A", false, kLinux); }), "Циклическое наследование версий: A");

    for (int i = 1; i <= 12; ++i) {
        json d = {{"id", "c" + std::to_string(i)}, {"mainClass", "M"}};
        // c12 gets no parent, so the chain ends properly and only its length can be at fault.
        if (i < 12) d["inheritsFrom"] = "c" + std::to_string(i + 1);
        test::installDescription("c" + std::to_string(i), d);
    }
    // From c2 to c12 there are 11 descriptions, which is still accepted. Starting at c1 makes 12,
    // and the error, worded as for a cycle, names c12, the first one past the limit.
    EXPECT_EQ(resolveVersion("c2", false, kLinux).chain.size(), 11u);
    EXPECT_EQ(errorOf([] { resolveVersion("c1", false, kLinux); }), "Циклическое наследование версий: c12");

    // no version chosen is said so, never a description without a main class
    EXPECT_EQ(errorOf([] { resolveVersion("", true, kLinux); }), "Версия игры не выбрана");
    EXPECT_EQ(errorOf([] { resolveVersion("absent", false, kLinux); }), "Версия absent не установлена");

    // a description that was read but cannot be used names its file
    const auto damaged = [](const std::string& id) {
        // The path is part of the message, so the user can tell which file to look at.
        return "Файл описания версии " + id + " повреждён: " + util::pathToUtf8(versions::versionJsonPath(id));
    };
    test::installDescription("nomain", json{{"id", "nomain"}});
    test::installDescription("badjava", json::parse(R"({"mainClass":"M","javaVersion":8})"));
    test::installDescription("array", std::string("[]"));
    test::installDescription("numclass", json::parse(R"({"mainClass":5})"));
    test::installDescription("badparent", json::parse(R"({"mainClass":"M","inheritsFrom":7})"));
    test::installDescription("kid", json{{"id", "kid"}, {"inheritsFrom", "array"}, {"mainClass", "M"}});
    const std::pair<const char*, const char*> rows[] = {
        {"nomain", "nomain"},     {"badjava", "badjava"},     {"array", "array"},
        {"numclass", "numclass"}, {"badparent", "badparent"}, {"kid", "array"},  // the parent's file is at fault
    };
    for (const auto& [id, at] : rows) {
        // The id is copied into the lambda as a string of its own, since a structured binding
        // cannot be captured directly before C++20.
        const std::string err = errorOf([id = std::string(id)] { resolveVersion(id, false, kLinux); });
        EXPECT_EQ(err, damaged(at)) << id;
        // The reader is told of a damaged file, not of the JSON field that caused it.
        EXPECT_EQ(err.find("mainClass"), std::string::npos) << id;
    }
}

// An id becomes a folder and file name, so it is checked wherever it comes from: the caller, or
// the "inheritsFrom" of a description. The path functions refuse it too, which covers callers that
// skip resolution.
TEST_F(Resolve, IdsThatAreNotPlainNamesAreRefused) {
    test::installDescription("child", json{{"id", "child"}, {"inheritsFrom", "../x"}, {"mainClass", "M"}});
    EXPECT_EQ(errorOf([] { resolveVersion("child", false, kLinux); }), "Недопустимый идентификатор версии: ../x");
    EXPECT_EQ(errorOf([] { resolveVersion("../x", true, kLinux); }), "Недопустимый идентификатор версии: ../x");
    EXPECT_THROW(versions::versionJarPath("a/b"), std::runtime_error);
    EXPECT_THROW(versions::versionJsonPath(".."), std::runtime_error);
}

// A version counts as installed by its description: a folder holding only a jar does not count,
// nor does a JSON file lying loose beside the folders.
TEST_F(Resolve, InstalledVersionIds) {
    test::installDescription("a", json{{"id", "a"}});
    test::writeTextFile(paths::versionsDir() / "b" / "b.jar", "jar only");
    test::writeTextFile(paths::versionsDir() / "loose.json", "{}");
    EXPECT_EQ(versions::installedVersionIds(), std::vector<std::string>{"a"});
}

// ---- descriptions from the publisher

class DescriptionFetch : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    test::FixturePublisher pub;
    const std::string id = test::FixturePublisher::kBase;
    std::string localPath() const { return util::pathToUtf8(versions::versionJsonPath(id)); }
    std::string local() const { return util::readFile(versions::versionJsonPath(id)).value_or(""); }
    // Has to be serialized just as the publisher serves it, indentation included, because the
    // stored copy is compared with it byte by byte.
    std::string published() const { return pub.description(id).dump(2); }
    // Counts requests for descriptions alone, so fetches of the version list do not disturb the
    // numbers. Clearing the server's log starts the count again.
    std::size_t descriptionHits() const {
        std::size_t n = 0;
        for (const auto& r : pub.server().requests())
            if (r.path.rfind("/v1/packages/", 0) == 0) ++n;
        return n;
    }
};

TEST_F(DescriptionFetch, DownloadsStoresAndReusesDescriptions) {
    const ResolvedVersion v = resolveVersion(test::FixturePublisher::kChild, true, kLinux);
    EXPECT_EQ(v.chain, (std::vector<std::string>{test::FixturePublisher::kChild, id}));
    EXPECT_EQ(local(), published());  // stored byte for byte
    // One request for the child and one for the base it inherits from.
    EXPECT_EQ(descriptionHits(), 2u);

    pub.server().clearLog();
    resolveVersion(test::FixturePublisher::kChild, true, kLinux);
    EXPECT_TRUE(pub.server().requests().empty());  // the manifest is fresh and the copies match

    // a local copy that differs from the manifest's SHA-1 is replaced without a log line
    test::writeTextFile(versions::versionJsonPath(id), json{{"id", id}, {"mainClass", "Stale"}}.dump());
    EXPECT_EQ(resolveVersion(id, true, kLinux).mainClass, "net.fixture.Main");
    EXPECT_EQ(local(), published());
    // Counted since the log was cleared: the replacement took one download.
    EXPECT_EQ(descriptionHits(), 1u);
    // "Broken" is kept for copies that cannot be parsed; being out of date is no damage.
    EXPECT_EQ(dir.readLog().find("Broken"), std::string::npos);

    // without network the local copy is used as it is
    test::writeTextFile(versions::versionJsonPath(id), json{{"id", id}, {"mainClass", "Stale"}}.dump());
    // With false there is no comparison with the manifest, so even a copy known to differ is used.
    EXPECT_EQ(resolveVersion(id, false, kLinux).mainClass, "Stale");

    // an unparsable copy is logged and fetched again (here in a fresh process,
    // where no manifest SHA-1 is known yet)
    VersionManifest::instance().clear();
    test::writeTextFile(versions::versionJsonPath(id), "{broken");
    EXPECT_EQ(versions::ensureVersionJson(id, true).value("mainClass", ""), "net.fixture.Main");
    EXPECT_NE(dir.readLog().find("Broken " + localPath() + " – will re-download"), std::string::npos);
}

TEST_F(DescriptionFetch, PublishedDescriptionMustMatchTheManifest) {
    // the manifest announces one text, the server sends another
    const test::PublishedFile row = pub.publishVersion(pub.description(id));
    // Routes are set by path, so the server's own address is cut off the published URL.
    const std::string path = row.url.substr(pub.server().baseUrl().size());
    pub.server().route(path, test::FixtureRoute::json(json{{"id", id}, {"mainClass", "Evil"}}.dump()));
    EXPECT_EQ(errorOf([&] { resolveVersion(id, true, kLinux); }),
              "Не удалось скачать описание версии " + id + ": контрольная сумма не совпала");
    // The refused text must not stay on disk, where a later offline resolution would take it as it
    // is.
    EXPECT_FALSE(std::filesystem::exists(versions::versionJsonPath(id)));
}

TEST_F(DescriptionFetch, StaleCopiesAreNotUsedWhenTheRefreshFails) {
    // Loads the list first, because the copy can be recognized as stale only while the manifest's
    // SHA-1 is known.
    VersionManifest::instance().refresh(false);
    const std::string stale = json{{"id", id}, {"mainClass", "Local"}}.dump();
    test::writeTextFile(versions::versionJsonPath(id), stale);

    // the copy differs from the manifest and the publisher does not answer:
    // resolution fails instead of running the stale copy
    const test::PublishedFile row = pub.publishVersion(pub.description(id));
    pub.server().route(row.url.substr(pub.server().baseUrl().size()), test::FixtureRoute::dropped());
    std::string err = errorOf([&] { resolveVersion(id, true, kLinux); });
    // Only the start is compared; the rest depends on how the connection failed.
    EXPECT_EQ(err.rfind("Не удалось скачать описание версии " + id + ": ", 0), 0u) << err;
    // A failed download leaves the old copy in place and unchanged.
    EXPECT_EQ(local(), stale);

    // without the manifest (it could not be fetched) installed versions resolve from their files
    VersionManifest::instance().clear();
    // The same text that was refused above is accepted now: with the list cleared there is no
    // SHA-1 to hold it against.
    EXPECT_EQ(resolveVersion(id, true, kLinux).mainClass, "Local");
    // Brings the list back, so the next failures concern the description and not the list.
    VersionManifest::instance().refresh(false);

    // nothing local: the failure is reported
    std::filesystem::remove(versions::versionJsonPath(id));
    err = errorOf([&] { resolveVersion(id, true, kLinux); });
    EXPECT_EQ(err.rfind("Не удалось скачать описание версии " + id + ": ", 0), 0u) << err;

    pub.server().route(row.url.substr(pub.server().baseUrl().size()), test::FixtureRoute::status(500));
    EXPECT_EQ(errorOf([&] { resolveVersion(id, true, kLinux); }),
              "Не удалось скачать описание версии " + id + ": Ошибка на стороне сервера, попробуйте позже (HTTP 500)");
}

TEST_F(DescriptionFetch, FailuresSayWhatFailedNeverAMissingMainClass) {
    // the version list cannot be had (nothing answers): the version is not called unknown
    Settings::instance().set<std::string>("service_version_manifest", test::closedUrl());
    VersionManifest::instance().clear();
    // The cause is passed on after the colon, which tells an unreachable list from a version that
    // the list does not contain.
    EXPECT_EQ(errorOf([&] { resolveVersion(id, true, kLinux); }),
              "Не удалось скачать описание версии " + id +
                  ": список версий недоступен: Сервер не принимает подключения");

    // the list names a description without a checksum and the server sends no JSON
    Settings::instance().set<std::string>("service_version_manifest", pub.server().baseUrl());
    pub.server().route("/garbage.json", test::FixtureRoute::ok("<html>proxy login</html>", "text/html"));
    // The row has no "sha1", so no checksum can reject the page and only the JSON parser can. The
    // doubled inner braces make "versions" an array holding one object.
    pub.server().route("/mc/game/version_manifest_v2.json",
                       test::FixtureRoute::json(json{{"versions",
                                                      {{{"id", "garbled"}, {"type", "release"},
                                                        {"url", pub.server().url("/garbage.json")}}}}}
                                                    .dump()));
    // Drops what is held, so the list is loaded again from the address just set.
    VersionManifest::instance().clear();
    EXPECT_EQ(errorOf([] { resolveVersion("garbled", true, kLinux); }),
              "Не удалось скачать описание версии garbled: сервер прислал повреждённые данные");
    EXPECT_FALSE(std::filesystem::exists(versions::versionJsonPath("garbled")));
}

TEST_F(DescriptionFetch, UnknownVersions) {
    // Here the list was available and does not name the version, hence "not found" and not "could
    // not be downloaded".
    EXPECT_EQ(errorOf([] { resolveVersion("9.9.9", true, kLinux); }),
              "Версия 9.9.9 не найдена (нет локального JSON и нет в манифесте Mojang)");

    // a listed id that is no plain name never becomes a path
    json evil = pub.description(id);
    evil["id"] = "../x";
    pub.publishVersion(evil);
    // Forced, so the row just published is seen even if the list was fetched a moment ago.
    VersionManifest::instance().refresh(true);
    // Shows that the list does hold the id, so the refusal below comes from the check of the name
    // and not from a failed search.
    ASSERT_TRUE(VersionManifest::instance().find("../x"));
    EXPECT_EQ(errorOf([] { resolveVersion("../x", true, kLinux); }), "Недопустимый идентификатор версии: ../x");
    // The data folder is nested in this one, so anything written beside it would show up in the
    // listing.
    std::vector<std::string> top;
    for (const auto& e : std::filesystem::directory_iterator(dir.top())) top.push_back(e.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"data"});
}

} // namespace
} // namespace mc
