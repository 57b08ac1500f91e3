// What the networks page decides, and its background tasks against the fake
// backend: the account check, the poll and the action runner.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/base/main_thread.h"
#include "core/files/settings.h"
#include "online/backend.h"
#include "pages/networks_model.h"
#include "pages/networks_state.h"
#include "support/fake_backend.h"
#include "support/test_env.h"

namespace mc::pages::networks {
namespace {

using namespace std::chrono_literals;

// Sets only the three fields the reach tests vary. Tests that need silentMs, proxyAddress or motd
// assign them on the returned copy.
p2p::PeerStatus peer(const std::string& name, int rtt, const std::string& link = "Через сервер (relay)") {
    p2p::PeerStatus p;
    p.name = name;
    p.rttMs = rtt;
    p.link = link;
    return p;
}

// The first three arguments are authChecked, authBusy and account.ok, as the poll test passes
// them; the fourth may be omitted and then counts as false. An unchecked state waits whatever the
// other flags say. Once checked, a known account wins over a running check, so (true, true, true)
// stays on Main. The fourth flag matters only when the check is over, nothing is busy and there is
// no account.
TEST(NetworksModel, ViewFollowsTheCheckAndTheAccount) {
    EXPECT_EQ(chooseView(false, false, false), View::Waiting);
    EXPECT_EQ(chooseView(false, true, true), View::Waiting);
    EXPECT_EQ(chooseView(true, true, false), View::Waiting);  // signing in
    EXPECT_EQ(chooseView(true, true, true), View::Main);
    EXPECT_EQ(chooseView(true, false, true), View::Main);
    EXPECT_EQ(chooseView(true, false, false), View::SignIn);
    // a check that got no answer keeps the sign-in and offers a retry
    EXPECT_EQ(chooseView(true, false, false, true), View::Unanswered);
    EXPECT_EQ(chooseView(true, true, false, true), View::Waiting);
    EXPECT_EQ(chooseView(false, false, false, true), View::Waiting);
}

// Entries 0 and 2 of the three are administered, hence the count of 2. A limit of -1 leaves the
// count out, and 99999 is drawn as ∞ while 99998 is still printed as a number.
TEST(NetworksModel, AccountLineCountsAdministeredNetworks) {
    std::vector<backend::Network> nets(3);
    nets[0].isAdmin = nets[2].isAdmin = true;
    EXPECT_EQ(accountLine("alex", nets, -1), "Аккаунт alex");
    EXPECT_EQ(accountLine("alex", nets, 2), "Аккаунт alex  •  создано сетей: 2 / 2");
    EXPECT_EQ(accountLine("alex", {}, 99998), "Аккаунт alex  •  создано сетей: 0 / 99998");
    EXPECT_EQ(accountLine("alex", nets, 99999), "Аккаунт alex  •  создано сетей: 2 / ∞");
}

// Text after the "error:" prefix is passed on as it stands, even when empty. Other names must
// match exactly, case included, and an event with no match gives no note rather than an empty one.
TEST(NetworksModel, MeshEventsBecomeToasts) {
    EXPECT_EQ(eventNote("kicked"), (Note{"Вас исключили из сети", 2}));
    EXPECT_EQ(eventNote("auth_failed"), (Note{"Сервер сетей отклонил авторизацию — войдите заново", 3}));
    EXPECT_EQ(eventNote("error:Соединение потеряно"), (Note{"Сеть: Соединение потеряно", 3}));
    EXPECT_EQ(eventNote("error:"), (Note{"Сеть: ", 3}));
    EXPECT_FALSE(eventNote("admin:bob"));
    EXPECT_FALSE(eventNote("Kicked"));
}

// The second column appears at exactly 760. Width 0 still gives one column, so a layout never has
// to deal with zero columns. Card width takes the gaps off first: (774 - 14) / 2 = 380, while a
// single column has no gap and keeps the full 300. For maxPlayers, a true first argument gives 100
// whatever the second is.
TEST(NetworksModel, GridAndPlayerLimits) {
    EXPECT_EQ(gridColumns(760), 2);
    EXPECT_EQ(gridColumns(759), 1);
    EXPECT_EQ(gridColumns(379), 1);
    EXPECT_EQ(gridColumns(0), 1);
    EXPECT_FLOAT_EQ(cardWidth(774, 2, 14), 380);
    EXPECT_FLOAT_EQ(cardWidth(300, 1, 14), 300);
    EXPECT_EQ(maxPlayers(false, false), 6);
    EXPECT_EQ(maxPlayers(false, true), 12);
    EXPECT_EQ(maxPlayers(true, true), 100);
    EXPECT_EQ(maxPlayers(true, false), 100);
}

// The round trips sit on both sides of the tone limits: 79 is green, 80 and 159 are amber, 160 is
// red. A round trip of -1 has no number to show, so it reads as an ellipsis in the muted tone.
// "bob" is listed twice to show that 79 replaces the earlier 200.
TEST(NetworksModel, MembersReadHowTheyAreReached) {
    const std::vector<p2p::PeerStatus> peers = {peer("bob", 200), peer("bob", 79, "WebRTC (напрямую)"),
                                                peer("eve", -1), peer("me", 5), peer("amy", 80), peer("kim", 159),
                                                peer("ivo", 160)};
    // the signed-in account reads "вы" even with a peer entry of its name
    Reach own = reach("me", "me", peers);
    EXPECT_EQ(own.text, "вы");
    EXPECT_EQ(own.tone, Tone::Muted);
    EXPECT_FALSE(own.peer);

    Reach bob = reach("bob", "me", peers);  // the last entry counts
    EXPECT_EQ(bob.text, "79 мс  WebRTC (напрямую)");
    EXPECT_EQ(bob.tone, Tone::Green);
    EXPECT_EQ(reach("eve", "me", peers).text, "…  Через сервер (relay)");
    EXPECT_EQ(reach("eve", "me", peers).tone, Tone::Muted);
    EXPECT_EQ(reach("amy", "me", peers).tone, Tone::Amber);
    EXPECT_EQ(reach("kim", "me", peers).tone, Tone::Amber);
    EXPECT_EQ(reach("ivo", "me", peers).tone, Tone::Red);
    // a silent member shows how long it has said nothing, not its last round trip
    p2p::PeerStatus silent = peer("zoe", 885, "Нет связи");
    // 12'400 ms is shown in whole seconds, as 12. The 885 ms round trip appears nowhere in the
    // text.
    silent.silentMs = 12'400;
    Reach zoe = reach("zoe", "me", {silent});
    EXPECT_EQ(zoe.text, "Нет связи · 12 с");
    EXPECT_EQ(zoe.tone, Tone::Red);
    Reach gone = reach("Bob", "me", peers);  // names compare exactly
    EXPECT_EQ(gone.text, "не в сети");
    EXPECT_EQ(gone.tone, Tone::Dim);

    // The motd is still empty here, so the tooltip falls back to "LAN"; once it is set, it takes
    // that place.
    p2p::PeerStatus world = peer("bob", 10);
    world.proxyAddress = "127.1.2.3:25565";
    EXPECT_EQ(worldTooltip(world), "Мир «LAN» — скопировать адрес 127.1.2.3:25565");
    world.motd = "Выживание";
    EXPECT_EQ(worldTooltip(world), "Мир «Выживание» — скопировать адрес 127.1.2.3:25565");
}

// ---- the tasks against the fake backend ---------------------------------------------

class NetworksTasks : public accounts_test::AccountsTest {
protected:
    test::FakeBackend fake;
    // Held by shared pointer because the check, sign-in, poll and action functions are all handed
    // the StatePtr itself, while the tests go on reading the same object.
    StatePtr state = std::make_shared<NetState>();

