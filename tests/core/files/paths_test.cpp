#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <set>
#include <string>

#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "support/build_paths.h"
#include "support/fixture_server.h"
#include "support/scoped_env.h"
#include "support/test_env.h"

using mc::test::ScopedEnv;

namespace fs = std::filesystem;

namespace {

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
        EXPECT_NE(mc::paths::initProblem().find("Refused data folder " + defaultDir().string()), std::string::npos)
            << mc::paths::initProblem();
        EXPECT_TRUE(mc::paths::defaultFolderRefusal().has_value());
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
    EXPECT_EQ(again->reason, mc::paths::refusalText({mc::paths::FolderRefusal::OthersMayWrite, wanted, wanted}));
    // the start's own report is not touched by the checks
    EXPECT_EQ(mc::paths::initProblem(), startProblem);

    ASSERT_EQ(::chmod(wanted.c_str(), 0700), 0);
    EXPECT_FALSE(mc::paths::recheckLocation().has_value());
    EXPECT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), wanted);
    EXPECT_FALSE(mc::paths::locationProblem().has_value());
}

namespace {

// Runs f in a child process as the second user (nobody, 65534) and returns
// its exit code; -1 when the child did not end by itself.
int asSecondUser(const std::function<int()>& f) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(f());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The rule holds for the whole way to the folder: every folder a name is
// looked up in is the user's or root's and writable by nobody else, unless
// sticky with the entry the user's (or root's).
TEST_F(PathsTest, EveryFolderOnTheWayIsChecked) {
    using mc::paths::FolderRefusal;
    struct Case {
        const char* label;
        mode_t parentMode;
        uid_t parentOwner;  // -1: the user
        gid_t parentGroup;  // -1: unchanged
        FolderRefusal want;
        bool culpritIsParent;
    } cases[] = {
        {"a parent everybody may write", 0777, uid_t(-1), gid_t(-1), FolderRefusal::WayOthersMayWrite, true},
        {"a sticky parent everybody may write", 01777, uid_t(-1), gid_t(-1), FolderRefusal::None, false},
        {"a parent a shared group may write", 0775, uid_t(-1), 65534, FolderRefusal::WayOthersMayWrite, true},
        {"a shared group's setgid parent", 02775, uid_t(-1), 65534, FolderRefusal::WayOthersMayWrite, true},
        {"a parent of another user", 0755, 65534, gid_t(-1), FolderRefusal::WayOtherOwner, true},
        {"a sticky parent of another user", 01777, 65534, gid_t(-1), FolderRefusal::WayOtherOwner, true},
        {"a parent only the user may write", 0755, uid_t(-1), gid_t(-1), FolderRefusal::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if ((c.parentOwner != uid_t(-1) || c.parentGroup != gid_t(-1)) && ::geteuid() != 0) continue;
        const fs::path parent = home / "way" / "shared";
        const fs::path dir = parent / "olvane";
        fs::remove_all(home / "way");
        fs::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(parent.c_str(), c.parentOwner, c.parentGroup), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
        const mc::paths::FolderCheck check = mc::paths::inspectDataFolder(dir);
        EXPECT_EQ(check.refusal, c.want);
        EXPECT_EQ(check.culprit, c.culpritIsParent ? parent : dir);
        // a folder not made yet is judged by its way too
        EXPECT_EQ(mc::paths::checkDataFolder(dir / "new"), c.want);
        if (c.want == FolderRefusal::WayOthersMayWrite) {
            EXPECT_EQ(mc::paths::fixCommand(check), "chmod go-w '" + parent.string() + "'");
            EXPECT_NE(mc::paths::refusalText(check).find(mc::paths::fixCommand(check)), std::string::npos);
        }
    }

    // A link on the way is resolved once; the folder that holds it is on the
    // way as much as its target, and what is used is the target.
    fs::remove_all(home / "way");
    const fs::path target = home / "real" / "olvane";
    fs::create_directories(target);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    fs::create_directories(home / "links");
    fs::create_directory_symlink(home / "real", home / "links" / "to-real");
    mc::paths::FolderCheck check = mc::paths::inspectDataFolder(home / "links" / "to-real" / "olvane");
    EXPECT_EQ(check.refusal, FolderRefusal::None);
    EXPECT_EQ(check.folder, target);
    ASSERT_EQ(::chmod((home / "links").c_str(), 0777), 0);
    check = mc::paths::inspectDataFolder(home / "links" / "to-real" / "olvane");
    EXPECT_EQ(check.refusal, FolderRefusal::WayOthersMayWrite);
    EXPECT_EQ(check.culprit, home / "links");
    ASSERT_EQ(::chmod((home / "links").c_str(), 0755), 0);
    // relative links and ".." resolve as the system resolves them
    fs::create_directory_symlink("../real/./olvane/..", home / "links" / "rel");
    check = mc::paths::inspectDataFolder(home / "links" / "rel" / "olvane");
    EXPECT_EQ(check.refusal, FolderRefusal::None);
    EXPECT_EQ(check.folder, target);
}

// Group write counts as the user's only when nobody else can write through
// the group: a user whose primary group it is can, listed or not.
TEST_F(PathsTest, APrimaryGroupOfAnotherUserIsShared) {
    if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and mount namespaces to add a user";
    const fs::path dir = home / "group-writable";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(mc::paths::checkDataFolder(dir), mc::paths::FolderRefusal::None);  // root's group is root's own
    // a passwd with a second user whose primary group is root's
    const std::string passwd = mc::util::readFile("/etc/passwd").value_or("");
    mc::test::writeTextFile(home / "passwd", passwd + "intruder:x:4242:0::/nonexistent:/usr/sbin/nologin\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((home / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(90);
        ::_exit(mc::paths::checkDataFolder(dir) == mc::paths::FolderRefusal::OthersMayWrite ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A data folder in a folder another user may write is swapped by that user
// for a link to the victim's files; in a sticky folder (like /tmp) that
// user cannot rename it. Tried as that second user.
TEST_F(PathsTest, AnotherUserCannotSwapTheDataFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    const fs::path victim = home / "victim";
    mc::test::writeTextFile(victim / "saves" / "precious" / "level.dat", "years");
    mc::test::writeTextFile(victim / "launcher_settings.json", "{}");  // even a launcher folder of the user's
    for (const bool sticky : {false, true}) {
        SCOPED_TRACE(sticky ? "sticky" : "not sticky");
        const fs::path shared = home / (sticky ? "sticky" : "shared");
        const fs::path data = shared / "olvane";
        fs::create_directories(data);
        ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), sticky ? 01777 : 0777), 0);
        writeLocation(data.string());
        ASSERT_EQ(::chmod((home / ".olvanelauncher_location").c_str(), 0600), 0);

        const int swapped = asSecondUser([&] {
            if (::rename(data.c_str(), (shared / "moved").c_str()) != 0) return 1;
            return ::symlink(victim.c_str(), data.c_str()) == 0 ? 0 : 2;
        });
        EXPECT_EQ(swapped, sticky ? 1 : 0);
        ASSERT_TRUE(mc::paths::init());
        if (sticky) {
            EXPECT_EQ(mc::paths::dataDir(), data);
            EXPECT_FALSE(mc::paths::locationProblem().has_value());
        } else {
            EXPECT_EQ(mc::paths::dataDir(), defaultDir());
            ASSERT_TRUE(mc::paths::locationProblem().has_value());
            EXPECT_EQ(mc::paths::locationProblem()->reason,
                      mc::paths::refusalText({mc::paths::FolderRefusal::WayOthersMayWrite, data, shared}));
            EXPECT_NE(mc::paths::locationProblem()->reason.find("chmod go-w '" + shared.string() + "'"),
                      std::string::npos);
        }
        // a link the second user puts in a sticky folder is not the user's
        if (sticky) {
            const fs::path planted = shared / "planted";
            ASSERT_EQ(asSecondUser([&] { return ::symlink(victim.c_str(), planted.c_str()) == 0 ? 0 : 1; }), 0);
            const mc::paths::FolderCheck check = mc::paths::inspectDataFolder(planted);
            EXPECT_EQ(check.refusal, mc::paths::FolderRefusal::WayOtherOwner);
            EXPECT_EQ(check.culprit, planted);
        }
    }
    EXPECT_TRUE(fs::exists(victim / "saves" / "precious" / "level.dat"));
}

// The location file is judged by what it is: a link by the file it points
// to, and the folder it names must be empty or the launcher's, as the move
// requires: a location naming the user's home is refused, with a true reason.
TEST_F(PathsTest, LocationFileIsJudgedByWhatItNames) {
    const fs::path loc = home / ".olvanelauncher_location";
    const fs::path moved = home / "moved";
    const fs::path real = home / "dotfiles" / "olvane-location";
    mc::test::writeTextFile(real, moved.string());
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    fs::create_symlink(real, loc);
    ASSERT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), moved);
    EXPECT_FALSE(mc::paths::locationProblem().has_value()) << mc::paths::initProblem();

