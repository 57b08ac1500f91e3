// The whole Microsoft sign-in against fakes of every service it talks to.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "accounts/ms_device_code.h"
#include "accounts/ms_session.h"
#include "accounts_test_util.h"
#include "support/closed_port.h"

using namespace accounts_test;
using mc::test::FixtureRoute;

namespace {

// Shared setup for the sign-in tests. Passing sleep to pollDeviceCode lets minutes of polling run
// at once, because waits and time stamps use the same fake clock.
struct SignInTest : AccountsTest {
    FakeServices fake;
    mc::test::FakeClock clock;
    // Moves the fake clock instead of sleeping.
    mc::auth::SleepFn sleep = [this](int ms) { clock.advance(ms); };

    void routeDeviceCode(json answer) { fake.srv.route("/oauth20_connect.srf", FixtureRoute::json(answer.dump())); }
    // The default status is 400, which OAuth uses for "pending" as well as for real errors; a test
    // that hands out tokens must pass 200. The same answer is given to every poll until the route
    // is replaced.
    void routeToken(json answer, int status = 400) {
        fake.srv.route("/oauth20_token.srf", FixtureRoute{.statuses = {status}, .body = answer.dump(),
                                                          .contentType = "application/json"});
    }
};

} // namespace

TEST_F(SignInTest, DeviceCodeThroughXboxToAStoredProfile) {
    routeDeviceCode({{"user_code", "USERCODE-77"},
                     {"device_code", "DEVICECODE-secret-99"},
                     {"verification_uri", "https://www.microsoft.com/link"},
                     {"interval", 1},
                     {"expires_in", 900}});
    // The token endpoint: pending, slow_down, then the tokens; polls timed on the fake clock.
    std::mutex m;
    // Filled by the server's handler, hence the lock. Its size also says how many polls came
    // before and so picks the next answer.
    std::vector<std::int64_t> pollTimes;
    const std::vector<json> answers{{{"error", "authorization_pending"}},
                                    {{"error", "slow_down"}},
                                    {{"access_token", FakeServices::kMsAccess},
                                     {"refresh_token", FakeServices::kMsRefresh},
                                     {"expires_in", 3600}}};
    fake.srv.route("/oauth20_token.srf", FixtureRoute{.handler = [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(m);
        // Read before the push, so the first poll sees 0. Polls 0 and 1 get status 400 with
        // "pending" and "slow_down", poll 2 gets 200 with the tokens, and std::min would keep a
        // further poll on the last answer instead of reading past the end.
        const std::size_t n = pollTimes.size();
        pollTimes.push_back(mc::util::nowMs());
        res.status = n < 2 ? 400 : 200;
        res.set_content(answers[std::min(n, answers.size() - 1)].dump(), "application/json");
    }});
    // The first user-token attempt is refused; the "d=" ticket is accepted.
    fake.srv.route("/user/authenticate", FixtureRoute{.statuses = {400, 200}, .body = FakeServices::userTokenAnswer(),
                                                      .contentType = "application/json"});

    // Read before the sign-in starts, so the poll times below are offsets from the moment the code
    // was requested.
    const std::int64_t t0 = clock.now();
    mc::DeviceCode code = mc::auth::startDeviceCode();
    EXPECT_EQ(code.userCode, "USERCODE-77");
    EXPECT_EQ(code.verificationUri, "https://www.microsoft.com/link");
    mc::CancelToken cancel;
    mc::MsLoginResult r = mc::auth::pollDeviceCode(code, &cancel, sleep);

    // An interval of 1 s polls every 2 s; slow_down adds 5 s to every later wait.
    ASSERT_EQ(pollTimes.size(), 3u);
    // The first wait ends at 2000 and the second at 2000 + 2000 = 4000. After slow_down the wait
    // is 2000 + 5000, which gives 11000.
    EXPECT_EQ(pollTimes[0] - t0, 2000);
    EXPECT_EQ(pollTimes[1] - t0, 4000);
    EXPECT_EQ(pollTimes[2] - t0, 11000);

    EXPECT_EQ(r.accessToken, fake.gameToken);
    EXPECT_EQ(r.refreshToken, FakeServices::kMsRefresh);
    EXPECT_EQ(r.uuid, FakeServices::kUuid);
    EXPECT_EQ(r.name, FakeServices::kName);
    EXPECT_EQ(r.xuid, FakeServices::kXuid);
    // The token's life counts from the poll that delivered it, at 11000 ms, and not from the start
    // of the sign-in.
    EXPECT_EQ(r.expiresAt, t0 + 11000 + 3600 * 1000);
    EXPECT_FALSE(r.demo);
    EXPECT_EQ(r.skins[0]["variant"], "SLIM");

    // What went over the wire.
    auto start = fake.srv.requests("/oauth20_connect.srf");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(start[0].body,
              "client_id=000000004C12AE6F&scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL"
              "&response_type=device_code");
    // Each of the three polls must send the same form. Comparing maps ignores the order of the
    // fields but rejects an extra or missing one.
    for (const auto& poll : fake.srv.requests("/oauth20_token.srf"))
        EXPECT_EQ(formFields(poll.body),
                  (std::map<std::string, std::string>{{"client_id", "000000004C12AE6F"},
                                                      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                      {"device_code", "DEVICECODE-secret-99"}}));
    auto user = fake.srv.requests("/user/authenticate");
    // The refused attempt and the accepted one; the requests that follow are sent once each.
    ASSERT_EQ(user.size(), 2u);
    EXPECT_EQ(user[0].header("x-xbl-contract-version"), "1");
    // The whole body is compared as JSON, so key order does not matter but an additional property
    // would fail the test.
    EXPECT_EQ(json::parse(user[0].body),
              json({{"Properties",
                     {{"AuthMethod", "RPS"}, {"SiteName", "user.auth.xboxlive.com"}, {"RpsTicket", FakeServices::kMsAccess}}},
                    {"RelyingParty", "http://auth.xboxlive.com"},
                    {"TokenType", "JWT"}}));
    // The second ticket is the same Microsoft token with "d=" put in front.
    EXPECT_EQ(json::parse(user[1].body)["Properties"]["RpsTicket"], std::string("d=") + FakeServices::kMsAccess);
    auto xsts = fake.srv.requests("/xsts/authorize");
    ASSERT_EQ(xsts.size(), 1u);
    EXPECT_EQ(xsts[0].header("x-xbl-contract-version"), "1");
    // The inner braces around the user token build an array of one element, which is the form the
    // request has to have.
    EXPECT_EQ(json::parse(xsts[0].body),
              json({{"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", {FakeServices::kUserToken}}}},
                    {"RelyingParty", "rp://api.minecraftservices.com/"},
                    {"TokenType", "JWT"}}));
    auto login = fake.srv.requests("/authentication/login_with_xbox");
    ASSERT_EQ(login.size(), 1u);
    // The game login joins two results of the earlier steps: the user hash, a semicolon, then the
    // XSTS token.
    EXPECT_EQ(json::parse(login[0].body),
              json({{"identityToken", std::string("XBL3.0 x=") + FakeServices::kUserHash + ";" + FakeServices::kXstsToken}}));
    auto profile = fake.srv.requests("/minecraft/profile");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].method, "GET");
    // From here on the game token is the credential; the Microsoft token is no longer used.
    EXPECT_EQ(profile[0].header("Authorization"), "Bearer " + fake.gameToken);

    // The sign-in lands in the store as the current profile.
    mc::Profile stored = mc::auth::storeSignIn(r);
    ASSERT_EQ(store.list().size(), 1u);
    // Storing a sign-in also selects it: the setting with the current profile's id must point at
    // the new profile.
    EXPECT_EQ(mc::Settings::instance().get<std::string>("mc_profile_id", ""), stored.id);
    EXPECT_EQ(stored.type, "microsoft");
    EXPECT_EQ(stored.name, FakeServices::kName);
    // The client token is derived from the xuid, with "xbox-" in front.
    EXPECT_EQ(stored.authData["client_token"], std::string("xbox-") + FakeServices::kXuid);
    EXPECT_EQ(stored.authData["meta"]["refresh"], FakeServices::kMsRefresh);

    // None of the fake's tokens is readable in the file or the log; a reload returns them.
    const std::string file = profilesText();
    const std::string log = data.readLog();
    for (const std::string& secret : fake.secrets()) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    // The leading part of each code is searched for, so a log line with a shortened code would be
    // found too.
    EXPECT_EQ(log.find("DEVICECODE"), std::string::npos);
    EXPECT_EQ(log.find("USERCODE"), std::string::npos);
    // Drops the list in memory, so the tokens checked next can only come from the file, decrypted.
    store.load();
    mc::Profile back = store.find(stored.id).value();
    EXPECT_EQ(back.authData["access_token"], fake.gameToken);
    EXPECT_EQ(back.authData["meta"]["refresh"], FakeServices::kMsRefresh);
    EXPECT_EQ(back.uuid, FakeServices::kUuid);

    // Signing in again with the same account updates that profile.
    r.name = "Renamed";
    mc::Profile again = mc::auth::storeSignIn(r);
    EXPECT_EQ(again.id, stored.id);
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].name, "Renamed");
}

