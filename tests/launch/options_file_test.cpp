// options.txt: forced language and pre-answered first-run prompts.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "instances/servers_dat.h"
#include "launch/options_file.h"
#include "support/test_env.h"
#include "launch_test_util.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

// These are the lines a skip request must leave in a folder that had no options.txt. The Table
// test compares them byte for byte, so their order and the final line feed are part of the rule.
constexpr const char* kOnboarding =
    "onboardAccessibility:false\naccessibilityOnboardingComplete:true\nskipMultiplayerWarning:true\njoinedFirstServer:true\n";

// A key matches only when the line begins with the key and a colon follows at once.
TEST(OptionsFile, SetOptionLine) {
    std::vector<std::string> lines = {"langx:1", "lang :2", "lang:en_us", "lang:de_de", "x:y"};
    // "langx:1" goes on with another letter and "lang :2" has a blank before the colon, so the
    // first match is index 2. The second lang line at index 3 keeps its value.
    setOptionLine(lines, "lang", "ru_ru");
    EXPECT_EQ(lines, (std::vector<std::string>{"langx:1", "lang :2", "lang:ru_ru", "lang:de_de", "x:y"}));
    setOptionLine(lines, "x", "z");
    EXPECT_EQ(lines[4], "x:z");
    // A key found on no line is added at the end, so the list grows from five lines to six.
    setOptionLine(lines, "new", "v");
    EXPECT_EQ(lines.back(), "new:v");
}

// Each row runs the writer once in a fresh folder. An empty language or a false skip turns that
// half off.
TEST(OptionsFile, Table) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        const char* language;
        bool skip;
        const char* after;   // nullptr: no file
    };
    const std::string onboarding = kOnboarding;
    // With both halves off even CRLF and blank lines survive. With either on, the whole file is
    // normalised: "a:1\r\n\r\nlang:en_us\r\n \t\r\n" loses its carriage returns and blank lines
    // and becomes "a:1\nlang:ru_ru\n". The language is also lowered, from ru_RU to ru_ru.
    const Case cases[] = {
        {"both off, missing file stays missing", nullptr, "", false, nullptr},
        {"both off, file untouched", "a:1\r\n\r\nb:2", "", false, "a:1\r\n\r\nb:2"},
        {"language creates the file", nullptr, "ru_RU", false, "lang:ru_ru\n"},
        {"language replaced in place", "a:1\nlang:en_us\nb:2\n", "ru_ru", false, "a:1\nlang:ru_ru\nb:2\n"},
        {"only the first lang line", "lang:en_us\nlang:de_de\n", "ru_ru", false, "lang:ru_ru\nlang:de_de\n"},
        {"onboarding into no file", nullptr, "", true, kOnboarding},
        {"CRLF and blank lines go", "a:1\r\n\r\nlang:en_us\r\n \t\r\n", "ru_ru", false, "a:1\nlang:ru_ru\n"},
        {"CRLF file gets line feeds", "a:1\r\n", "ru_ru", false, "a:1\nlang:ru_ru\n"},
        {"no value changed, still normalised", "lang:ru_ru\r\n\r\n  \n", "ru_ru", false, "lang:ru_ru\n"},
        {"trailing spaces of a value stay", "a:1  \nlang:en_us\n", "ru_ru", false, "a:1  \nlang:ru_ru\n"},
        {"no final line feed", "a:1", "ru_ru", false, "a:1\nlang:ru_ru\n"},
        {"unchanged clean file is not rewritten", "a:1\nlang:ru_ru\n", "ru_ru", false, "a:1\nlang:ru_ru\n"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path file = dir / "options.txt";
        if (c.before) test::writeTextFile(file, c.before);
        const auto mtimeBefore = c.before ? fs::last_write_time(file) : fs::file_time_type{};
        writeOnboardingOptions(dir.path(), c.language, c.skip);
        // Leaving the round here also keeps a null expected text out of the string comparisons
        // below.
        if (!c.after) {
            EXPECT_FALSE(fs::exists(file)) << c.name;
            continue;
        }
        EXPECT_EQ(util::readFile(file).value_or("(none)"), c.after) << c.name;
        // Equal bytes cannot show whether the file was written again, so the rows that expect no
        // change compare the modification time too.
        if (c.before && std::string(c.before) == c.after) {
            EXPECT_EQ(fs::last_write_time(file), mtimeBefore) << c.name << ": rewritten";
        }
    }
}

TEST(OptionsFile, UnreadableFileIsLeftAlone) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    test::TempDir dir;
    const fs::path file = dir / "options.txt";
    test::writeTextFile(file, "lang:en_us\nfov:90\n");
    ::chmod(file.c_str(), 0);
    // Both halves are on, so a writer that took the failed read for an empty file would lose
    // fov:90.
    writeOnboardingOptions(dir.path(), "ru_ru", true);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(util::readFile(file), "lang:en_us\nfov:90\n");
}

TEST(OptionsFile, FolderInPlaceOfTheFileIsLeftAlone) {
    // exists but cannot be read as a file, also for root
    test::TempDir dir;
    fs::create_directory(dir / "options.txt");
    writeOnboardingOptions(dir.path(), "ru_ru", true);
    EXPECT_TRUE(fs::is_directory(dir / "options.txt"));
}

// A game file the user linked to one shared copy (options.txt, servers.dat)
// is changed where it lives: the link stays, the shared copy gets the change.
TEST(OptionsFile, LinkedGameFilesStayShared) {
    test::TempDir t;
    const fs::path game = t / "game";
    fs::create_directories(game);
    test::writeTextFile(t / "shared" / "options.txt", "lang:en_us\n");
    fs::create_symlink(t / "shared" / "options.txt", game / "options.txt");
    // The first server goes in through the shared folder, so the later add through the link has to
    // extend an existing list.
    ASSERT_TRUE(addServerToServersDat(t / "shared", "Первый", "one.example", ""));
    fs::create_symlink(t / "shared" / "servers.dat", game / "servers.dat");

    writeOnboardingOptions(game, "ru_ru", false);
    ASSERT_TRUE(addServerToServersDat(game, "Второй", "two.example", ""));

    // Renaming a new file onto the link's path would replace the link and leave the shared copy
    // old.
    EXPECT_TRUE(fs::is_symlink(game / "options.txt"));
    EXPECT_EQ(util::readFile(t / "shared" / "options.txt"), "lang:ru_ru\n");
    EXPECT_TRUE(fs::is_symlink(game / "servers.dat"));
    const auto shared = readServersDat(t / "shared");
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[1].ip, "two.example");
    // Just the two links may remain in the game folder, so a temporary file left beside them fails
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 2);
}

} // namespace
} // namespace mc
