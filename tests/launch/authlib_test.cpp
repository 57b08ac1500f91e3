// authlib-injector against a fixture backend and release index.

#include <gtest/gtest.h>

#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "launch/authlib.h"
#include "launch_test_util.h"
#include "support/fixture_server.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the agent set-up against a local HTTP server and an isolated data folder, then judges it by
// returned paths and options, files on disk, log text and the server's hit counts. Settings point
// every address at that server, and each test shapes the outcome through the routes it answers,
// the jars it plants in the agent folder and the "checked" marker beside them. Two calls are
// driven: ensureAuthlibInjector yields a jar path or throws, while authlibInjectorOptions probes
// the backend first and turns failures into an empty list. Files outlive a call, so tests that
// loop over cases reset what the previous round left.
const std::string kJar = "PK\x03\x04 pretend agent jar " + std::string(20000, 'j');
// Differs from kJar in content, so both the hash and the file's bytes tell which of the two was
// installed. The space after \x04 also matters: it ends the hex escape, which would otherwise
// swallow any hex digits that followed.
const std::string kFallbackJar = "PK\x03\x04 pinned fallback " + std::string(20000, 'f');
// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The download test expects these exact bytes, base64 encoded, in the prefetched option, so the
// backend's body must be passed on without being parsed and written out again.
const std::string kYggdrasil = R"({"meta":{"serverName":"Olvane"},"skinDomains":["127.0.0.1"]})";

class Authlib : public ::testing::Test {
protected:
    test::LaunchEnv env;
    test::FixtureServer srv;

    fs::path agentDir() const { return paths::dataDir() / "authlib"; }

    // No index route is set here; a test that needs a release calls index() itself. The pinned
    // hash matches the fallback jar, so the fallback succeeds unless a test changes one of them.
    void SetUp() override {
        auto& s = Settings::instance();
        s.set<std::string>("server_url", srv.url("/"));
        s.set<std::string>("authlib_injector_index_url", srv.url("/artifact/latest.json"));
        s.set<std::string>("authlib_injector_fallback_url", srv.url("/fallback.jar"));
        s.set<std::string>("authlib_injector_fallback_sha256", hash::sha256Hex(kFallbackJar));
        srv.route("/api/yggdrasil", test::FixtureRoute::json(kYggdrasil));
        srv.route("/jar/1.2.6.jar", test::FixtureRoute::ok(kJar));
        srv.route("/fallback.jar", test::FixtureRoute::ok(kFallbackJar));
    }

    void index(json doc) { srv.route("/artifact/latest.json", test::FixtureRoute::json(doc.dump())); }
    // The hash goes in as given, which lets callers pass a wrong, empty or upper-case one.
    json release(const std::string& sha256) {
        return {{"version", "1.2.6"}, {"download_url", srv.url("/jar/1.2.6.jar")}, {"checksums", {{"sha256", sha256}}}};
    }
};

TEST_F(Authlib, YggdrasilAddress) {
    // The trailing slash must not become a double one, and the backend's own path "/olvane" must
    // survive. The flag changes only the scheme.
    Settings::instance().set<std::string>("server_url", "https://backend.example/olvane/");
    EXPECT_EQ(yggdrasilUrl(false), "https://backend.example/olvane/api/yggdrasil");
    EXPECT_EQ(yggdrasilUrl(true), "http://backend.example/olvane/api/yggdrasil");
}

TEST_F(Authlib, DownloadsCheckedJarAndAddsOptions) {
    test::writeTextFile(agentDir() / "authlib-injector-1.2.5.jar", "older");
    index(release(util::toLower(hash::sha256Hex(kJar))));
    // The first round has no marker, so it reads the index and downloads; the second finds the
    // fresh marker and the jar, which is why the counts below stay at one.
    for (int java : {8, 17}) {
        const auto opts = authlibInjectorOptions(java);
        const fs::path jar = agentDir() / "authlib-injector-1.2.6.jar";
        // the agent address is never downgraded, for Java 8 neither
        EXPECT_EQ(opts, (std::vector<std::string>{"-javaagent:" + util::pathToUtf8(jar) + "=" + srv.url("/api/yggdrasil"),
                                                  "-Dauthlibinjector.yggdrasil.prefetched=" + util::base64Encode(kYggdrasil),
                                                  "-Dauthlibinjector.noShowServerName"}))
            << java;
    }
    EXPECT_EQ(util::readFile(agentDir() / "authlib-injector-1.2.6.jar"), kJar);
    EXPECT_FALSE(fs::exists(agentDir() / "authlib-injector-1.2.5.jar"));  // replaced
    EXPECT_EQ(srv.hits("/jar/1.2.6.jar"), 1u);
    EXPECT_EQ(srv.hits("/artifact/latest.json"), 1u);  // the second launch took the fast path
    EXPECT_EQ(srv.hits("/api/yggdrasil"), 2u);         // probed at every launch
    // The marker is the check time in seconds, as text. A missing file reads as "0", which fails
    // the comparison instead of throwing.
    const auto marker = util::readFile(agentDir() / "checked").value_or("0");
    EXPECT_NEAR(std::stoll(marker), util::nowSec(), 5);
}