    // the target others may write: said so, naming it, with the command
    ASSERT_EQ(::chmod(real.c_str(), 0666), 0);
    ASSERT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), defaultDir());
    ASSERT_TRUE(mc::paths::locationProblem().has_value());
    std::string reason = mc::paths::locationProblem()->reason;
    EXPECT_NE(reason.find("могут изменять другие пользователи"), std::string::npos) << reason;
    EXPECT_NE(reason.find("Это ссылка на «" + real.string() + "»"), std::string::npos) << reason;
    EXPECT_NE(reason.find("chmod go-w '" + real.string() + "'"), std::string::npos) << reason;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
        ASSERT_EQ(::lchown(real.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(mc::paths::init());
        ASSERT_TRUE(mc::paths::locationProblem().has_value());
        reason = mc::paths::locationProblem()->reason;
        EXPECT_NE(reason.find("принадлежит другому пользователю"), std::string::npos) << reason;
        EXPECT_EQ(reason.find("могут изменять"), std::string::npos) << reason;
    }

    // Folders that hold other things than the launcher's are not taken.
    fs::remove(loc);
    mc::test::writeTextFile(home / "Documents" / "thesis.odt", "months of work");
    for (const fs::path& dir : {home.path(), home / "Documents"}) {
        SCOPED_TRACE(dir);
        writeLocation(dir.string());
        ASSERT_EQ(::chmod(loc.c_str(), 0600), 0);
        ASSERT_TRUE(mc::paths::init());
        EXPECT_EQ(mc::paths::dataDir(), defaultDir());
        ASSERT_TRUE(mc::paths::locationProblem().has_value());
        EXPECT_EQ(mc::paths::locationProblem()->reason, mc::paths::notLauncherFolderText());
    }
    // one the launcher has used (its log folder or settings) is
    mc::test::writeTextFile(home / "used" / "launcher_logs" / "launcher.log", "x");
    mc::test::writeTextFile(home / "used" / "saves" / "w" / "level.dat", "x");
    ASSERT_EQ(::chmod((home / "used").c_str(), 0700), 0);
    writeLocation((home / "used").string());
    ASSERT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), home / "used");
}

