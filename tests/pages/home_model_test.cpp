// The home page's quick launch, play button, recent row and summary tiles.

#include <gtest/gtest.h>

#include "launch/preparing.h"
#include "pages/home_model.h"

namespace mc::pages::home {
namespace {

using nlohmann::json;

// The order matters: the expected positions below index into this list (1.21.1 is 0, 1.20.1 is 1,
// 1.16.5 is 2), and a version that is not listed falls back to playing the first entry.
const std::vector<std::string> kList = {"1.21.1", "1.20.1", "1.16.5"};

// The loader is written "Fabric" with a capital, and its version differs from every loader version
// the tests store, so a request shows whether its values came from the instance or from the stored
// choice.
Instance modded() {
    Instance i;
    i.id = "mods-1";
    i.name = "Моды";
    i.mcVersion = "1.20.1";
    i.loaderType = "Fabric";
    i.loaderVersion = "0.15.11";
    return i;
}

TEST(HomeQuickLaunch, VersionModeResolution) {
    // The stored choice, the list and the latest release go into resolve; the other fields are
    // what must come out. The four stored strings are the instance id or "Vanilla", the game
    // version, the loader and the loader version.
    struct Case {
        const char* what;
        Stored stored;
        std::vector<std::string> list;
        std::string latest;
        std::string value;
        int pos;
        std::string play;
        int loader;
    };
    // The value shown and the version played are separate results. With "b1.7.3" stored, the list
    // has no match, so the value stays "b1.7.3" while the position falls to 0 and the game played
    // is 1.21.1. Without a list there is no position at all, hence -1. A stored loader must match
    // exactly: "forge" gives 3, but "Fabric" with its capital gives 0.
    const std::vector<Case> cases = {
        {"first start, list loaded: the latest release", {}, kList, "1.21.1", "1.21.1", 0, "1.21.1", 0},
        {"first start, list still loading: nothing to play", {}, {}, "", "", -1, "", 0},
        {"a listed version", {"Vanilla", "1.16.5", "forge", ""}, kList, "1.21.1", "1.16.5", 2, "1.16.5", 3},
        {"an unlisted version is shown and played as the first", {"Vanilla", "b1.7.3", "quilt", ""}, kList,
         "1.21.1", "b1.7.3", 0, "1.21.1", 2},
        {"no list: the stored version as it is", {"Vanilla", "1.12.2", "neoforge", ""}, {}, "", "1.12.2", -1,
         "1.12.2", 4},
        {"an unknown loader is vanilla", {"Vanilla", "1.20.1", "Fabric", ""}, kList, "", "1.20.1", 1, "1.20.1", 0},
        {"latest release missing from a filtered list", {}, kList, "24w14a", "24w14a", 0, "1.21.1", 0},
    };
    // Each row is in version mode, so passing no instance is normal here and must not raise
    // forgetInstance.
    for (const Case& c : cases) {
        const Choice ch = resolve(c.stored, std::nullopt, c.list, c.latest);
        EXPECT_FALSE(ch.instance) << c.what;
        EXPECT_FALSE(ch.forgetInstance) << c.what;
        EXPECT_EQ(ch.versionValue, c.value) << c.what;
        EXPECT_EQ(ch.versionPos, c.pos) << c.what;
        EXPECT_EQ(ch.playVersion, c.play) << c.what;
        EXPECT_EQ(ch.loaderPos, c.loader) << c.what;
    }
}

TEST(HomeQuickLaunch, StoredInstanceFoundOrForgotten) {
    // The stored version and loader differ from the instance's own, so a mix-up between the two
    // sources would show.
    const Stored stored{"mods-1", "1.16.5", "forge", "47.2.0"};
    const Choice found = resolve(stored, modded(), kList, "1.21.1");
    ASSERT_TRUE(found.instance);
    EXPECT_EQ(found.instance->id, "mods-1");
    EXPECT_FALSE(found.forgetInstance);

    // Only the lookup result changes from the case above. The choice falls back to version mode
    // with the stored 1.16.5, not with the first listed version.
    const Choice gone = resolve(stored, std::nullopt, kList, "1.21.1");
    EXPECT_FALSE(gone.instance);
    EXPECT_TRUE(gone.forgetInstance);  // the page then stores "Vanilla"
    EXPECT_EQ(gone.playVersion, "1.16.5");

    // "Vanilla" never asks the store, whatever it would answer
    const Choice vanilla = resolve(Stored{}, modded(), kList, "1.21.1");
    // A default Stored counts as version mode, so the instance handed in alongside it is ignored.
    EXPECT_FALSE(vanilla.instance);
    EXPECT_FALSE(vanilla.forgetInstance);
}

TEST(HomeQuickLaunch, RequestsOfBothModes) {
    // instance mode: everything from the instance, its own loader version
    const Choice inst = resolve(Stored{"mods-1", "1.16.5", "forge", "47.2.0"}, modded(), kList, "1.21.1");
    // The second argument is a loader version meant for version mode. Here 47.2.0 goes in and the
    // instance's 0.15.11 must come out.
    const LaunchRequest a = playRequest(inst, "47.2.0");
    EXPECT_EQ(a.instanceId, "mods-1");
    EXPECT_EQ(a.instanceName, "Моды");
    EXPECT_EQ(a.mcVersion, "1.20.1");
    // The instance's "Fabric" is recognised despite the capital, unlike the same spelling in a
    // stored choice.
    EXPECT_EQ(a.loader, LoaderType::Fabric);
    EXPECT_EQ(a.loaderVersion, "0.15.11");

    // version mode: the shared folder with the chosen version and loader
    const Choice ver = resolve(Stored{"Vanilla", "1.16.5", "forge", "36.2.39"}, std::nullopt, kList, "1.21.1");
    // Without an instance the loader version passed in is the one used.
    const LaunchRequest b = playRequest(ver, "36.2.39");
    EXPECT_EQ(b.instanceId, "Vanilla");
    EXPECT_EQ(b.instanceName, "Vanilla");
    EXPECT_EQ(b.mcVersion, "1.16.5");
    EXPECT_EQ(b.loader, LoaderType::Forge);
    EXPECT_EQ(b.loaderVersion, "36.2.39");

    // Both modes must leave these fields alike: no server to join, the standard Minecraft port,
    // and no file check.
    for (const LaunchRequest& r : {a, b}) {
        EXPECT_EQ(r.profileId, "");  // the App fills it in
        EXPECT_EQ(r.serverHost, "");
        EXPECT_EQ(r.serverPort, 25565);
        EXPECT_FALSE(r.verifyFiles);
    }
}

TEST(HomeQuickLaunch, PlayButtonState) {
    const Choice inst = resolve(Stored{"mods-1", "", "vanilla", ""}, modded(), {}, "");
    // No list and no stored version leave playVersion empty, which is what disables the button.
    const Choice none = resolve(Stored{}, std::nullopt, {}, "");
    const Choice ver = resolve(Stored{}, std::nullopt, kList, "1.21.1");
    EXPECT_EQ(playButton(inst, false), PlayButton::Play);  // an instance needs no version list
    EXPECT_EQ(playButton(none, false), PlayButton::Disabled);
    EXPECT_EQ(playButton(ver, false), PlayButton::Play);
    // A launch in progress outranks the other states, so even the choice with nothing to play
    // shows Launching.
    for (const Choice* c : {&inst, &none, &ver}) EXPECT_EQ(playButton(*c, true), PlayButton::Launching);
}

// The chosen instance (and its card) cannot be played while it is being
// prepared; the version mode and other instances can.
TEST(HomeQuickLaunch, PlayHeldWhileTheInstanceIsPrepared) {
    const Choice inst = resolve(Stored{"mods-1", "", "vanilla", ""}, modded(), {}, "");
    const Choice ver = resolve(Stored{}, std::nullopt, kList, "1.21.1");
    Instance other = modded();
    // Only the id differs from the prepared instance, so the hold has to go by id.
    other.id = "other";
    {
        // The mark lasts as long as this object, so it needs a name and the enclosing block; an
        // unnamed result would be dropped at the end of the statement. playButton and canPlay are
        // not handed the mark: they find it through shared state.
        const auto busy = preparing::markInstance(inst.instance->id);
        EXPECT_EQ(playButton(inst, false), PlayButton::Disabled);
        EXPECT_EQ(playButton(ver, false), PlayButton::Play);
        EXPECT_FALSE(canPlay(*inst.instance, false));
        EXPECT_TRUE(canPlay(other, false));
    }
    // The block has ended and released the mark, so the same choice is playable again without
    // being resolved anew.
    EXPECT_EQ(playButton(inst, false), PlayButton::Play);
    EXPECT_TRUE(canPlay(*inst.instance, false));
    EXPECT_FALSE(canPlay(*inst.instance, true));
}

TEST(HomeRecent, ColumnsFollowTheContentWidth) {
    // The default limit is exact: at 1100 there are three columns, one unit more gives the fourth.
    // The count also never exceeds the number of instances, as the next cases show.
    EXPECT_EQ(recentCount(5, 1100), 3u);
    EXPECT_EQ(recentCount(5, 1101), 4u);
    EXPECT_EQ(recentCount(2, 1400), 2u);
    EXPECT_EQ(recentCount(0, 900), 0u);
    // Three cards have two gaps of 14 between them, so 28 is taken off before dividing; four cards
    // with gaps of 21 lose 63.
    EXPECT_FLOAT_EQ(recentCardWidth(1100, 14), (1100 - 28) / 3.0f);
    EXPECT_FLOAT_EQ(recentCardWidth(1242, 21), (1242 - 63) / 4.0f);
    // a narrow page drops columns rather than squeeze the names
    EXPECT_EQ(recentCount(5, 604, 14, 260), 2u);
    // Two cards of at least 260 and one gap need 534, three would need 808, so 604 holds two of
    // 295 each.
    EXPECT_FLOAT_EQ(recentCardWidth(604, 14, 260), (604 - 14) / 2.0f);
    EXPECT_EQ(recentCount(5, 400, 21, 390), 1u);
}

TEST(HomeSummary, TilesStackWhereAValueWouldNotFit) {
    struct Case {
        float width, need;
        int columns;
    };
    // Four tiles of 200 and three gaps of 14 take 842, two tiles and one gap take 414. One unit
    // less drops to the next layout. Three columns are not used: 841 would hold them (628) but
    // gives two. Below the needed width one column remains.
    for (const Case& c : {Case{1000, 200, 4}, Case{842, 200, 4}, Case{841, 200, 2}, Case{414, 200, 2},
                          Case{413, 200, 1}, Case{100, 200, 1}})
        EXPECT_EQ(tileColumns(c.width, 14, c.need), c.columns) << c.width;
}

TEST(HomeSummary, TilesFromStatistics) {
    // The JSON object keeps its keys sorted, so "a-id" comes before "b-id" although it is written
    // second.
    const json stats = {
        {"totalPlaytime", 7260},
        {"instances",
         {{"b-id", {{"name", "Второй"}, {"playtime", 600}}},
          {"a-id", {{"name", "Первый"}, {"playtime", 600}}},
          {"c-id", {{"playtime", 30}}}}},
        {"servers", {{"mc.example.org", 100}, {"play.example.net", 5}}},
    };
    const auto t = tiles(stats, 7);
    // 7260 seconds are 2 × 3600 + 60.
    EXPECT_EQ(t[0].value, "2 ч. 1 мин.");
    EXPECT_STREQ(t[0].caption, "Время в игре");
    EXPECT_EQ(t[1].value, "Первый");  // equal times: the first id wins
    EXPECT_STREQ(t[1].caption, "Любимая сборка");
    // This is the count passed in, not the three instances in the statistics.
    EXPECT_EQ(t[2].value, "7");
    EXPECT_STREQ(t[2].caption, "Сборок");
    // Servers are counted by entry; their times play no part.
    EXPECT_EQ(t[3].value, "2");
    EXPECT_STREQ(t[3].caption, "Серверов посещено");
    EXPECT_EQ(t[0].colour, TileColour::Accent);
    EXPECT_EQ(t[1].colour, TileColour::Danger);
    EXPECT_EQ(t[2].colour, TileColour::Success);
    EXPECT_EQ(t[3].colour, TileColour::Info);
}

TEST(HomeSummary, EmptyAndDamagedStatisticsNeverFail) {
    const auto empty = tiles(json::object(), 0);
    EXPECT_EQ(empty[0].value, "0 сек.");
    EXPECT_EQ(empty[1].value, "—");
    EXPECT_EQ(empty[2].value, "0");
    EXPECT_EQ(empty[3].value, "0");

    // Values of the wrong type count as nothing instead of throwing. The text "100" does not beat
    // the number 50, so "b" is the favourite.
    const json damaged = {
        {"totalPlaytime", "много"},
        {"instances",
         {{"a", "not an object"},
          {"b", {{"name", 42}, {"playtime", 50}}},
          {"c", {{"name", "Строка"}, {"playtime", "100"}}},
          {"d", {{"name", "Ноль"}, {"playtime", 0}}}}},
        {"servers", json::array({"x", "y", "z"})},
    };
    const auto t = tiles(damaged, 1);
    EXPECT_EQ(t[0].value, "0 сек.");
    EXPECT_EQ(t[1].value, "b");  // a name that is no text: the id
    EXPECT_EQ(t[3].value, "3");  // a list counts its items
    // A plain number is neither an object nor a list, so it counts as no servers.
    EXPECT_EQ(tiles(json{{"servers", 5}}, 0)[3].value, "0");
    // An instance that was never played cannot be the favourite, even when it is the only one.
    EXPECT_EQ(favouriteInstance(json{{"instances", {{"d", {{"name", "Ноль"}, {"playtime", 0}}}}}}), "—");
}

TEST(HomeTexts, GreetingAndRunningTime) {
    EXPECT_EQ(greeting(std::string("Стив")), "Привет, Стив!");
    EXPECT_EQ(greeting(std::nullopt), "Добро пожаловать!");
    // Both times are in milliseconds and part seconds are dropped: 59999 gives 59.
    EXPECT_EQ(runningText(1000, 1000 + 59999), "  Игра запущена • 59 сек.");
    EXPECT_EQ(runningText(0, 3600 * 1000), "  Игра запущена • 1 ч.");
}

TEST(HomeBanner, GrowsWithItsTallestColumnAndKeepsThePlayButtonInside) {
    BannerInput in;
    in.titleHeight = 34;
    in.taglineHeight = 17;
    in.cellHeight = 60;  // caption and a selector
    for (const float scale : {0.75f, 1.0f, 1.5f}) {
        for (const float width : {400.0f, 560.0f, 700.0f, 1000.0f, 1300.0f}) {
            for (const float cell : {60.0f, 150.0f}) {  // a selector, or the failure with its retry
              for (const float note : {0.0f, 90.0f}) {  // and the reason the versions are missing, across the banner
                // Each pass works on a copy, so the unscaled heights in the original are still
                // there for the checks after the loops.
                BannerInput i = in;
                i.width = width * scale / 1.0f;
                i.scale = scale;
                i.cellHeight = cell * scale;
                i.noteHeight = note * scale;
                const Banner b = banner(i);
                SCOPED_TRACE(std::to_string(width) + " px at " + std::to_string(scale) + ", cell " + std::to_string(cell) +
                             ", note " + std::to_string(note));
                // the note lies below the columns, inside the banner, and left of the play button or above it
                if (note > 0) {
                    // The bottom of the last row is the columns' top plus rows - 1 steps plus one
                    // cell.
                    EXPECT_GE(b.noteTop, b.columnsTop + static_cast<float>(b.rows - 1) * b.rowStep + i.cellHeight);
                    EXPECT_LE(b.noteTop + i.noteHeight, b.height);
                    if (b.playBeside)
                        EXPECT_LE(b.pad + b.noteWidth, i.width - b.pad - b.playWidth);
                    else
                        EXPECT_LE(b.noteTop + i.noteHeight, b.playTop);
                    // as wide as the banner leaves it
                    EXPECT_GE(b.noteWidth, i.width - 2 * b.pad - b.playWidth - b.gap - 0.5f);
                }
                // every column ends inside the banner, above the play button when it has its own row
                const float lastRowTop = b.columnsTop + static_cast<float>(b.rows - 1) * b.rowStep;
                EXPECT_LE(lastRowTop + i.cellHeight, b.height);
                if (!b.playBeside) {
                    EXPECT_LE(lastRowTop + i.cellHeight, b.playTop);
                }
                // the play button is inside the banner
                EXPECT_GE(b.playTop, 0);
                EXPECT_LE(b.playTop + b.playHeight, b.height);
                // columns fit the width, and beside the button they stop before it
                const float columnsRight = b.pad + static_cast<float>(b.perRow) * b.columnWidth +
                                           static_cast<float>(b.perRow - 1) * b.gap;
                // A row of n columns has n - 1 gaps; half a pixel of excess is tolerated.
                EXPECT_LE(columnsRight, i.width - b.pad + 0.5f);
                if (b.playBeside) {
                    EXPECT_LE(columnsRight, i.width - b.pad - b.playWidth);
                }
                // rows do not overlap
                EXPECT_GE(b.rowStep, i.cellHeight);
              }
            }
        }
    }
    // the usual selector keeps the banner's usual height
    in.width = 1000;
    // By the sum below, a cell of 60 would need only 154 + 60 + 28 = 242, so 250 acts as a
    // minimum.
    EXPECT_FLOAT_EQ(banner(in).height, 250);
    in.cellHeight = 150;
    // A cell of 150 passes that minimum, and the banner grows to 332.
    EXPECT_FLOAT_EQ(banner(in).height, 154 + 150 + 28);
}

} // namespace
} // namespace mc::pages::home
