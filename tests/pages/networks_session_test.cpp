// The networks page with the real mesh: a card connects it through the fake
// signalling server, the session panel offers and closes a LAN world, the
// server's kick arrives as a toast, and leaving the connected network ends
// the session even when the backend refuses. In a network namespace of its
// own: the signalling server of a loopback backend listens on port 5001.

#include "pages/networks_test_util.h"
#include "support/fake_signal_server.h"
#include "support/netns.h"

namespace mc::networks_test {
namespace {

TEST_F(NetworksPageTest, ACardRunsTheSessionAndItsWorld) {
    OLVANE_IN_OWN_NETNS();
    test::FakeSignalServer signal(5001);
    ASSERT_TRUE(signal.started());
    auto& mesh = p2p::Mesh::instance();
    auto alex = fake.addAccount("alex", "pw", "Alex");
    auto bob = fake.addAccount("bob", "pw", "Bob");
    ASSERT_TRUE(as(alex, [] { return backend::createNetwork("Друзья", "", 6, false); }).ok);
    ASSERT_TRUE(as(bob, [] { return backend::joinNetwork("Друзья", ""); }).ok);
    const std::string netId = fake.networks()[0].id;
    Settings::instance().set<std::string>("profile_token", alex.token);
    open();
    ASSERT_TRUE(until([&] { return shown("Войти в сеть"); }));
    ASSERT_TRUE(ui.clickLabel("Войти в сеть", draw));
    EXPECT_TRUE(toasted("Подключение к сети «Друзья»…"));
    ASSERT_TRUE(until([&] { return mesh.state() == 2; }));
    EXPECT_EQ(mesh.networkName(), "Друзья");
    EXPECT_TRUE(signal.waitFor([&](const nlohmann::json& m) {
        return m.value("type", "") == "init" && m.dump().find(alex.token) != std::string::npos;
    })) << "the session signs in with the account's token";

    // the panel: no world yet, a port makes this machine the host
    ASSERT_TRUE(until([&] { return shown("Я хост"); }));
    EXPECT_FALSE(enabled("Я хост"));
    typeInto("Порт мира", "70000");
    EXPECT_FALSE(enabled("Я хост"));
    ASSERT_TRUE(ui.clickLabel("Порт мира", draw));
    ui.key(65 /* A */, draw, true);
    ui.type("25565", draw);
    ASSERT_TRUE(enabled("Я хост"));
    ASSERT_TRUE(ui.clickLabel("Я хост", draw));
    EXPECT_EQ(mesh.lanPort(), 25565);
    EXPECT_TRUE(toasted("Мир на порту 25565 доступен участникам сети"));
    ASSERT_TRUE(until([&] { return shown("Закрыть мир"); }));
    ASSERT_TRUE(ui.clickLabel("Закрыть мир", draw));
    EXPECT_FALSE(mesh.lanPort());

    // the server's link breaks: the card says it reconnects, never that it is
    // connected, until the link is back
    signal.dropAll();
    auto line = [&](const std::string& text) {
        for (const auto& t : ui.widgets().lastTexts())
            if (t.label == text) return true;
        return false;
    };
    ASSERT_TRUE(until([&] { return line("Переподключение…"); }));
    EXPECT_TRUE(line("Сеть: Друзья"));
    EXPECT_FALSE(line("Подключено к: Друзья"));
    ASSERT_TRUE(until([&] { return mesh.state() == 2 && line("Подключено к: Друзья"); }));
    EXPECT_FALSE(line("Переподключение…"));

    // the server drops this member
    ASSERT_TRUE(until([&] { return signal.kick("Alex"); }));
    ASSERT_TRUE(until([&] { return toasted("Вас исключили из сети"); }));

    // the card's own button ends the session
    ASSERT_TRUE(until([&] { return shown("Отключиться"); }));
    ASSERT_TRUE(ui.clickLabel("Отключиться", draw));
    EXPECT_EQ(mesh.state(), 0);
    ASSERT_TRUE(until([&] { return shown("Войти в сеть"); }));

    // leaving the connected network ends the session at once, refused or not
    ASSERT_TRUE(ui.clickLabel("Войти в сеть", draw));
    ASSERT_TRUE(until([&] { return mesh.state() == 2; }));

    // Bob comes online and offers his world: Alex's card copies its local address
    {
        p2p::Mesh bobMesh;
        bobMesh.setLanPort(25570);
        bobMesh.connect(netId, "Друзья", bob.token, "Bob");
        std::optional<test::ui::Widget> world;
        ASSERT_TRUE(until([&] {
            for (const auto& w : ui.widgets().lastFrame())
                if (w.label.rfind("Мир «Bob Server» — скопировать адрес ", 0) == 0) world = w;
            return world.has_value();
        }));
        ui.click(world->centre(), draw);
        const std::string address = ImGui::GetClipboardText();
        EXPECT_EQ(world->label, "Мир «Bob Server» — скопировать адрес " + address);
        EXPECT_TRUE(toasted("Адрес скопирован: " + address + " — мир также появится в «Сетевой игре»"));

        // removing Bob from the connected network also drops him from the session
        ASSERT_TRUE(ui.clickLabel("Настройки сети", draw));
        ui.frames(2, draw);
        ASSERT_TRUE(ui.clickLabel("Исключить из сети", draw));
        ASSERT_TRUE(until([&] { return toasted("Bob исключён из сети"); }));
        EXPECT_TRUE(signal.waitFor([&](const nlohmann::json& m) {
            return m.value("type", "") == "kick_user" && m.value("username", "") == "Bob" &&
                   m.value("user_token", "") == alex.token;
        }));
        ASSERT_TRUE(ui.clickLabel("Закрыть", draw));
        bobMesh.disconnect();
        // his world's row goes when the session hears of it; the cards below move up then
        ASSERT_TRUE(until([&] {
            for (const auto& w : ui.widgets().lastFrame())
                if (w.label.rfind("Мир «Bob Server»", 0) == 0) return false;
            return true;
        }));
    }

    fake.fail("/api/networks/leave", test::FixtureRoute::status(500, R"({"error":"Сбой"})"));
    ASSERT_TRUE(until([&] { return shown("Покинуть сеть"); }));
    ASSERT_TRUE(ui.clickLabel("Покинуть сеть", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Удалить сеть для всех", draw));
    ui.frames(2, draw);
    ASSERT_TRUE(ui.clickLabel("Удалить сеть", draw));
    EXPECT_EQ(mesh.state(), 0);
    ASSERT_TRUE(until([&] { return toasted("Выход из сети: Сбой"); }));
    EXPECT_EQ(fake.networks().size(), 1u);
    EXPECT_EQ(mesh.state(), 0);
}

} // namespace
} // namespace mc::networks_test
