// The settings page's decisions: tabs, tables, slider values, hidden tabs and
// the AI log tail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core/base/decimal_format.h"
#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "instances/data_location.h"
#include "pages/settings_model.h"
#include "store/repository.h"
#include "support/test_env.h"

namespace mc::pages::settings {
namespace {

using nlohmann::json;

TEST(SettingsModel, TabsAndTheirFallback) {
    EXPECT_EQ(sectionLabels(false), (std::vector<std::string>{"Minecraft", "Интерфейс", "ИИ", "Система"}));
    EXPECT_EQ(sectionLabels(true).back(), "Разработчик");
    EXPECT_EQ(clampSection(Developer, sectionLabels(true).size()), Developer);
    EXPECT_EQ(clampSection(Developer, sectionLabels(false).size()), Minecraft);  // the tab went away
    EXPECT_EQ(clampSection(-1, 4), 0);
}

TEST(SettingsModel, MemorySliderRangeAndStoredValue) {
    constexpr std::uint64_t GiB = 1ull << 30;
    EXPECT_EQ(ramSliderMax(3 * GiB), 2048);  // small machines still get 1..2 GiB
    EXPECT_EQ(ramSliderMax(2 * GiB), 2048);
    EXPECT_EQ(ramSliderMax(16 * GiB), 16384 - 1024);
    EXPECT_EQ(snapRam(3000), 2816);
    EXPECT_EQ(snapRam(2048), 2048);
    EXPECT_EQ(snapRam(1279), 1024);
    // the figure beside the slider, with the Russian decimal comma
    EXPECT_EQ(ramGigabytes(4608), "4,5 ГБ");
    EXPECT_EQ(ramGigabytes(2048), "2,0 ГБ");
    EXPECT_EQ(ramGigabytes(2560), "2,5 ГБ");
}

TEST(SettingsModel, TablesFallBackToTheirFirstRow) {
    EXPECT_EQ(indexOf(gameLanguages(), "de_de"), 5);
    EXPECT_EQ(indexOf(gameLanguages(), "xx_yy"), 0);   // unknown stored value shows "Русский"
    EXPECT_EQ(indexOf(translateLanguages(), "de"), 0);
    EXPECT_EQ(indexOf(sources(), "curseforge"), 2);
    EXPECT_EQ(labelsOf(sources())[0], "Modrinth + CurseForge");
    EXPECT_EQ(gameLanguages().size(), 8u);
    EXPECT_EQ(hideableTabs().size(), 8u);
}

// As the slider shows it: the number with the decimal comma.
TEST(SettingsModel, BubbleFrequencyFormat) {
    const std::pair<float, const char*> cases[] = {
        {0.5f, "0,5 с (2 в секунду)"}, {12.0f, "раз в 12,0 с"}, {0.1f, "0,1 с (10 в секунду)"}};
    for (const auto& [interval, text] : cases)
        EXPECT_EQ(util::formatDecimal(frequencyFormat(interval), interval), text) << interval;
    EXPECT_LT(frequencyFormat(0.1f).size(), 48u);
}

TEST(SettingsModel, HiddenTabsArray) {
    json hidden;  // absent
    EXPECT_TRUE(tabVisible(hidden, "store"));
    hidden = withTabVisible(hidden, "store", false);
    hidden = withTabVisible(hidden, "console", false);
    EXPECT_EQ(hidden, json::parse(R"(["store","console"])"));
    EXPECT_FALSE(tabVisible(hidden, "console"));
    hidden = withTabVisible(hidden, "store", true);
    EXPECT_EQ(hidden, json::parse(R"(["console"])"));
    // a value of the wrong type hides nothing and is replaced by a proper array
    EXPECT_TRUE(tabVisible(json("store"), "store"));
    EXPECT_EQ(withTabVisible(json{{"a", 1}}, "skins", false), json::parse(R"(["skins"])"));
}

TEST(SettingsModel, AiLogShowsItsTail) {
    std::string log(4000, 'a');
    log += std::string(6000, 'b');
    EXPECT_EQ(logTail(log), std::string(6000, 'b'));
    EXPECT_EQ(logTail("short"), "short");
    EXPECT_EQ(logTail(""), " ");  // read once, not every frame
    // what counts as a log without entries
    for (const auto& [text, empty] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {" ", true}, {"\n\r\n\t ", true}, {"x", false}, {"  [01.01] failed\n", false}})
        EXPECT_EQ(logEmpty(text), empty) << text;
    EXPECT_EQ(logEmpty(logTail("")), true);
}

TEST(SettingsModel, WindowResetAndKeptKeys) {
    EXPECT_EQ(windowResetSize(1.25f), std::make_pair(1475, 900));
    EXPECT_EQ(windowResetSize(1.0f), std::make_pair(1180, 720));
    EXPECT_EQ(keptOnReset().size(), 11u);
}

TEST(SettingsModel, FolderSizesCountOnceAtATime) {
    test::TempDataDir data;
    test::writeTextFile(paths::cacheDir() / "icons" / "a.png", std::string(1000, 'x'));
    test::writeTextFile(paths::dataDir() / "other.bin", std::string(500, 'y'));
    auto sizes = std::make_shared<FolderSizes>();
    countFolderSizes(sizes);
    countFolderSizes(sizes);  // still counting: no second thread
    ASSERT_TRUE(test::drainMainUntil([&] { return !sizes->counting.load(); }));
    EXPECT_GE(sizes->cacheBytes.load(), 1000);
    EXPECT_GE(sizes->dataBytes.load(), 1500);
    // the page may go away while a count runs: the thread keeps its own record
    countFolderSizes(sizes);
    std::weak_ptr<FolderSizes> weak = sizes;
    sizes.reset();
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

} // namespace
// "Сбросить все настройки…" keeps the deployment's CurseForge key that the
// README tells people to put into the settings file: the store would
// otherwise search Modrinth alone.
TEST(SettingsModel, ResetKeepsTheCurseForgeKey) {
    test::TempDataDir data;
    test::writeTextFile(paths::settingsFile(),
                        R"({"curseforge_api_key": "$2a$10$deployment", "launcher_theme": "light", "mc_profile_id": "p1"})");
    auto& s = Settings::instance();
    s.load(paths::settingsFile());
    s.resetKeeping(keptOnReset());
    s.save();
    s.load(paths::settingsFile());
    EXPECT_EQ(s.get<std::string>(store::kCurseKeySetting, ""), "$2a$10$deployment");
    EXPECT_EQ(s.get<std::string>("mc_profile_id", ""), "p1");
    EXPECT_EQ(s.get<std::string>("launcher_theme", "unset"), "unset");
}

// "Переместить…" says why a folder is refused, in the rule's own words,
// rather than a generic "no access"; an accepted one is announced.
TEST(SettingsModel, MovingTheDataFolderSaysWhyNot) {
    test::TempDataDir data;
    test::TempDir home;
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);

    const std::filesystem::path open = home / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0777);
    MoveOutcome out = moveDataFolder(open);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, 3);
    EXPECT_EQ(out.text, paths::refusalText({paths::FolderRefusal::OthersMayWrite, open, open}));

    test::writeTextFile(home / "docs" / "a.txt", "x");
    out = moveDataFolder(home / "docs");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "Папка не пуста и не является папкой данных лаунчера. Выберите пустую или новую папку.");

    out = moveDataFolder(home / "new");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.kind, 1);
    EXPECT_EQ(out.text, "Папка данных будет " + (home / "new").string() +
                            " после перезапуска. Перенесите файлы вручную, если нужно.");

    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
    else ::unsetenv("HOME");
}

} // namespace mc::pages::settings
