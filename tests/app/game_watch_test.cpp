// Launch texts and whose game owns the LAN port and the minimised window.

#include <gtest/gtest.h>

#include "app/game_watch.h"
#include "launch/game_session.h"
#include "launch/prepare.h"

namespace mc::app {
namespace {

TEST(LaunchTexts, TitleAndAssembly) {
    struct Case {
        std::string name, version;
        LoaderType loader;
        std::string title, assembly;
    };
    for (const Case& c : {
             Case{"Выживание", "1.20.1", LoaderType::Vanilla, "Запуск Выживание", "Выживание"},
             Case{"Моды", "1.20.1", LoaderType::NeoForge, "Запуск Моды", "Моды (neoforge)"},
             Case{"", "1.21.1", LoaderType::Vanilla, "Запуск 1.21.1", "Vanilla"},
             Case{"", "1.21.1", LoaderType::Fabric, "Запуск 1.21.1", "Vanilla (fabric)"},
             Case{"Vanilla", "1.16.5", LoaderType::Quilt, "Запуск Vanilla", "Vanilla (quilt)"},
         }) {
        LaunchRequest r;
        r.instanceName = c.name;
        r.mcVersion = c.version;
        r.loader = c.loader;
        EXPECT_EQ(launchTitle(r), c.title);
        EXPECT_EQ(launchAssembly(r), c.assembly);
    }
}

TEST(GameWatch, AnEarlierGameEndingLeavesTheNewerGamesPortAndWindow) {
    auto older = std::make_shared<GameSession>();
    auto newer = std::make_shared<GameSession>();
    GameWatch w;
    w.hiddenFor(older);
    w.lanOpened(older);
    // the newer game minimised the window again and opened its own world
    w.hiddenFor(newer);
    w.lanOpened(newer);

    EXPECT_FALSE(w.releaseLan(*older));
    EXPECT_FALSE(w.takeHidden(*older));
    EXPECT_TRUE(w.hidden());

    EXPECT_TRUE(w.releaseLan(*newer));
    EXPECT_TRUE(w.takeHidden(*newer));
    EXPECT_FALSE(w.hidden());
    EXPECT_FALSE(w.takeHidden(*newer));  // consumed once
}

TEST(GameWatch, TheOlderGameKeepsWhatItAloneHolds) {
    auto older = std::make_shared<GameSession>();
    auto newer = std::make_shared<GameSession>();
    GameWatch w;
    // minimised for the older game; the newer one started without hiding,
    // then the older one opened a world
    w.hiddenFor(older);
    w.lanOpened(older);
    EXPECT_FALSE(w.releaseLan(*newer));
    EXPECT_FALSE(w.takeHidden(*newer));
    EXPECT_TRUE(w.releaseLan(*older));
    EXPECT_TRUE(w.takeHidden(*older));
}

TEST(GameWatch, NobodysPortIsClearedByAnyExit) {
    auto game = std::make_shared<GameSession>();
    GameWatch w;
    EXPECT_TRUE(w.releaseLan(*game));
    EXPECT_FALSE(w.takeHidden(*game));
    {
        auto gone = std::make_shared<GameSession>();
        w.lanOpened(gone);
        w.hiddenFor(gone);
    }
    // an owner that no longer exists has had its exit already
    EXPECT_TRUE(w.releaseLan(*game));
    EXPECT_TRUE(w.takeHidden(*game));
}

} // namespace
} // namespace mc::app
