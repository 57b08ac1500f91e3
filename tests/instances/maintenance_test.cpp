#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/base/ownership.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/part_file.h"
#include "core/files/paths.h"
#include "instances/data_location.h"
#include "instances/instance_store.h"
#include "instances/maintenance.h"
#include "instances/worlds.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

std::set<std::string> topLevel(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Points $HOME (and with it the default data folder and the location file)
// at a test folder while alive.
class FakeHome {
public:
    FakeHome() {
        if (const char* h = std::getenv("HOME")) old = h;
        ::setenv("HOME", home.path().c_str(), 1);
    }
    ~FakeHome() {
        if (old) ::setenv("HOME", old->c_str(), 1);
        else ::unsetenv("HOME");
    }
    fs::path path() const { return home.path(); }

private:
    mc::test::TempDir home;
    std::optional<std::string> old;
};

} // namespace

// The reset deletes the game's and the launcher's own names for "Vanilla"
// and nothing else; links among them are removed, never followed.
TEST(Maintenance, ResetRemovesOnlyTheVanillaNames) {
    mc::test::TempDataDir data;
    mc::test::TempDir outside;
    const std::set<std::string> removed = {
        "saves", "mods", "resourcepacks", "shaderpacks", "screenshots", "logs", "crash-reports", "config",
        "versions", "libraries", "assets", "temp", "natives", "options.txt", "optionsof.txt", "servers.dat",
        "servers.dat_old", "usercache.json", "hotbar.nbt", "last_launch_args.txt", ".fabric"};
    const std::set<std::string> kept = {
        // the launcher's own
        "instances", "profiles.json", "window-state.json", "stats.json", "telemetry_stats.json", "ai_errors.log",
        "runtime", "Logs", "java", "jdk", "hwid.json", "launcher_settings.json", "launcher_logs", "downloaded_skins",
        "authlib", "authlib-injector.jar", "backups", "cache", "servers.dat.damaged",
        "profiles.json.unreadable-1700000000000",
        // not known to be ours: a name case apart, the user's own things
        "Cache", "Saves", "notes.txt", "Documents", "saves-backup"};
    for (const auto& n : kept) mc::test::writeTextFile(data / n / "f", "k");
    for (const auto& n : removed) {
        if (n.find('.') != std::string::npos && n != ".fabric") mc::test::writeTextFile(data / n, "x");
        else mc::test::writeTextFile(data / n / "deep" / "f", "x");
    }
    // Links among the names go themselves; what they point at stays.
    mc::test::writeTextFile(outside / "precious" / "level.dat", "years");
    fs::create_directory_symlink(outside / "precious", data / "mods" / "linked");
    fs::remove_all(data / "screenshots");
    fs::create_directory_symlink(outside.path(), data / "screenshots");

    mc::maint::resetVanilla();
    EXPECT_EQ(topLevel(data.path()), kept);
    EXPECT_TRUE(fs::exists(outside / "precious" / "level.dat"));
    EXPECT_THAT(data.readLog(), HasSubstr("Vanilla reset done"));
}