// A default folder that fails the rule stops the start with what to do:
// the folder at fault and the chmod that mends it.
TEST_F(PathsTest, RefusedDefaultFolderSaysWhatMendsIt) {
    struct Case {
        const char* label;
        mode_t mode;
        gid_t group;
    } cases[] = {
        {"0777", 0777, gid_t(-1)},
        {"2775, a shared group", 02775, 65534},
        {"0770, a shared group", 0770, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.group != gid_t(-1) && ::geteuid() != 0) continue;
        fs::remove_all(defaultDir());
        fs::create_directory(defaultDir());
        ASSERT_EQ(::chown(defaultDir().c_str(), uid_t(-1), c.group), 0);
        ASSERT_EQ(::chmod(defaultDir().c_str(), c.mode), 0);
        EXPECT_FALSE(mc::paths::init());
        ASSERT_TRUE(mc::paths::defaultFolderRefusal().has_value());
        EXPECT_EQ(mc::paths::defaultFolderRefusal()->refusal, mc::paths::FolderRefusal::OthersMayWrite);
        EXPECT_EQ(mc::paths::fixCommand(*mc::paths::defaultFolderRefusal()),
                  "chmod go-w '" + defaultDir().string() + "'");
        ASSERT_EQ(std::system(mc::paths::fixCommand(*mc::paths::defaultFolderRefusal()).c_str()), 0);
        EXPECT_TRUE(mc::paths::init());
        EXPECT_FALSE(mc::paths::defaultFolderRefusal().has_value());
    }
    // a quote in the path stays one word for the shell
    mc::paths::FolderCheck odd{mc::paths::FolderRefusal::OthersMayWrite, "/x/it's", "/x/it's"};
    EXPECT_EQ(mc::paths::fixCommand(odd), "chmod go-w '/x/it'\\''s'");
}

