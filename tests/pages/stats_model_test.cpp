// The statistics page's figures from a statistics document: rows, subtitles,
// values of the wrong type, bars, the scope selector and the reset text.

#include <gtest/gtest.h>

#include <optional>

#include "pages/stats_model.h"

namespace mc::pages::stats {
namespace {

using nlohmann::json;

std::optional<Instance> knownFabric(const std::string& id) {
    if (id != "fab") return std::nullopt;
    Instance i;
    i.id = id;
    i.mcVersion = "1.20.1";
    i.loaderType = "fabric";
    return i;
}

TEST(StatsFigures, RowsSubtitlesAndSums) {
    const json doc = json::parse(R"({
        "totalPlaytime": 7260,
        "instances": {
            "fab": {"name": "Фабрика", "playtime": 3600},
            "gone": {"name": "Старая", "playtime": 60},
            "Vanilla": {"name": "Vanilla", "playtime": 3000},
            "noname": {"playtime": 1},
            "notime": {"name": "Без времени"},
            "badtypes": {"name": 5, "playtime": "много"},
            "broken": 12
        },
        "versions": {"1.20.1": 3600, "1.16.5": 3000, "text": "x", "obj": {}, "arr": [1]},
        "servers": {"mc.a.net": 100, "mc.b.net": 250, "bad": "5", "worse": [5]}
    })");
    const Figures f = figures(doc, &knownFabric);
    EXPECT_EQ(f.totalSeconds, 7260);

    ASSERT_EQ(f.instanceRows.size(), 6u);  // the member that is not an object is skipped
    EXPECT_EQ(f.instanceRows[0].name, "Фабрика");
    EXPECT_EQ(f.instanceRows[0].subtitle, "1.20.1  •  Fabric");
    EXPECT_EQ(f.instanceRows[1].name, "Vanilla");
    EXPECT_EQ(f.instanceRows[1].subtitle, "Без модов");
    EXPECT_EQ(f.instanceRows[2].name, "Старая");
    EXPECT_EQ(f.instanceRows[2].subtitle, "удалена");
    EXPECT_EQ(f.instanceRows[3].name, "noname");  // listed under its id
    for (std::size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(f.instanceRows[i].seconds, 0);
        EXPECT_TRUE(f.instanceRows[i].name == "Без времени" || f.instanceRows[i].name == "badtypes")
            << f.instanceRows[i].name;
    }
    EXPECT_EQ(favouriteInstance(f), "Фабрика");