TEST_F(SignInTest, PollingEndsAsTheServiceSays) {
    struct Case {
        json answer;
        std::string message;
    };
    // Three codes have a fixed text of their own. For others the description is preferred to the
    // bare code, with the device code in it masked, so "Client DEVCODE-1 is unknown" becomes
    // "Client *** is unknown". An answer with neither leaves just the prefix.
    const Case cases[] = {
        {{{"error", "authorization_declined"}}, "Вход отклонён пользователем"},
        {{{"error", "expired_token"}}, "Время ожидания входа истекло"},
        {{{"error", "bad_verification_code"}}, "Время ожидания входа истекло"},
        {{{"error", "invalid_client"}, {"error_description", "Client DEVCODE-1 is unknown"}},
         "Microsoft: Client *** is unknown"},
        {{{"error", "invalid_client"}}, "Microsoft: invalid_client"},
        {json::object(), "Microsoft: "},
    };
    for (const Case& c : cases) {
        routeToken(c.answer);
        // Built by hand, without a start request. The device code has to match the one quoted in
        // the description above, or the masking would not be tested.
        mc::DeviceCode code{.userCode = "U", .deviceCode = "DEVCODE-1", .verificationUri = "", .interval = 5,
                            .expiresIn = 900};
        try {
            mc::auth::pollDeviceCode(code, nullptr, sleep);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.answer.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.answer.dump();
        }
    }
    EXPECT_EQ(data.readLog().find("DEVCODE-1"), std::string::npos);
}

