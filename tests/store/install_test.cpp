// Installing store content into a temporary instance: dependencies followed
// breadth-first through a cycle, SHA-1 checks, failures, cancellation and
// addresses that are not http(s).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/base/jobs.h"
#include "core/base/text.h"
#include "core/files/hash.h"
#include "core/files/util.h"
#include "store/install.h"
#include "store/versions.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FixtureRoute;

// A file as the tests serve it, kept with its hash so that what is described and what is
// downloaded can be compared.
struct Blob {
    std::string name, bytes, sha1;
};

// The name is part of the bytes, so files with different names differ in content and SHA-1. For
// a.jar the size is 13 + 5 + 1000 = 1018 bytes, and c.jar comes to the same size.
Blob blob(const std::string& name) {
    std::string bytes = "jar bytes of " + name + std::string(1000, 'x');
    return {name, bytes, hash::sha1Hex(bytes)};
}

// Serves the file on the CDN and describes it as a Modrinth version.
json servedVersion(test::StoreServers& s, const std::string& id, const std::string& project, const Blob& b,
                   std::vector<json> deps = {}, bool withSha1 = true) {
    // The route is set as a side effect, so a test that wants other bytes at this address has to
    // replace it after this call. The size in the description is the real one; withSha1 = false
    // leaves the hash empty.
    s.cdn.route("/data/" + b.name, FixtureRoute::ok(b.bytes));
    return test::modrinthVersion(id, project, "1.0",
                                 {test::modrinthFile(s.cdn.url("/data/" + b.name), b.name, withSha1 ? b.sha1 : "",
                                                     static_cast<std::int64_t>(b.bytes.size()), true)},
                                 std::move(deps));
}

// The text for a missing file differs from what any blob holds, so a comparison fails with a
// readable message instead of an exception.
std::string fileText(const fs::path& p) {
    return util::readFile(p).value_or("<missing>");
}

TEST(StoreInstall, DependencyCycleIsFollowedOnce) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir inst;
    // b.jar is not put on the CDN: it stands for the optional dependency and should not be asked
    // for.
    Blob r = blob("req.jar"), a = blob("a.jar"), c = blob("c.jar"), b = blob("b.jar");
    // requested -> A (required, exact version), B (optional); A -> C; C -> A.
    json va = servedVersion(s, "VA", "A", a, {test::modrinthDependency("C", "", "required")});
    json vc = servedVersion(s, "VC", "C", c, {test::modrinthDependency("A", "", "required")});
    json vcBeta = vc;
    vcBeta["id"] = "VC-beta";
    vcBeta["version_type"] = "beta";
    // A is pinned to VA and so is fetched by version id, while C names no version and is resolved
    // through its project's list.
    s.modrinth.route("/v2/version/VA", FixtureRoute::json(va.dump()));
    s.modrinth.route("/v2/project/C/version", FixtureRoute::json(json::array({vcBeta, vc}).dump()));
    ProjectVersion requested = parseModrinthVersion(servedVersion(
        s, "VR", "REQ", r,
        {test::modrinthDependency("A", "VA", "required"), test::modrinthDependency("B", "", "optional"),
         test::modrinthDependency("X", "", "incompatible")}));

    std::vector<std::string> texts;
    auto names = install(inst.path(), requested, Mods, "1.20.1", "fabric", true,
                         [&](const std::string& t, float) { texts.push_back(t); }, nullptr);
    // The requested file comes first, then the dependencies in the order they were found: A from
    // the request, C from A.
    EXPECT_EQ(names, (std::vector<std::string>{"req.jar", "a.jar", "c.jar"}));
    EXPECT_EQ(fileText(inst / "mods" / "req.jar"), r.bytes);
    EXPECT_EQ(fileText(inst / "mods" / "a.jar"), a.bytes);
    EXPECT_EQ(fileText(inst / "mods" / "c.jar"), c.bytes);
    EXPECT_FALSE(fs::exists(inst / "mods" / "b.jar"));
    // C points back to A, but A was already resolved through its pin. Its project list is
    // therefore not asked for, and the cycle ends.
    EXPECT_EQ(s.modrinth.hits("/v2/version/VA"), 1u);
    EXPECT_EQ(s.modrinth.hits("/v2/project/C/version"), 1u);
    EXPECT_EQ(s.modrinth.hits("/v2/project/A/version"), 0u);
    EXPECT_EQ(s.modrinth.hits("/v2/project/B/version"), 0u);
    // Decoded, the query is game_versions=["1.20.1"]&loaders=["fabric"], so the instance's filters
    // go along with a dependency lookup.
    EXPECT_EQ(s.modrinth.requests("/v2/project/C/version").at(0).query,
              "game_versions=%5B%221.20.1%22%5D&loaders=%5B%22fabric%22%5D");
    ASSERT_GE(texts.size(), 2u);
    // Each lookup announces itself with the project id, which also shows the order: A before C.
    EXPECT_EQ(texts[0], "Поиск зависимости A…");
    EXPECT_EQ(texts[1], "Поиск зависимости C…");
    // Nothing here comes from CurseForge, so its key must not appear in a request to any of the
    // servers.
    EXPECT_TRUE(s.requestsWithKey().empty());
}