TEST_F(Authlib, MarkerFastPathMakesNoRequest) {
    test::FakeClock clock;
    test::writeTextFile(agentDir() / "authlib-injector-1.2.9.jar", "a");
    test::writeTextFile(agentDir() / "authlib-injector-1.2.10.jar", "b");
    test::writeTextFile(agentDir() / "authlib-injector-1.2.10-old.txt", "c");
    // One second short of a day (86400 - 86399 = 1), an age that must still count as fresh.
    test::writeTextFile(agentDir() / "checked", std::to_string(util::nowSec() - 86399));
    // newest by version: 1.2.10 although "1.2.9" sorts after it by name
    EXPECT_EQ(ensureAuthlibInjector(), agentDir() / "authlib-injector-1.2.10.jar");
    EXPECT_EQ(srv.requests().size(), 0u);

    // Not a number, empty and negative: each must count as an expired check and lead to one index
    // request, not to an exception.
    for (const char* marker : {"garbage", "", "-5"}) {
        test::writeTextFile(agentDir() / "checked", marker);
        // Without this the hit count would add up over the rounds and the expected 1 would fail
        // from the second on.
        srv.clearLog();
        index(json::array());  // malformed: a failure, the local jar stays in use
        EXPECT_EQ(ensureAuthlibInjector(), agentDir() / "authlib-injector-1.2.10.jar") << marker;
        EXPECT_EQ(srv.hits("/artifact/latest.json"), 1u) << marker;
    }
}

TEST_F(Authlib, ExistingJarWithMatchingHashIsNotDownloaded) {
    test::writeTextFile(agentDir() / "authlib-injector-1.2.6.jar", kJar);
    test::writeTextFile(agentDir() / "authlib-injector-1.0.jar", "x");
    index(release(upper(hash::sha256Hex(kJar))));  // letter case does not matter
    EXPECT_EQ(ensureAuthlibInjector(), agentDir() / "authlib-injector-1.2.6.jar");
    EXPECT_EQ(srv.hits("/jar/1.2.6.jar"), 0u);
    // A matching local jar counts as a completed check, so the marker is written although nothing
    // was downloaded.
    EXPECT_TRUE(fs::exists(agentDir() / "checked"));
}

TEST_F(Authlib, UncheckedJarsAreRefused) {
    struct Case { const char* name; json doc; };
    const Case cases[] = {
        {"checksum mismatch", release(std::string(64, 'a'))},
        {"no checksums", json{{"version", "1.2.6"}, {"download_url", srv.url("/jar/1.2.6.jar")}}},
        {"empty sha256", release("")},
        {"checksums not an object", json{{"version", "1.2.6"}, {"checksums", "x"}}},
        {"version leaves the folder", json{{"version", "../../evil"}, {"checksums", {{"sha256", "ab"}}}}},
    };
    for (const auto& c : cases) {
        // Starts each case from an empty folder, so that no jar or marker of an earlier one can
        // affect the result.
        util::removeAll(agentDir());
        test::writeTextFile(agentDir() / "authlib-injector-1.2.5.jar", "kept");
        index(c.doc);
        EXPECT_EQ(ensureAuthlibInjector(), agentDir() / "authlib-injector-1.2.5.jar") << c.name;
        EXPECT_FALSE(fs::exists(agentDir() / "authlib-injector-1.2.6.jar")) << c.name;
        // A refused release must leave no marker, or the following launches would take the fast
        // path and not ask the index again.
        EXPECT_FALSE(fs::exists(agentDir() / "checked")) << c.name;
        EXPECT_FALSE(fs::exists(paths::dataDir() / "evil.jar")) << c.name;
    }
    EXPECT_NE(env.readLog().find("[WARN] [launch] authlib-injector update failed: checksum mismatch"), std::string::npos);
}