TEST_F(SignInTest, DeadlineCancelAndUnreadableAnswers) {
    routeToken({{"error", "authorization_pending"}});
    // Polls and expects a std::runtime_error with exactly this text. Answers come from whatever
    // token route is set at the time of the call.
    auto expectError = [&](mc::DeviceCode code, const mc::CancelToken* cancel, const mc::auth::SleepFn& s,
                           const std::string& message) {
        try {
            mc::auth::pollDeviceCode(code, cancel, s);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    };

    // An interval past the code's life waits no longer than it lives, and one
    // past any integer is held in range, never overflowed.
    for (const long long interval : {100000LL, 1LL << 40}) {
        fake.srv.clearLog();
        routeDeviceCode({{"user_code", "U"}, {"device_code", "D"}, {"interval", interval}, {"expires_in", 30}});
        const std::int64_t t0 = clock.now();
        mc::DeviceCode code = mc::auth::startDeviceCode();
        // The low 32 bits of 1 << 40 are all zero, so plain narrowing would give an interval of 0.
        EXPECT_GT(code.interval, 0) << interval;
        expectError(code, nullptr, sleep, "Время ожидания входа истекло");
        EXPECT_EQ(fake.srv.hits("/oauth20_token.srf"), 1u) << interval;
        // A loose bound: twice the code's life, far below the interval asked for.
        EXPECT_LE(clock.now() - t0, 60000) << interval;
    }
    // The loop left a poll in the log, and the next two checks count from zero.
    fake.srv.clearLog();

    // Codes that live 0 s expire before the first poll.
    expectError({.userCode = "", .deviceCode = "D", .verificationUri = "", .interval = 5, .expiresIn = 0}, nullptr,
                sleep, "Время ожидания входа истекло");
    EXPECT_EQ(fake.srv.hits("/oauth20_token.srf"), 0u);

    // Pending until the deadline: 60 s of codes polled every 5 s (no interval change).
    expectError({.userCode = "", .deviceCode = "D", .verificationUri = "", .interval = 5, .expiresIn = 60}, nullptr,
                sleep, "Время ожидания входа истекло");
    // 60 / 5 = 12, so the poll that falls on the deadline itself still takes place. The code that
    // lived 0 s added nothing to this count.
    EXPECT_EQ(fake.srv.hits("/oauth20_token.srf"), 12u);

    // A cancel ends the wait within one 100 ms step, before any poll.
    fake.srv.clearLog();
    mc::CancelToken cancel;
    int steps = 0;
    // Stands in for sleep and sets the cancel flag during the third step. That steps stays at 3
    // shows the flag is looked at before another step begins.
    auto cancelling = [&](int ms) {
        clock.advance(ms);
        if (++steps == 3) cancel.cancelled = true;
    };
    mc::DeviceCode fresh;
    EXPECT_THROW(mc::auth::pollDeviceCode(fresh, &cancel, cancelling), mc::CancelledError);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(fake.srv.hits("/oauth20_token.srf"), 0u);

    // Answers that are not JSON objects and a dropped connection keep the poll going.
    std::atomic<int> n{0};
    fake.srv.route("/oauth20_token.srf", FixtureRoute{.handler = [&](const httplib::Request&, httplib::Response& res) {
        // The count before the increment picks the answer: 0 gives HTML, 1 a JSON array, and from
        // 2 on a refusal that ends the polling. A total of 3 therefore means that neither odd
        // answer stopped it.
        switch (n++) {
        case 0: res.set_content("<html>busy</html>", "text/html"); break;
        case 1: res.set_content("[1,2]", "application/json"); break;
        default: res.set_content(json{{"error", "authorization_declined"}}.dump(), "application/json");
        }
    }});
    expectError({.userCode = "", .deviceCode = "D", .verificationUri = "", .interval = 1, .expiresIn = 900}, nullptr,
                sleep, "Вход отклонён пользователем");
    EXPECT_EQ(n.load(), 3);
}

TEST_F(SignInTest, StartReadsDefaultsAndReportsFailures) {
    // The space in the id shows how the form is escaped: it must go out as %20, not as a plus
    // sign.
    settings.set("ms_client_id", "my client");
    // The answer leaves out the address, the interval and the lifetime, so the three values
    // checked below are defaults.
    routeDeviceCode({{"user_code", "A"}, {"device_code", "B"}});
    mc::DeviceCode code = mc::auth::startDeviceCode();
    EXPECT_EQ(code.interval, 5);
    EXPECT_EQ(code.expiresIn, 900);
    EXPECT_EQ(code.verificationUri, "https://www.microsoft.com/link");
    EXPECT_EQ(formFields(fake.srv.requests("/oauth20_connect.srf")[0].body)["client_id"], "my client");
    EXPECT_TRUE(fake.srv.requests("/oauth20_connect.srf")[0].body.starts_with("client_id=my%20client&"));

    // A token answer without a refresh token still signs in, with an empty one.
    routeToken({{"access_token", "A"}}, 200);
    EXPECT_EQ(mc::auth::pollDeviceCode(code, nullptr, sleep).refreshToken, "");
    // The poll has to name the same client as the start request did.
    EXPECT_EQ(formFields(fake.srv.requests("/oauth20_token.srf")[0].body)["client_id"], "my client");

    fake.srv.route("/oauth20_connect.srf", FixtureRoute::status(503, "down"));
    try {
        mc::auth::startDeviceCode();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Microsoft: не удалось начать вход (Ошибка на стороне сервера, попробуйте позже (HTTP 503))");
    }
    // Status 200 with a body that is not JSON must also end in an error, not in an empty code.
    fake.srv.route("/oauth20_connect.srf", FixtureRoute::ok("not json"));
    EXPECT_THROW(mc::auth::startDeviceCode(), std::runtime_error);

    // With no server at this address there is no HTTP status, so the message must give the
    // connection error instead. Only its beginning is fixed here.
    fake.settings.set(mc::auth::kMsOAuthSetting, mc::test::closedUrl());
    try {
        mc::auth::startDeviceCode();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Microsoft: не удалось начать вход (")) << e.what();
        EXPECT_EQ(std::string(e.what()).find("HTTP"), std::string::npos) << "the transport text is the reason";
    }
}