TEST(StoreInstall, FallbacksPresentFilesAndKinds) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir inst;
    Blob r = blob("req.jar"), a = blob("A-Lib.jar"), d = blob("d.jar"), cf = blob("cf.jar");
    // A's exact version is gone: the project's first release stands in.
    s.modrinth.route("/v2/version/GONE", FixtureRoute::status(404));
    // D can be reached only through A, so it shows whether A's dependencies are still followed
    // when A's own file is skipped.
    json va = servedVersion(s, "VA", "A", a, {test::modrinthDependency("D", "", "required")});
    s.modrinth.route("/v2/project/A/version", FixtureRoute::json(json::array({va}).dump()));
    s.modrinth.route("/v2/project/D/version", FixtureRoute::json(json::array({servedVersion(s, "VD", "D", d)}).dump()));
    // A CurseForge dependency goes through the project's file list, with the key.
    s.cdn.route("/cf/cf.jar", FixtureRoute::ok(cf.bytes));
    // The hash and size given are those of the served bytes, so the download passes its checks.
    json cfFile = test::curseFile(5001, 5, "cf", "cf.jar", s.cdn.url("/cf/cf.jar"), cf.sha1,
                                  static_cast<std::int64_t>(cf.bytes.size()));
    s.curse.route("/v1/mods/5/files", FixtureRoute::json(test::curseData(json::array({cfFile})).dump()));
    // The prefix in curse-5 sends that lookup to CurseForge as mod 5, even though the version
    // naming it came from Modrinth.
    ProjectVersion requested = parseModrinthVersion(servedVersion(
        s, "VR", "REQ", r,
        {test::modrinthDependency("A", "GONE", "required"), test::modrinthDependency("curse-5", "", "required"),
         test::modrinthDependency("NOVERSIONS", "", "required")}));
    s.modrinth.route("/v2/project/NOVERSIONS/version", FixtureRoute::json("[]"));
    // A's file is already there under another letter case: not fetched, but D still is.
    test::writeTextFile(inst / "mods" / "a-lib.JAR", "old");

    // With no game version and no loader given, the first version listed for each project is
    // accepted.
    auto names = install(inst.path(), requested, Mods, "", "", true, {}, nullptr);
    // cf.jar precedes d.jar because the request's own dependencies come before those of A.
    // A-Lib.jar was not written and so is not named, and the project without versions does not
    // stop the rest.
    EXPECT_EQ(names, (std::vector<std::string>{"req.jar", "cf.jar", "d.jar"}));
    // The old content differs from the served file and stays: for a dependency, a matching name is
    // enough to count as present.
    EXPECT_EQ(fileText(inst / "mods" / "a-lib.JAR"), "old");
    EXPECT_EQ(fileText(inst / "mods" / "cf.jar"), cf.bytes);
    EXPECT_EQ(fileText(inst / "mods" / "d.jar"), d.bytes);
    EXPECT_EQ(s.cdn.hits("/data/A-Lib.jar"), 0u);
    EXPECT_EQ(s.curse.requests("/v1/mods/5/files").at(0).header("x-api-key"), test::kTestCurseKey);
    // The CDN also serves the CurseForge file, and even that download must go out without the key.
    for (const auto& req : s.cdn.requests()) EXPECT_FALSE(req.hasHeader("x-api-key")) << req.path;

    // The requested file itself is never skipped; a resource pack follows no dependencies.
    test::TempDir inst2;
    // The same bytes as the served file, so its size agrees with the size listed for the version.
    test::writeTextFile(inst2 / "resourcepacks" / "req.jar", r.bytes);
    // The first install has already fetched req.jar, and its requests would spoil the counts
    // below.
    s.clearLogs();
    names = install(inst2.path(), requested, ResourcePacks, "", "", true, {}, nullptr);
    // The file is reported as installed although nothing was downloaded, because it was found
    // valid in place.
    EXPECT_EQ(names, (std::vector<std::string>{"req.jar"}));
    EXPECT_EQ(s.modrinth.requests().size(), 0u);
    EXPECT_EQ(s.cdn.hits("/data/req.jar"), 0u);  // already valid by size
}