// At the moment of the reset the data folder passes the rule again, or
// nothing is deleted: here a second user, who may write the folder above
// it, swapped it for a link to the victim's files after the start.
TEST(Maintenance, ResetChecksTheFolderAgainFirst) {
    mc::test::TempDataDir log;
    mc::test::TempDir tmp;
    const fs::path data = tmp / "shared" / "olvane";
    const fs::path victim = tmp / "victim";
    mc::test::writeTextFile(victim / "saves" / "precious" / "level.dat", "years");
    mc::test::writeTextFile(data / "saves" / "w" / "level.dat", "x");
    ASSERT_TRUE(mc::paths::init(data));
    struct Restore {
        const fs::path& dir;
        ~Restore() { mc::paths::init(dir); }
    } restore{log.path()};

    // the folder itself open to everybody
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    std::string error = mc::test::errorOf([] { mc::maint::resetVanilla(); });
    EXPECT_THAT(error, HasSubstr("ничего не удалено"));
    EXPECT_THAT(error, HasSubstr("chmod go-w '" + data.string() + "'"));
    EXPECT_TRUE(fs::exists(data / "saves" / "w" / "level.dat"));
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((tmp / "shared").c_str(), 0777), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        if (::rename(data.c_str(), (tmp / "shared" / "gone").c_str()) != 0) ::_exit(1);
        ::_exit(::symlink(victim.c_str(), data.c_str()) == 0 ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    error = mc::test::errorOf([] { mc::maint::resetVanilla(); });
    EXPECT_THAT(error, HasSubstr("ничего не удалено"));
    EXPECT_THAT(error, HasSubstr("«" + (tmp / "shared").string() + "»"));
    EXPECT_TRUE(fs::exists(victim / "saves" / "precious" / "level.dat"));
}

// Every deletion inside the data folder goes through the folder checked
// again: swapped since the start for a link to the victim's files, by a
// second user who may write the folder above it now or by a link in its
// place, it deletes nothing, neither there nor in the victim's files.
TEST(Maintenance, DeletionsCheckTheFolderAgainFirst) {
    mc::test::TempDataDir log;
    struct Restore {
        const fs::path& dir;
        ~Restore() { mc::paths::init(dir); }
    } restore{log.path()};
    const struct {
        const char* label;
        std::function<void()> run;
    } actions[] = {
        {"clearing the cache", [] { mc::maint::clearCache(); }},
        {"the Vanilla reset", [] { mc::maint::resetVanilla(); }},
        {"deleting an instance", [] { mc::InstanceStore::instance().remove("inst"); }},
    };
    const std::vector<std::string> names = {"cache/c.bin", "temp/t.bin", "saves/w/level.dat", "instances/inst/f.txt"};
    for (const bool bySecondUser : {false, true}) {
        if (bySecondUser && ::geteuid() != 0) continue;
        for (const auto& action : actions) {
            SCOPED_TRACE(std::string(action.label) + (bySecondUser ? ", by a second user" : ", a link"));
            mc::test::TempDir tmp;
            const fs::path shared = tmp / "shared";
            const fs::path data = shared / "olvane";
            const fs::path victim = tmp / "victim";
            for (const auto& n : names) {
                mc::test::writeTextFile(victim / n, "years");
                mc::test::writeTextFile(data / n, "x");
            }
            ASSERT_TRUE(mc::paths::init(data)) << mc::paths::initProblem();
            if (bySecondUser) {
                ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
                ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
                const pid_t pid = ::fork();
                if (pid == 0) {
                    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
                    if (::rename(data.c_str(), (shared / "gone").c_str()) != 0) ::_exit(1);
                    ::_exit(::symlink(victim.c_str(), data.c_str()) == 0 ? 0 : 2);
                }
                int status = 0;
                ::waitpid(pid, &status, 0);
                ASSERT_TRUE(WIFEXITED(status));
                ASSERT_EQ(WEXITSTATUS(status), 0);
            } else {
                fs::rename(data, shared / "gone");
                fs::create_directory_symlink(victim, data);
            }
            const std::string error = mc::test::errorOf(action.run);
            EXPECT_THAT(error, HasSubstr("ничего не удалено"));
            EXPECT_THAT(error, HasSubstr(bySecondUser ? "chmod go-w '" + shared.string() + "'"
                                                      : "«" + victim.string() + "»"));
            for (const auto& n : names) {
                EXPECT_TRUE(fs::exists(victim / n)) << n;
                EXPECT_TRUE(fs::exists(shared / "gone" / n)) << n;
            }
        }
    }
}

TEST(Maintenance, ResetOfAMissingFolderRemovesNothing) {
    mc::test::TempDataDir data;
    mc::test::TempDir other;
    mc::paths::init(other / "gone");
    fs::remove(other / "gone");
    mc::maint::resetVanilla();
    mc::paths::init(data.path());
    EXPECT_THAT(data.readLog(), HasSubstr("Vanilla reset done"));
}

TEST(Maintenance, ClearCacheEmptiesCacheAndTemp) {
    mc::test::TempDataDir data;
    mc::test::writeTextFile(mc::paths::cacheDir() / "a" / "b.bin", std::string(1000, 'x'));
    mc::test::writeTextFile(mc::paths::tempDir() / "t.bin", std::string(24, 'y'));
    EXPECT_EQ(mc::maint::folderSize(mc::paths::cacheDir()), 1000u);
    EXPECT_EQ(mc::maint::clearCache().bytes, 1024u);
    EXPECT_TRUE(fs::is_directory(mc::paths::cacheDir()));
    EXPECT_TRUE(fs::is_empty(mc::paths::cacheDir()));
    EXPECT_TRUE(fs::is_empty(mc::paths::tempDir()));
    EXPECT_THAT(data.readLog(), HasSubstr("Cache cleared: 1,0 КБ"));

    fs::remove_all(mc::paths::cacheDir());
    EXPECT_EQ(mc::maint::clearCache().bytes, 0u);
    EXPECT_TRUE(fs::is_directory(mc::paths::cacheDir()));
    EXPECT_EQ(mc::maint::folderSize(data / "missing"), 0u);
}

// What a running install works in, and the argument files of a game that
// starts, stay; everything else in temp goes.
TEST(Maintenance, ClearCacheLeavesWhatRunningWorkUses) {
    mc::test::TempDataDir data;
    const fs::path temp = mc::paths::tempDir();
    mc::test::writeTextFile(temp / "jre-21" / "archive.zip", "half a download");
    mc::test::writeTextFile(temp / "pack-x-pack.zip", "a pack");
    mc::test::writeTextFile(temp / "launch" / "launch-1.args", "args");
    mc::test::writeTextFile(temp / "installer-forge-1" / "a.bin", std::string(100, 'z'));
    const mc::own::Hold java = mc::own::tryTake({{mc::own::tempKey("jre-21"), mc::own::Use::Keep}}, "Установка Java");
    EXPECT_EQ(mc::maint::clearCache().bytes, 106u);
    EXPECT_TRUE(fs::exists(temp / "jre-21" / "archive.zip"));
    EXPECT_TRUE(fs::exists(temp / "launch" / "launch-1.args"));
    EXPECT_FALSE(fs::exists(temp / "pack-x-pack.zip"));
    EXPECT_FALSE(fs::exists(temp / "installer-forge-1"));
    // what it held while it cleared is free again
    EXPECT_EQ(mc::own::holders(), std::vector<std::string>{"Установка Java"});
}

// A job's things in the cache stay while it runs: an installer a key holds
// from its download until its processors end, the download in flight (its
// recorded temporary and the part file being written), and the folders they
// lie in, so the download still lands; the rest goes.
TEST(Maintenance, ClearCacheLeavesWhatAJobHolds) {
    mc::test::TempDataDir data;
    const fs::path installers = mc::paths::cacheDir() / "installers";
    mc::test::writeTextFile(installers / "forge-1-installer.jar", "verified");
    mc::test::writeTextFile(installers / "old-installer.jar", std::string(50, 'o'));
    mc::test::writeTextFile(mc::paths::cacheDir() / "img" / "ab" / "abc", std::string(10, 'i'));
    mc::util::HeldTemporary staging = mc::util::HeldTemporary::fresh(installers, "neoforge-2-installer.jar",
                                                                     ".unverified-", mc::util::HeldTemporary::Kind::File);
    mc::util::PartFile part = mc::util::PartFile::create(staging.path());
    ASSERT_TRUE(part.ok());
    ASSERT_GE(std::fputs("half of it", part.stream()), 0);
    mc::own::Hold forge = mc::own::tryTake(
        {{mc::own::cacheKey("installers/forge-1-installer.jar"), mc::own::Use::Keep}}, "Установка Forge");

    EXPECT_EQ(mc::maint::clearCache().bytes, 60u);
    EXPECT_EQ(mc::util::readFile(installers / "forge-1-installer.jar"), "verified");
    EXPECT_TRUE(fs::exists(part.path()));
    EXPECT_FALSE(fs::exists(installers / "old-installer.jar"));
    EXPECT_FALSE(fs::exists(mc::paths::cacheDir() / "img"));
    // the download ends as it would have
    ASSERT_TRUE(part.closeStream());
    std::error_code ec;
    ASSERT_TRUE(part.moveTo(staging.path(), ec)) << ec.message();
    EXPECT_EQ(mc::util::readFile(staging.path()), "half of it");
    staging.made();

    // held no longer: the next clearing takes them
    staging.drop();
    forge.release();
    mc::maint::clearCache();
    EXPECT_TRUE(fs::is_empty(mc::paths::cacheDir()));
}

// Behind a link (to the home folder, to a shared /tmp) only the launcher's
// own entries go, known by their mark: in temp what a record of a dead run
// names, in cache the launcher's folders made 0700. Nothing else there goes,
// whoever owns it, the user's 0700 folders and sockets included; a living
// run's temporary stays; the links stay links, and the clearing says where.
TEST(Maintenance, ClearingThroughALinkRemovesOnlyOurs) {
    mc::test::TempDataDir data;
    mc::test::TempDir home;
    mc::test::TempDir shared;
    const std::vector<std::string> theirs = {"Documents/thesis.odt", ".ssh/id_ed25519", "notes.txt", "paper.pdf",
                                             "tmux-0/default-note", "fonts/their-font.ttf"};
    for (const fs::path& dir : {home.path(), shared.path()})
        for (const auto& n : theirs) mc::test::writeTextFile(dir / n, "theirs");
    ASSERT_EQ(::chmod((home / ".ssh").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((shared / "tmux-0").c_str(), 0700), 0);
    // an ssh-agent's socket
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string agent = (shared / "agent.sock").string();
    ASSERT_LT(agent.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, agent.c_str(), agent.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);

    const fs::path temp = mc::paths::tempDir();
    const fs::path cache = mc::paths::cacheDir();
    fs::remove_all(temp);
    fs::remove_all(cache);
    fs::create_directory_symlink(shared.path(), temp);
    fs::create_directory_symlink(home.path(), cache);

    // ours in temp: a dead run's recorded folder, and a living one's file
    mc::util::HeldTemporary dead =
        mc::util::HeldTemporary::fresh(temp, "jre-21", "-", mc::util::HeldTemporary::Kind::Folder);
    const fs::path deadPath = dead.path();
    mc::test::writeTextFile(deadPath / "archive.zip", std::string(100, 'j'));
    dead.made();
    dead.abandon();
    mc::util::HeldTemporary live =
        mc::util::HeldTemporary::fresh(temp, "pack", "-", mc::util::HeldTemporary::Kind::File);
    mc::test::writeTextFile(live.path(), "a pack");
    live.made();
    // ours in cache: the launcher's own folder, made 0700
    ASSERT_TRUE(mc::paths::ensurePrivateDir(cache / "installers"));
    mc::test::writeTextFile(cache / "installers" / "forge-installer.jar", std::string(20, 'f'));

    const mc::maint::CacheClearing done = mc::maint::clearCache();
    EXPECT_EQ(done.bytes, 120u);
    EXPECT_TRUE(done.mounts.empty());
    EXPECT_EQ(done.foreign, (std::vector<fs::path>{cache, temp}));
    for (const fs::path& dir : {home.path(), shared.path()})
        for (const auto& n : theirs) EXPECT_EQ(mc::util::readFile(dir / n), "theirs") << dir / n;
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(shared / "agent.sock")));
    EXPECT_EQ(fs::status(home / ".ssh").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(deadPath));
    EXPECT_EQ(mc::util::readFile(live.path()), "a pack");
    EXPECT_FALSE(fs::exists(home / "installers"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cache)));
    live.drop();
    fs::remove(live.path());
}

