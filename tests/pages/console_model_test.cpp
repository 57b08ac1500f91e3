// The console's line list: level filter, clear mark over a moving window of
// lines, case-blind text filter, copied text, session lookup and status line.

#include <gtest/gtest.h>

#include "pages/console_model.h"

namespace mc::pages::console {
namespace {

std::vector<OutputLine> numbered(std::uint64_t from, std::uint64_t to) {
    std::vector<OutputLine> out;
    for (std::uint64_t i = from; i < to; ++i)
        out.push_back(OutputLine{static_cast<std::uint8_t>(i % 5), "line " + std::to_string(i)});
    return out;
}

TEST(ConsoleModel, LevelFilterTable) {
    // kinds 0 info, 1 warning, 2 error, 3 debug, 4 unmarked
    const bool want[4][5] = {
        {true, true, true, true, true},       // Все
        {true, false, false, true, true},     // Инфо
        {false, true, false, false, false},   // Предупреждения
        {false, false, true, false, false},   // Ошибки
    };
    for (int level = 0; level < 4; ++level)
        for (std::uint8_t kind = 0; kind < 5; ++kind)
            EXPECT_EQ(passesLevel(level, kind), want[level][kind]) << "level " << level << " kind " << int(kind);
}

TEST(ConsoleModel, ClearMarkCountsEveryLineEverAppended) {
    // 10000 lines appended, the last 6000 retained: the first copied is number 4000
    View v = rebuild(numbered(4000, 10000), 10000, 9995, 0, "");
    ASSERT_EQ(v.lines.size(), 5u);
    EXPECT_EQ(v.lines.front().text, "line 9995");
    EXPECT_EQ(visibleText(v), "line 9995\nline 9996\nline 9997\nline 9998\nline 9999\n");

    // a mark older than the window hides nothing
    EXPECT_EQ(rebuild(numbered(4000, 10000), 10000, 100, 0, "").lines.size(), 6000u);
    // a mark at the counter hides everything received so far
    v = rebuild(numbered(4000, 10000), 10000, 10000, 0, "");
    EXPECT_TRUE(v.lines.empty());
    EXPECT_EQ(visibleText(v), "");
}

TEST(ConsoleModel, FiltersCombineAndIgnoreCaseIncludingCyrillic) {
    std::vector<OutputLine> in = {
        {OutputInfo, "[main/INFO]: Загрузка МИРА"},
        {OutputWarning, "[main/WARN]: мир не найден"},
        {OutputError, "[main/ERROR]: Mир сломан"},  // Latin M: not the Cyrillic word
        {OutputDebug, "[main/DEBUG]: мир"},
        {OutputPlain, "plain МиР"},
    };
    View v = rebuild(in, 5, 0, 0, "мир");
    EXPECT_EQ(v.visible, (std::vector<int>{0, 1, 3, 4}));
    v = rebuild(in, 5, 0, 1, "МИР");
    EXPECT_EQ(v.visible, (std::vector<int>{0, 3, 4}));
    v = rebuild(in, 5, 0, 2, "");
    EXPECT_EQ(visibleText(v), "[main/WARN]: мир не найден\n");
    v = rebuild(in, 5, 0, 3, "мир");
    EXPECT_TRUE(v.visible.empty());
    EXPECT_EQ(visibleText(v), "");
    // indices point into the kept lines, after the clear mark
    v = rebuild(in, 5, 3, 0, "");
    EXPECT_EQ(v.visible, (std::vector<int>{0, 1}));
    EXPECT_EQ(v.lines[0].text, "[main/DEBUG]: мир");
}

TEST(ConsoleModel, ShownSessionIsTheRememberedOneElseTheNewestOfItsVersion) {
    auto make = [](const std::string& version) {
        auto s = std::make_shared<GameSession>();
        s->versionId = version;
        return s;
    };
    auto newer = make("1.20.1"), other = make("1.16.5"), older = make("1.20.1");
    const std::vector<std::shared_ptr<GameSession>> list = {newer, other, older};
    EXPECT_EQ(shownIndex(list, older.get(), "1.20.1"), 2);
    EXPECT_EQ(shownIndex(list, nullptr, "1.20.1"), 0);
    EXPECT_EQ(shownIndex(list, nullptr, "1.16.5"), 1);
    EXPECT_EQ(shownIndex(list, nullptr, "1.7.10"), -1);
    EXPECT_EQ(shownIndex({}, nullptr, ""), -1);

    older->instanceName = "Сборка";
    older->mcVersion = "1.20.1";
    older->state = GameSession::Running;
    EXPECT_EQ(pickerLabel(*older), "Сборка • 1.20.1  (запущена)");
    older->state = GameSession::Exited;
    EXPECT_EQ(pickerLabel(*older), "Сборка • 1.20.1");
}

TEST(ConsoleModel, StatusLine) {
    StatusFacts f{"Сборка", "1.20.1", "Алекс", GameSession::Running, -1, std::nullopt, ""};
    EXPECT_EQ(statusLine(f, 12), "Сборка 1.20.1  •  Алекс  •  запущена  •  12 строк");
    f.state = GameSession::Preparing;
    EXPECT_EQ(statusLine(f, 0), "Сборка 1.20.1  •  Алекс  •  подготовка  •  0 строк");
    f.state = GameSession::Exited;
    f.exitCode = 1;
    f.lanPort = 51234;
    f.server = "mc.example.org:25565";
    EXPECT_EQ(statusLine(f, 3),
              "Сборка 1.20.1  •  Алекс  •  завершена  •  код выхода 1  •  LAN-порт 51234  •  сервер "
              "mc.example.org:25565  •  3 строки");
    f.state = 7;
    f.lanPort.reset();
    f.server.clear();
    EXPECT_EQ(statusLine(f, 3), "Сборка 1.20.1  •  Алекс  •    •  код выхода 1  •  3 строки");
    EXPECT_EQ(saveName("Моя сборка"), "Моя сборка_console.log");
}

TEST(ConsoleModel, FollowingTheNewestLine) {
    const struct {
        bool autoScroll, following;
        float y, previous, max;
        bool newLines, forced;
        bool nowFollowing, scroll;
    } cases[] = {
        {true, true, 500, 500, 500, true, false, true, true},      // at the end, new lines: follow
        {true, true, 500, 500, 500, false, false, true, false},    // at the end, nothing new: idle
        {true, true, 500, 500, 514, false, false, true, true},     // a scroll bar raised the end: follow it
        {true, true, 300, 500, 514, false, false, false, false},   // the user scrolled up
        {true, false, 300, 300, 600, true, false, false, false},   // scrolled up: new lines do not pull
        {true, false, 598, 300, 600, false, false, true, true},    // back near the end: follows again
        {false, true, 500, 500, 600, true, false, true, false},    // switched off: never moves
        {true, false, 100, 100, 600, false, true, true, true},     // a session picked: to its end
        {true, true, 0, 0, 0, true, false, true, true},            // everything fits
        {true, true, 0, 0, 0, false, false, true, false},
    };
    for (const auto& c : cases) {
        const Follow f = follow(c.autoScroll, c.following, c.y, c.previous, c.max, c.newLines, c.forced);
        EXPECT_EQ(f.following, c.nowFollowing) << &c - cases;
        EXPECT_EQ(f.scroll, c.scroll) << &c - cases;
    }
}

} // namespace
} // namespace mc::pages::console