TEST(StoreInstall, FailedDownloadKeepsTheOthersAndSaysWhich) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir inst;
    Blob r = blob("req.jar"), a = blob("a.jar"), c = blob("c.jar");
    json va = servedVersion(s, "VA", "A", a);
    json vc = servedVersion(s, "VC", "C", c);
    // Replaces the good route set by servedVersion above, so it has to come after it. With the
    // size unchanged, only the SHA-1 can tell the files apart.
    s.cdn.route("/data/c.jar", FixtureRoute::ok(std::string(c.bytes.size(), 'z')));  // same size, other bytes
    s.modrinth.route("/v2/project/A/version", FixtureRoute::json(json::array({va}).dump()));
    s.modrinth.route("/v2/project/C/version", FixtureRoute::json(json::array({vc}).dump()));
    ProjectVersion requested = parseModrinthVersion(servedVersion(
        s, "VR", "REQ", r, {test::modrinthDependency("A", "", "required"), test::modrinthDependency("C", "", "required")}));

    std::string err = test::errorOf([&] { install(inst.path(), requested, Mods, "", "", true, {}, nullptr); });
    // The message names the file that failed and the reason; the two good files do not appear in
    // it.
    EXPECT_EQ(err, "Не удалось скачать: c.jar: контрольная сумма не совпала");
    // The error is raised although these two are complete, so a failed file does not undo or
    // prevent the others.
    EXPECT_EQ(fileText(inst / "mods" / "req.jar"), r.bytes);
    EXPECT_EQ(fileText(inst / "mods" / "a.jar"), a.bytes);
    // The rejected bytes must not stay under the final name, where a later install could take them
    // for the mod.
    EXPECT_FALSE(fs::exists(inst / "mods" / "c.jar"));
}

TEST(StoreInstall, CancellationStopsBeforeTheNextEntry) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir inst;
    Blob r = blob("req.jar"), a = blob("a.jar");
    s.modrinth.route("/v2/project/A/version", FixtureRoute::json(json::array({servedVersion(s, "VA", "A", a)}).dump()));
    ProjectVersion requested =
        parseModrinthVersion(servedVersion(s, "VR", "REQ", r, {test::modrinthDependency("A", "", "required")}));

    CancelToken token;
    // Set before the call, so the install has to notice it before its first request to either
    // server.
    token.cancelled = true;
    EXPECT_THROW(install(inst.path(), requested, Mods, "", "", true, {}, &token), CancelledError);
    EXPECT_TRUE(s.modrinth.requests().empty());
    EXPECT_TRUE(s.cdn.requests().empty());

    // Cancelled while the dependency is looked up: nothing is downloaded.
    CancelToken later;
    // The progress callback serves as a hook: it cancels at the moment a lookup is announced.
    // rfind with position 0 matches at the start of the text alone, so it is a prefix test.
    auto cancelOnLookup = [&](const std::string& text, float) {
        if (text.rfind("Поиск зависимости", 0) == 0) later.cancelled = true;
    };
    EXPECT_THROW(install(inst.path(), requested, Mods, "", "", true, cancelOnLookup, &later), CancelledError);
    EXPECT_TRUE(s.cdn.requests().empty());
    // Even the requested file is absent, since dependencies are resolved before the first download
    // begins.
    EXPECT_FALSE(fs::exists(inst / "mods" / "req.jar"));
}

