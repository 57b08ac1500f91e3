/*
 * Runs mc::auth::ensureFreshSession against fake services and a fake clock, and checks when it
 * renews, what it sends, what it returns and what ends up in the profile store. A test stores a
 * Microsoft profile with a chosen meta, calls the renewal with that copy, then compares the fake
 * server's request log, the returned profile and the reloaded store. The server, its routes and
 * the clock are shared by the steps of a test: a route stays in force until it is replaced, and
 * the log must be cleared before a later step counts requests or reads entry [0].
 */
#include <gtest/gtest.h>

#include "accounts/ms_endpoints.h"
#include "accounts/ms_session.h"
#include "accounts_test_util.h"
#include "core/base/ownership.h"
#include "support/closed_port.h"

using namespace accounts_test;
using mc::test::FixtureRoute;

namespace {

struct SessionTest : AccountsTest {
    FakeServices fake;
    mc::test::FakeClock clock;

    SessionTest() {
        // The default token answer has no refresh token, so a test that wants a rotated one must
        // replace this route.
        fake.srv.route("/oauth20_token.srf", FixtureRoute::json(json{{"access_token", "NEW-MS-ACCESS"}}.dump()));
    }

    // A stored Microsoft profile whose sign-in data has the given meta.
    mc::Profile storedProfile(json meta) {
        // The id stays unset here, so upsert makes one and each call adds a separate profile;
        // callers need the returned copy, which carries that id.
        mc::Profile p;
        p.name = "Old name";
        p.type = "microsoft";
        p.uuid = "old-uuid";
        // The old game token doubles as a marker: if it is still there after a call, no renewal
        // took place.
        p.authData = json{{"access_token", "OLD-GAME-ACCESS"}, {"uuid", "old-uuid"}, {"meta", std::move(meta)}};
        return store.upsert(p);
    }
    // Turns the error into text, so that a failure can be compared in one line and a renewal that
    // wrongly succeeds shows up as "(no error)". An exception not derived from std::runtime_error
    // escapes and fails the test.
    std::string renewalFailure(const mc::Profile& p) {
        try {
            mc::auth::ensureFreshSession(p);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }
};

} // namespace

TEST_F(SessionTest, ExpiredSessionIsRenewedKeepingTheRefreshToken) {
    // One millisecond past expiry, with a client id of its own that the renewal has to use instead
    // of a built-in one.
    mc::Profile p = storedProfile({{"refresh", "OLD-REFRESH"}, {"exp", clock.now() - 1}, {"client_id", "CID-OLD"}});
    mc::Profile fresh = mc::auth::ensureFreshSession(p);

    auto grant = fake.srv.requests("/oauth20_token.srf");
    ASSERT_EQ(grant.size(), 1u);
    // The raw body is compared, which also fixes the order of the fields and the escaping: "::" in
    // the scope goes out as %3A%3A.
    EXPECT_EQ(grant[0].body, "client_id=CID-OLD&grant_type=refresh_token&refresh_token=OLD-REFRESH"
                             "&scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL");
    // The Xbox step must start from the token just granted, not from the old one in the profile.
    EXPECT_EQ(json::parse(fake.srv.requests("/user/authenticate")[0].body)["Properties"]["RpsTicket"], "NEW-MS-ACCESS");

    EXPECT_EQ(fresh.id, p.id);
    EXPECT_EQ(fresh.authData["access_token"], fake.gameToken);
    EXPECT_EQ(fresh.authData["meta"]["refresh"], "OLD-REFRESH") << "no new refresh token: the old one stays";
    EXPECT_EQ(fresh.authData["meta"]["client_id"], "CID-OLD");
    // Expiry is kept in milliseconds, hence one hour as 3600 * 1000.
    EXPECT_EQ(fresh.authData["meta"]["exp"], clock.now() + 3600 * 1000);
    EXPECT_EQ(fresh.uuid, FakeServices::kUuid);
    EXPECT_EQ(fresh.name, FakeServices::kName);

    // Reloading replaces the list in memory with the file's content, so the comparison covers what
    // was really written and decrypted again.
    store.load();
    EXPECT_EQ(store.find(p.id)->authData, fresh.authData) << "the renewed copy is stored";
    EXPECT_EQ(profilesText().find(fake.gameToken), std::string::npos);
    EXPECT_EQ(profilesText().find("OLD-REFRESH"), std::string::npos);

    // A rotated refresh token replaces the old one; sign-in data without a
    // client id is renewed with the older built-in one and records it; an
    // empty profile name keeps the stored name.
    fake.srv.route("/oauth20_token.srf",
                   FixtureRoute::json(json{{"access_token", "A2"}, {"refresh_token", "ROTATED"}}.dump()));
    fake.srv.route("/minecraft/profile", FixtureRoute::json(json{{"id", "new-uuid"}}.dump()));
    // Without this, entry [0] below would still be the grant of the first renewal.
    fake.srv.clearLog();
    mc::Profile legacy = storedProfile({{"refresh", "R"}, {"exp", 0}});
    fresh = mc::auth::ensureFreshSession(legacy);
    EXPECT_EQ(formFields(fake.srv.requests("/oauth20_token.srf")[0].body)["client_id"], mc::auth::legacyClientId());
    EXPECT_EQ(fresh.authData["meta"]["client_id"], mc::auth::legacyClientId());
    EXPECT_EQ(fresh.authData["meta"]["refresh"], "ROTATED");
    EXPECT_EQ(fresh.name, "Old name");
    EXPECT_EQ(fresh.uuid, "new-uuid");
}

TEST_F(SessionTest, RenewsOnlyWithinTenMinutesOfExpiry) {
    const std::int64_t now = clock.now();
    struct Case {
        json exp;  // null: no "exp"
        bool renews;
    };
    // The limit is inclusive: exactly 600000 ms ahead renews, one more does not. Numbers up to
    // 99999999999 are read as seconds, so (now + 60000) / 1000 means one minute ahead and renews.
    // A string or a boolean gives no expiry and renews. The largest unsigned value has to count as
    // far in the future; wrapped to a signed number it would be -1 and renew.
    const Case cases[] = {
        {now + 600000, true},
        {now + 600001, false},
        {(now + 3600000) / 1000, false},  // seconds, as older data wrote it
        {(now + 60000) / 1000, true},
        {99999999999LL, false},            // the largest value read as seconds: year 5138
        {100000000000LL, true},            // read as ms: 1973
        {nullptr, true},
        {0, true},
        {-5, true},
        {"4102444800000", true},
        {true, true},
        {1e300, false},
        {-1e300, true},
        {18446744073709551615ULL, false},
    };
    for (const Case& c : cases) {
        json meta{{"refresh", "R"}};
        // A null case leaves the key out altogether instead of storing a null.
        if (!c.exp.is_null()) meta["exp"] = c.exp;
        mc::Profile p = storedProfile(meta);
        // The log is cleared for each case, so the hit count below is 0 or 1 for this case alone.
        fake.srv.clearLog();
        mc::Profile out = mc::auth::ensureFreshSession(p);
        EXPECT_EQ(fake.srv.hits("/oauth20_token.srf"), c.renews ? 1u : 0u) << c.exp.dump();
        // A second sign of renewal, independent of the request count: the game token differs from
        // the old one exactly when a renewal was due.
        EXPECT_EQ(out.authData["access_token"] != "OLD-GAME-ACCESS", c.renews) << c.exp.dump();
    }

    // A session whose access token is gone is renewed whatever its expiry.
    mc::Profile p = storedProfile({{"refresh", "R"}, {"exp", now + 86400000}});
    // The expiry is a day ahead, so the empty token alone can cause the renewal. It is emptied in
    // the copy and not in the store, which shows that the decision rests on the profile passed in.
    p.authData["access_token"] = "";
    fake.srv.clearLog();
    EXPECT_EQ(mc::auth::ensureFreshSession(p).authData["access_token"], fake.gameToken);

    // Offline profiles and profiles without sign-in data are left alone.
    mc::Profile offline = named("offline");
    // On a Microsoft profile this meta would lead to an error, being expired and without a refresh
    // token; here the type has to stop it first.
    offline.authData = json{{"meta", {{"exp", 0}}}};
    mc::Profile bare = named("bare");
    bare.type = "microsoft";
    fake.srv.clearLog();
    EXPECT_EQ(mc::auth::ensureFreshSession(offline).authData, offline.authData);
    EXPECT_TRUE(mc::auth::ensureFreshSession(bare).authData.is_null());
    EXPECT_EQ(fake.srv.hits("/oauth20_token.srf"), 0u);
}

TEST_F(SessionTest, RenewalFailuresKeepTheStoredProfile) {
    mc::Profile p = storedProfile({{"refresh", "SECRET-REFRESH"}, {"exp", 0}});
    // Taken before the first failure and compared after the last service failure, so one check
    // covers the whole series on this profile.
    const json before = store.find(p.id)->authData;

    // The service's description quotes the refresh token. The text may reach the user, but with
    // the token replaced by ***.
    fake.srv.route("/oauth20_token.srf",
                   FixtureRoute::status(400, R"({"error":"invalid_grant","error_description":"Token SECRET-REFRESH expired"})"));
    EXPECT_EQ(renewalFailure(p), "Не удалось обновить вход Microsoft — войдите заново (Token *** expired)");
    // This body holds no error description to quote, so the reason falls back to the text for the
    // HTTP status.
    fake.srv.route("/oauth20_token.srf", FixtureRoute::status(500, "<html>"));
    EXPECT_EQ(renewalFailure(p), "Не удалось обновить вход Microsoft — войдите заново (Ошибка на стороне сервера, попробуйте позже (HTTP 500))");
    // Status 200 is not enough: an answer without an access token is a failure too.
    fake.srv.route("/oauth20_token.srf", FixtureRoute::status(200, R"({"token_type":"bearer"})"));
    EXPECT_EQ(renewalFailure(p), "Не удалось обновить вход Microsoft — войдите заново (Неожиданный ответ сервера (HTTP 200))");
    // Nothing listens at this address, so there is no HTTP status and the reason comes from the
    // connection error. The base address has to be set back before the chain can be reached again.
    fake.settings.set(mc::auth::kMsOAuthSetting, mc::test::closedUrl());
    EXPECT_EQ(renewalFailure(p), "Не удалось обновить вход Microsoft — войдите заново (Сервер не принимает подключения)");
    // Errors of the chain pass through.
    fake.settings.set(mc::auth::kMsOAuthSetting, fake.srv.baseUrl());
    fake.srv.route("/oauth20_token.srf", FixtureRoute::json(json{{"access_token", "A"}}.dump()));
    // The token grant succeeds and a later step fails; the error keeps its own text, without the
    // renewal prefix, and the token already granted must not be stored.
    fake.srv.route("/authentication/login_with_xbox", FixtureRoute::status(503));
    EXPECT_EQ(renewalFailure(p), "Minecraft: ошибка входа (Ошибка на стороне сервера, попробуйте позже (HTTP 503))");
    EXPECT_EQ(store.find(p.id)->authData, before);

    // A missing refresh token, an empty one and a missing meta all end in the same message, before
    // anything could be sent with them.
    EXPECT_EQ(renewalFailure(storedProfile({{"exp", 0}})), mc::auth::kSessionExpired);
    EXPECT_EQ(renewalFailure(storedProfile({{"refresh", ""}})), mc::auth::kSessionExpired);
    mc::Profile noMeta = storedProfile(nullptr);
    // Erasing the key leaves sign-in data with no meta at all, which differs from a meta that is
    // null.
    noMeta.authData.erase("meta");
    EXPECT_EQ(renewalFailure(noMeta), mc::auth::kSessionExpired);
    // Sign-in data whose meta is not an object ends with a Russian text, the library's in the log.
    EXPECT_EQ(renewalFailure(storedProfile("broken")), "Данные входа Microsoft повреждены — войдите заново");
    EXPECT_EQ(data.readLog().find("SECRET-REFRESH"), std::string::npos);
}

TEST_F(SessionTest, RenewalStoresOnlyTheSignInOfAProfileStillThere) {
    // the renewal works on the copy taken when it started ...
    const mc::Profile started = storedProfile({{"refresh", "R"}, {"exp", 0}});
    // ... while a link is made and a skin chosen
    store.update(started.id, [](mc::Profile& p) {
        p.lanAccount = {"LAN", "login", "nick"};
        p.skin = "/skins/s.png";
    });
    const mc::Profile fresh = mc::auth::ensureFreshSession(started);
    store.load();
    const mc::Profile stored = *store.find(started.id);
    EXPECT_EQ(stored.authData["access_token"], fake.gameToken);
    EXPECT_EQ(stored.lanAccount.token, "LAN");
    EXPECT_EQ(stored.skin, "/skins/s.png");
    EXPECT_EQ(fresh.lanAccount.token, "LAN") << "what the caller gets is what is stored";

    // a profile deleted while it renewed is not brought back with the new tokens
    const mc::Profile gone = storedProfile({{"refresh", "R2"}, {"exp", 0}});
    // The handler deletes the profile while the renewal waits for its answer, which places the
    // deletion after the start and before the result is stored.
    fake.srv.route("/oauth20_token.srf", FixtureRoute{.handler = [&](const httplib::Request&, httplib::Response& res) {
                       store.remove(gone.id);
                       res.set_content(json{{"access_token", "A"}, {"refresh_token", "NEW-R"}}.dump(),
                                       "application/json");
                   }});
    EXPECT_EQ(renewalFailure(gone), "Профиль удалён");
    store.load();
    EXPECT_FALSE(store.find(gone.id));
    EXPECT_EQ(profilesText().find(gone.id), std::string::npos);

    // a deletion that holds the profile refuses the renewal before any request
    const mc::Profile held = storedProfile({{"refresh", "R3"}, {"exp", 0}});
    fake.srv.clearLog();
    {
        // The hold lasts until the end of this block. It takes the profile's key for writing, so
        // the renewal cannot get it and reports the holder's title after "Занято: ".
        const mc::own::Hold removal =
            mc::own::tryTake({{mc::own::profileKey(held.id), mc::own::Use::Write}}, "Удаление профиля");
        EXPECT_EQ(renewalFailure(held), "Занято: Удаление профиля");
    }
    EXPECT_TRUE(fake.srv.requests("/oauth20_token.srf").empty());
}
