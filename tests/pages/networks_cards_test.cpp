// The networks page's card grid: columns by width, the settings button only on
// administered networks, and known networks kept through a failed poll.

#include "pages/networks_test_util.h"

namespace mc::networks_test {
namespace {

std::vector<test::ui::Widget> all(const test::ui::Harness& ui, const std::string& label) {
    std::vector<test::ui::Widget> out;
    for (const auto& w : ui.widgets().lastFrame())
        if (w.label == label) out.push_back(w);
    return out;
}

TEST_F(NetworksPageTest, CardsFillColumnsByWidthAndSurviveAFailedPoll) {
    auto bob = fake.addAccount("bob", "pw", "Bob");
    auto alex = fake.addAccount("alex", "pw", "Alex");
    ASSERT_TRUE(as(alex, [] { return backend::createNetwork("Раз", "", 6, true); }).ok);
    ASSERT_TRUE(as(bob, [] { return backend::createNetwork("Два", "", 6, false); }).ok);
    ASSERT_TRUE(as(alex, [] { return backend::joinNetwork("Два", ""); }).ok);
    Settings::instance().set<std::string>("profile_token", alex.token);
    open();
    ASSERT_TRUE(until([&] { return all(ui, "Покинуть сеть").size() == 2; }));
    ui.frames(3, draw);  // cards settle at their measured heights

    // the settings buttons sit in the cards' top corners
    auto settings = all(ui, "Настройки сети");
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].min.y, settings[1].min.y);  // one row
    EXPECT_LT(settings[0].min.x, settings[1].min.x);
    EXPECT_TRUE(settings[0].enabled);   // "Раз" is alex's
    EXPECT_FALSE(settings[1].enabled);  // "Два" is bob's

    ui.displaySize = ImVec2(700, 800);
    ui.frames(4, draw);
    settings = all(ui, "Настройки сети");
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].min.x, settings[1].min.x);  // one column
    // the second card starts below the whole first one
    EXPECT_GT(settings[1].min.y, all(ui, "Покинуть сеть")[0].max.y);

    // a failed poll keeps the known networks on screen
    fake.fail("/api/networks/my", test::FixtureRoute::status(500, R"({"error":"Сбой"})"));
    const auto before = fake.hits("/api/networks/my");
    ui.dt = 5.0f;
    ui.frame(draw);
    ui.dt = 1.0f / 60;
    ASSERT_TRUE(until([&] { return fake.hits("/api/networks/my") > before; }));
    ui.frames(3, draw);
    EXPECT_EQ(all(ui, "Войти в сеть").size(), 2u);
}

} // namespace
} // namespace mc::networks_test
