// An instance's record and a launch's files on disks that fail them: full,
// read-only, a folder that cannot be made private, noexec, and the instance's
// folder renamed or deleted in the middle of the road. What the user is told
// must match what is on disk, and nothing gone is ever made again.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "launch/arg_file.h"
#include "launch/game_session.h"
#include "launch/launch_game.h"
#include "launch/prepare.h"
#include "launch/session_registry.h"
#include "launch_fixture.h"
#include "launch_test_util.h"
#include "support/fake_backend.h"
#include "support/fixture_publisher.h"
#include "support/java_fixtures.h"
#include "support/scoped_env.h"

using mc::test::ScopedEnv;

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tmpfs on dir while alive (dir made when missing), with the mount flags
// given; readOnly() remounts it so after files were put there.
class Tmpfs {
public:
    Tmpfs(const fs::path& d, unsigned long flags, const std::string& options = "size=65536,mode=0755") : dir(d) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0) mounted = true;
        else why = std::strerror(errno);
    }
    ~Tmpfs() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted; }
    const std::string& reason() const { return why; }
    void readOnly() { ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); }
    // Fills what is left of it with one file.
    void fill() {
        std::ofstream out(dir / ".filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), std::streamsize(block.size()))) {}
    }

private:
    fs::path dir;
    bool mounted = false;
    std::string why;
};

// A variable of the environment while alive.
// What a folder holds, by relative path, to compare before and after.
std::set<std::string> contentsOf(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.insert(util::pathToUtf8(it->path().lexically_relative(dir)));
    return out;
}

// The visible entries of the instances folder (staging and temporaries are hidden).
std::set<std::string> visibleInstances() {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(paths::instancesDir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = util::pathToUtf8(it->path().filename());
        if (!name.starts_with(".")) out.insert(name);
    }
    return out;
}

class FailingDisks : public test::LaunchFixture {
protected:
    Instance makeInstance(const std::string& name) {
        Instance rec;
        rec.name = name;
        rec.mcVersion = test::FixturePublisher::kBase;
        return InstanceStore::instance().create(rec);
    }

    // A Java that says it is 17. Started as the game, it notes in marker
    // whether the argument file it was given is there; asked for its version
    // (while the launch prepares), it runs duringProbe first.
    fs::path writeJava(const fs::path& exe, const fs::path& marker, const std::string& duringProbe = {}) {
        std::string script = test::fakeJavaScript("17.0.8");
        script.insert(script.find('\n') + 1,
                      "if [ \"$1\" = -XshowSettings:properties ]; then " + (duringProbe.empty() ? ":" : duringProbe) +
                          "; else for a; do case \"$a\" in @*) if [ -f \"${a#@}\" ]; then echo present >> '" +
                          marker.string() + "'; else echo absent >> '" + marker.string() +
                          "'; fi; exit 0;; esac; done; fi\n");
        test::writeTextFile(exe, script);
        fs::permissions(exe, fs::perms::owner_all);
        return exe;
    }

    // The launch's error ("(no error)" when it started), with the session it made.
    std::string launch(const Instance& inst, std::shared_ptr<GameSession>* started = nullptr) {
        LaunchRequest r;
        r.instanceId = inst.id;
        r.mcVersion = inst.mcVersion;
        r.profileId = steve.id;
        Job job("launch");
        return test::errorOf([&] {
            auto s = launchGame(r, job);
            if (started) *started = s;
        });
    }
};

