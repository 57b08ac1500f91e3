#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

// The location file chooses where logs, profiles and settings go: it counts
// only when the user owns it and nobody else may write it, and so for the
// folder it names.
TEST_F(PathsTest, LocationFileOfOthersIsIgnored) {
    const fs::path moved = home / "moved";
    struct Case {
        const char* label;
        std::function<void()> prepare;
        bool rootOnly;
    } cases[] = {
        {"group-writable file", [&] { fs::permissions(home / ".olvanelauncher_location", fs::perms::group_write, fs::perm_options::add); }, false},
        {"world-writable file", [&] { fs::permissions(home / ".olvanelauncher_location", fs::perms::others_write, fs::perm_options::add); }, false},
        {"foreign file", [&] { ASSERT_EQ(::lchown((home / ".olvanelauncher_location").c_str(), 65534, 65534), 0); }, true},
        {"foreign folder", [&] { fs::create_directories(moved); ASSERT_EQ(::chown(moved.c_str(), 65534, 65534), 0); }, true},
        {"world-writable folder", [&] { fs::create_directories(moved); fs::permissions(moved, fs::perms::all); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.rootOnly && ::geteuid() != 0) continue;
        fs::remove_all(moved);
        fs::remove(home / ".olvanelauncher_location");
        writeLocation(moved.string());
        ::chmod((home / ".olvanelauncher_location").c_str(), 0644);
        c.prepare();
        EXPECT_TRUE(mc::paths::init());
        EXPECT_EQ(mc::paths::dataDir(), defaultDir());
        EXPECT_NE(mc::paths::initProblem(), "");
    }
    // The user's own, private file and folder are taken.
    fs::remove_all(moved);
    fs::remove(home / ".olvanelauncher_location");
    writeLocation(moved.string());
    ::chmod((home / ".olvanelauncher_location").c_str(), 0644);
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), moved);
    EXPECT_EQ(mc::paths::initProblem(), "");
}

// "/" and the system's own folders are never a data folder, however they are
// named, and even for root (who could write there).
TEST_F(PathsTest, SystemFoldersAreRefused) {
    fs::create_directory_symlink("/", home / "to-root");
    fs::create_directory_symlink("/usr/lib", home / "to-lib");
    const std::string up = home.path().string() + "/../../../../../../..";
    for (const std::string& dir : {std::string("/"), std::string("/usr"), std::string("/usr/lib/"), std::string("/etc/x"),
                                  std::string("/var/tmp"), std::string("/home"), up, (home / "to-root").string(),
                                  (home / "to-lib").string()}) {
        SCOPED_TRACE(dir);
        ScopedEnv env("OLVANE_HOME", dir);
        EXPECT_FALSE(mc::paths::init());
        EXPECT_NE(mc::paths::initProblem().find("system folder"), std::string::npos) << mc::paths::initProblem();
    }
    ScopedEnv env("OLVANE_HOME", (home / "fine").string());
    EXPECT_TRUE(mc::paths::init());
}

// An existing default folder counts only when it is the user's alone.
TEST_F(PathsTest, DefaultFolderOfOthersIsRefused) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        bool rootOnly;
    } cases[] = {
        {"group-writable", [&] { fs::permissions(defaultDir(), fs::perms::group_write, fs::perm_options::add); }, false},
        {"world-writable", [&] { fs::permissions(defaultDir(), fs::perms::all); }, false},
        {"foreign", [&] { ASSERT_EQ(::chown(defaultDir().c_str(), 65534, 65534), 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.rootOnly && ::geteuid() != 0) continue;
        fs::remove_all(defaultDir());
        fs::create_directory(defaultDir());
        fs::permissions(defaultDir(), fs::perms::owner_all);
        c.prepare();
        EXPECT_FALSE(mc::paths::init());
        EXPECT_NE(mc::paths::initProblem().find("not owned by this user or writable by others"), std::string::npos);
    }
    fs::remove_all(defaultDir());
    fs::create_directory(defaultDir());
    fs::permissions(defaultDir(), fs::perms::owner_all);
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::initProblem(), "");
}

TEST_F(PathsTest, DataFolderIsCreatedPrivate) {
    ASSERT_TRUE(mc::paths::init());
    EXPECT_EQ(fs::status(defaultDir()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(mc::paths::checkWritable(), "");
}

// Without a home there is no data folder: never a shared one such as /tmp.
TEST_F(PathsTest, NoHomeMeansNoDataFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a passwd entry";
    ScopedEnv noHome("HOME", std::nullopt);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(99);
        if (::getpwuid(54321) != nullptr) ::_exit(98);
        const bool ok = mc::paths::init();
        ::_exit(!ok && mc::paths::defaultDataDir().empty() && mc::paths::locationFile().empty() &&
                        !mc::paths::initProblem().empty()
                    ? 0
                    : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 98) GTEST_SKIP() << "uid 54321 has a passwd entry";
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