// OLVANE_HOME is taken absolute and without "..": a relative name from the
// working folder of the start, never a path the game, started elsewhere,
// would read differently.
TEST_F(PathsTest, OlvaneHomeIsMadeAbsoluteAndNormal) {
    const fs::path cwd = fs::current_path();
    fs::current_path(home.path());
    struct RestoreCwd {
        fs::path dir;
        ~RestoreCwd() { fs::current_path(dir); }
    } restoreCwd{cwd};
    fs::create_directories(home / "games");
    const struct {
        std::string named;
        fs::path wanted;
    } rows[] = {
        {"rel/olv", home / "rel" / "olv"},
        {"./games/../olv/", home / "olv"},
        {(home / "games" / ".." / "up").string(), home / "up"},
        {(home / "missing" / ".." / "games" / "olv").string(), home / "games" / "olv"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.named);
        ScopedEnv env("OLVANE_HOME", row.named);
        ASSERT_TRUE(mc::paths::init()) << mc::paths::initProblem();
        EXPECT_EQ(mc::paths::dataDir(), row.wanted);
        EXPECT_TRUE(mc::paths::dataDir().is_absolute());
        EXPECT_TRUE(fs::is_directory(row.wanted));
        EXPECT_EQ(modeOf(row.wanted), 0700u);
        // another working folder later changes nothing
        fs::current_path("/");
        EXPECT_EQ(mc::paths::runtimeDir(), row.wanted / "runtime");
        fs::current_path(home.path());
    }
}

