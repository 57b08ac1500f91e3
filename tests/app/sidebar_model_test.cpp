// The sidebar's table, hidden tabs, highlight, status dots and profile card.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "accounts/profile.h"
#include "app/sidebar_model.h"
#include "ui/lucide_icons.h"

namespace {

namespace sidebar = mc::app::sidebar;
using nlohmann::json;

std::vector<std::string> shownLabels(const json& hidden) {
    std::vector<std::string> out;
    for (const auto& s : sidebar::sections())
        for (const auto& e : s.entries)
            if (!sidebar::isHidden(e, hidden)) out.push_back(e.label);
    return out;
}

TEST(SidebarModel, TableAndHideKeysArePageIds) {
    const char* ids[] = {"home", "instances", "details", "store", "servers", "networks",
                         "profiles", "skins", "stats", "console", "crashes", "settings"};
    const auto secs = sidebar::sections();
    ASSERT_EQ(secs.size(), 3u);
    EXPECT_STREQ(secs[0].title, "ИГРА");
    EXPECT_STREQ(secs[1].title, "ИГРОК");
    EXPECT_STREQ(secs[2].title, "СИСТЕМА");
    std::vector<int> pages;
    for (const auto& s : secs)
        for (const auto& e : s.entries) {
            pages.push_back(e.page);
            if (e.hideKey) EXPECT_STREQ(e.hideKey, ids[e.page]);
            else EXPECT_TRUE(e.page == 0 || e.page == 1 || e.page == 11) << e.label;
        }
    EXPECT_EQ(pages, (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_STREQ(secs[0].entries[4].icon, mc::ui::icon::network);
    EXPECT_STREQ(secs[1].entries[0].icon, mc::ui::icon::circle_user);
    EXPECT_STREQ(secs[2].entries[1].icon, mc::ui::icon::bug);
    EXPECT_EQ(mc::ui::icon::cp::network, 0xE129);
    EXPECT_EQ(mc::ui::icon::cp::circle_user, 0xE466);
    EXPECT_EQ(mc::ui::icon::cp::bug, 0xE20C);
}

TEST(SidebarModel, HiddenTabs) {
    const std::vector<std::string> all = shownLabels(json());
    EXPECT_EQ(all.size(), 11u);
    auto v = shownLabels(json::array({"store", "skins", "home"}));
    EXPECT_EQ(std::set<std::string>(v.begin(), v.end()).count("Магазин"), 0u);
    EXPECT_EQ(std::count(v.begin(), v.end(), "Скины"), 0);
    EXPECT_EQ(std::count(v.begin(), v.end(), "Главная"), 1);  // has no hide key
    EXPECT_EQ(v.size(), 9u);
    // Cannot be hidden.
    EXPECT_EQ(shownLabels(json::array({"instances", "settings", "details"})).size(), 11u);
    // Wrong types hide nothing; non-strings never match.
    EXPECT_EQ(shownLabels(json("store")).size(), 11u);
    EXPECT_EQ(shownLabels(json::object({{"store", true}})).size(), 11u);
    EXPECT_EQ(shownLabels(json::array({json::array({"store"}), 3, nullptr, true, "Store", "console"})).size(), 10u);
}

TEST(SidebarModel, ActiveAndDots) {
    EXPECT_TRUE(sidebar::isActive(1, 1));
    EXPECT_TRUE(sidebar::isActive(1, 2));  // details lights "Мои сборки"
    EXPECT_FALSE(sidebar::isActive(0, 2));
    EXPECT_FALSE(sidebar::isActive(3, 1));
    EXPECT_TRUE(sidebar::isActive(11, 11));

    EXPECT_TRUE(sidebar::showsDot(9, 1, 0));
    EXPECT_FALSE(sidebar::showsDot(9, 0, 2));   // preparing
    EXPECT_FALSE(sidebar::showsDot(9, 2, 2));   // exited
    EXPECT_FALSE(sidebar::showsDot(9, -1, 2));  // no session
    EXPECT_TRUE(sidebar::showsDot(5, -1, 2));
    EXPECT_FALSE(sidebar::showsDot(5, 1, 1));   // connecting
    EXPECT_FALSE(sidebar::showsDot(0, 1, 2));
}

TEST(SidebarModel, ProfileCard) {
    auto none = sidebar::profileCard(nullptr);
    EXPECT_FALSE(none.hasProfile);
    EXPECT_EQ(none.title, "Нет профиля");
    EXPECT_EQ(none.subtitle, "Нажмите, чтобы создать");

    mc::Profile off;
    off.name = "Steve";
    auto c = sidebar::profileCard(&off);
    EXPECT_EQ(c.title, "Steve");
    EXPECT_EQ(c.subtitle, "Офлайн");
    EXPECT_EQ(c.headName, "Steve");

    mc::Profile ms;
    ms.name = "Мой аккаунт";
    ms.type = "microsoft";
    ms.authData = json::object();  // no "name": the head of the profile's name
    c = sidebar::profileCard(&ms);
    EXPECT_EQ(c.headName, "Мой аккаунт");
    EXPECT_EQ(c.title, "Мой аккаунт");
    ms.authData["name"] = "Notch";
    c = sidebar::profileCard(&ms);
    EXPECT_EQ(c.headName, "Notch");
    EXPECT_EQ(c.title, "Мой аккаунт");
    EXPECT_EQ(c.subtitle, "Microsoft");
    ms.authData["meta"] = {{"demo", true}};
    EXPECT_EQ(sidebar::profileCard(&ms).subtitle, "Microsoft (демо)");
    ms.authData["name"] = 5;  // wrong type: the profile's name
    EXPECT_EQ(sidebar::profileCard(&ms).headName, "Мой аккаунт");
}

// Every entry fits between the header and the bottom block at every size and
// scale the window allows; the captions and the full column go first.
TEST(SidebarModel, LayoutKeepsEveryEntryInView) {
    struct Case {
        float w, h, scale;
        bool iconsOnly, captions;
    };
    const Case cases[] = {
        {1180, 720, 1.0f, false, true},    // the size the program opens with
        {1600, 1000, 1.0f, false, true},
        {1180, 720, 0.75f, false, true},
        {900, 600, 1.0f, false, false},    // short: no captions
        {1600, 1000, 1.5f, false, true},
        {1180, 720, 1.5f, true, false},    // narrow for its scale: the icon column
        {900, 600, 1.5f, true, false},
        {900, 600, 1.6f, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " @" << c.scale);
        const auto l = sidebar::layout(c.w, c.h, c.scale, 11, 3);
        EXPECT_EQ(l.iconsOnly, c.iconsOnly);
        EXPECT_EQ(l.captions, c.captions);
        EXPECT_FALSE(l.scrolls);
        const float needed = l.header + (l.captions ? 3 * l.caption : 0) + 11 * (l.row + l.gap) + 2 * l.sectionGap +
                             l.bottom;
        EXPECT_LE(needed * c.scale, c.h + 0.5f);
        EXPECT_GE(l.row * c.scale, 24.0f);  // still a row to point at
        EXPECT_LE(l.width * c.scale, c.w * 0.27f);
        if (c.iconsOnly) EXPECT_LT(l.width, 100);
    }
    // fewer entries (hidden tabs) give the rows more room, up to their full height
    EXPECT_FLOAT_EQ(sidebar::layout(900, 600, 1.0f, 5, 3).row, 38);
    EXPECT_TRUE(sidebar::layout(900, 600, 1.0f, 5, 3).captions);
    EXPECT_EQ(sidebar::layout(900, 600, 1.0f, json::array({"store", "servers"})).captions,
              sidebar::layout(900, 600, 1.0f, 9, 3).captions);
    // far past the largest scale the rows stop shrinking and the list scrolls
    EXPECT_TRUE(sidebar::layout(900, 600, 3.0f, 11, 3).scrolls);
}

} // namespace