    // The base fixture is set up first. Then backend calls are pointed at this test's own fake,
    // and the launcher-wide token is cleared so that a test starts signed out until it sets a
    // token or links a profile.
    void SetUp() override {
        AccountsTest::SetUp();
        settings.set("server_url", fake.baseUrl());
        settings.set("profile_token", "");
    }
    // Runs what is still queued for the main thread while the fixture's members exist.
    void TearDown() override { drainMainThread(); }

    // The profile is made active through the id of the copy that upsert returns. From then on its
    // linked token is the one backend::currentToken() yields, without touching the launcher-wide
    // setting.
    Profile linkedProfile(const std::string& name, const test::FakeBackend::Account& a) {
        Profile p = accounts_test::named(name);
        p.lanAccount = {a.token, a.login, a.nickname};
        p = store.upsert(p);
        Settings::instance().set<std::string>("mc_profile_id", p.id);
        return p;
    }
    // Starts and runs the check of the current token as the page would.
    void check(const std::string& profileName) {
        const std::string token = backend::currentToken();
        {
            // beginCheck is called with the state locked. The block ends before runCheck, so the
            // lock is not held across the request.
            std::lock_guard lock(state->mutex);
            // A failed ASSERT in a helper returns only from the helper: the calling test goes on,
            // but is marked as failed.
            ASSERT_TRUE(beginCheck(*state, token));
        }
        runCheck(state, profileName, token);
    }
};

// An empty token settles the state on the spot: checked, not busy and without an account, which
// chooseView turns into the sign-in form.
TEST_F(NetworksTasks, NoTokenSignsOutWithoutAnyRequest) {
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(beginCheck(*state, ""));
    EXPECT_TRUE(state->authChecked);
    EXPECT_FALSE(state->authBusy);
    EXPECT_EQ(fake.requests().size(), 0u);
}

// runCheck does its work before it returns, so the results can be read straight away. Setting
// lastPollAt to kPollNow makes the first poll of the networks due at once instead of after the
// usual interval.
TEST_F(NetworksTasks, ACheckSignsInAndReportsOnline) {
    auto a = fake.addAccount("alex", "pw", "Alex");
    const Profile p = linkedProfile("Алекс", a);
    check("Алекс");
    EXPECT_TRUE(state->authChecked);
    EXPECT_FALSE(state->authBusy);
    EXPECT_TRUE(state->account.ok);
    EXPECT_EQ(state->account.nickname, "Alex");
    EXPECT_EQ(state->lastPollAt, kPollNow);
    EXPECT_EQ(fake.account("alex")->status, "online");
    EXPECT_EQ(store.find(p.id)->lanAccount.nickname, "Alex");
}

// Neither token belongs to an account added to the fake, so both are refused. What differs is
// where the token was kept: the launcher-wide one is erased without a message, while a linked one
// is removed from its profile and the user is told.
TEST_F(NetworksTasks, AnExpiredTokenReturnsToTheForm) {
    // the launcher-wide token: quietly
    settings.set("profile_token", "tok-expired");
    check("Алекс");
    EXPECT_FALSE(state->account.ok);
    EXPECT_EQ(state->authError, "");
    EXPECT_EQ(backend::storedToken(), "");

    // the linked active profile's token: said, and the link goes
    const Profile p = linkedProfile("Алекс", {"gone", "", "Gone", "tok-gone", ""});
    check("Алекс");
    EXPECT_EQ(state->authError, "Вход в аккаунт сети устарел — войдите снова (привязка к профилю снята)");
    EXPECT_TRUE(store.find(p.id)->lanAccount.token.empty());
}

// The profile's name is sent to the backend as the nickname, so it must turn up both in the local
// state and in the fake's account.
TEST_F(NetworksTasks, AnAccountWithoutNicknameTakesTheProfileName) {
    auto a = fake.addAccount("fresh", "pw");
    settings.set("profile_token", a.token);
    check("Алекс");
    EXPECT_TRUE(state->account.ok);
    EXPECT_EQ(state->account.nickname, "Алекс");
    EXPECT_EQ(fake.account("fresh")->nickname, "Алекс");
}

// "other" already holds the nickname, so the backend refuses it and the sign-in is given up.
TEST_F(NetworksTasks, ANicknameThatCannotBeSetSignsOut) {
    fake.addAccount("other", "pw", "Алекс");
    auto a = fake.addAccount("fresh", "pw");
    settings.set("profile_token", a.token);
    check("Алекс");
    EXPECT_FALSE(state->account.ok);
    EXPECT_EQ(state->authError, "Никнейм «Алекс» уже занят");
    EXPECT_EQ(backend::storedToken(), "");

    // The token has to be stored again because the refused check erased it. With an empty profile
    // name there is nothing to send, so the count of nickname requests stays at 1 from the first
    // half.
    settings.set("profile_token", a.token);
    check("");
    EXPECT_EQ(state->authError, "Создайте и выберите профиль игрока");
    EXPECT_EQ(backend::storedToken(), "");
    EXPECT_EQ(fake.hits("/api/profile/set_nickname"), 1u);
}

// The counterpart of a refused nickname: without a usable answer the account is not ready, yet
// token and link must survive, or a short outage would sign the user out. The page with status 200
// belongs here too, because success needs a readable reply and not just a good status.
TEST_F(NetworksTasks, ANicknameCallThatGotNoAnswerKeepsTheSignInAndTheLink) {
    auto a = fake.addAccount("fresh", "pw");
    const Profile p = linkedProfile("Алекс", a);
    struct Case {
        const char* what;
        test::FixtureRoute answer;
    };
    for (const Case& c : {Case{"a server error page", test::FixtureRoute::status(500, "<html>Internal Server Error</html>")},
                          Case{"a cut connection", test::FixtureRoute::dropped()},
                          Case{"a proxy's page", test::FixtureRoute::ok("<html>gateway</html>", "text/html")}}) {
        SCOPED_TRACE(c.what);
        fake.fail("/api/profile/set_nickname", c.answer);
        check("Алекс");
        EXPECT_FALSE(state->account.ok);
        // rfind with position 0 tests for a prefix; the rest of the message depends on the kind of
        // failure.
        EXPECT_EQ(state->authError.rfind("Не удалось задать никнейм «Алекс»: ", 0), 0u) << state->authError;
        EXPECT_EQ(backend::currentToken(), a.token);
        EXPECT_EQ(store.find(p.id)->lanAccount.token, a.token);
    }
    // the service is back: the next check sets it
    fake.restore("/api/profile/set_nickname");
    check("Алекс");
    EXPECT_TRUE(state->account.ok);
    EXPECT_EQ(fake.account("fresh")->nickname, "Алекс");
}

// The flags are set by hand to the state in which a sign-in starts. A failure leaves authChecked
// true, so the form returns with its error; a success clears it, so the stored token gets checked.
// The third field chooses between signing in (false) and registering (true), which is why "newbie"
// is not added to the fake beforehand.
TEST_F(NetworksTasks, SignInStoresTheTokenOrTheError) {
    fake.addAccount("alex", "secret", "Alex");
    state->authChecked = true;
    state->authBusy = true;
    runSignIn(state, {"alex", "wrong", false, ""});
    EXPECT_FALSE(state->authBusy);
    EXPECT_TRUE(state->authChecked);
    EXPECT_FALSE(state->authError.empty());
    EXPECT_EQ(backend::storedToken(), "");

    state->authBusy = true;
    runSignIn(state, {"alex", "secret", false, ""});
    EXPECT_FALSE(state->authChecked);  // the new token is checked next
    EXPECT_EQ(backend::storedToken(), fake.account("alex")->token);

    state->authBusy = true;
    runSignIn(state, {"newbie", "pw2", true, ""});
    EXPECT_TRUE(fake.account("newbie"));
    EXPECT_EQ(backend::storedToken(), fake.account("newbie")->token);
}

TEST_F(NetworksTasks, ACheckOfTheNewTokenStartedMeanwhileKeepsItsBusyFlag) {
    fake.addAccount("alex", "secret", "Alex");
    state->authChecked = true;
    state->authBusy = true;
    // the answer is late; meanwhile the page begins a check of another token
    fake.server().setGate([](const httplib::Request& req, httplib::Response&) {
        // Only the login is delayed. Returning false lets the fake answer the request as usual.
        if (req.path == "/olvane/api/profile/login") std::this_thread::sleep_for(300ms);
        return false;
    });
    std::thread signIn([&] { runSignIn(state, {"alex", "secret", false, ""}); });
    // 100 ms falls inside the 300 ms delay, so the state changes hands while the login is still
    // waiting for its answer.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(state->mutex);
        resetForToken(*state);
        ASSERT_TRUE(beginCheck(*state, "tok-newer"));
    }
    // Joined before the lock is taken below: a sign-in that needs the mutex to finish would
    // otherwise never end.
    signIn.join();
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->authBusy);  // still the check's
    EXPECT_FALSE(state->authChecked);
}

