// Identification by SHA-1 and fingerprint, and the update lookup.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base/jobs.h"
#include "core/base/user_message.h"
#include "core/net/http.h"
#include "store/identify.h"
#include "support/rate_limit_wait.h"
#include "support/store_fixtures.h"
#include "support/test_env.h"

namespace mc::store {
namespace {

using nlohmann::json;
using test::FixtureRoute;

// Forty hex digits, the length of a SHA-1 in text form, so these pass for hashes without any file
// behind them.
const std::string kA = std::string(40, 'a');
const std::string kB = std::string(40, 'b');
const std::string kC = std::string(40, 'c');

// An empty result alone would prove little, since a failed lookup by hash or fingerprint is empty
// too. The two request logs show that the calls return before reaching the network.
TEST(StoreIdentify, EmptyListsSendNothing) {
    test::StoreServers s;
    EXPECT_TRUE(identifyByHashes({}).empty());
    EXPECT_TRUE(identifyByFingerprints({}).empty());
    EXPECT_TRUE(checkUpdates({}, "1.20.1", "fabric").empty());
    EXPECT_TRUE(s.modrinth.requests().empty());
    EXPECT_TRUE(s.curse.requests().empty());
}

TEST(StoreIdentify, ByHashesWithProjectLookup) {
    test::StoreServers s;
    // The answer is an object keyed by hash. The third entry leaves out project_id, which must
    // read as an empty string and not cost the other two their match.
    json versions = {
        {kA, test::modrinthVersion("VA", "P1", "1.0", {})},
        {kB, test::modrinthVersion("VB", "P2", "2.0", {})},
        {kC, json{{"id", "VC"}, {"version_number", "3.0"}}},  // no project_id
    };
    s.modrinth.route("/v2/version_files", FixtureRoute::json(versions.dump()));
    json p1 = test::modrinthProject("P1", "one", "One");
    json p2 = test::modrinthProject("P2", "two", "Two");
    // A project without an icon has null here, which has to become an empty iconUrl instead of a
    // type error.
    p2["icon_url"] = nullptr;
    s.modrinth.route("/v2/projects", FixtureRoute::json(json::array({p1, p2}).dump()));

    // kA is given twice: the request body below carries it twice, while the result holds it under
    // one key, hence three entries for four hashes.
    auto m = identifyByHashes({kA, kB, kC, kA});
    ASSERT_EQ(m.size(), 3u);
    // operator[] adds an empty entry for a missing key, so the size is asserted before the entries
    // are read this way.
    EXPECT_EQ(m[kA].projectId, "P1");
    EXPECT_EQ(m[kA].versionId, "VA");
    EXPECT_EQ(m[kA].versionName, "1.0");
    EXPECT_EQ(m[kA].title, "One");
    EXPECT_EQ(m[kA].iconUrl, "https://cdn.modrinth.com/data/P1/icon.png");
    EXPECT_EQ(m[kA].source, Modrinth);
    EXPECT_EQ(m[kB].title, "Two");
    EXPECT_EQ(m[kB].iconUrl, "");
    EXPECT_EQ(m[kC].projectId, "");
    EXPECT_EQ(m[kC].title, "");

    auto post = s.modrinth.requests("/v2/version_files").at(0);
    EXPECT_EQ(json::parse(post.body), (json{{"hashes", {kA, kB, kC, kA}}, {"algorithm", "sha1"}}));
    // The key belongs to CurseForge and must not go out with a Modrinth request.
    EXPECT_FALSE(post.hasHeader("x-api-key"));
    // Distinct ids in byte order, the empty one included.
    EXPECT_EQ(s.modrinth.requests("/v2/projects").at(0).query, "ids=%5B%22%22%2C%22P1%22%2C%22P2%22%5D");
}

TEST(StoreIdentify, ByHashesFailures) {
    test::StoreServers s;
    s.modrinth.route("/v2/version_files", FixtureRoute::status(500));
    // A 500 is swallowed into an empty map. A 429 is treated differently and comes out as an
    // HttpError, as a later test shows.
    EXPECT_TRUE(identifyByHashes({kA}).empty());

    // The project lookup failing keeps the matches, without titles.
    s.modrinth.route("/v2/version_files",
                     FixtureRoute::json(json{{kA, test::modrinthVersion("VA", "P1", "1.0", {})}}.dump()));
    s.modrinth.route("/v2/projects", FixtureRoute::status(404));
    auto m = identifyByHashes({kA});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[kA].versionId, "VA");
    EXPECT_EQ(m[kA].title, "");