TEST(StoreInstall, OnlyWebAddressesAndSafeFileNames) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir inst;
    // Stands apart from the instance folder and holds the local file that must not be copied into
    // it.
    test::TempDir outside;
    test::writeTextFile(outside / "secret.txt", "local secret");

    ProjectVersion v;
    v.projectId = "P";
    // Neither a hash nor a size is given, so a mismatch cannot be what stops the copy; the refusal
    // has to come from the address.
    v.files = {FileInfo{"file://" + (outside / "secret.txt").string(), "secret.jar", "", 0, true}};
    EXPECT_EQ(test::errorOf([&] { install(inst.path(), v, Mods, "", "", false, {}, nullptr); }),
              "Не удалось скачать: secret.jar: недопустимый адрес");
    EXPECT_FALSE(fs::exists(inst / "mods" / "secret.jar"));

    // A redirect to a local file is refused by the transfer itself.
    s.cdn.route("/redirect.jar", FixtureRoute::redirectTo("file://" + (outside / "secret.txt").string()));
    // The address itself is an ordinary web one and passes the first check, leaving the redirect
    // to be stopped later.
    v.files = {FileInfo{s.cdn.url("/redirect.jar"), "redirect.jar", "", 0, true}};
    std::string err = test::errorOf([&] { install(inst.path(), v, Mods, "", "", false, {}, nullptr); });
    // Only the beginning is compared, because the rest of the message comes from the transfer.
    EXPECT_EQ(err.rfind("Не удалось скачать: redirect.jar: ", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(inst / "mods" / "redirect.jar"));

    // Names from the answer cannot leave the folder or name it.
    struct Row { const char* given; const char* stored; };
    // Both kinds of slash become an underscore, so ../evil.jar is stored as .._evil.jar and
    // a/b\c.jar as a_b_c.jar. An empty name, one dot and two dots would name no file and become
    // unnamed.
    for (const Row& row : {Row{"../evil.jar", ".._evil.jar"}, Row{"..", "unnamed"}, Row{".", "unnamed"},
                           Row{"", "unnamed"}, Row{"a/b\\c.jar", "a_b_c.jar"}}) {
        Blob b = blob("payload");
        s.cdn.route("/payload", FixtureRoute::ok(b.bytes));
        v.files = {FileInfo{s.cdn.url("/payload"), row.given, b.sha1, static_cast<std::int64_t>(b.bytes.size()), true}};
        // A new folder for each row: three rows end up as unnamed with equal content, and a file
        // left by one could satisfy the next.
        test::TempDir target;
        // The returned list keeps the name as given, while the file on disk has the cleaned one.
        EXPECT_EQ(install(target.path(), v, Mods, "", "", false, {}, nullptr), (std::vector<std::string>{row.given}));
        EXPECT_EQ(fileText(target / "mods" / row.stored), b.bytes) << row.given;
        // This is where mods/../evil.jar would land if the name were used as it is.
        EXPECT_FALSE(fs::exists(target / "evil.jar"));
    }
}

TEST(StoreInstall, UnverifiedFilesAreLoggedAndUnknownSizesAllowed) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir inst;
    Blob r = blob("plain.jar");
    ProjectVersion v = parseModrinthVersion(servedVersion(s, "VR", "REQ", r, {}, false));
    // Zero stands for an unknown size, so the download must not be rejected for having more bytes
    // than that.
    v.files[0].size = 0;
    std::vector<float> fractions;
    auto names = install(inst.path(), v, ShaderPacks, "", "", false, [&](const std::string&, float f) { fractions.push_back(f); },
                         nullptr);
    EXPECT_EQ(names, (std::vector<std::string>{"plain.jar"}));
    EXPECT_EQ(fileText(inst / "shaderpacks" / "plain.jar"), r.bytes);
    // A missing hash does not prevent the install, but it leaves a warning in the log with the
    // file's name.
    EXPECT_NE(data.readLog().find("[WARN] [store] Installing plain.jar unverified: no SHA-1 given"), std::string::npos);

    // A version without files installs nothing and succeeds.
    ProjectVersion none;
    // An empty file list is not an error for the requested version, unlike for a required
    // dependency, which is then reported as lacking.
    EXPECT_TRUE(install(inst.path(), none, Mods, "", "", true, {}, nullptr).empty());
}