// The second beginCheck takes over the state, so the result for a.token no longer matches and is
// discarded even though that token is valid. The busy flag stays set because the newer check has
// not run.
TEST_F(NetworksTasks, TheAnswerOfAnOlderTokenIsDropped) {
    auto a = fake.addAccount("alex", "pw", "Alex");
    settings.set("profile_token", a.token);
    {
        std::lock_guard lock(state->mutex);
        beginCheck(*state, a.token);
        beginCheck(*state, "tok-newer");
    }
    runCheck(state, "Алекс", a.token);
    EXPECT_FALSE(state->authChecked);
    EXPECT_TRUE(state->authBusy);
    EXPECT_FALSE(state->account.ok);
}

TEST_F(NetworksTasks, PollsKeepTheListOnFailureAndSignOutWhenRefused) {
    auto a = fake.addAccount("alex", "pw", "Alex");
    settings.set("profile_token", a.token);
    ASSERT_TRUE(backend::createNetwork("Друзья", "", 6, false).ok);
    check("Алекс");
    // The clock is passed in as a number, so intervals are tested without waiting. At now + 10 the
    // interval has long passed, so only the running poll can hold the next one back. The token
    // returned by beginPoll ties the answer to the account it was asked for.
    auto poll = [&](double now) {
        std::string token;
        {
            std::lock_guard lock(state->mutex);
            EXPECT_TRUE(pollDue(*state, now));
            token = beginPoll(*state, now);
            EXPECT_FALSE(pollDue(*state, now + 10));  // one at a time
        }
        runPoll(state, token);
    };
    poll(0);
    ASSERT_EQ(state->networks.size(), 1u);
    EXPECT_EQ(state->networkLimit, 2);
    // The last poll began at 0, so the next is due at exactly 5.0 and not at 4.9.
    EXPECT_FALSE(pollDue(*state, 4.9));
    EXPECT_TRUE(pollDue(*state, 5.0));

    fake.fail("/api/networks/my", test::FixtureRoute::status(500, "oops"));
    poll(5);
    EXPECT_EQ(state->networks.size(), 1u);
    EXPECT_FALSE(state->networksError.empty());
    EXPECT_TRUE(state->account.ok);
    fake.restore("/api/networks/my");

    // an answer for the previous account lands nowhere
    {
        std::lock_guard lock(state->mutex);
        // Marks a poll as running, then the checked token is swapped as if the account had
        // changed. The 401 for the old token must not sign the new account out, but the poll still
        // has to release pollBusy, or no later one could start.
        beginPoll(*state, 10);
        state->checkedToken = "tok-another";
    }
    fake.fail("/api/networks/my", test::FixtureRoute::status(401, R"({"error":"Unauthorized"})"));
    runPoll(state, a.token);
    EXPECT_FALSE(state->pollBusy);
    EXPECT_TRUE(state->account.ok);

    // With the token matching again, the same 401 now counts and ends the sign-in.
    state->checkedToken = a.token;
    poll(20);
    EXPECT_FALSE(state->account.ok);
    EXPECT_TRUE(state->authChecked);
    EXPECT_EQ(chooseView(state->authChecked, state->authBusy, state->account.ok), View::SignIn);
}