    // Once the server has answered 200, a body that cannot be read is an error for the caller and
    // not an empty result.
    s.modrinth.route("/v2/version_files", FixtureRoute::ok("oops", "text/plain"));
    EXPECT_THROW(identifyByHashes({kA}), json::parse_error);
    // A null version_number throws here, whereas checkUpdates reads the same null as an empty
    // string.
    s.modrinth.route("/v2/version_files", FixtureRoute::json(json{{kA, {{"version_number", nullptr}}}}.dump()));
    EXPECT_THROW(identifyByHashes({kA}), json::type_error);
}

TEST(StoreIdentify, ByFingerprintsWithFallbackAndMods) {
    test::StoreServers s;
    json f1 = test::curseFile(4001, 10, "Mod Ten 1.0", "ten.jar", "https://x/ten.jar", kA, 5);
    json f2 = test::curseFile(4002, 20, "Mod Twenty 2.0", "twenty.jar", "https://x/twenty.jar", kB, 5);
    json f3 = test::curseFile(4003, 10, "Mod Ten 1.1", "ten2.jar", "https://x/ten2.jar", kC, 5);
    f1["fileFingerprint"] = 111;
    // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value; it would turn negative if it
    // passed through a signed 32-bit integer.
    f2["fileFingerprint"] = 4294967295ULL;
    f3["fileFingerprint"] = 4294967296ULL + 333;  // only the low 32 bits count
    // The first address fails, so the lookup has to go on to the general one, which holds the
    // answer.
    s.curse.route("/v1/fingerprints/432", FixtureRoute::status(500));
    s.curse.route("/v1/fingerprints", FixtureRoute::json(test::curseFingerprintAnswer({f1, f2, f3}).dump()));
    json mod20 = test::curseMod(20, "twenty", "Twenty");
    mod20["logo"] = nullptr;
    s.curse.route("/v1/mods", FixtureRoute::json(test::curseData(json::array({test::curseMod(10, "ten", "Ten"), mod20})).dump()));

    // The third fingerprint is 333 because the served 4294967296 + 333 loses 2^32 when cut to 32
    // bits. Without the cut, that file would match nothing asked for.
    auto m = identifyByFingerprints({111, 4294967295u, 333});
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[111].projectId, "curse-10");
    EXPECT_EQ(m[111].versionId, "4001");
    EXPECT_EQ(m[111].versionName, "Mod Ten 1.0");
    EXPECT_EQ(m[111].title, "Ten");
    EXPECT_EQ(m[111].iconUrl, "https://media.forgecdn.net/avatars/thumbnails/10/256/256/logo.png");
    EXPECT_EQ(m[111].source, CurseForge);
    EXPECT_EQ(m[333].title, "Ten");
    EXPECT_EQ(m[4294967295u].title, "Twenty");
    EXPECT_EQ(m[4294967295u].iconUrl, "");

    EXPECT_EQ(json::parse(s.curse.requests("/v1/fingerprints/432").at(0).body),
              (json{{"fingerprints", {111, 4294967295u, 333}}}));
    // Three files matched but two of them belong to mod 10, so its id is sent once.
    EXPECT_EQ(json::parse(s.curse.requests("/v1/mods").at(0).body), (json{{"modIds", {10, 20}}}));
    // The key goes with the refused first lookup, the fallback and the mod lookup alike.
    for (const auto& r : s.curse.requests()) EXPECT_EQ(r.header("x-api-key"), test::kTestCurseKey);
}

