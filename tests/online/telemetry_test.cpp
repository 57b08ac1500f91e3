/*
 * Checks how play time and the last played build are kept on disk, and how they are sent as a
 * sealed telemetry ping. The fixture installs the fake backend's key, so that backend can open
 * each payload and the tests can compare the plaintext with the stats file's contents. Other tests
 * cover the cases where no ping goes out, and what a failed one leaves in the log. The data folder
 * and the key are process-wide state, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/files/paths.h"
#include "online/backend.h"
#include "online/machine_id.h"
#include "online/play_stats.h"
#include "online/telemetry.h"
#include "online_test_util.h"

using namespace online_test;
using mc::test::FakeBackend;
using mc::test::FixtureRoute;

namespace {

struct TelemetryTest : BackendTest {
    void SetUp() override {
        BackendTest::SetUp();
        mc::backend::setTelemetryKeyForTesting(std::string(FakeBackend::kTelemetryKey));
    }
    // Runs even after a failed ASSERT, so a key set by one test does not reach the next.
    void TearDown() override { mc::backend::setTelemetryKeyForTesting(std::nullopt); }
};

// A missing file reads as JSON null, so a comparison fails with a readable diff instead of
// dereferencing an empty optional.
json statsFile() { return json::parse(mc::util::readFile(mc::backend::statsFilePath()).value_or("null")); }

} // namespace

TEST_F(TelemetryTest, PlayStatsFile) {
    mc::backend::addPlayTime(5, false);
    EXPECT_EQ(statsFile(), json::parse(R"({"launcherTime":5,"gameTime":0,"lastVersion":"","lastAssembly":""})"));
    EXPECT_EQ(mc::util::readFile(mc::backend::statsFilePath())->find(' '), std::string::npos) << "compact";
    mc::backend::setLastPlayed("1.20.1", "Vanilla (fabric)");
    mc::backend::addPlayTime(5, true);
    // Both calls count as launcher time (5 + 5 = 10), but only the one passing true adds to
    // gameTime.
    EXPECT_EQ(statsFile(), json::parse(
        R"x({"launcherTime":10,"gameTime":5,"lastVersion":"1.20.1","lastAssembly":"Vanilla (fabric)"})x"));

    struct Case { std::string text; json after; };
    const Case cases[] = {
        {R"({"launcherTime":100,"gameTime":50,"extra":1})",
         json::parse(R"({"launcherTime":105,"gameTime":55,"lastVersion":"","lastAssembly":"","extra":1})")},
        {"[1,2]", json::parse(R"({"launcherTime":5,"gameTime":5,"lastVersion":"","lastAssembly":""})")},
        {"not json", json::parse(R"({"launcherTime":5,"gameTime":5,"lastVersion":"","lastAssembly":""})")},
        // Hand-edited values of the wrong kind count from zero instead of throwing.
        {R"({"launcherTime":"x","gameTime":null,"lastVersion":5})",
         json::parse(R"({"launcherTime":5,"gameTime":5,"lastVersion":5,"lastAssembly":""})")},
    };
    // Known counters grow (100 to 105, 50 to 55) and the unknown "extra" survives; text that is
    // not a JSON object is replaced by fresh defaults.
    for (const Case& c : cases) {
        mc::test::TempDir folder;
        // Must come before the write below, since statsFilePath() follows the current data folder.
        mc::paths::init(folder.path());
        mc::test::writeTextFile(mc::backend::statsFilePath(), c.text);
        ASSERT_NO_THROW(mc::backend::addPlayTime(5, true)) << c.text;
        EXPECT_EQ(statsFile(), c.after) << c.text;
        std::string plain;
        ASSERT_NO_THROW(plain = mc::backend::telemetryPlaintext("online")) << c.text;
        // In the last case the file keeps the number 5 as lastVersion, yet the ping must still
        // carry an empty string.
        EXPECT_EQ(json::parse(plain)["minecraftVersion"], "") << c.text;
    }
    // The loop left the paths on a temporary folder that is already deleted.
    mc::paths::init(data.path());
}

TEST_F(TelemetryTest, PingIsOpenedByTheBackend) {
    mc::backend::setLastPlayed("1.20.1", "Моя сборка (fabric)");
    mc::backend::addPlayTime(5, true);
    // Stored so that the missing Authorization header checked below means something.
    mc::backend::setStoredToken("ACCOUNT-TOKEN");
    mc::backend::sendTelemetryPing("in_minecraft");
    mc::backend::sendTelemetryPing("in_minecraft");

    ASSERT_EQ(fake.pings().size(), 2u);
    EXPECT_EQ(fake.badPings(), 0u);
    // The backend's plaintext is compared as exact text; dump() writes keys in sorted order, so
    // the order listed here does not matter.
    const std::string expected = json{{"hwid", mc::backend::hwid()},
                                      {"status", "in_minecraft"},
                                      {"version", "2.0.0"},
                                      {"minecraftVersion", "1.20.1"},
                                      {"assemblyName", "Моя сборка (fabric)"},
                                      {"launcherTime", 5},
                                      {"gameTime", 5},
                                      {"launcher", "native"}}
                                     .dump();
    EXPECT_EQ(fake.pings()[0], expected);
    EXPECT_EQ(fake.pings()[1], expected);

    auto sent = fake.requests("/api/stats/ping");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].hasHeader("Authorization"));
    const std::string p0 = json::parse(sent[0].body)["payload"], p1 = json::parse(sent[1].body)["payload"];
    // Sealing adds 28 bytes to the plaintext; the first 12 are the nonce compared below.
    EXPECT_EQ(mc::util::base64Decode(p0).size(), expected.size() + 28);
    EXPECT_NE(p0, p1) << "a fresh nonce each time";
    EXPECT_NE(mc::util::base64Decode(p0).substr(0, 12), mc::util::base64Decode(p1).substr(0, 12));
    // The payload is the only field, so nothing travels beside it in the clear.
    EXPECT_EQ(json::parse(sent[0].body).size(), 1u);
}

TEST_F(TelemetryTest, NoPingWhenDisabledOrWithoutKey) {
    settings.set("telemetry_enabled", false);
    mc::backend::sendTelemetryPing("online");
    EXPECT_EQ(fake.hits("/api/stats/ping"), 0u);
    // Being disabled must stop the work early: neither the machine id nor the stats file is
    // created.
    EXPECT_FALSE(std::filesystem::exists(data / "hwid.json"));
    EXPECT_FALSE(std::filesystem::exists(mc::backend::statsFilePath()));

    settings.set("telemetry_enabled", true);
    mc::backend::setTelemetryKeyForTesting(std::string());
    mc::backend::sendTelemetryPing("online");
    mc::backend::sendTelemetryPing("online");
    EXPECT_EQ(fake.hits("/api/stats/ping"), 0u);
    const std::string log = data.readLog();
    const std::string line = "[DEBUG] [backend] telemetry ping skipped: no key built in";
    ASSERT_NE(log.find(line), std::string::npos);
    // Searches again from one past the first hit; two skipped pings must leave a single line.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "once per run";
    EXPECT_FALSE(mc::backend::sealTelemetry("x", "short-key"));
}

TEST_F(TelemetryTest, FailedPingLeavesOneDebugLine) {
    fake.fail("/api/stats/ping", FixtureRoute::status(500, "boom"));
    mc::backend::sendTelemetryPing("online");
    // Nothing follows the status and its space: the body "boom" is not logged.
    EXPECT_NE(data.readLog().find("[DEBUG] [backend] telemetry ping failed: 500 \n"), std::string::npos)
        << data.readLog();

    fake.fail("/api/stats/ping", FixtureRoute::dropped());
    mc::backend::sendTelemetryPing("online");
    const std::string log = data.readLog();
    // A dropped connection has no HTTP status and is logged as 0.
    const auto at = log.find("telemetry ping failed: 0 ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log[at + std::string("telemetry ping failed: 0 ").size()], '\n') << "the transport text follows";

    fake.fail("/api/stats/ping", FixtureRoute::status(204));
    // Counted after both failures, so an unchanged total shows that a 204 with no body is a
    // success and logs nothing.
    const std::size_t lines = mc::util::split(data.readLog(), '\n', true).size();
    mc::backend::sendTelemetryPing("offline");
    EXPECT_EQ(mc::util::split(data.readLog(), '\n', true).size(), lines);
}
