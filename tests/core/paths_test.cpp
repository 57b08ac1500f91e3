#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <set>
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

// Group-writable, the group one of other users (nogroup): root only may chgrp so.
void shareWithGroup(const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), static_cast<uid_t>(-1), 65534), 0);
    fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
}

// Whether the user's primary group is a private one (Debian's default, and
// root's own group): named as the user, nobody else in it.
bool userPrivateGroup() {
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw) return false;
    const std::string user = pw->pw_name;
    const group* gr = ::getgrgid(pw->pw_gid);
    if (!gr || user != gr->gr_name) return false;
    for (char** m = gr->gr_mem; *m; ++m)
        if (user != *m) return false;
    return true;
}

// Sets the umask for a scope.
struct ScopedUmask {
    mode_t old;
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
};

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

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
        {"file writable by a shared group", [&] { shareWithGroup(home / ".olvanelauncher_location"); }, true},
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
        // the user is told which folder was skipped
        ASSERT_TRUE(mc::paths::locationProblem().has_value());
        EXPECT_EQ(mc::paths::locationProblem()->folder, moved);
        EXPECT_FALSE(mc::paths::locationProblem()->reason.empty());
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
        {"writable by a shared group", [&] { shareWithGroup(defaultDir()); }, true},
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

// Under Debian's user-private groups a umask of 002 makes files and folders
// group-writable by the user's own group: the user's still, for the location
// file and the folder alike. Folders of others stay refused.
TEST_F(PathsTest, GroupWritableByTheUsersOwnGroupIsTheUsers) {
    if (!userPrivateGroup()) GTEST_SKIP() << "the user's primary group is not a private one";
    const fs::path moved = home / "moved";
    fs::create_directory(moved);
    ASSERT_EQ(::chmod(moved.c_str(), 0775), 0);
    writeLocation(moved.string());
    ASSERT_EQ(::chmod((home / ".olvanelauncher_location").c_str(), 0664), 0);
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), moved);
    EXPECT_EQ(mc::paths::initProblem(), "");
    EXPECT_FALSE(mc::paths::locationProblem().has_value());

    struct Case {
        const char* label;
        mode_t mode;
        gid_t group;  // -1: unchanged
        mc::paths::FolderRefusal want;
    } cases[] = {
        {"owner only", 0700, gid_t(-1), mc::paths::FolderRefusal::None},
        {"own group may write", 0775, gid_t(-1), mc::paths::FolderRefusal::None},
        {"everybody may write", 0777, gid_t(-1), mc::paths::FolderRefusal::OthersMayWrite},
        {"sticky, everybody may write", 01777, gid_t(-1), mc::paths::FolderRefusal::OthersMayWrite},
        {"a shared group may write", 0775, 65534, mc::paths::FolderRefusal::OthersMayWrite},
        {"a shared group may read", 0755, 65534, mc::paths::FolderRefusal::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.group != gid_t(-1) && ::geteuid() != 0) continue;
        const fs::path dir = home / "case";
        fs::remove_all(dir);
        fs::create_directory(dir);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        if (c.group != gid_t(-1)) {
            ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), c.group), 0);
        }
        EXPECT_EQ(mc::paths::checkDataFolder(dir), c.want);
    }
}

TEST_F(PathsTest, FoldersOfOtherUsersAndFilesAreRefusedWithAReason) {
    const fs::path file = home / "a_file";
    mc::test::writeTextFile(file, "x");
    EXPECT_EQ(mc::paths::checkDataFolder(file), mc::paths::FolderRefusal::NotAFolder);
    EXPECT_EQ(mc::paths::checkDataFolder(home / "not yet"), mc::paths::FolderRefusal::None);
    EXPECT_EQ(mc::paths::checkDataFolder("/usr/share"), mc::paths::FolderRefusal::SystemFolder);
    if (::geteuid() == 0) {
        const fs::path foreign = home / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(mc::paths::checkDataFolder(foreign), mc::paths::FolderRefusal::OtherOwner);
    }
    // every refusal has its own Russian text; the drive's says what to do
    std::set<std::string> texts;
    for (auto r : {mc::paths::FolderRefusal::SystemFolder, mc::paths::FolderRefusal::NotAFolder,
                   mc::paths::FolderRefusal::OtherOwner, mc::paths::FolderRefusal::OthersMayWrite,
                   mc::paths::FolderRefusal::DriveOthersMayWrite})
        EXPECT_TRUE(texts.insert(mc::paths::refusalText(r)).second);
    EXPECT_NE(mc::paths::refusalText(mc::paths::FolderRefusal::DriveOthersMayWrite).find("umask=077"), std::string::npos);
    EXPECT_EQ(mc::paths::refusalText(mc::paths::FolderRefusal::None), "");
}

// Folders the launcher makes have their modes set, not left to the umask.
TEST_F(PathsTest, FoldersItMakesIgnoreTheUmask) {
    for (mode_t mask : {mode_t(002), mode_t(000), mode_t(077)}) {
        SCOPED_TRACE(mask);
        ScopedUmask umask(mask);
        const fs::path root = home / ("u" + std::to_string(mask));
        const fs::path dir = root / "drive" / "Olvane";
        ASSERT_TRUE(mc::paths::ensurePrivateDir(dir));
        EXPECT_EQ(modeOf(dir), 0700u);
        EXPECT_EQ(modeOf(root / "drive"), 0755u);
        EXPECT_EQ(modeOf(root), 0755u);
        // one already there is left as it was
        ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
        ASSERT_TRUE(mc::paths::ensurePrivateDir(dir));
        EXPECT_EQ(modeOf(dir), 0750u);
    }
}

// A location naming a folder that cannot be made now (a drive not plugged
// in) or one start-up refuses: the default folder, and what was skipped and
// why for the user. Once the folder can be had, a check again says so.
TEST_F(PathsTest, SkippedLocationIsReportedAndCanBeCheckedAgain) {
    const fs::path drive = home / "media" / "USB";
    mc::test::writeTextFile(home / "media", "not a mount point");  // nothing can be made below it
    const fs::path wanted = drive / "Olvane";
    writeLocation(wanted.string() + "\n");
    ::chmod((home / ".olvanelauncher_location").c_str(), 0600);
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), defaultDir());
    ASSERT_TRUE(mc::paths::locationProblem().has_value());
    EXPECT_EQ(mc::paths::locationProblem()->folder, wanted);
    EXPECT_NE(mc::paths::locationProblem()->reason.find("подключите"), std::string::npos)
        << mc::paths::locationProblem()->reason;
    const std::string startProblem = mc::paths::initProblem();
    EXPECT_NE(startProblem.find(wanted.string()), std::string::npos) << startProblem;

    EXPECT_TRUE(mc::paths::recheckLocation().has_value());
    // the drive arrives, open to everybody: still no, with the rule's reason
    fs::remove(home / "media");
    fs::create_directories(drive);
    fs::create_directory(wanted);
    ASSERT_EQ(::chmod(wanted.c_str(), 0777), 0);
    auto again = mc::paths::recheckLocation();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->reason, mc::paths::refusalText(mc::paths::FolderRefusal::OthersMayWrite));
    // the start's own report is not touched by the checks
    EXPECT_EQ(mc::paths::initProblem(), startProblem);

    ASSERT_EQ(::chmod(wanted.c_str(), 0700), 0);
    EXPECT_FALSE(mc::paths::recheckLocation().has_value());
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), wanted);
    EXPECT_FALSE(mc::paths::locationProblem().has_value());
}
