// The console's line list: level filter, clear mark over a moving window of
// lines, case-blind text filter, copied text, session lookup and status line.

#include <gtest/gtest.h>

#include "core/base/text.h"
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

// A view made at once from lines a session keeps: total lines ever added, the
// copied ones the newest.
View viewOf(std::vector<OutputLine> copied, std::uint64_t total, std::uint64_t clearMark, int level,
            const std::string& filter) {
    View v;
    v.setFilter(level, filter);
    OutputDelta d;
    d.end = total;
    d.first = d.kept = total - copied.size();
    d.lines = std::move(copied);
    v.update(std::move(d), clearMark);
    return v;
}

std::vector<std::string> shown(const View& v) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.visibleCount(); ++i) out.push_back(v.visibleLine(i).text);
    return out;
}

// A long line is drawn to a screen's worth of characters, cut between whole
// UTF-8 sequences, with what is left out counted in bytes.
TEST(ConsoleModel, LongLinesAreCutToAScreensWorth) {
    const std::string cyrillic = "абвгдеёжзи";  // 10 characters, 20 bytes
    const struct {
        const char* name;
        std::string text;
        std::size_t maxChars;
        std::string head;
        std::size_t hidden;
    } rows[] = {
        {"short", "abc", 10, "abc", 0},
        {"exactly the screen", "abcde", 5, "abcde", 0},
        {"one past", "abcdef", 5, "abcde", 1},
        {"two-byte letters past", cyrillic, 4, "абвг", 12},
        {"two-byte letters that fit", cyrillic, 10, cyrillic, 0},
        {"four-byte sign at the cut", "ab\xF0\x9F\x98\x80" "cd", 3, "ab\xF0\x9F\x98\x80", 2},
        {"60 KB", std::string(60000, 'x'), 152, std::string(152, 'x'), 60000 - 152},
        {"nothing drawn", "abc", 0, "", 3},
    };
    for (const auto& r : rows) {
        const ShownLine part = shownLine(r.text, r.maxChars);
        EXPECT_EQ(part.head, r.head) << r.name;
        EXPECT_EQ(part.hiddenBytes, r.hidden) << r.name;
    }
    EXPECT_EQ(cutMark(60000 - 152), " … ещё 58,4 КБ");
}

TEST(ConsoleModel, ClearMarkCountsEveryLineEverAppended) {
    // 10000 lines appended, the last 6000 retained: the first copied is number 4000
    View v = viewOf(numbered(4000, 10000), 10000, 9995, 0, "");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v.visibleLine(0).text, "line 9995");
    EXPECT_EQ(visibleText(v), "line 9995\nline 9996\nline 9997\nline 9998\nline 9999\n");

    // a mark older than the window hides nothing
    EXPECT_EQ(viewOf(numbered(4000, 10000), 10000, 100, 0, "").size(), 6000u);
    // a mark at the counter hides everything received so far
    v = viewOf(numbered(4000, 10000), 10000, 10000, 0, "");
    EXPECT_EQ(v.size(), 0u);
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
    auto texts = [&](std::initializer_list<int> at) {
        std::vector<std::string> out;
        for (int i : at) out.push_back(in[static_cast<std::size_t>(i)].text);
        return out;
    };
    EXPECT_EQ(shown(viewOf(in, 5, 0, 0, "мир")), texts({0, 1, 3, 4}));
    EXPECT_EQ(shown(viewOf(in, 5, 0, 1, "МИР")), texts({0, 3, 4}));
    EXPECT_EQ(visibleText(viewOf(in, 5, 0, 2, "")), "[main/WARN]: мир не найден\n");
    View v = viewOf(in, 5, 0, 3, "мир");
    EXPECT_EQ(v.visibleCount(), 0u);
    EXPECT_EQ(visibleText(v), "");
    // only the lines after the clear mark are kept
    EXPECT_EQ(shown(viewOf(in, 5, 3, 0, "")), texts({3, 4}));
}

// The view kept line by line shows what filtering all the session's kept
// lines at once shows, through new lines in pieces of any size, filter
// changes, a clear mark and the session dropping old lines by count and by
// bytes.
TEST(ConsoleModel, IncrementalViewMatchesAFullFilter) {
    GameSession session;
    const char* words[] = {"Загрузка МИРА", "мир не найден", "Chunk error", "plain text", "ERROR in line"};
    std::uint64_t added = 0;
    auto add = [&](std::size_t count, std::size_t size) {
        for (std::size_t i = 0; i < count; ++i, ++added) {
            std::string text = std::to_string(added) + " " + words[added % 5];
            if (text.size() < size) text.resize(size, '.');
            session.appendLine({static_cast<std::uint8_t>(added % 5), text});
        }
    };
    // the same filters over every kept line after the mark
    auto full = [&](int level, const std::string& filter, std::uint64_t clearMark) {
        const auto kept = session.lines(0);
        const std::uint64_t base = static_cast<std::uint64_t>(session.revision.load()) - kept.size();
        std::vector<std::string> out;
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (base + i >= clearMark && passesLevel(level, kept[i].kind) &&
                util::containsIgnoreCase(kept[i].text, filter))
                out.push_back(kept[i].text);
        return out;
    };
    struct Step {
        const char* name;
        std::size_t count, size;  // lines added, each at least size bytes
        int level;
        std::string filter;
        bool clear;  // hide the lines so far
    };
    const Step steps[] = {
        {"nothing yet", 0, 0, 0, "", false},
        {"a few lines", 7, 0, 0, "", false},
        {"a filter on the kept lines", 0, 0, 0, "мир", false},
        {"new lines through the filter", 3000, 0, 0, "мир", false},
        {"level and text", 1, 0, 3, "error", false},
        {"past the line count", 4000, 0, 3, "error", false},
        {"cleared", 0, 0, 3, "error", true},
        {"after the clear", 12, 0, 0, "", false},
        {"cleared twice", 5, 0, 2, "", true},
        {"long lines past the byte budget", 400, 60000, 1, "загрузка", false},
        {"more than the session keeps at once", 7000, 0, 0, "1", false},
        {"no filter", 1, 0, 0, "", false},
    };
    View view;
    std::uint64_t clearMark = 0;
    for (std::size_t pieces : {1u, 3u}) {
        for (const Step& step : steps) {
            // lines may arrive between two looks in several pieces or in one
            for (std::size_t p = 0; p < pieces; ++p) {
                add(step.count / pieces + (p == 0 ? step.count % pieces : 0), step.size);
                view.update(session.linesFrom(view.next()), clearMark);
            }
            if (step.clear) {
                clearMark = static_cast<std::uint64_t>(session.revision.load());
                view.update(session.linesFrom(view.next()), clearMark);
            }
            view.setFilter(step.level, step.filter);
            const auto want = full(step.level, step.filter, clearMark);
            ASSERT_EQ(view.visibleCount(), want.size()) << step.name << ", pieces " << pieces;
            EXPECT_EQ(shown(view), want) << step.name << ", pieces " << pieces;
        }
    }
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