TEST(StoreIdentify, ByFingerprintsFailures) {
    test::StoreServers s;
    json f1 = test::curseFile(4001, 10, "A", "a.jar", "", kA, 5);
    json f2 = test::curseFile(4002, 10, "B", "b.jar", "", kB, 5);
    // Both files carry fingerprint 7, so they compete for a single entry in the map.
    f1["fileFingerprint"] = 7;
    f2["fileFingerprint"] = 7;
    s.curse.route("/v1/fingerprints/432", FixtureRoute::json(test::curseFingerprintAnswer({f1, f2}).dump()));
    s.curse.route("/v1/mods", FixtureRoute::status(503));
    auto m = identifyByFingerprints({7});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[7].versionId, "4002");  // the later match wins
    EXPECT_EQ(m[7].title, "");
    // The general address is a fallback for failure alone; an answer from the first one ends the
    // search.
    EXPECT_EQ(s.curse.hits("/v1/fingerprints"), 0u);

    // With both addresses failing there is nothing left to ask, and the result is empty without an
    // exception.
    s.curse.route("/v1/fingerprints/432", FixtureRoute::status(404));
    s.curse.route("/v1/fingerprints", FixtureRoute::status(404));
    EXPECT_TRUE(identifyByFingerprints({7}).empty());

    // The file is a number where an object belongs, so reading its fields throws; a malformed
    // match is not skipped.
    s.curse.route("/v1/fingerprints/432", FixtureRoute::json(R"({"data":{"exactMatches":[{"file":5}]}})"));
    EXPECT_THROW(identifyByFingerprints({7}), json::type_error);

    // No key: an empty map and nothing sent.
    s.clearLogs();
    s.setCurseKey("");
    EXPECT_TRUE(identifyByFingerprints({7}).empty());
    EXPECT_TRUE(s.curse.requests().empty());
}

TEST(StoreIdentify, CheckUpdates) {
    // The log checked further down is read through this object.
    test::TempDataDir data;
    test::StoreServers s;
    json answer = {{kA, test::modrinthVersion("NEW", "P1", "2.0",
                                              {test::modrinthFile("https://cdn/n.jar", "n.jar", kB, 10, true)})},
                   {kB, {{"version_number", nullptr}}}};
    s.modrinth.route("/v2/version_files/update", FixtureRoute::json(answer.dump()));
    // The loader is spelled with a capital on purpose: the body compared below shows that it is
    // sent as given.
    auto m = checkUpdates({kA, kB}, "1.20.1", "Fabric");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[kA].id, "NEW");
    EXPECT_EQ(m[kA].files.at(0).sha1, kB);
    EXPECT_EQ(m[kB].versionNumber, "");
    EXPECT_EQ(json::parse(s.modrinth.requests().at(0).body),
              (json{{"hashes", {kA, kB}}, {"algorithm", "sha1"}, {"game_versions", {"1.20.1"}}, {"loaders", {"Fabric"}}}));

    // Drops the first request, which did carry filters, so that the loop below sees just the two
    // calls that follow.
    s.clearLogs();
    // An empty game version, an empty loader and vanilla each leave their filter out of the body
    // altogether, instead of sending an empty list.
    checkUpdates({kA}, "", "vanilla");
    checkUpdates({kA}, "", "");
    for (const auto& r : s.modrinth.requests())
        EXPECT_EQ(json::parse(r.body), (json{{"hashes", {kA}}, {"algorithm", "sha1"}}));

    // a failed lookup is a failure, never an empty answer
    s.modrinth.route("/v2/version_files/update", FixtureRoute::status(500));
    EXPECT_THROW(checkUpdates({kA}, "", ""), std::runtime_error);
    // The status is logged as DEBUG and an unreadable body as WARN, so the later search for a WARN
    // line cannot be satisfied by this one.
    EXPECT_NE(data.readLog().find("[DEBUG] [store] update check: HTTP 500 "), std::string::npos) << data.readLog();

    s.modrinth.route("/v2/version_files/update", FixtureRoute::ok("not json", "text/plain"));
    EXPECT_THROW(checkUpdates({kA}, "", ""), std::runtime_error);
    EXPECT_NE(data.readLog().find("[WARN] [store] update check: "), std::string::npos);

    // Broken UTF-8 in a hash is logged before anything is sent.
    EXPECT_NO_THROW(checkUpdates({"\xff"}, "", ""));
}

// Modrinth's answer to too many requests, as its documentation gives it:
// 429 with the limit's headers, the reset in seconds.
FixtureRoute rateLimited(std::vector<int> statuses, std::string body, const char* reset) {
    // The first body goes with the 429 and the second with the retry. When a single status is
    // given, the second request is refused as well, which the refused case with two requests
    // relies on.
    FixtureRoute r{.statuses = std::move(statuses), .bodies = {R"({"error":"ratelimit_error","description":"You are being rate-limited."})", std::move(body)}};
    r.contentType = "application/json";
    r.headers = {{"X-Ratelimit-Limit", "300"}, {"X-Ratelimit-Remaining", "0"}};
    // A null reset leaves the header out, which is a different case from a header that holds no
    // number.
    if (reset) r.headers.emplace_back("X-Ratelimit-Reset", reset);
    return r;
}

