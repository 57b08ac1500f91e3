// The networks page's cards and dialogs against the fake backend: create and
// join by name, the settings of an administered network (kick, transfer,
// limit), leaving and deleting, and the failures as toasts.

#include "pages/networks_test_util.h"

namespace mc::networks_test {
namespace {

class NetworksDialogs : public NetworksPageTest {
protected:
    ::testing::AssertionResult toastedNow(const std::string& text) {
        if (until([&] { return toasted(text); })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "toasts: " << toastsText();
    }
    std::optional<test::FakeBackend::Network> network(const std::string& name) {
        for (const auto& n : fake.networks())
            if (n.name == name) return n;
        return std::nullopt;
    }
};

TEST_F(NetworksDialogs, CreatesWithATrimmedNameAndTheExactPassword) {
    signedIn("alex", "Alex");
    ASSERT_TRUE(ui.clickLabel("Создать сеть", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(shown("Создать"));
    EXPECT_FALSE(enabled("Создать"));
    typeInto("MyAwesomeNetwork", "   ");
    EXPECT_FALSE(enabled("Создать"));  // spaces only
    ui.type(" Друзья ", draw);
    typeInto("Оставьте пустым для открытой сети", " p w ");
    ASSERT_TRUE(enabled("Создать"));
    ASSERT_TRUE(ui.clickLabel("Создать", draw));
    ASSERT_TRUE(toastedNow("Сеть «Друзья» создана"));
    auto n = network("Друзья");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->password, " p w ");
    EXPECT_EQ(n->maxMembers, 6);
    // the list is polled again and shows the card
    ASSERT_TRUE(until([&] { return shown("Войти в сеть"); }));
    EXPECT_TRUE(enabled("Настройки сети"));

    // a refused creation is said in the dialog, which stays with what was typed
    ASSERT_TRUE(ui.clickLabel("Создать сеть", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(enabled("Создать"));  // the inputs start empty again
    ui.type("Друзья", draw);  // the name field has the keys at once
    ui.key(mc::ui::keys::Enter, draw);  // and Enter creates
    const std::string refused = "Создание сети: Сеть с таким именем уже есть";
    ASSERT_TRUE(until([&] { return shown(refused) && enabled("Создать"); }));
    EXPECT_FALSE(toasted(refused));
    EXPECT_EQ(fake.networks().size(), 1u);
    EXPECT_EQ(fake.hits("/api/networks/create"), 2u);
    // pressed again as it stands: the same name goes out
    ASSERT_TRUE(ui.clickLabel("Создать", draw));
    ASSERT_TRUE(until([&] { return fake.hits("/api/networks/create") == 3 && enabled("Создать"); }));
    EXPECT_EQ(nlohmann::json::parse(fake.requests("/api/networks/create").back().body)["name"], "Друзья");
    ASSERT_TRUE(ui.clickLabel("Отмена", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(shown(refused));
}

TEST_F(NetworksDialogs, JoinsByNameAndPassword) {
    auto bob = fake.addAccount("bob", "pw", "Bob");
    ASSERT_TRUE(as(bob, [] { return backend::createNetwork("Клуб", "secret", 6, false); }).ok);
    signedIn("alex", "Alex");
    EXPECT_FALSE(shown("Войти в сеть"));

    ASSERT_TRUE(ui.clickLabel("Подключиться к сети", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(enabled("Подключиться"));
    ui.type(" Клуб ", draw);  // the name field has the keys at once
    typeInto("Если требуется", "wrong");
    ui.key(mc::ui::keys::Enter, draw);  // Enter joins
    // refused: said in the dialog, which keeps what was typed
    const std::string refused = "Вход в сеть: Неверный пароль";
    ASSERT_TRUE(until([&] { return shown(refused) && enabled("Подключиться"); }));
    EXPECT_FALSE(toasted(refused));
    ASSERT_EQ(fake.hits("/api/networks/join"), 1u);
    auto body = nlohmann::json::parse(fake.requests("/api/networks/join").back().body);
    EXPECT_EQ(body["name"], "Клуб");
    EXPECT_EQ(body["password"], "wrong");

    // only the password is typed again
    ASSERT_TRUE(ui.clickLabel("Если требуется", draw));
    ui.key(65 /* A */, draw, true);
    ui.type("secret", draw);
    ASSERT_TRUE(ui.clickLabel("Подключиться", draw));
    ASSERT_TRUE(toastedNow("Вы вступили в сеть «Клуб»"));
    body = nlohmann::json::parse(fake.requests("/api/networks/join").back().body);
    EXPECT_EQ(body["name"], "Клуб");
    EXPECT_EQ(body["password"], "secret");
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Подключиться"));  // closed on success
    ASSERT_TRUE(until([&] { return shown("Войти в сеть"); }));
    // not administered by alex: no settings (unless a developer), and the
    // pointer on the lock says why
    EXPECT_FALSE(enabled("Настройки сети"));
    const auto gear = ui.widgets().find("Настройки сети");
    ASSERT_TRUE(gear);
    ui.moveTo(gear->centre(), draw);
    ASSERT_TRUE(until([&] { return tooltipShown(); }, 10s)) << "the lock says why";
    app->roleDeveloper = true;
    ui.frame(draw);
    EXPECT_TRUE(enabled("Настройки сети"));
}

TEST_F(NetworksDialogs, SettingsKickTransferAndSaveTheLimit) {
    auto bob = fake.addAccount("bob", "pw", "Bob");
    auto eve = fake.addAccount("eve", "pw", "Eve");
    auto alex = fake.addAccount("alex", "pw", "Alex");
    ASSERT_TRUE(as(alex, [] { return backend::createNetwork("Друзья", "", 6, false); }).ok);
    ASSERT_TRUE(as(bob, [] { return backend::joinNetwork("Друзья", ""); }).ok);
    ASSERT_TRUE(as(eve, [] { return backend::joinNetwork("Друзья", ""); }).ok);
    Settings::instance().set<std::string>("profile_token", alex.token);
    open();
    ASSERT_TRUE(until([&] { return enabled("Настройки сети"); }));

    ASSERT_TRUE(ui.clickLabel("Настройки сети", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(enabled("Сохранить"));  // the limit is unchanged
    EXPECT_EQ(ui.widgets().count("Исключить из сети"), 2);  // not for the admin

    // the first non-admin row is Bob's
    ASSERT_TRUE(ui.clickLabel("Исключить из сети", draw));
    ui.frame(draw);
    EXPECT_EQ(ui.widgets().count("Исключить из сети"), 1);  // gone at once, the dialog stays
    ASSERT_TRUE(toastedNow("Bob исключён из сети"));
    EXPECT_EQ(network("Друзья")->members, (std::vector<std::string>{"Alex", "Eve"}));

    // the limit slider to its left end: 2
    ASSERT_TRUE(until([&] { return enabled("Исключить из сети"); }));
    auto slider = ui.widgets().find("", "slider");
    ASSERT_TRUE(slider);
    ui.click(ImVec2(slider->min.x + 2, slider->centre().y), draw);
    ASSERT_TRUE(enabled("Сохранить"));
    ASSERT_TRUE(ui.clickLabel("Сохранить", draw));
    ASSERT_TRUE(toastedNow("Настройки сети сохранены"));
    EXPECT_EQ(network("Друзья")->maxMembers, 2);

    // once a poll has brought the list without Bob
    ASSERT_TRUE(until([&] {
        if (!shown("Закрыть")) {
            ui.clickLabel("Настройки сети", draw);
            return false;
        }
        if (ui.widgets().count("Передать права администратора") == 1) return true;
        ui.clickLabel("Закрыть", draw);
        return false;
    }));
    ASSERT_TRUE(ui.clickLabel("Передать права администратора", draw));
    ASSERT_TRUE(toastedNow("Администратор теперь Eve"));
    EXPECT_EQ(network("Друзья")->admin, "Eve");
    ASSERT_TRUE(until([&] { return shown("Настройки сети") && !enabled("Настройки сети"); }));
}

// A long network name and long member names at the smallest window: the
// settings title and the names are cut with an ellipsis inside the dialog,
// never under the buttons of their row.
TEST_F(NetworksDialogs, LongNamesInTheSettingsStayInsideTheDialog) {
    const std::string longName = "Очень длинное название сети для друзей и знакомых";
    auto alex = fake.addAccount("alex", "pw", "Alex");
    auto bob = fake.addAccount("bob_with_a_remarkably_long_login_name", "pw", "Bob");
    ASSERT_TRUE(as(alex, [&] { return backend::createNetwork(longName, "", 6, false); }).ok);
    ASSERT_TRUE(as(bob, [&] { return backend::joinNetwork(longName, ""); }).ok);
    Settings::instance().set<std::string>("profile_token", alex.token);
    ui.displaySize = ImVec2(900, 600);
    open();
    ASSERT_TRUE(until([&] { return enabled("Настройки сети"); }));
    ASSERT_TRUE(ui.clickLabel("Настройки сети", draw));
    ui.frames(3, draw);
    const auto heading = ui.widgets().find("Настройки сети «" + longName + "»", "text");
    const auto kick = ui.widgets().find("Исключить из сети");
    const auto crown = ui.widgets().find("Передать права администратора");
    ASSERT_TRUE(heading && kick && crown);
    const float right = kick->windows.front().inner.z;
    EXPECT_LE(heading->max.x, right + 0.5f) << "the title runs out of the dialog";
    EXPECT_LE(kick->max.x, right + 0.5f);
    // the member's row: its name ends before the crown (the text's item is its clipped width)
    EXPECT_LE(crown->min.x, right);
    for (const auto& w : ui.widgets().lastFrame()) {
        if (w.root != kick->root) continue;  // the page behind the dialog
        EXPECT_LE(w.max.x, right + 0.5f) << w.label;
    }
}

TEST_F(NetworksDialogs, LeavesOrDeletesForEveryone) {
    auto bob = fake.addAccount("bob", "pw", "Bob");
    auto alex = fake.addAccount("alex", "pw", "Alex");
    ASSERT_TRUE(as(alex, [] { return backend::createNetwork("Раз", "", 6, false); }).ok);
    ASSERT_TRUE(as(bob, [] { return backend::createNetwork("Два", "", 6, false); }).ok);
    ASSERT_TRUE(as(alex, [] { return backend::joinNetwork("Два", ""); }).ok);
    ASSERT_TRUE(as(bob, [] { return backend::joinNetwork("Раз", ""); }).ok);
    Settings::instance().set<std::string>("profile_token", alex.token);
    open();
    ASSERT_TRUE(until([&] { return ui.widgets().count("Покинуть сеть") == 2; }));

    // the first card is "Раз", administered by alex: delete it for everyone
    ASSERT_TRUE(ui.clickLabel("Покинуть сеть", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(shown("Покинуть"));
    ASSERT_TRUE(ui.clickLabel("Удалить сеть для всех", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Удалить сеть", draw));
    ASSERT_TRUE(toastedNow("Вы покинули сеть"));
    EXPECT_FALSE(network("Раз"));

    // "Два" is bob's: leaving keeps it, without the delete switch
    ASSERT_TRUE(until([&] { return ui.widgets().count("Покинуть сеть") == 1; }));
    ASSERT_TRUE(ui.clickLabel("Покинуть сеть", draw));
    ui.frames(2, draw);
    EXPECT_FALSE(shown("Удалить сеть для всех"));
    ASSERT_TRUE(ui.clickLabel("Покинуть", draw));
    ASSERT_TRUE(until([&] { return network("Два")->members.size() == 1; }));
    ASSERT_TRUE(until([&] { return !shown("Покинуть сеть"); }));
}

} // namespace
} // namespace mc::networks_test