TEST(StoreInstall, DependenciesThatCannotBeHadAreNamedAndLibrariesCountByProject) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir inst;
    Blob r = blob("req.jar"), libOld = blob("lib-1.0.jar"), libNew = blob("lib-1.1.jar"), cfOld = blob("cflib-old.jar"),
         pinned = blob("pinned.jar");
    // Libraries already there under other names, known by content: one to Modrinth, one to CurseForge.
    test::writeTextFile(inst / "mods" / libOld.name, libOld.bytes);
    test::writeTextFile(inst / "mods" / cfOld.name, cfOld.bytes);
    // Keyed by the hash of the bytes already on disk, this answer ties lib-1.0.jar to project LIB,
    // whatever the file is called.
    s.modrinth.route("/v2/version_files", FixtureRoute::json(json{{libOld.sha1, test::modrinthVersion("VL1", "LIB", "1.0", {})}}.dump()));
    json cfFile = test::curseFile(900, 7, "cflib", cfOld.name, "", cfOld.sha1, 10);
    // The fingerprint is computed from the file on disk, so the file has to be written first; the
    // result is dereferenced without a check.
    cfFile["fileFingerprint"] = *hash::curseFingerprintFile(inst / "mods" / cfOld.name);
    s.curse.route("/v1/fingerprints/432", FixtureRoute::json(test::curseFingerprintAnswer({cfFile}).dump()));
    // A newer file is on offer and would be downloaded if the library in the folder were not
    // recognised.
    s.modrinth.route("/v2/project/LIB/version",
                     FixtureRoute::json(json::array({servedVersion(s, "VL2", "LIB", libNew)}).dump()));
    // No version for the instance, a lookup that fails, and pins made for another loader or game version.
    s.modrinth.route("/v2/project/NOV/version", FixtureRoute::json("[]"));
    // This project has a title, and the warning uses it. The other projects that fail have no such
    // route, and their warnings fall back to the id.
    s.modrinth.route("/v2/project/NOV", FixtureRoute::json(test::modrinthProject("NOV", "nov", "Библиотека").dump()));
    s.modrinth.route("/v2/project/ERR/version", FixtureRoute::status(500));
    json forForge = servedVersion(s, "VPF", "PINF", pinned);
    // The pinned version exists but is made for forge, while the instance runs fabric, so being
    // pinned is not enough to be installed.
    forForge["loaders"] = {"forge"};
    json forOld = servedVersion(s, "VPG", "PING", pinned);
    // Here the loader is left alone and the game version is the one that does not fit 1.20.1.
    forOld["game_versions"] = {"1.19.2"};
    s.modrinth.route("/v2/version/VPF", FixtureRoute::json(forForge.dump()));
    s.modrinth.route("/v2/version/VPG", FixtureRoute::json(forOld.dump()));
    // The pins give way to these lists, which are empty, so both dependencies end up without a
    // version.
    s.modrinth.route("/v2/project/PINF/version", FixtureRoute::json("[]"));
    s.modrinth.route("/v2/project/PING/version", FixtureRoute::json("[]"));
    ProjectVersion requested = parseModrinthVersion(servedVersion(
        s, "VR", "REQ", r,
        {test::modrinthDependency("LIB", "", "required"), test::modrinthDependency("curse-7", "", "required"),
         test::modrinthDependency("NOV", "", "required"), test::modrinthDependency("ERR", "", "required"),
         test::modrinthDependency("PINF", "VPF", "required"), test::modrinthDependency("PING", "VPG", "required")}));

    std::vector<std::string> names;
    // Runs the install as a job, because the lacking dependencies are reported in the job's
    // message and not by an exception.
    const test::JobOutcome o = test::jobOutcomeOf(
        [&] { names = install(inst.path(), requested, Mods, "1.20.1", "fabric", true, {}, nullptr); });
    // The mod is installed, and the job, done, says what it lacks by name.
    EXPECT_EQ(o.state, static_cast<int>(mc::JobState::Done));
    EXPECT_EQ(names, (std::vector<std::string>{"req.jar"}));
    EXPECT_EQ(fileText(inst / "mods" / "req.jar"), r.bytes);
    const std::string errText = "Установлен без зависимости «ERR»: не удалось найти версию: ";
    // One line for each lacking dependency, in the order the request names them. The two libraries
    // already present add none, so six dependencies give four lines.
    const auto lines = util::split(o.message, '\n', false);
    ASSERT_EQ(lines.size(), 4u) << o.message;
    // The loader was passed as fabric and is shown as Fabric in the text for the user.
    EXPECT_EQ(lines[0], "Установлен без зависимости «Библиотека»: нет версии для 1.20.1 Fabric");
    EXPECT_EQ(lines[1].rfind(errText, 0), 0u) << lines[1];
    // The line must be longer than its fixed beginning, so some reason for the failed lookup
    // follows the colon.
    EXPECT_GT(lines[1].size(), errText.size());
    EXPECT_EQ(lines[2], "Установлен без зависимости «PINF»: нет версии для 1.20.1 Fabric");
    EXPECT_EQ(lines[3], "Установлен без зависимости «PING»: нет версии для 1.20.1 Fabric");
    // Nothing of the libraries there, nor of the pins that do not fit, was fetched; a pin that
    // does not fit gives way to the project's own versions, looked at once.
    EXPECT_EQ(s.modrinth.hits("/v2/project/LIB/version"), 0u);
    // The fingerprint match marks curse-7 as present, so its file list is not asked for either.
    EXPECT_EQ(s.curse.hits("/v1/mods/7/files"), 0u);
    EXPECT_EQ(s.cdn.hits("/data/" + libNew.name), 0u);
    EXPECT_EQ(s.cdn.hits("/data/" + pinned.name), 0u);
    EXPECT_EQ(s.modrinth.hits("/v2/project/PINF/version"), 1u);
    EXPECT_EQ(s.modrinth.hits("/v2/project/PING/version"), 1u);
    std::vector<std::string> inMods;
    for (const auto& e : fs::directory_iterator(inst / "mods")) inMods.push_back(e.path().filename().string());
    // A directory is read in no particular order, so the names are sorted before being compared.
    std::sort(inMods.begin(), inMods.end());
    EXPECT_EQ(inMods, (std::vector<std::string>{"cflib-old.jar", "lib-1.0.jar", "req.jar"}));
}