TEST(StoreIdentify, TooManyRequestsWaitForTheResetOnceThenSaySo) {
    using std::chrono::seconds;
    const json known = {{kA, test::modrinthVersion("VA", "P1", "1.0", {})}};
    struct Case {
        const char* name;
        FixtureRoute route;
        // The waits expected, in order; empty when the refusal gives no usable reset and the
        // lookup must fail without waiting.
        std::vector<seconds> waits;
        std::size_t asked;
        bool refused;  // else kA is known
    };
    // A reset of 7 is waited out in full, while 3600 is cut to 60. One retry follows a wait, so a
    // second 429 ends the lookup after two requests and one wait.
    const Case cases[] = {
        {"asked again after the reset", rateLimited({429, 200}, known.dump(), "7"), {seconds(7)}, 2, false},
        {"no window longer than a minute", rateLimited({429, 200}, known.dump(), "3600"), {seconds(60)}, 2, false},
        {"refused again", rateLimited({429}, "", "7"), {seconds(7)}, 2, true},
        {"no reset given", rateLimited({429}, "", nullptr), {}, 1, true},
        {"a reset that is no number", rateLimited({429}, "", "soon"), {}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::StoreServers s;
        // The retried lookup goes on to ask for projects; an empty list is enough, as only the
        // version id is checked.
        s.modrinth.route("/v2/projects", FixtureRoute::json("[]"));
        s.modrinth.route("/v2/version_files", c.route);
        std::vector<seconds> waits;
        // Collects the length of each wait. It needs a name: an unnamed temporary would be
        // destroyed at the end of this statement, before the lookup runs.
        const test::RateLimitWaitRecorder recorder([&](seconds w) { waits.push_back(w); });
        try {
            auto m = identifyByHashes({kA});
            // Both ways out check the flag, so a case that succeeds when it should be refused
            // fails, and so does the reverse.
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(m[kA].versionId, "VA");
        } catch (const HttpError& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(e.status, 429);
            EXPECT_EQ(e.what(), httpStatusMessage(429));
        }
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(s.modrinth.hits("/v2/version_files"), c.asked);
    }

    // CurseForge's lookup and the update check say it too, with no second try.
    test::StoreServers s;
    s.curse.route("/v1/fingerprints/432", FixtureRoute::status(429));
    try {
        identifyByFingerprints({7});
        // Without this line a call that returned normally would pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 429);
    }
    // The reset is given here as well, yet the update check reports the refusal, putting its own
    // text before the message for the status.
    s.modrinth.route("/v2/version_files/update", rateLimited({429}, "", "7"));
    try {
        checkUpdates({kA}, "1.20.1", "fabric");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "Не удалось проверить обновления: " + httpStatusMessage(429));
    }
}

// The real wait sleeps the reset out, and gives way at once to a cancelled job.
TEST(StoreIdentify, TheRealWaitSleepsTheResetOutUnlessTheJobIsCancelled) {
    test::StoreServers s;
    s.modrinth.route("/v2/projects", FixtureRoute::json("[]"));
    s.modrinth.route("/v2/version_files",
                     rateLimited({429, 200}, json{{kA, test::modrinthVersion("VA", "P1", "1.0", {})}}.dump(), "1"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(identifyByHashes({kA}).size(), 1u);
    // No recorder is in place, so a reset of 1 must take at least a second of real time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // cancelled once the lookup was asked: during the answer or the wait, it ends at once
    s.modrinth.route("/v2/version_files", rateLimited({429}, "", "60"));
    CancelToken token;
    std::atomic<bool> threwCancelled{false};
    std::thread job([&] {
        // identifyByHashes takes no token, so the job's token is bound here, inside the thread
        // that runs the lookup.
        const ScopedCancelToken scoped(&token);
        try {
            identifyByHashes({kA});
        } catch (const CancelledError&) {
            threwCancelled = true;
        }
    });
    while (s.modrinth.hits("/v2/version_files") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto cancelledAt = std::chrono::steady_clock::now();
    token.cancelled = true;
    job.join();
    EXPECT_TRUE(threwCancelled);
    // The reset asks for 60 seconds, so ending in under 30 shows that the wait was broken off,
    // with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(30));
}

} // namespace
} // namespace mc::store