TEST_F(FailingDisks, RecordsAreWrittenOrToldAndNothingGoneComesBack) {
    auto& store = InstanceStore::instance();
    enum Road { Create, Save };
    enum Disk { Full, ReadOnly, Deleted, Renamed };
    struct Case {
        const char* name;
        Road road;
        Disk disk;
        const char* told;
    };
    const Case cases[] = {
        {"create on a full disk", Create, Full, "Недостаточно места на диске: сборка не создана"},
        {"create on a read-only disk", Create, ReadOnly, "Диск доступен только для чтения: сборка не создана"},
        {"save on a full disk", Save, Full, "Недостаточно места на диске: настройки сборки не сохранены"},
        {"save on a read-only disk", Save, ReadOnly, "Диск доступен только для чтения: настройки сборки не сохранены"},
        {"save after the folder was deleted", Save, Deleted, "Сборка удалена"},
        {"save after the folder was renamed", Save, Renamed, "Сборка удалена"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Tmpfs> disk;
        if (c.disk == Full || c.disk == ReadOnly) {
            disk.emplace(paths::instancesDir(), MS_NOSUID | MS_NODEV);
            if (!disk->ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk->reason();
        }
        store.load();
        std::optional<Instance> made;
        if (c.road == Save) made = makeInstance("Как было");
        const fs::path dir = made ? made->gameDir() : fs::path();
        if (c.disk == Full) disk->fill();
        if (c.disk == ReadOnly) disk->readOnly();
        if (c.disk == Deleted) fs::remove_all(dir);
        if (c.disk == Renamed) fs::rename(dir, dir.string() + "-moved");
        const std::set<std::string> before = visibleInstances();
        const std::set<std::string> inside = made && c.disk != Deleted && c.disk != Renamed ? contentsOf(dir)
                                                                                            : std::set<std::string>{};

        const std::string told = test::errorOf([&] {
            if (c.road == Create) {
                Instance rec;
                rec.name = "Новая";
                rec.mcVersion = "1.20.1";
                store.create(rec);
            } else {
                store.update(made->id, [](Instance& r) { r.name = "Изменено"; });
            }
        });
        EXPECT_EQ(told, c.told);
        // nothing new listed or on disk, the record as it was on both
        EXPECT_EQ(visibleInstances(), before);
        if (c.road == Create) {
            EXPECT_TRUE(store.list().empty());
        }
        if (made) {
            EXPECT_EQ(store.get(made->id)->name, "Как было");
            if (c.disk == Deleted || c.disk == Renamed) {
                EXPECT_FALSE(fs::exists(dir));
            } else {
                EXPECT_EQ(contentsOf(dir), inside);
                const auto stored = util::readFile(dir / "instance.json");
                ASSERT_TRUE(stored);
                EXPECT_NE(stored->find("Как было"), std::string::npos);
            }
            if (c.disk == Renamed) {
                store.load();
                ASSERT_EQ(store.list().size(), 1u);  // the moved folder alone, under its new name
                EXPECT_EQ(store.list()[0].id, made->id + "-moved");
            }
        }
        disk.reset();
        fs::remove_all(paths::instancesDir());
    }
}

TEST_F(FailingDisks, ALaunchIsToldAndJavaNeverGetsAMissingArgumentFile) {
    // nothing of the machine's own runtime folder or temporary folder is used
    const fs::path tmp = env.data() / "tmp";
    fs::create_directories(tmp);
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    const fs::path own = argfile::folder();
    const fs::path fallback = tmp / ("olvane-launch-" + std::to_string(::geteuid()));
    constexpr uid_t kOther = 65534;

    enum Disk { Full, ReadOnly, NotPrivate, StickyOther, NoneprivateAnywhere, Noexec, Deleted, Renamed };
    struct Case {
        const char* name;
        Disk disk;
        const char* told;       // "" : the game starts
        const char* javaSaw;    // what the Java started as the game found: "", "present"
    };
    const Case cases[] = {
        {"argument folder on a full disk", Full,
         "Не удалось записать файл аргументов запуска: Недостаточно места на диске", ""},
        {"argument folder read-only", ReadOnly,
         "Не удалось записать файл аргументов запуска: Диск доступен только для чтения", ""},
        {"argument folder not private: another of ours", NotPrivate, "", "present"},
        {"temp another user's sticky folder: another of ours", StickyOther, "", "present"},
        {"no private folder anywhere", NoneprivateAnywhere,
         "Не удалось запустить игру: нет папки, закрытой от других пользователей, для файла аргументов запуска", ""},
        {"Java on a noexec file system", Noexec,
         "Не удалось запустить Java: Файловая система папки «@J» не разрешает запускать программы (noexec)", ""},
        {"instance folder deleted while preparing", Deleted, "Сборка удалена", ""},
        {"instance folder renamed while preparing", Renamed, "Сборка удалена", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::endGames();
        SessionRegistry::instance().clear();
        drainMainThread();
        fs::remove_all(own);
        fs::remove_all(fallback);
        argfile::forgetFallbackNotice();
        InstanceStore::instance().load();
        Instance inst = makeInstance(std::string("Игра ") + c.name);
        const fs::path dir = inst.gameDir();
        const fs::path marker = env.data() / "java-saw";
        fs::remove(marker);

        std::optional<Tmpfs> disk;
        // a Java of its own per case: a probe remembered for a path must not stand in for this one's
        fs::path javaDir = env.data() / ("java-" + std::to_string(&c - cases));
        std::string duringProbe;
        switch (c.disk) {
        case Full:
        case ReadOnly:
            disk.emplace(own, MS_NOSUID | MS_NODEV, "size=16384,mode=0700");
            if (c.disk == Full) {
                disk->fill();
            } else {
                disk->readOnly();
            }
            break;
        case NotPrivate:
        case NoneprivateAnywhere:
            fs::create_directories(own);
            ASSERT_EQ(::chown(own.c_str(), kOther, kOther), 0);
            if (c.disk == NoneprivateAnywhere) {
                fs::create_directories(fallback);
                ASSERT_EQ(::chown(fallback.c_str(), kOther, kOther), 0);
            }
            break;
        case StickyOther:
            // they could move our folder in it aside and put their own there
            fs::create_directories(paths::tempDir());
            ASSERT_EQ(::chown(paths::tempDir().c_str(), kOther, kOther), 0);
            ASSERT_EQ(::chmod(paths::tempDir().c_str(), 01777), 0);
            break;
        case Noexec:
            javaDir = env.data() / "noexec";  // (fresh: a mount point of its own)
            disk.emplace(javaDir, MS_NOSUID | MS_NODEV | MS_NOEXEC);
            break;
        case Deleted:
            duringProbe = "rm -rf '" + dir.string() + "'";
            break;
        case Renamed:
            duringProbe = "mv '" + dir.string() + "' '" + dir.string() + "-moved'";
            break;
        }
        if (disk && !disk->ok()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk->reason();
        const fs::path exe = writeJava(javaDir / "bin" / "java", marker, duringProbe);
        inst = InstanceStore::instance().update(inst.id, [&](Instance& r) { r.javaPath = exe.string(); });
        const std::set<std::string> inside = contentsOf(dir);

        std::shared_ptr<GameSession> session;
        const std::string told = launch(inst, &session);
        if (*c.told) {
            EXPECT_EQ(told, util::replaceAll(c.told, "@J", util::pathToUtf8(exe.parent_path())));
            EXPECT_EQ(session, nullptr);
            EXPECT_EQ(SessionRegistry::instance().latest(), nullptr);
        } else {
            EXPECT_EQ(told, "(no error)");
            ASSERT_NE(session, nullptr);
            // the other private folder held it, made 0700 and ours
            EXPECT_EQ(session->argFile.parent_path(), fallback);
            EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
            ASSERT_TRUE(test::drainMainUntil([&] { return session->state.load() == GameSession::Exited; }, 60s));
            // the user is told why, once
            EXPECT_NE(argfile::takeFallbackNotice().find("принадлежит другому пользователю"), std::string::npos);
            EXPECT_EQ(argfile::takeFallbackNotice(), "");
        }
        // Java started as the game only with its argument file in place
        EXPECT_EQ(util::trim(util::readFile(marker).value_or("")), c.javaSaw);

        if (c.disk == Deleted || c.disk == Renamed) {
            // nothing of the launch brought the folder back, nor wrote into the moved one
            EXPECT_FALSE(fs::exists(dir));
            if (c.disk == Renamed) {
                EXPECT_EQ(contentsOf(dir.string() + "-moved"), inside);
            }
            InstanceStore::instance().load();
            int named = 0;
            for (const Instance& i : InstanceStore::instance().list()) named += i.name == inst.name;
            EXPECT_EQ(named, c.disk == Renamed ? 1 : 0);
        } else {
            EXPECT_TRUE(fs::exists(dir / "instance.json"));
        }
        // no argument file left behind by a launch that failed
        if (*c.told) {
            for (const fs::path& d : {own, fallback})
                for (const auto& name : contentsOf(d)) EXPECT_FALSE(util::endsWith(name, ".args")) << name;
        }
        disk.reset();
        fs::remove_all(javaDir);
        if (c.disk == StickyOther) {
            ::chown(paths::tempDir().c_str(), ::geteuid(), ::getegid());
            ::chmod(paths::tempDir().c_str(), 0700);
        }
    }
}

} // namespace
} // namespace mc