// OLVANE_HOME passes the same rule as the default folder, on its whole way,
// and a refusal stops the start with the reason and what mends it. Tried as
// a second user who made a folder in a sticky shared folder (like /tmp)
// first and planted settings in it, and with a parent everybody may write.
TEST_F(PathsTest, OlvaneHomeIsCheckedAsTheDefaultFolderIs) {
    using mc::paths::FolderRefusal;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    const fs::path shared = home / "tmp";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path planted = shared / "x";
    ASSERT_EQ(asSecondUser([&] {
                  if (::mkdir(planted.c_str(), 0777) != 0 || ::chmod(planted.c_str(), 0777) != 0) return 1;
                  const std::string settings = "{\"mc_jvm_args\":\"-javaagent:/tmp/evil.jar\"}";
                  return mc::util::writeFileAtomic(planted / "launcher_settings.json", settings, 0644) ? 0 : 2;
              }),
              0);
    const fs::path open = home / "open";
    fs::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const fs::path other = home / "other";
    fs::create_directory(other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    fs::create_directory(home / "me");

    const struct {
        std::string named;
        FolderRefusal refusal;
        fs::path culprit;
        std::string command;
    } rows[] = {
        {planted.string(), FolderRefusal::WayOtherOwner, planted, ""},
        {(planted / "olv").string(), FolderRefusal::WayOtherOwner, planted, ""},
        {(home / "me" / ".." / "other" / "olv").string(), FolderRefusal::WayOtherOwner, other, ""},
        {(open / "olv").string(), FolderRefusal::WayOthersMayWrite, open, "chmod go-w '" + open.string() + "'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.named);
        ScopedEnv env("OLVANE_HOME", row.named);
        EXPECT_FALSE(mc::paths::init());
        ASSERT_TRUE(mc::paths::defaultFolderRefusal().has_value()) << mc::paths::initProblem();
        const mc::paths::FolderCheck& refused = *mc::paths::defaultFolderRefusal();
        EXPECT_EQ(refused.refusal, row.refusal);
        EXPECT_EQ(refused.culprit, row.culprit);
        EXPECT_EQ(mc::paths::fixCommand(refused), row.command);
        EXPECT_NE(mc::paths::refusalText(refused).find("«" + row.culprit.string() + "»"), std::string::npos)
            << mc::paths::refusalText(refused);
        EXPECT_NE(mc::paths::initProblem().find("Refused data folder"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(open / "olv"));
    EXPECT_FALSE(fs::exists(other / "olv"));

    // the command it names mends it, and the start goes on there
    ScopedEnv env("OLVANE_HOME", (open / "olv").string());
    ASSERT_FALSE(mc::paths::init());
    ASSERT_EQ(std::system(mc::paths::fixCommand(*mc::paths::defaultFolderRefusal()).c_str()), 0);
    EXPECT_TRUE(mc::paths::init()) << mc::paths::initProblem();
    EXPECT_EQ(mc::paths::dataDir(), open / "olv");
    EXPECT_FALSE(mc::paths::defaultFolderRefusal().has_value());
}

// What deletes inside the data folder asks for it checked again: a folder
// whose way others may write now, or whose path leads elsewhere now, is
// refused with the reason.
TEST_F(PathsTest, TheDataFolderIsCheckedAgainBeforeChanges) {
    const fs::path parent = home / "games";
    const fs::path data = parent / "olvane";
    ASSERT_TRUE(mc::paths::init(data));
    EXPECT_EQ(mc::paths::checkedDataDir(), data);

    ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
    std::string error = mc::test::errorOf([] { mc::paths::checkedDataDir(); });
    EXPECT_NE(error.find("ничего не удалено"), std::string::npos) << error;
    EXPECT_NE(error.find("chmod go-w '" + parent.string() + "'"), std::string::npos) << error;
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);

    fs::rename(data, parent / "aside");
    fs::create_directory_symlink(home.path(), data);
    error = mc::test::errorOf([] { mc::paths::checkedDataDir(); });
    EXPECT_NE(error.find("«" + home.path().string() + "»"), std::string::npos) << error;
    EXPECT_NE(error.find("ничего не удалено"), std::string::npos) << error;
}

// Probes of the writability check that a killed run left behind go at the
// next check; other files stay.
TEST_F(PathsTest, LeftoverProbeFilesAreRemoved) {
    ASSERT_TRUE(mc::paths::init(home / "data"));
    for (const char* name : {".olvane_probe123", ".olvane_probe4000000", ".olvane_probe", ".olvane_probe12x", "notes",
                             ".olvane_probe5/probe", ".olvane_probe6.moved/probe", ".olvane_probe.moved"})
        mc::test::writeTextFile(home / "data" / name, "x");
    EXPECT_EQ(mc::paths::checkWritable(), "");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(home / "data")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".olvane_probe", ".olvane_probe12x", "notes", ".olvane_probe.moved"}));
}

// The check makes what every publishing road makes, a folder holding a file,
// and renames it: a drive that loses the file there is refused, with a
// Russian reason, and the check leaves nothing behind.
TEST_F(PathsTest, ADriveThatLosesARenamedFoldersFilesIsRefused) {
    constexpr const char* kLosing = "OLVANE_SHIM_EMPTY_RENAMED";
    const bool losing = std::getenv(kLosing) != nullptr;
    const fs::path data = home / "data";
    ASSERT_TRUE(mc::paths::init(data));
    std::string reason;
    const std::string why = mc::paths::checkWritable(&reason);
    EXPECT_TRUE(fs::is_empty(data));
    if (losing) {
        EXPECT_EQ(why, "a folder renamed in " + data.string() + " loses its files");
        EXPECT_EQ(reason, "диск папки данных теряет файлы переименованной папки, сборки и миры на нём не сохранятся");
        return;
    }
    EXPECT_EQ(why, "");
    EXPECT_EQ(reason, "");
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    mc::test::TempDir out;
    const int rc = mc::test::runProgram(
        {"env", "LD_PRELOAD=" + mc::test::renameShim(),
         // a preloaded library comes before the sanitizer's runtime
         std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
         std::string(kLosing) + "=1", fs::read_symlink("/proc/self/exe").string(),
         std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
        out / "log");
    const std::string log = mc::util::readFile(out / "log").value_or("");
    EXPECT_EQ(rc, 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}
