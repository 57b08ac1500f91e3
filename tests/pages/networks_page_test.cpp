// The networks page drawn headless with a windowless App and the fake backend:
// the sign-in form, the check of the token in use, the five-second polling,
// the link panel, sign-out and the mesh's events.

#include "pages/networks_test_util.h"

namespace mc::networks_test {
namespace {

TEST_F(NetworksPageTest, SignsInThroughTheFormIntoTheActiveProfile) {
    const Profile p = profile("Алекс");
    fake.addAccount("alex", "secret", "Alex");
    open();
    ui.frames(3, draw);
    // no token at all: the form, without any request
    ASSERT_TRUE(shown("Войти"));
    EXPECT_FALSE(enabled("Войти"));
    EXPECT_TRUE(shown("Привязать к профилю «Алекс»"));
    EXPECT_EQ(fake.requests().size(), 0u);

    typeInto("Логин", "  alex ");
    EXPECT_FALSE(enabled("Войти"));  // a password is needed too
    typeInto("Пароль", "wrong");
    ASSERT_TRUE(enabled("Войти"));
    ASSERT_TRUE(ui.clickLabel("Войти", draw));
    ASSERT_TRUE(until([&] { return fake.hits("/api/profile/login") == 1 && enabled("Войти"); }));
    EXPECT_EQ(backend::currentToken(), "");

    ASSERT_TRUE(ui.clickLabel("Пароль", draw));
    ui.key(65 /* A */, draw, true);  // select all, then type over it
    ui.type("secret", draw);
    ASSERT_TRUE(ui.clickLabel("Войти", draw));
    ASSERT_TRUE(until([&] { return shown("Создать сеть"); }));
    const auto body = nlohmann::json::parse(fake.requests("/api/profile/login").back().body);
    EXPECT_EQ(body["login"], "alex");  // trimmed
    EXPECT_EQ(body["password"], "secret");
    // linked to the profile, not launcher-wide
    EXPECT_EQ(ProfileStore::instance().find(p.id)->lanAccount.login, "alex");
    EXPECT_EQ(backend::storedToken(), "");
    EXPECT_TRUE(until([&] { return fake.hits("/api/networks/my") == 1; }));
    EXPECT_TRUE(shown("Отвязать"));
}

TEST_F(NetworksPageTest, PollsOnShowAndThenEveryFiveSecondsWhileDrawn) {
    auto a = fake.addAccount("alex", "pw", "Alex");
    profile("Алекс");
    Settings::instance().set<std::string>("profile_token", a.token);
    open();
    ASSERT_TRUE(until([&] { return shown("Создать сеть") && fake.hits("/api/networks/my") == 1; }));
    ui.frames(30, draw);
    EXPECT_EQ(fake.hits("/api/networks/my"), 1u);
    ui.dt = 5.0f;
    ui.frame(draw);
    ui.dt = 1.0f / 60;
    ASSERT_TRUE(until([&] { return fake.hits("/api/networks/my") == 2; }));
    // showing the page again polls at once
    app->navigate(PageHome);
    app->navigate(PageNetworks);
    ASSERT_TRUE(until([&] { return fake.hits("/api/networks/my") >= 3; }));
    EXPECT_EQ(fake.hits("/api/networks/my"), 3u);
    ui.frames(10, draw);
    EXPECT_EQ(fake.hits("/api/networks/my"), 3u);
}

TEST_F(NetworksPageTest, LinksUnlinksAndSignsOut) {
    auto a = fake.addAccount("alex", "pw", "Alex");
    const Profile p = profile("Алекс");
    Settings::instance().set<std::string>("profile_token", a.token);
    open();
    ASSERT_TRUE(until([&] { return shown("Привязать к «Алекс»"); }));
    ASSERT_TRUE(ui.clickLabel("Привязать к «Алекс»", draw));
    ASSERT_TRUE(until([&] { return toasted("Аккаунт сети привязан к профилю «Алекс»"); }));
    EXPECT_EQ(ProfileStore::instance().find(p.id)->lanAccount.token, a.token);
    EXPECT_EQ(backend::storedToken(), "");

    ASSERT_TRUE(until([&] { return shown("Отвязать"); }));
    ASSERT_TRUE(ui.clickLabel("Отвязать", draw));
    ASSERT_TRUE(until([&] { return toasted("Аккаунт отвязан от профиля «Алекс»"); }));
    EXPECT_EQ(backend::storedToken(), a.token);

    ASSERT_TRUE(until([&] { return shown("Выйти из аккаунта"); }));
    ASSERT_TRUE(ui.clickLabel("Выйти из аккаунта", draw));
    ASSERT_TRUE(until([&] { return shown("Войти"); }));
    EXPECT_EQ(backend::currentToken(), "");
}

// Without a profile a new account would be made and then refused: it is not
// offered. Signing in to an account without a nickname fails the check, which
// signs out; its message stays past that sign-out until the user acts.
TEST_F(NetworksPageTest, WithoutAProfileTheFailedCheckKeepsItsMessage) {
    fake.addAccount("fresh", "pw");
    open();
    ui.frames(2, draw);
    typeInto("Логин", "fresh");
    typeInto("Пароль", "pw");
    ASSERT_TRUE(enabled("Войти"));
    EXPECT_FALSE(enabled("Создать аккаунт"));
    const auto create = ui.widgets().find("Создать аккаунт");
    ASSERT_TRUE(create);
    ui.moveTo(create->centre(), draw);
    EXPECT_FALSE(tooltipShown());
    ASSERT_TRUE(until([&] { return tooltipShown(); }, 10s)) << "the disabled button says why";
    ASSERT_TRUE(ui.clickLabel("Создать аккаунт", draw));  // does nothing
    ui.frames(2, draw);
    EXPECT_EQ(fake.hits("/api/profile/register"), 0u);

    ASSERT_TRUE(ui.clickLabel("Войти", draw));
    ASSERT_TRUE(until([&] { return fake.hits("/api/profile/me") == 1 && backend::currentToken().empty() && shown("Войти"); }));
    // the sign-out the check made is seen by the page on later frames too
    for (int i = 0; i < 10; ++i) {
        drainMainThread();
        ui.frame(draw);
        ASSERT_TRUE(says("Создайте и выберите профиль игрока")) << "frame " << i;
    }
    EXPECT_EQ(fake.hits("/api/profile/me"), 1u);
    // acting again clears it
    typeInto("Пароль", "wrong");
    ASSERT_TRUE(ui.clickLabel("Войти", draw));
    ASSERT_TRUE(until([&] { return fake.hits("/api/profile/login") == 2 && enabled("Войти"); }));
    EXPECT_FALSE(says("Создайте и выберите профиль игрока"));
}

// On a shared computer the next person finds an empty form after a sign-out.
TEST_F(NetworksPageTest, SigningOutEmptiesTheForm) {
    profile("Алекс");
    fake.addAccount("alex", "secret", "Alex");
    open();
    ui.frames(2, draw);
    typeInto("Логин", "alex");
    typeInto("Пароль", "secret");
    ASSERT_TRUE(ui.clickLabel("Войти", draw));
    ASSERT_TRUE(until([&] { return shown("Выйти из аккаунта"); }));
    ASSERT_TRUE(ui.clickLabel("Выйти из аккаунта", draw));
    ASSERT_TRUE(until([&] { return shown("Войти"); }));
    EXPECT_FALSE(enabled("Войти"));
    typeInto("Пароль", "x");
    EXPECT_FALSE(enabled("Войти")) << "the login was kept";
    typeInto("Логин", "y");
    EXPECT_TRUE(enabled("Войти"));
}

// A backend that does not answer is no sign-out: the sign-in stays, no form
// (and no link switch) is offered, the check can be retried, and it runs
// again when the page is shown again.
TEST_F(NetworksPageTest, AnUnansweredCheckKeepsTheSignInAndIsRetried) {
    auto a = fake.addAccount("alex", "pw", "Alex");
    profile("Алекс");
    Settings::instance().set<std::string>("profile_token", a.token);
    fake.fail("/api/profile/me", test::FixtureRoute::dropped());
    open();
    ASSERT_TRUE(until([&] { return shown("Повторить"); }));
    EXPECT_TRUE(says("Не удалось проверить вход в аккаунт сети"));
    EXPECT_FALSE(shown("Войти"));
    EXPECT_FALSE(shown("Привязать к профилю «Алекс»"));
    EXPECT_EQ(backend::currentToken(), a.token);
    EXPECT_EQ(fake.hits("/api/profile/me"), 1u);

    // shown again: checked again
    app->navigate(PageHome);
    app->navigate(PageNetworks);
    ASSERT_TRUE(until([&] { return fake.hits("/api/profile/me") == 2 && shown("Повторить"); }));
    // the retry runs it again
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ASSERT_TRUE(until([&] { return fake.hits("/api/profile/me") == 3 && shown("Повторить"); }));

    fake.restore("/api/profile/me");
    ASSERT_TRUE(ui.clickLabel("Повторить", draw));
    ASSERT_TRUE(until([&] { return shown("Создать сеть"); }));
    EXPECT_EQ(fake.hits("/api/profile/me"), 4u);
    EXPECT_EQ(backend::currentToken(), a.token);
}

TEST_F(NetworksPageTest, AnotherActiveProfileSwitchesTheAccount) {
    auto a = fake.addAccount("alex", "pw", "Alex");
    auto b = fake.addAccount("bob", "pw", "Bob");
    const Profile pa = profile("Alex", {a.token, a.login, a.nickname});
    const Profile pb = profile("Bob", {b.token, b.login, b.nickname});
    Settings::instance().set<std::string>("mc_profile_id", pa.id);
    open();
    ASSERT_TRUE(until([&] { return shown("Создать сеть"); }));
    Settings::instance().set<std::string>("mc_profile_id", pb.id);
    ASSERT_TRUE(until([&] {
        for (const auto& r : fake.requests("/api/profile/me"))
            if (r.header("Authorization") == b.token) return shown("Создать сеть");
        return false;
    }));
    // polls now go out with the other account's token
    ASSERT_TRUE(until([&] {
        auto polls = fake.requests("/api/networks/my");
        return !polls.empty() && polls.back().header("Authorization") == b.token;
    }));
}

// The account's actions stay on its line where both fit: the spacing before
// the right-aligned actions is counted when the account's width is measured.
TEST_F(NetworksPageTest, ActionsShareTheAccountLine) {
    signedIn("alex", "Alex");
    for (const float width : {900.0f, 1280.0f}) {
        ui.displaySize = ImVec2(width, 720);
        ui.frames(3, draw);
        const auto name = ui.widgets().find("Alex", "text");
        const auto join = ui.widgets().find("Подключиться к сети", "button");
        const auto out = ui.widgets().find("Выйти из аккаунта");
        ASSERT_TRUE(name && join && out);
        EXPECT_LT(join->min.y, name->max.y) << width << ": the actions wrapped below the account";
        EXPECT_GE(join->min.x, name->max.x) << width;
        EXPECT_LE(out->max.x, width) << width;
        EXPECT_NEAR(out->min.y, join->min.y, 1.0f) << width << ": one line of actions";
    }
}

TEST_F(NetworksPageTest, MeshEventsBecomeToasts) {
    open();
    auto& mesh = p2p::Mesh::instance();
    ASSERT_TRUE(mesh.onEvent);
    mesh.onEvent("kicked");
    mesh.onEvent("admin:bob");
    mesh.onEvent("error:Соединение с сервером сетей потеряно");
    ASSERT_TRUE(test::drainMainUntil([&] { return app->toasts.size() >= 2; }));
    drainMainThread();
    ASSERT_EQ(app->toasts.size(), 2u);
    EXPECT_EQ(app->toasts[0].text, "Вас исключили из сети");
    EXPECT_EQ(app->toasts[0].kind, 2);
    EXPECT_EQ(app->toasts[1].text, "Сеть: Соединение с сервером сетей потеряно");
    EXPECT_EQ(app->toasts[1].kind, 3);
}

} // namespace
} // namespace mc::networks_test
