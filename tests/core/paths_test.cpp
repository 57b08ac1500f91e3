#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/paths.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Sets (or unsets, with nullopt) an environment variable and restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name(name) {
        if (const char* old = std::getenv(name)) previous = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (previous) setenv(name, previous->c_str(), 1);
        else unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> previous;
};

// A fake home folder: the default data folder and the location file land in it.
class PathsTest : public ::testing::Test {
protected:
    mc::test::TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv olvaneHome{"OLVANE_HOME", std::nullopt};

    fs::path defaultDir() const { return home / ".olvanelauncher"; }
    void writeLocation(const std::string& text) { mc::test::writeTextFile(home / ".olvanelauncher_location", text); }
};

TEST_F(PathsTest, DefaultFolderIsInHomeAndCreated) {
    EXPECT_EQ(mc::paths::defaultDataDir(), defaultDir());
    EXPECT_EQ(mc::paths::locationFile(), home / ".olvanelauncher_location");
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), defaultDir());
    EXPECT_TRUE(fs::is_directory(defaultDir()));
}

TEST_F(PathsTest, ExplicitFolderWinsOverEverything) {
    ScopedEnv env("OLVANE_HOME", (home / "from_env").string());
    writeLocation((home / "from_location").string());
    EXPECT_TRUE(mc::paths::init(home / "explicit" / "nested"));
    EXPECT_EQ(mc::paths::dataDir(), home / "explicit" / "nested");
    EXPECT_FALSE(fs::exists(home / "from_env"));
}

TEST_F(PathsTest, OlvaneHomeSetSkipsLocationFile) {
    ScopedEnv env("OLVANE_HOME", (home / "from_env").string());
    writeLocation((home / "from_location").string());
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), home / "from_env");
    EXPECT_TRUE(fs::is_directory(home / "from_env"));
    EXPECT_FALSE(fs::exists(home / "from_location"));
}

TEST_F(PathsTest, EmptyOlvaneHomeIsIgnored) {
    ScopedEnv env("OLVANE_HOME", std::string());
    writeLocation((home / "moved").string());
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), home / "moved");
}

TEST_F(PathsTest, LocationFileContents) {
    const fs::path moved = home / "Игры" / "moved data";
    struct Case {
        std::string content;
        fs::path expected;
    } cases[] = {
        {moved.string() + "\n", moved},
        {moved.string() + "\r\n", moved},
        {" \t" + moved.string() + "\t  ", moved},
        {"", defaultDir()},
        {" \t\r\n ", defaultDir()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        writeLocation(c.content);
        EXPECT_TRUE(mc::paths::init());
        EXPECT_EQ(mc::paths::dataDir(), c.expected);
        // A named folder that did not exist yet is created.
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

TEST_F(PathsTest, InitReportsFolderThatCannotBeCreated) {
    mc::test::writeTextFile(home / "a_file", "x");
    EXPECT_FALSE(mc::paths::init(home / "a_file"));
    EXPECT_EQ(mc::paths::dataDir(), home / "a_file");
}

TEST_F(PathsTest, ReinitKeepsReferenceValid) {
    const fs::path& ref = mc::paths::dataDir();
    mc::paths::init(home / "one");
    EXPECT_EQ(ref, home / "one");
    mc::paths::init(home / "two");
    EXPECT_EQ(ref, home / "two");
}

TEST(PathsLayout, GettersNameFixedEntriesWithoutCreatingThem) {
    mc::test::TempDir dir;
    ASSERT_TRUE(mc::paths::init(dir.path()));
    const fs::path d = dir.path();
    struct Case {
        fs::path got;
        const char* name;
    } cases[] = {
        {mc::paths::runtimeDir(), "runtime"},
        {mc::paths::backupsDir(), "backups"},
        {mc::paths::logsDir(), "Logs"},
        {mc::paths::tempDir(), "temp"},
        {mc::paths::settingsFile(), "launcher_settings.json"},
        {mc::paths::assetsDir(), "assets"},
        {mc::paths::instancesDir(), "instances"},
        {mc::paths::cacheDir(), "cache"},
        {mc::paths::statsFile(), "stats.json"},
        {mc::paths::librariesDir(), "libraries"},
        {mc::paths::skinsDir(), "downloaded_skins"},
        {mc::paths::profilesFile(), "profiles.json"},
        {mc::paths::versionsDir(), "versions"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, d / c.name);
        EXPECT_FALSE(fs::exists(c.got)) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(d));
}

TEST(PathsLayout, InstanceDir) {
    mc::test::TempDir dir;
    mc::paths::init(dir.path());
    EXPECT_EQ(mc::paths::instanceDir("Vanilla"), dir.path());
    EXPECT_EQ(mc::paths::instanceDir(""), dir.path());
    EXPECT_EQ(mc::paths::instanceDir("vanilla"), dir / "instances" / "vanilla");
    EXPECT_EQ(mc::paths::instanceDir("Мой мир 1.20"), dir / "instances" / "Мой мир 1.20");
    EXPECT_FALSE(fs::exists(dir / "instances"));
}

} // namespace