// An exception in the work becomes a failure toast made of the action's title and the exception's
// text, and the completion callback is not called. Had the second action not been dropped, done
// would have been raised. The failed action still clears the busy flag and makes a poll due at
// once.
TEST_F(NetworksTasks, ActionsRunOneAtATimeAndReportFailures) {
    std::vector<Note> notes;
    Toaster toast = [&](const Note& n) { notes.push_back(n); };
    int done = 0;
    netAction(state, "Создание сети", [] () -> backend::NetResult { throw std::runtime_error("сбой"); },
              [&](const backend::NetResult&) { ++done; }, toast);
    // dropped: the first still runs
    netAction(state, "Вход в сеть", [] { return backend::NetResult{true, "", {}}; },
              [&](const backend::NetResult&) { ++done; }, toast);
    ASSERT_TRUE(test::drainMainUntil([&] { return !notes.empty(); }));
    EXPECT_EQ(notes[0], (Note{"Создание сети: сбой", 3}));
    EXPECT_EQ(done, 0);
    EXPECT_FALSE(state->actionBusy);
    EXPECT_EQ(state->lastPollAt, kPollNow);

    // A default result is not ok and has no message, so a general word fills in for the missing
    // text. The completion callback may be empty.
    netAction(state, "Сохранение", [] { return backend::NetResult{}; }, {}, toast);
    ASSERT_TRUE(test::drainMainUntil([&] { return notes.size() == 2; }));
    EXPECT_EQ(notes[1], (Note{"Сохранение: ошибка", 3}));

    netAction(state, "Вход в сеть", [] { return backend::NetResult{true, "", {}}; },
              [&](const backend::NetResult&) { ++done; }, toast);
    ASSERT_TRUE(test::drainMainUntil([&] { return done == 1; }));
    // Success adds no toast of its own; telling the user is left to the callback.
    EXPECT_EQ(notes.size(), 2u);
}

} // namespace
} // namespace mc::pages::networks