    ASSERT_EQ(f.versionRows.size(), 2u);
    EXPECT_EQ(f.versionRows[0].name, "1.20.1");
    EXPECT_EQ(f.versionRows[1].seconds, 3000);
    ASSERT_EQ(f.serverRows.size(), 2u);
    EXPECT_EQ(f.serverRows[0].name, "mc.b.net");
    EXPECT_EQ(f.serverSeconds, 350);  // the sum of the listed rows only
}

TEST(StatsFigures, EmptyAndOddDocuments) {
    for (const json& doc : {json::object(), json(), json::parse(R"({"totalPlaytime": "x", "instances": []})"),
                            json::parse(R"({"totalPlaytime": 1e300})")}) {
        const Figures f = figures(doc, {});
        EXPECT_TRUE(f.instanceRows.empty() && f.versionRows.empty() && f.serverRows.empty()) << doc;
        EXPECT_EQ(f.serverSeconds, 0);
        EXPECT_EQ(favouriteInstance(f), "Нет данных");
    }
    EXPECT_EQ(figures(json::parse(R"({"totalPlaytime": 1e300})"), {}).totalSeconds,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(figures(json::parse(R"({"totalPlaytime": 90.7})"), {}).totalSeconds, 90);
}

TEST(StatsFigures, Bars) {
    EXPECT_FLOAT_EQ(barWidth(100, 100, 300, 4), 300);  // the first row fills the width
    EXPECT_FLOAT_EQ(barWidth(50, 100, 300, 4), 150);
    EXPECT_FLOAT_EQ(barWidth(0, 100, 300, 4), 4);      // no time: the minimum
    EXPECT_FLOAT_EQ(barWidth(0, 0, 300, 4), 4);        // the first row at 0: every bar minimal
    EXPECT_FLOAT_EQ(barWidth(1, 100000, 300, 4), 4);
}

TEST(StatsScope, SelectorAndResetMessage) {
    Profile a, b;
    a.id = "pa";
    a.name = "Алекс";
    b.id = "pb";
    b.name = "Стив";
    const std::vector<Profile> profiles{a, b};
    EXPECT_EQ(scopeLabels(profiles), (std::vector<std::string>{"Все профили", "Алекс", "Стив"}));
    EXPECT_EQ(scopeIndex(profiles, ""), 0);
    EXPECT_EQ(scopeIndex(profiles, "pb"), 2);
    EXPECT_EQ(scopeIndex(profiles, "gone"), 0);
    EXPECT_EQ(scopeAt(profiles, 0), "");
    EXPECT_EQ(scopeAt(profiles, 1), "pa");
    EXPECT_EQ(scopeAt(profiles, 3), "");

    EXPECT_EQ(resetMessage("", "Все профили"), "Будет удалена вся статистика. Действие нельзя отменить.");
    EXPECT_EQ(resetMessage("pa", "Алекс"),
              "Будет удалена статистика профиля «Алекс». Действие нельзя отменить.");
}

TEST(StatsScope, ReloadEveryThirtySeconds) {
    EXPECT_TRUE(reloadDue(0.0, -100.0));  // the first draw
    EXPECT_FALSE(reloadDue(29.9, 0.0));
    EXPECT_FALSE(reloadDue(30.0, 0.0));
    EXPECT_TRUE(reloadDue(30.1, 0.0));
}

TEST(StatsTiles, InARowWithIconsWithoutThemOrOneUnderAnother) {
    // gap 14 units; text 100 px; with its icon a tile needs 90 units + text, without 32 units + text
    const struct {
        float available, scale;
        int columns;
        bool icons;
    } cases[] = {
        {700, 1.0f, 3, true},   // 224 each: 190 needed
        {598, 1.0f, 3, true},   // 190 each exactly
        {500, 1.0f, 3, false},  // 157: only the text
        {420, 1.0f, 1, true},   // 130.7 leaves 98.7 px for 100 px of text: stacked
        {390, 1.0f, 1, true},   // 120.7 < 132: one column of 390
        {480, 1.5f, 1, true},   // 900×600 at 1.5: 146 < 148 -> stacked, 480 >= 235
        {200, 1.5f, 1, false},  // stacked and narrower than the icon needs
    };
    for (const auto& c : cases) {
        const TileLayout t = tileLayout(c.available, 14 * c.scale, c.scale, 100);
        const float needed = (t.icons ? kTileTextWithIcon + kTileRightPad : kTileTextAlone + kTileRightPad) * c.scale + 100;
        EXPECT_EQ(t.columns, c.columns) << c.available << " at " << c.scale;
        EXPECT_EQ(t.icons, c.icons) << c.available << " at " << c.scale;
        const float width = t.columns == 3 ? (c.available - 28 * c.scale) / 3 : c.available;
        EXPECT_FLOAT_EQ(t.width, width) << c.available;
        // whatever the choice, a tile holds its text unless even a stacked one cannot
        if (t.columns == 3 || t.icons) {
            EXPECT_GE(t.width + 0.5f, needed) << c.available << " at " << c.scale;
        }
    }
}

// The figures are derived once per change of what they come from, not once a
// frame or a read: the page asks for them every frame and reads every 30 s.
TEST(StatsFiguresCache, DerivedAgainOnlyWhenTheDocumentOrTheInstancesChange) {
    const json first = json::parse(R"({"totalPlaytime": 3600, "instances": {"fab": {"name": "Ф", "playtime": 3600}},
                                       "versions": {"1.20.1": 3600}, "servers": {}})");
    json second = first;
    second["versions"]["1.16.5"] = 60;
    FiguresCache cache;
    const struct {
        const char* step;
        std::optional<json> read;  // a read before the frame
        std::uint64_t instances;   // the instances' revision at the frame
        std::uint64_t derivations;
        std::size_t versionRows;
    } steps[] = {
        {"first frame", first, 1, 1, 1},
        {"next frame", std::nullopt, 1, 1, 1},
        {"the same document read again", first, 1, 1, 1},
        {"an instance changed", std::nullopt, 2, 2, 1},
        {"a game booked", second, 2, 3, 2},
        {"frames after", std::nullopt, 2, 3, 2},
    };
    for (const auto& s : steps) {
        if (s.read) cache.read(*s.read);
        const Figures& f = cache.get(s.instances, &knownFabric);
        const Figures& again = cache.get(s.instances, &knownFabric);
        EXPECT_EQ(&f, &again) << s.step;
        EXPECT_EQ(cache.derivations(), s.derivations) << s.step;
        EXPECT_EQ(f.versionRows.size(), s.versionRows) << s.step;
        EXPECT_EQ(f.instanceRows.at(0).duration, "1 ч.") << s.step;  // formatted once, with the rows
    }
}

} // namespace
} // namespace mc::pages::stats