// A required dependency that cannot be put in (its version lists no file, the
// project is not found) ends the install with a warning naming it; a pin for
// another loader gives way to the project's own version for the instance; and
// a library already in the folder counts by its project even when
// identification tells nothing of it (no answer, or not known there): its
// SHA-1 is among the project's own files, so no second version goes beside it.
TEST(StoreInstall, DependenciesByTheirOwnVersionsWhateverIdentificationAnswers) {
    struct Identification {
        const char* name;
        FixtureRoute modrinth, curse;
    };
    // A failed identification and a successful one that knows nothing must lead to the same
    // result, so both go through the same checks.
    const std::vector<Identification> answers = {
        {"no answer", FixtureRoute::status(500), FixtureRoute::status(500)},
        {"nothing known", FixtureRoute::json("{}"), FixtureRoute::json(test::curseFingerprintAnswer({}).dump())},
    };
    for (const Identification& id : answers) {
        SCOPED_TRACE(id.name);
        // Created anew for each case, so that files, routes and hit counts from the first cannot
        // affect the second.
        test::TempDataDir data;
        test::StoreServers s;
        test::TempDir inst;
        Blob r = blob("req.jar"), libOld = blob("lib-1.0.jar"), libNew = blob("lib-1.1.jar"),
             forge = blob("pin-forge.jar"), fabric = blob("pin-fabric.jar");
        test::writeTextFile(inst / "mods" / libOld.name, libOld.bytes);
        s.modrinth.route("/v2/version_files", id.modrinth);
        s.curse.route("/v1/fingerprints/432", id.curse);
        // the library's own list holds the file that is there, and a newer one
        s.modrinth.route("/v2/project/LIB/version",
                         FixtureRoute::json(json::array({servedVersion(s, "VL2", "LIB", libNew),
                                                         servedVersion(s, "VL1", "LIB", libOld)})
                                                .dump()));
        // The version is found and fits, but its file list is empty, which needs a warning of its
        // own.
        json noFile = test::modrinthVersion("VN", "NOFILE", "1.0", {});
        s.modrinth.route("/v2/project/NOFILE/version", FixtureRoute::json(json::array({noFile}).dump()));
        s.modrinth.route("/v2/project/GONE/version", FixtureRoute::status(404));
        json pinForge = servedVersion(s, "VPF", "PIN", forge);
        pinForge["loaders"] = {"forge"};
        s.modrinth.route("/v2/version/VPF", FixtureRoute::json(pinForge.dump()));
        // The pin is for forge, but the project also has this version, which does fit and takes
        // its place.
        s.modrinth.route("/v2/project/PIN/version",
                         FixtureRoute::json(json::array({servedVersion(s, "VPA", "PIN", fabric)}).dump()));
        ProjectVersion requested = parseModrinthVersion(servedVersion(
            s, "VR", "REQ", r,
            {test::modrinthDependency("LIB", "", "required"), test::modrinthDependency("NOFILE", "", "required"),
             test::modrinthDependency("PIN", "VPF", "required"), test::modrinthDependency("GONE", "", "required")}));

        std::vector<std::string> names;
        const test::JobOutcome o = test::jobOutcomeOf(
            [&] { names = install(inst.path(), requested, Mods, "1.20.1", "fabric", true, {}, nullptr); });
        EXPECT_EQ(o.state, static_cast<int>(mc::JobState::Done));
        // pin-fabric.jar is installed in place of the pinned file. LIB is missing from the list
        // because it was already there, and the other two could not be had.
        EXPECT_EQ(names, (std::vector<std::string>{"req.jar", "pin-fabric.jar"}));
        const auto lines = util::split(o.message, '\n', false);
        // LIB must not cause a warning: its project was counted as present, not as lacking.
        ASSERT_EQ(lines.size(), 2u) << o.message;
        EXPECT_EQ(lines[0], "Установлен без зависимости «NOFILE»: у версии нет файла для скачивания");
        EXPECT_EQ(lines[1].rfind("Установлен без зависимости «GONE»: не удалось найти версию: ", 0), 0u) << lines[1];
        // The newer file stands first in the list and would be the natural choice. It is passed
        // over because the SHA-1 of lib-1.0.jar, already in the folder, appears further down in
        // the same list.
        EXPECT_EQ(s.cdn.hits("/data/" + libNew.name), 0u);
        EXPECT_EQ(s.cdn.hits("/data/" + forge.name), 0u);
        std::vector<std::string> inMods;
        for (const auto& e : fs::directory_iterator(inst / "mods")) inMods.push_back(e.path().filename().string());
        std::sort(inMods.begin(), inMods.end());
        // The old library stays alone, with no second version of it beside it.
        EXPECT_EQ(inMods, (std::vector<std::string>{"lib-1.0.jar", "pin-fabric.jar", "req.jar"}));
    }
}

