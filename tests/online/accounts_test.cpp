/*
 * Checks how account answers are parsed, then runs the account calls against a fake server and
 * compares the returned result, the server's own record and what was stored locally. A token can
 * sit in the launcher-wide profile_token setting or in a profile's lanAccount. Linking moves it
 * from the first to the second, and unlinking moves it back if the setting is empty. Steps inside
 * a test build on the accounts, tokens and replaced routes left by earlier steps, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "core/base/user_message.h"

#include "accounts/secret_box.h"
#include "online/accounts.h"
#include "online/backend.h"
#include "online_test_util.h"

using namespace online_test;
using mc::test::FixtureRoute;

namespace {

using AccountsApiTest = BackendTest;

} // namespace

// Needs no server: each row feeds a ready-made response to parseAccountInfo. Fields that a failed
// answer does not fill must come back empty.
TEST(AccountAnswer, Reading) {
    struct Case {
        mc::http::Response resp;
        bool ok;
        std::string error, login, nickname, token;
    };
    // The body decides before the status does: a 500 with "success":true is still ok, and its
    // error text is kept. "success" has to be a real boolean, so 1 is refused. A login of the
    // wrong type spoils the whole answer, while a nickname or token of the wrong type is just read
    // as empty. A plain refusal with status 200 leaves the error empty, and callers supply their
    // own text for that.
    const Case cases[] = {
        {answer(200, R"({"success":true,"login":"a","nickname":"N","token":"t"})"), true, "", "a", "N", "t"},
        {answer(200, R"({"success":true,"login":"a","nickname":5,"token":7})"), true, "", "a", "", ""},
        {answer(500, R"({"success":true,"error":"внимание"})"), true, "внимание", "", "", ""},
        {answer(200, R"({"success":false})"), false, "", "", "", ""},
        {answer(401, R"({"success":false})"), false, mc::httpStatusMessage(401), "", "", ""},
        {answer(403, R"({"success":false,"error":"Unauthorized"})"), false, "Unauthorized", "", "", ""},
        {answer(200, R"({"success":true,"login":5,"token":"t"})"), false, "Сервер недоступен (HTTP 200)", "", "", ""},
        {answer(200, R"({"success":1})"), false, "Сервер недоступен (HTTP 200)", "", "", ""},
        {answer(200, R"({"success":false,"error":null})"), false, "Сервер недоступен (HTTP 200)", "", "", ""},
        {answer(502, "<html/>"), false, "Сервер недоступен (HTTP 502)", "", "", ""},
        {answer(0, "", "Timeout was reached"), false, "Timeout was reached", "", "", ""},
    };
    for (const Case& c : cases) {
        mc::backend::AccountInfo a = mc::backend::parseAccountInfo(c.resp);
        EXPECT_EQ(a.ok, c.ok) << c.resp.body;
        EXPECT_EQ(a.error, c.error) << c.resp.body;
        EXPECT_EQ(a.login, c.login) << c.resp.body;
        EXPECT_EQ(a.nickname, c.nickname) << c.resp.body;
        EXPECT_EQ(a.token, c.token) << c.resp.body;
    }
    mc::backend::AccountInfo lists = mc::backend::parseAccountInfo(
        answer(200, R"({"success":true,"friends":[{"n":"x"}],"incoming_requests":5})"));
    // The lists are handed over as raw JSON without a shape check, so the number 5 survives as it
    // is. A list absent from a good answer becomes an empty array.
    EXPECT_EQ(lists.friends, json::parse(R"([{"n":"x"}])"));
    EXPECT_EQ(lists.incomingRequests, json(5));
    EXPECT_EQ(lists.outgoingRequests, json::array());
    // After a failed answer the list stays null, which tells "not known" apart from "no friends".
    EXPECT_TRUE(mc::backend::parseAccountInfo(answer(500, "")).friends.is_null());
}

TEST_F(AccountsApiTest, RegisterAndSignInKeepTheTokenProtected) {
    // The last argument asks for the token to be stored, which the checks on storedToken below
    // rely on.
    mc::backend::AccountInfo reg = mc::backend::registerAccount("alice", "pw-alice-1", true);
    ASSERT_TRUE(reg.ok) << reg.error;
    const std::string token = fake.account("alice")->token;
    EXPECT_EQ(reg.token, token);
    EXPECT_EQ(reg.nickname, "");
    EXPECT_EQ(mc::backend::storedToken(), token);
    // storedToken gives the readable token, while the setting behind it holds the protected form.
    // The search through the settings text proves that the plain token did not reach it.
    EXPECT_TRUE(mc::secret::isProtected(storedSetting("profile_token")));
    EXPECT_EQ(settingsText().find(token), std::string::npos);
    const auto sent = fake.requests("/api/profile/register");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body), (json{{"login", "alice"}, {"password", "pw-alice-1"}}));
    EXPECT_FALSE(sent[0].hasHeader("Authorization"));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    // A taken login and a wrong password pass the server's text through; nothing stored.
    const std::string before = storedSetting("profile_token");
    // Storing is requested in both failing calls, so the unchanged setting shows that a failure
    // does not overwrite the earlier token.
    EXPECT_EQ(mc::backend::registerAccount("alice", "x", true).error, "Логин уже занят");
    mc::backend::AccountInfo wrong = mc::backend::login("alice", "nope", true);
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error, "Неверный логин или пароль");
    EXPECT_EQ(storedSetting("profile_token"), before);

    // Sign-in without storing leaves profile_token alone, even on success.
    mc::backend::setStoredToken("");
    // The slot was emptied just before, so a token stored by mistake would show up here. The
    // server hands out the same token as at registration.
    mc::backend::AccountInfo in = mc::backend::login("alice", "pw-alice-1", false);
    EXPECT_TRUE(in.ok);
    EXPECT_EQ(in.token, token);
    EXPECT_EQ(mc::backend::storedToken(), "");

    // An answer without "login" gives the typed one.
    fake.fail("/api/profile/login", FixtureRoute::json(R"({"success":true,"token":"T2"})"));
    EXPECT_EQ(mc::backend::login("typed", "p", false).login, "typed");
}

TEST_F(AccountsApiTest, AccountDataAndNickname) {
    // No token at all: no request.
    mc::backend::AccountInfo none = mc::backend::me();
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "Unauthorized");
    EXPECT_EQ(fake.hits("/api/profile/me"), 0u);

    auto bob = fake.addAccount("bob", "pw-bob", "Bob");
    // A token passed explicitly is used for this call without being stored, which the first
    // set_status check further down depends on.
    mc::backend::AccountInfo a = mc::backend::me(bob.token);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.login, "bob");
    EXPECT_EQ(a.nickname, "Bob");
    EXPECT_EQ(fake.requests("/api/profile/me").back().header("Authorization"), bob.token) << "raw, no scheme";
    EXPECT_EQ(mc::backend::me("bad-token").error, "Unauthorized");

    // The result carries the token used, whatever the answer held.
    fake.fail("/api/profile/me", FixtureRoute::json(R"({"success":true,"login":"bob","token":"OTHER"})"));
    EXPECT_EQ(mc::backend::me(bob.token).token, bob.token);
    // The replaced route stays in force until restored, and the later me() calls need the real
    // one.
    fake.restore("/api/profile/me");

    // Having a nickname already: no request.
    fake.clearLog();
    // The decision rests on the nickname in the AccountInfo passed in, here "Bob" from the earlier
    // read. The log was cleared first so that the request count covers this call alone.
    EXPECT_EQ(mc::backend::ensureNickname(a, "Other").nickname, "Bob");
    EXPECT_EQ(fake.requests().size(), 0u);

    // A fresh account gets the wanted nickname; a taken one is refused with the server's reason.
    auto fresh = fake.addAccount("carol", "pw-carol");
    mc::backend::AccountInfo c = mc::backend::me(fresh.token);
    ASSERT_TRUE(c.ok);
    // An account without a nickname and no wanted name leaves nothing to set, so the result is an
    // error.
    EXPECT_EQ(mc::backend::ensureNickname(c, "").error, "У аккаунта нет ника в сети");
    // "bob" collides with the existing "Bob", so the fake server compares nicknames without regard
    // to case. The refusal does not alter c, which is used again for the next attempt.
    mc::backend::AccountInfo taken = mc::backend::ensureNickname(c, "bob");
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.error, "Ник «bob» уже занят другим аккаунтом (Nickname taken)");
    mc::backend::AccountInfo named = mc::backend::ensureNickname(c, "Carol");
    ASSERT_TRUE(named.ok) << named.error;
    EXPECT_EQ(named.nickname, "Carol");
    EXPECT_EQ(named.token, fresh.token);
    EXPECT_EQ(fake.account("carol")->nickname, "Carol");

    // The nickname set stays set when the following account read fails.
    auto dave = fake.addAccount("dave", "pw-dave");
    // This read must come before the route is broken, because ensureNickname needs a valid account
    // to start from. The drop then hits the read that follows the nickname change.
    mc::backend::AccountInfo d = mc::backend::me(dave.token);
    fake.fail("/api/profile/me", FixtureRoute::dropped());
    mc::backend::AccountInfo kept = mc::backend::ensureNickname(d, "Dave");
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.nickname, "Dave");
    EXPECT_EQ(fake.account("dave")->nickname, "Dave");

    // Online status goes with the current token only.
    mc::backend::setStatus("online");
    // No request goes out, since the earlier calls with explicit tokens left nothing stored.
    EXPECT_EQ(fake.hits("/api/profile/set_status"), 0u);
    mc::backend::setStoredToken(bob.token);
    mc::backend::setStatus("online");
    EXPECT_EQ(fake.account("bob")->status, "online");
}

TEST_F(AccountsApiTest, LinkUnlinkAndSignOut) {
    mc::Profile p = addProfile("Steve");

    // Nothing signed in: nothing to link, nothing written.
    const std::string profilesBefore = mc::util::readFile(mc::paths::profilesFile()).value_or("");
    EXPECT_EQ(mc::backend::linkAccount(p.id).error, "Нет аккаунта для привязки");
    EXPECT_EQ(mc::util::readFile(mc::paths::profilesFile()).value_or(""), profilesBefore);

    ASSERT_TRUE(mc::backend::registerAccount("steve-login", "pw-steve", true).ok);
    const std::string token = fake.account("steve-login")->token;
    // An unknown profile gives the same error as having no account, and the stored token survives
    // it: the link just below still finds it.
    EXPECT_EQ(mc::backend::linkAccount("no-such-profile").error, "Нет аккаунта для привязки");
    mc::backend::AccountInfo linked = mc::backend::linkAccount(p.id);
    ASSERT_TRUE(linked.ok) << linked.error;
    EXPECT_EQ(fake.account("steve-login")->nickname, "Steve") << "the profile name became the nickname";
    // The token has moved rather than been copied, so the launcher-wide slot is now empty.
    EXPECT_EQ(mc::backend::storedToken(), "");
    // The link is read back from the store, because p is a local copy made before linking.
    mc::Profile stored = *store.find(p.id);
    EXPECT_EQ(stored.lanAccount.token, token);
    EXPECT_EQ(stored.lanAccount.login, "steve-login");
    EXPECT_EQ(stored.lanAccount.nickname, "Steve");
    EXPECT_EQ(mc::util::readFile(mc::paths::profilesFile()).value_or("").find(token), std::string::npos);
    EXPECT_NE(data.readLog().find("Olvane account steve-login linked to profile Steve"), std::string::npos);

    // Current profile linked: its token wins; sync brings a renamed nickname into the link.
    settings.set("mc_profile_id", p.id);
    EXPECT_EQ(mc::backend::currentLinkedProfileId(), p.id);
    EXPECT_EQ(mc::backend::currentToken(), token);
    // Only the nickname differs in this copy. The sync must carry it into the link and leave the
    // token there alone.
    mc::backend::AccountInfo renamed = linked;
    renamed.nickname = "Steve2";
    renamed.syncLinkedProfile();
    EXPECT_EQ(store.find(p.id)->lanAccount.nickname, "Steve2");
    EXPECT_EQ(store.find(p.id)->lanAccount.token, token);

    // Unlinking with the launcher-wide slot free moves the token back.
    mc::backend::unlinkProfile(p.id);
    EXPECT_EQ(store.find(p.id)->lanAccount.token, "");
    EXPECT_EQ(mc::backend::storedToken(), token);
    // The profile is still the current one, but without a token it no longer counts as linked.
    EXPECT_FALSE(mc::backend::currentLinkedProfileId());

    // With another account signed in launcher-wide, the profile's token is dropped.
    ASSERT_TRUE(mc::backend::linkAccount(p.id).ok);
    mc::backend::setStoredToken("OTHER-WIDE");
    mc::backend::unlinkProfile(p.id);
    EXPECT_EQ(mc::backend::storedToken(), "OTHER-WIDE");
    EXPECT_EQ(store.find(p.id)->lanAccount.token, "");

    // Signing out: a linked current profile loses its link, profile_token stays ...
    mc::backend::storeLink(p.id, linked);
    // The link was put back just before while the launcher-wide slot was also filled, so both
    // places hold a token. One logout clears one of them, the link first.
    mc::backend::logout();
    EXPECT_EQ(store.find(p.id)->lanAccount.token, "");
    EXPECT_EQ(mc::backend::storedToken(), "OTHER-WIDE");
    // ... otherwise the launcher-wide token goes.
    mc::backend::logout();
    EXPECT_EQ(mc::backend::storedToken(), "");
    // Clearing leaves the raw setting empty too, not a protected form of an empty token.
    EXPECT_EQ(storedSetting("profile_token"), "");
}

TEST_F(AccountsApiTest, SignInForAProfile) {
    mc::Profile p = addProfile("Alex");
    EXPECT_EQ(mc::backend::loginOrRegisterForProfile("missing", "a", "b", true).error, "Профиль не найден");

    mc::backend::setStoredToken("WIDE-KEPT");
    // The last argument selects registration when true and sign-in when false. The new account
    // takes the profile's name as its nickname.
    mc::backend::AccountInfo s = mc::backend::loginOrRegisterForProfile(p.id, "alex-login", "pw-alex", true);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.nickname, "Alex");
    EXPECT_EQ(s.login, "alex-login");
    EXPECT_EQ(store.find(p.id)->lanAccount.token, fake.account("alex-login")->token);
    EXPECT_EQ(mc::backend::storedToken(), "WIDE-KEPT") << "launcher-wide token untouched";

    // A nickname held by another account fails the link and leaves the profile alone.
    mc::Profile q = addProfile("alex");
    // The profile name "alex" differs from the nickname "Alex" in case alone, and that is enough
    // for a clash.
    mc::backend::AccountInfo clash = mc::backend::loginOrRegisterForProfile(q.id, "other", "pw-other", true);
    EXPECT_FALSE(clash.ok);
    EXPECT_EQ(clash.error, "Ник «alex» уже занят другим аккаунтом (Nickname taken)");
    EXPECT_EQ(store.find(q.id)->lanAccount.token, "");

    fake.fail("/api/profile/login", FixtureRoute::json(R"({"success":false})"));
    // The server gave no reason here, so the parsed error is empty and a general text takes its
    // place.
    EXPECT_EQ(mc::backend::loginOrRegisterForProfile(p.id, "x", "y", false).error, "Ошибка авторизации");
    fake.fail("/api/profile/login", FixtureRoute::json(R"({"success":true,"login":"x"})"));
    // Success without a token is still a failure, as there would be nothing to keep in the
    // profile.
    EXPECT_EQ(mc::backend::loginOrRegisterForProfile(p.id, "x", "y", false).error, "Сервер не вернул токен");
}

TEST_F(AccountsApiTest, ALinkToAProfileRemovedMeanwhileFailsAndKeepsTheSignIn) {
    mc::Profile p = addProfile("Steve");
    ASSERT_TRUE(mc::backend::registerAccount("steve-login", "pw-steve", true).ok);
    const std::string wide = mc::backend::storedToken();
    ASSERT_FALSE(wide.empty());
    // The answer already holds a nickname, so the link has no need to set one and goes straight on
    // to storing.
    const std::string nick = json{{"success", true}, {"login", "steve-login"}, {"nickname", "Steve"}}.dump();
    // the profile goes while the account is asked for
    fake.fail("/api/profile/me", FixtureRoute{.handler = [&](const httplib::Request&, httplib::Response& res) {
                  // The removal runs inside the request handler, so the profile exists when
                  // linkAccount starts and is gone when the answer arrives.
                  store.remove(p.id);
                  res.set_content(nick, "application/json");
              }});
    const mc::backend::AccountInfo linked = mc::backend::linkAccount(p.id);
    EXPECT_FALSE(linked.ok);
    EXPECT_EQ(linked.error, "Профиль удалён");
    EXPECT_EQ(mc::backend::storedToken(), wide) << "the launcher-wide sign-in stays";
    // Reloading from disk shows that the failed link did not write the removed profile back.
    store.load();
    EXPECT_FALSE(store.find(p.id));

    // the same for a sign-in straight into a profile
    mc::Profile q = addProfile("Alex");
    fake.fail("/api/profile/me", FixtureRoute{.handler = [&](const httplib::Request&, httplib::Response& res) {
                  store.remove(q.id);
                  res.set_content(nick, "application/json");
              }});
    // Signing in has already succeeded when the profile disappears. The new sign-in must not end
    // up in the launcher-wide slot as a fallback.
    const mc::backend::AccountInfo s = mc::backend::loginOrRegisterForProfile(q.id, "steve-login", "pw-steve", false);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, "Профиль удалён");
    store.load();
    EXPECT_FALSE(store.find(q.id));
    EXPECT_EQ(mc::backend::storedToken(), wide);
}