// A folder that is a link (cache elsewhere, an instance kept on another
// disk) is never entered by a deletion: the link goes; the cache clearing
// keeps the user's link and takes only the launcher's own folders through
// it. What it names stays whole, other programs' files and the instance's
// record included.
TEST(Maintenance, ClearingAndDeletingNeverEnterALink) {
    mc::test::TempDataDir data;
    const struct Row {
        const char* what;
        fs::path link;  // below the data folder
        std::function<void()> run;
        enum { Gone, Kept } after;
    } rows[] = {
        // the user's link (to a RAM disk) stays; only the launcher's own folders go through it
        {"clearing the cache, cache a link", "cache", [] { mc::maint::clearCache(); }, Row::Kept},
        {"the Vanilla reset, temp a link", "temp", [] { mc::maint::resetVanilla(); }, Row::Gone},
        {"deleting an instance whose folder is a link", "instances/inst",
         [] { EXPECT_TRUE(mc::InstanceStore::instance().remove("inst")); }, Row::Gone},
        {"deleting a world whose folder is a link", "saves/w",
         [] {
             mc::saves::World w;
             w.path = mc::paths::dataDir() / "saves" / "w";
             w.folder = "w";
             EXPECT_TRUE(mc::saves::remove(w).gone);
         }, Row::Gone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        mc::test::TempDir elsewhere;
        const fs::path target = elsewhere / "target";
        const std::vector<std::string> theirs = {"instance.json", "x11-socket-note.txt", "deep/inside/file.bin"};
        for (const auto& n : theirs) mc::test::writeTextFile(target / n, "not the launcher's");
        const fs::path link = data / row.link;
        fs::remove_all(link);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(target, link);

        row.run();

        for (const auto& n : theirs) EXPECT_EQ(mc::util::readFile(target / n), "not the launcher's") << n;
        const fs::file_status st = fs::symlink_status(link);
        if (row.after == Row::Kept) {
            EXPECT_TRUE(fs::is_symlink(st));
            fs::remove(link);
        } else {
            EXPECT_FALSE(fs::exists(st));
        }
    }
}

TEST(DataLocation, AcceptsOnlyNewEmptyOrLauncherFolders) {
    mc::test::TempDataDir data;
    FakeHome home;
    const fs::path loc = home.path() / ".olvanelauncher_location";
    ASSERT_EQ(mc::paths::locationFile(), loc);

    // A folder of the user's own files: the reset would wipe it.
    mc::test::writeTextFile(home.path() / "Documents" / "thesis.odt", "months of work");
    std::string error;
    EXPECT_FALSE(mc::paths::setDataDirLocation(home.path() / "Documents", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(loc));
    EXPECT_FALSE(mc::paths::setDataDirLocation(home.path()));
    EXPECT_FALSE(fs::exists(loc));

    // New: created, stored absolute.
    const fs::path fresh = home.path() / "games" / "olvane";
    ASSERT_TRUE(mc::paths::setDataDirLocation(fresh));
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(mc::util::readFile(loc), fresh.string());

    // Empty, named relatively: stored as an absolute path.
    fs::create_directories(home.path() / "empty");
    const fs::path cwd = fs::current_path();
    fs::current_path(home.path());
    EXPECT_TRUE(mc::paths::setDataDirLocation("empty/./"));
    fs::current_path(cwd);
    EXPECT_EQ(mc::util::readFile(loc), (home.path() / "empty").string());

    // Already a launcher data folder.
    mc::test::writeTextFile(home.path() / "old" / "launcher_settings.json", "{}");
    mc::test::writeTextFile(home.path() / "old" / "saves" / "w" / "level.dat", "x");
    EXPECT_TRUE(mc::paths::setDataDirLocation(home.path() / "old"));
    EXPECT_EQ(mc::util::readFile(loc), (home.path() / "old").string());

    // The next start reads it, also with a line end added by hand.
    mc::test::writeTextFile(loc, (home.path() / "old").string() + "\r\n");
    ::unsetenv("OLVANE_HOME");
    mc::paths::init();
    EXPECT_EQ(mc::paths::dataDir(), home.path() / "old");
    mc::paths::init(data.path());

    // A file in the way cannot become a folder; the recorded one stays.
    mc::test::writeTextFile(home.path() / "afile", "x");
    EXPECT_FALSE(mc::paths::setDataDirLocation(home.path() / "afile" / "sub"));
    EXPECT_EQ(mc::util::readFile(loc), (home.path() / "old").string() + "\r\n");

    // The default folder or an empty path forgets it, with or without a file.
    EXPECT_TRUE(mc::paths::setDataDirLocation(mc::paths::defaultDataDir()));
    EXPECT_FALSE(fs::exists(loc));
    EXPECT_TRUE(mc::paths::setDataDirLocation({}));
}

// A move is accepted only when the next start will use the folder: the same
// rule, before the folder is made and after, whatever the umask (Debian
// desktops run with 002). Refusals say why; nothing is recorded then.
TEST(DataLocation, MoveAppliesTheRuleOfTheNextStart) {
    mc::test::TempDataDir data;
    FakeHome home;
    const fs::path loc = home.path() / ".olvanelauncher_location";
    const mode_t oldMask = ::umask(002);
    struct Restore {
        mode_t mask;
        const fs::path& dataDir;
        ~Restore() {
            ::umask(mask);
            mc::paths::init(dataDir);
        }
    } restore{oldMask, data.path()};
    ::unsetenv("OLVANE_HOME");
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };

    // A new folder: made owner-only, and the next start follows it.
    const fs::path fresh = home.path() / "Games" / "Olvane";
    std::string error;
    ASSERT_TRUE(mc::paths::setDataDirLocation(fresh, &error)) << error;
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_EQ(modeOf(home.path() / "Games"), 0755u);
    EXPECT_EQ(modeOf(loc), 0600u);
    ASSERT_TRUE(mc::paths::init());
    EXPECT_EQ(mc::paths::dataDir(), fresh);
    EXPECT_FALSE(mc::paths::locationProblem().has_value()) << mc::paths::initProblem();

    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;
        std::string reason;
        bool rootOnly = false;
    };
    const std::vector<Case> refused = {
        {"an empty folder everybody may write (a drive mounted so)",
         [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 0777); },
         mc::paths::refusalText({mc::paths::FolderRefusal::OthersMayWrite, home.path() / "pick",
                                 home.path() / "pick"})},
        {"an empty folder of another user",
         [](const fs::path& d) { fs::create_directory(d); ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
         mc::paths::refusalText(mc::paths::FolderRefusal::OtherOwner), true},
        {"an empty folder a shared group may write",
         [](const fs::path& d) {
             fs::create_directory(d);
             ::chmod(d.c_str(), 0775);
             ASSERT_EQ(::chown(d.c_str(), static_cast<uid_t>(-1), 65534), 0);
         },
         mc::paths::refusalText({mc::paths::FolderRefusal::OthersMayWrite, home.path() / "pick",
                                 home.path() / "pick"}),
         true},
        {"a folder in a folder others may write",
         [&](const fs::path& d) {
             fs::create_directories(d / "inner");
             ::chmod(d.c_str(), 0777);
         },
         mc::paths::refusalText({mc::paths::FolderRefusal::WayOthersMayWrite, home.path() / "pick" / "inner",
                                 home.path() / "pick"})},
        {"a system folder", [](const fs::path&) {}, mc::paths::refusalText(mc::paths::FolderRefusal::SystemFolder)},
        {"a folder of the user's own files",
         [](const fs::path& d) { mc::test::writeTextFile(d / "thesis.odt", "months of work"); },
         "Папка не пуста и не является папкой данных лаунчера. Выберите пустую или новую папку."},
    };
    const std::string recorded = mc::util::readFile(loc).value_or("");
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        if (c.rootOnly && ::geteuid() != 0) continue;
        const std::string label = c.label;
        const fs::path pick = home.path() / "pick";
        const fs::path dir = label == "a system folder" ? fs::path("/usr/local")
                             : label == "a folder in a folder others may write" ? pick / "inner"
                                                                                  : pick;
        fs::remove_all(pick);
        c.make(label == "a folder in a folder others may write" ? pick : dir);
        error.clear();
        EXPECT_FALSE(mc::paths::setDataDirLocation(dir, &error));
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(mc::util::readFile(loc).value_or(""), recorded);
    }

    // A folder of the user's that the own group may write is the user's (user-private groups).
    if (::geteuid() == 0) {
        const fs::path own = home.path() / "own-group";
        fs::create_directory(own);
        ::chmod(own.c_str(), 0775);
        ASSERT_TRUE(mc::paths::setDataDirLocation(own, &error)) << error;
        ASSERT_TRUE(mc::paths::init());
        EXPECT_EQ(mc::paths::dataDir(), own);
    }
}