// Modrinth lets a dependency name its version alone (project_id null): that
// version is fetched and says its project. A version for the instance is put
// in; one for another loader gives way to its project's own versions; the
// same version or project named twice is looked up once; a version that
// cannot be had is named in the job's warning.
TEST(StoreInstall, ADependencyGivenByItsVersionAloneIsFetched) {
    test::TempDataDir data;
    test::StoreServers s;
    test::TempDir inst;
    Blob r = blob("req.jar"), api = blob("fabric-api.jar"), lib = blob("lib-fabric.jar"), libForge = blob("lib-forge.jar");
    // Identification succeeds and knows nothing, so what is installed here depends on the
    // dependency lookups alone.
    s.modrinth.route("/v2/version_files", FixtureRoute::json("{}"));
    s.curse.route("/v1/fingerprints/432", FixtureRoute::json(test::curseFingerprintAnswer({}).dump()));
    // The version answers with its project, P7dR8mSH, which the third dependency names directly;
    // the two must be recognised as the same thing.
    s.modrinth.route("/v2/version/VAPI", FixtureRoute::json(servedVersion(s, "VAPI", "P7dR8mSH", api).dump()));
    json forForge = servedVersion(s, "VLF", "LIB", libForge);
    forForge["loaders"] = {"forge"};
    s.modrinth.route("/v2/version/VLF", FixtureRoute::json(forForge.dump()));
    // Looked at after VLF turns out to be for forge. The project id LIB is known only from that
    // version, since the dependency did not give it.
    s.modrinth.route("/v2/project/LIB/version",
                     FixtureRoute::json(json::array({servedVersion(s, "VLA", "LIB", lib)}).dump()));
    // GONE and OPT have no route. GONE is required and has to end in a warning; OPT is optional
    // and should not be asked for at all.
    ProjectVersion requested = parseModrinthVersion(servedVersion(
        s, "VR", "REQ", r,
        {test::modrinthDependency("", "VAPI", "required"), test::modrinthDependency("", "VAPI", "required"),
         test::modrinthDependency("P7dR8mSH", "", "required"), test::modrinthDependency("", "VLF", "required"),
         test::modrinthDependency("", "GONE", "required"), test::modrinthDependency("", "OPT", "optional")}));

    std::vector<std::string> names;
    const test::JobOutcome o = test::jobOutcomeOf(
        [&] { names = install(inst.path(), requested, Mods, "1.20.1", "fabric", true, {}, nullptr); });
    EXPECT_EQ(o.state, static_cast<int>(mc::JobState::Done));
    // Six dependencies lead to two files: three of them mean the same fabric-api.jar, one gives
    // the library, and the last two give nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"req.jar", "fabric-api.jar", "lib-fabric.jar"}));
    EXPECT_EQ(fileText(inst / "mods" / api.name), api.bytes);
    EXPECT_EQ(fileText(inst / "mods" / lib.name), lib.bytes);
    EXPECT_FALSE(fs::exists(inst / "mods" / libForge.name));
    // Named twice by version, fetched once.
    EXPECT_EQ(s.modrinth.hits("/v2/version/VAPI"), 1u);
    // The project was already settled by the version fetched before it, so its own list is not
    // needed.
    EXPECT_EQ(s.modrinth.hits("/v2/project/P7dR8mSH/version"), 0u);
    EXPECT_EQ(s.modrinth.hits("/v2/project/LIB/version"), 1u);
    EXPECT_EQ(s.modrinth.hits("/v2/version/OPT"), 0u);
    const auto lines = util::split(o.message, '\n', false);
    ASSERT_EQ(lines.size(), 1u) << o.message;
    // With no project known, the warning names the version id. Its text speaks of getting a
    // version, where a failed project lookup speaks of finding one.
    const std::string gone = "Установлен без зависимости «GONE»: не удалось получить версию: На сервере нет такого адреса";
    EXPECT_EQ(lines[0].rfind(gone, 0), 0u) << lines[0];
}