TEST_F(Authlib, FallbacksWhenTheIndexFails) {
    index(json::object());
    srv.route("/artifact/latest.json", test::FixtureRoute::status(404));

    // the legacy single jar, when big enough
    test::writeTextFile(paths::dataDir() / "authlib-injector.jar", std::string(10001, 'l'));
    // The size limit is strict: 10001 bytes are accepted here, while the 10000 written next are
    // too few and the search moves on to the pinned release.
    EXPECT_EQ(ensureAuthlibInjector(), paths::dataDir() / "authlib-injector.jar");
    test::writeTextFile(paths::dataDir() / "authlib-injector.jar", std::string(10000, 'l'));

    // then the pinned release, checked against its pinned SHA-256
    EXPECT_EQ(ensureAuthlibInjector(), agentDir() / "authlib-injector-1.2.5.jar");
    EXPECT_EQ(util::readFile(agentDir() / "authlib-injector-1.2.5.jar"), kFallbackJar);

    // The fallback jar just installed would otherwise be found locally, and the changed hash would
    // not be tested.
    util::removeAll(agentDir());
    Settings::instance().set<std::string>("authlib_injector_fallback_sha256", std::string(64, 'b'));
    EXPECT_EQ(test::errorOf([] { ensureAuthlibInjector(); }), "checksum mismatch");
    EXPECT_FALSE(fs::exists(agentDir() / "authlib-injector-1.2.5.jar"));
    // The same failure that ensureAuthlibInjector throws is caught here: the game starts without
    // the agent and the log holds the reason.
    EXPECT_TRUE(authlibInjectorOptions(17).empty());
    EXPECT_NE(env.readLog().find("[WARN] [launch] authlib-injector unavailable: checksum mismatch"), std::string::npos);

    // An empty pinned hash must not mean "skip the check". Only the presence of an error is
    // tested, not its text.
    Settings::instance().set<std::string>("authlib_injector_fallback_sha256", "");
    EXPECT_NE(test::errorOf([] { ensureAuthlibInjector(); }), "(no error)");
}

TEST_F(Authlib, UnreachableBackendAddsNothing) {
    index(release(hash::sha256Hex(kJar)));
    // An error status with valid JSON, then two successes whose bodies are not JSON: status and
    // body must both be good.
    const std::pair<test::FixtureRoute, const char*> cases[] = {
        {test::FixtureRoute::status(503, "{}"), "(503)"},
        {test::FixtureRoute::ok("<html>"), "(200)"},
        {test::FixtureRoute::ok(""), "(200)"},
    };
    for (const auto& [route, status] : cases) {
        srv.route("/api/yggdrasil", route);
        EXPECT_TRUE(authlibInjectorOptions(17).empty()) << status;
        EXPECT_NE(env.readLog().find("Yggdrasil " + srv.url("/api/yggdrasil") + " unreachable " + status +
                                     " – starting without authlib-injector"),
                  std::string::npos)
            << status;
    }
    // The index offers a usable release, so zero hits show that the probe comes first and ends the
    // work when it fails.
    EXPECT_EQ(srv.hits("/artifact/latest.json"), 0u);
}

TEST_F(Authlib, HttpsIndexNeverLeadsToPlainHttp) {
    test::TempDir certDir;
    const auto certs = test::makeTestCertificates(certDir.path());
    if (certs.caFile.empty()) GTEST_SKIP() << "no openssl";
    test::TlsFixtureServer tls(certs);
    ASSERT_TRUE(tls.started());
    // The index is served over TLS, but the download address inside it still points at the plain
    // fixture server.
    const std::string doc = release(hash::sha256Hex(kJar)).dump();
    tls.server().Get("/latest.json", [doc](const httplib::Request&, httplib::Response& r) {
        r.set_content(doc, "application/json");
    });
    // Makes the client accept the test certificate; otherwise the index request itself would fail
    // and the refusal would not be reached.
    Settings::instance().set<std::string>("http_ca_file", util::pathToUtf8(certs.caFile));
    Settings::instance().set<std::string>("authlib_injector_index_url", tls.baseUrl() + "/latest.json");
    // the index's jar is refused; the pinned fallback is taken instead
    EXPECT_EQ(ensureAuthlibInjector(), agentDir() / "authlib-injector-1.2.5.jar");
    EXPECT_EQ(srv.hits("/jar/1.2.6.jar"), 0u);
    EXPECT_NE(env.readLog().find("refusing a download without HTTPS"), std::string::npos);
}

} // namespace
} // namespace mc