// A pack whose file name a folder holds already: the disk's side, naming the
// file, never "could not move" nor the pack's folder.
TEST(StoreInstall, AFolderWhereThePackGoesIsNamed) {
    test::TempDataDir data;
    test::StoreServers s;
    struct Row {
        const char* name;
        Kind kind;
        const char* folder;
        bool fallbackAddress;  // a CurseForge file comes with its second CDN
    };
    for (const Row& row : {Row{"resource pack", ResourcePacks, "resourcepacks", false},
                           Row{"CurseForge shader pack", ShaderPacks, "shaderpacks", true}}) {
        SCOPED_TRACE(row.name);
        test::TempDir inst;
        Blob b = blob("pack.zip");
        // The bytes served match the hash and size given, so the failure can come only from the
        // place where the file goes.
        s.cdn.route("/data/pack.zip", FixtureRoute::ok(b.bytes));
        ProjectVersion v;
        v.projectId = row.fallbackAddress ? "curse-42" : "P";
        FileInfo file{s.cdn.url("/data/pack.zip"), "pack.zip", b.sha1, static_cast<std::int64_t>(b.bytes.size()), true};
        v.files = {file};
        // The inner folder makes pack.zip a folder with content, and gives the last check
        // something to look for.
        fs::create_directories(inst / row.folder / "pack.zip" / "inside");
        // The folder stands under the file's own name, and the message says so, naming the file
        // and not the path.
        EXPECT_EQ(test::errorOf([&] { install(inst.path(), v, row.kind, "", "", false, {}, nullptr); }),
                  "«pack.zip» не установлен: на месте файла «pack.zip» стоит папка");
        // The install must leave the user's folder and what is in it alone, instead of clearing
        // the way for the file.
        EXPECT_TRUE(fs::is_directory(inst / row.folder / "pack.zip" / "inside"));
    }
}

} // namespace
} // namespace mc::store
