// Every job that holds a thing against every action that removes or rewrites
// it: the real roads, run through the real job manager and held half-way in
// fixtures that answer (or report progress) only when the row lets them. Each
// row asserts the action's immediate answer (it waits, is refused, or goes
// ahead) and then that what the job and the action report is what is on disk
// and in the stores.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/profile_store.h"
#include "app/holds.h"
#include "app/instance_editor_model.h"
#include "core/archive/zip.h"
#include "core/base/jobs.h"
#include "core/base/main_thread.h"
#include "core/base/ownership.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "instances/maintenance.h"
#include "instances/worlds.h"
#include "mods/local_file.h"
#include "mods/modpacks.h"
#include "online/backend_skins.h"
#include "online/online_test_util.h"
#include "store/install.h"
#include "support/fixture_server.h"
#include "support/latch.h"
#include "support/test_env.h"

namespace mc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FixtureRoute;

using test::Latch;

// Crosses each job kind with each action and checks who waits, who is refused and who goes ahead.
// A job is started with its claims and parks on the scene's latch; only then does the action run,
// so its answer comes while the job's hold is in force. The latch opens after that answer has been
// checked, both sides run to their end, and each one's check looks at the disk and the stores. The
// expected answer is looked up by job title and action name. All waiting here drains the main
// thread's queue as it goes.
bool waitFor(const std::function<bool()>& pred) { return test::drainMainUntil(pred, 60s); }

// Lists files only, without directory entries. An archive that cannot be opened gives an empty
// list, so the callers' has() and size checks fail as ordinary expectations.
std::vector<std::string> zipNames(const fs::path& file) {
    ZipReader zip;
    std::vector<std::string> names;
    if (!zip.open(file)) return names;
    for (const auto& e : zip.entries())
        if (!e.isDirectory) names.push_back(e.name);
    return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// One instance with a world and a mod, one profile linked to a network
// account with a skin, some game files of the default instance.
struct Scene : online_test::BackendTest {
    test::TempDir out;
    test::FixtureServer files;
    Latch latch;
    Instance inst;
    Profile profile;
    std::string modBytes = "new mod bytes";

    // Describes the installed mod for the claims of the update and the switch-off, so that both
    // name the same file. It reads inst, so it is valid only once SetUp has created the instance.
    mods::LocalFile modA() const {
        mods::LocalFile file;
        file.fileName = "a.jar";
        file.path = inst.gameDir() / "mods" / "a.jar";
        file.enabled = true;
        return file;
    }

    void SetUp() override {
        BackendTest::SetUp();
        InstanceStore::instance().load();
        Instance rec;
        rec.name = "Alpha";
        rec.mcVersion = "1.20.1";
        rec.loaderType = "fabric";
        inst = InstanceStore::instance().create(rec);
        // Gives the record a last launch time that differs from the 0 the saveEditor form carries;
        // without it the check there could not tell a kept value from an overwritten one. inst is
        // a copy made before this call, so it is read again afterwards.
        InstanceStore::instance().touchLastPlayed(inst.id);
        inst = *InstanceStore::instance().get(inst.id);
        test::writeTextFile(inst.gameDir() / "mods" / "a.jar", "old mod");
        test::writeTextFile(inst.gameDir() / "saves" / "World" / "level.dat", "lvl");
        // Four region files and level.dat make five files in the world, the number the backup
        // check counts.
        for (int i = 0; i < 4; ++i)
            test::writeTextFile(inst.gameDir() / "saves" / "World" / "region" / ("r." + std::to_string(i) + ".mca"),
                                std::string(1000, 'r'));
        // This jar belongs to the shared game files and not to the instance: resetVanilla removes
        // its folder, and the launch job fails if it is gone.
        test::writeTextFile(paths::dataDir() / "versions" / "1.20.1" / "1.20.1.jar", "client");

        const auto account = fake.addAccount("steve-login", "pw-steve", "Steve");
        test::writeTextFile(data / "skin.png", std::string("\x89PNG\r\n\x1a\n", 8) + "skin");
        profile = addProfile("Steve");
        // The skin path and the linked account are both set before any row runs, because the
        // skinSync job uploads that file under that account. The returned profile replaces the
        // local copy, which is older.
        profile = store.update(profile.id, [&](Profile& p) {
            p.skin = (data / "skin.png").string();
            p.lanAccount = {account.token, account.login, account.nickname};
        });

        // the downloads answer once the row lets them
        files.route("/b.jar", FixtureRoute{.handler = [this](const httplib::Request&, httplib::Response& res) {
                        // Blocks the server's answer, not the job's own code, so install and
                        // modUpdate are caught in the middle of their download with their holds
                        // taken. Both fetch this same route.
                        latch.enter();
                        res.set_content(modBytes, "application/java-archive");
                    }});
        // Parks only the skin upload; other backend requests pass straight through. Returning
        // false leaves the request to the normal handling, so the upload is still counted once the
        // latch opens.
        fake.server().setGate([this](const httplib::Request& req, httplib::Response&) {
            if (req.path.find("/api/skin/upload") != std::string::npos) latch.enter();
            return false;
        });
    }
    void TearDown() override {
        // The latch has to open first: after a failed assertion the job may still be parked, and
        // waitIdle would then sit out its full 60 seconds. The main-thread queue is drained once
        // the jobs have ended, so that what they posted last has run too. After that no hold may
        // be left, whichever way the row ended.
        latch.open();  // nothing stays blocked past the row
        fake.server().setGate({});
        EXPECT_TRUE(JobManager::instance().waitIdle(60s));
        drainMainThread();
        EXPECT_TRUE(own::holders().empty());
        BackendTest::TearDown();
    }
};

// What a job kind starts, what it holds, and what "done" must mean on disk.
struct JobKind {
    // Used in the test's name, so it keeps to ASCII letters, while the title may hold any text.
    std::string id;  // the row's name
    // Shown to the user and also the key into expected(). It appears in the "Ожидание: " and
    // "Занято: " texts the test compares, so a title changed here must be changed in the table as
    // well, or its rows silently turn into Allow.
    std::string title;
    std::function<own::Claims(Scene&)> claims;
    std::function<void(Scene&, Job&)> work;
    // After the job ended done: its product is there. deleted: the instance
    // was deleted after it (the product may be gone with it).
    std::function<void(Scene&, bool deleted)> check;
};

// Wait fits only actions that run as a job, since a job can queue behind the holder. Those that
// act directly on the calling thread either get their hold at once or are refused.
enum class Expect { Wait, Refuse, Allow };

// An action on what jobs hold: taken now, answered now or after the job.
struct Action {
    // Second half of the key into expected() and of the test's name.
    std::string name;
    // Runs the action; returns the job it started (for a wait or a refusal
    // reported as a failed job), or null when it acted (or was refused) at once,
    // writing a refusal into refused.
    std::function<std::shared_ptr<Job>(Scene&, std::string& refused)> act;
    // Once everything ended: the action's effect is there (true) or the
    // thing it meant is untouched (false).
    std::function<void(Scene&, bool applied)> check;
};

std::vector<JobKind> jobKinds() {
    std::vector<JobKind> kinds;
    kinds.push_back({"install", "Установка Sodium",
                     [](Scene& w) { return app::holds::addTo(w.inst.id); },
                     [](Scene& w, Job& job) {
                         store::ProjectVersion v;
                         v.projectId = "sodium";
                         v.files.push_back({w.files.baseUrl() + "/b.jar", "b.jar", "", 0, true});
                         // The call does not return before the download has been answered, so the
                         // job stays inside install, claims held, until the latch opens.
                         store::install(w.inst.gameDir(), v, store::Mods, w.inst.mcVersion, w.inst.loaderType, false,
                                        job.progressCallback(), job.cancelToken());
                     },
                     [](Scene& w, bool deleted) {
                         const fs::path mod = w.inst.gameDir() / "mods" / "b.jar";
                         // A deletion waits for the install and so runs after it, taking the new
                         // mod away with the instance. Without one the file must be there with the
                         // served bytes.
                         EXPECT_EQ(fs::exists(mod), !deleted);
                         if (!deleted) {
                             EXPECT_EQ(util::readFile(mod).value_or(""), w.modBytes);
                         }
                     }});
    kinds.push_back({"export", "Экспорт Alpha",
                     [](Scene& w) { return app::holds::readInstance(w.inst.id); },
                     [](Scene& w, Job& job) {
                         bool first = true;
                         modpacks::exportZip(
                             w.inst, w.out / "alpha.zip", true,
                             [&](const std::string&, float) {
                                 // Enters the latch on the first progress report only: exchange
                                 // hands back true once and false from then on. The export is thus
                                 // stopped after it has begun, and later reports run through.
                                 if (std::exchange(first, false)) w.latch.enter();
                             },
                             job.cancelToken());
                     },
                     [](Scene& w, bool) {
                         // whatever happened to the instance afterwards, the archive holds all it had
                         const auto names = zipNames(w.out / "alpha.zip");
                         EXPECT_TRUE(has(names, "saves/World/level.dat"));
                         EXPECT_TRUE(has(names, "saves/World/region/r.3.mca"));
                         EXPECT_TRUE(has(names, "mods/a.jar"));
                     }});
    kinds.push_back({"clone", "Клонирование Alpha",
                     [](Scene& w) { return app::holds::readInstance(w.inst.id); },
                     [](Scene& w, Job&) {
                         // The claims are already held when the work starts, so parking before the
                         // copy is enough to test the action against them. All the copying then
                         // happens after the action has had its answer.
                         w.latch.enter();
                         InstanceStore::instance().duplicate(w.inst.id, "Alpha (копия)");
                     },
                     [](Scene&, bool) {
                         // The job hands back no id, so the clone is found by its name. It has a
                         // game folder of its own, which is why this check also holds when the
                         // source instance was deleted afterwards.
                         std::optional<Instance> clone;
                         for (const Instance& i : InstanceStore::instance().list())
                             if (i.name == "Alpha (копия)") clone = i;
                         ASSERT_TRUE(clone);
                         EXPECT_TRUE(fs::exists(clone->gameDir() / "saves" / "World" / "region" / "r.3.mca"));
                         EXPECT_TRUE(fs::exists(clone->gameDir() / "mods" / "a.jar"));
                     }});
    kinds.push_back({"backup", "Бэкап мира World",
                     [](Scene& w) { return app::holds::readWorld(w.inst.id, "World"); },
                     [](Scene& w, Job& job) {
                         w.latch.enter();
                         saves::World world;
                         world.folder = "World";
                         world.path = w.inst.gameDir() / "saves" / "World";
                         const fs::path archive = saves::backup(w.inst.id, world, job.cancelToken());
                         // The work cannot return a value to the check, so the archive's path
                         // travels through a small file in the output folder.
                         test::writeTextFile(w.out / "backup.txt", archive.string());
                     },
                     [](Scene& w, bool) {
                         const auto names = zipNames(util::readFile(w.out / "backup.txt").value_or(""));
                         // level.dat and the four region files, stored under the world's folder
                         // name rather than under saves.
                         EXPECT_EQ(names.size(), 5u);
                         EXPECT_TRUE(has(names, "World/level.dat"));
                     }});
    kinds.push_back({"modUpdate", "Обновление a",
                     [](Scene& w) { return app::holds::updateMod(w.inst.id, w.modA()); },
                     [](Scene& w, Job&) {
                         mods::LocalFile file;
                         file.fileName = "a.jar";
                         file.path = w.inst.gameDir() / "mods" / "a.jar";
                         file.enabled = true;
                         file.hasUpdate = true;
                         file.updateUrl = w.files.baseUrl() + "/b.jar";
                         file.updateFileName = "a-2.jar";
                         // Downloads b.jar but stores it under updateFileName, so the job parks
                         // here with a.jar still on disk.
                         file.applyUpdate();
                     },
                     [](Scene& w, bool deleted) {
                         const fs::path mods = w.inst.gameDir() / "mods";
                         // The update replaces a.jar with a-2.jar, and the mod stays enabled
                         // because it was enabled before. The old file is gone in either case,
                         // through the update or through the deletion of the instance.
                         EXPECT_EQ(fs::exists(mods / "a-2.jar"), !deleted);
                         EXPECT_FALSE(fs::exists(mods / "a.jar"));
                         EXPECT_FALSE(fs::exists(mods / "a-2.jar.disabled"));
                     }});
    kinds.push_back({"skinSync", "Синхронизация скина",
                     // the road takes its hold itself, at the top of its work
                     [](Scene&) { return own::Claims{}; },
                     [](Scene& w, Job&) {
                         // Since the job has no claims of its own, the latch sits in the upload
                         // request: by the time it is entered, uploadSkin has taken its hold. A
                         // failed result is turned into an exception, because that is what makes
                         // the job end as Failed.
                         const backend::SkinResult r = backend::uploadSkin(w.profile.id, true);
                         if (!r.ok) throw std::runtime_error(r.error);
                     },
                     [](Scene& w, bool) {
                         // Exactly one upload, with its outcome written into the stored profile.
                         // Deleting the profile is refused while this runs, so the record must
                         // still be found.
                         EXPECT_EQ(w.fake.uploads(), 1u);
                         const auto stored = ProfileStore::instance().find(w.profile.id);
                         ASSERT_TRUE(stored);
                         EXPECT_TRUE(stored->raw.contains("skinSync"));
                     }});
    kinds.push_back({"launch", "Запуск Alpha",
                     [](Scene& w) { return app::holds::prepare(w.inst.id, w.profile.id); },
                     // the preparation's own road is tested with the launch; here it reads the game files
                     [](Scene& w, Job&) {
                         // The jar is looked at only after the latch opens. Had a reset been let
                         // through in the meantime, the job would throw here and the row would
                         // fail on the job's state.
                         w.latch.enter();
                         if (!fs::exists(paths::dataDir() / "versions" / "1.20.1" / "1.20.1.jar"))
                             throw std::runtime_error("game files gone");
                     },
                     [](Scene&, bool) {}});
    kinds.push_back({"game", "Игра «Alpha»",
                     // what a running game holds, from its start to its end
                     [](Scene& w) { return own::Claims{app::holds::game(w.inst.id), own::WhenBusy::Refuse}; },
                     [](Scene& w, Job&) { w.latch.enter(); },
                     [](Scene&, bool) {}});
    return kinds;
}

std::vector<Action> actions() {
    std::vector<Action> list;
    list.push_back({"deleteInstance",
                    [](Scene& w, std::string&) {
                        // The id is captured by value, since this job may start long after the
                        // call returned. remove() reports leftovers by returning false, which must
                        // become an exception or the job would end as Done.
                        return own::startJob(
                            "Удаление сборки", app::holds::deleteInstance(w.inst.id), [id = w.inst.id](Job&) {
                                if (!InstanceStore::instance().remove(id)) throw std::runtime_error("left over");
                            });
                    },
                    [](Scene& w, bool applied) {
                        // gone from the list and the disk, never made again by the job before it
                        EXPECT_EQ(fs::exists(w.inst.gameDir()), !applied);
                        // Reads the list from disk again, so that a record dropped only in memory
                        // does not pass as deleted.
                        InstanceStore::instance().load();
                        EXPECT_EQ(InstanceStore::instance().get(w.inst.id).has_value(), !applied);
                    }});
    list.push_back({"resetVanilla",
                    [](Scene&, std::string&) {
                        // A refusal shows up here as a job that fails with the busy message; the
                        // refused string stays empty.
                        return own::startJob("Сброс Vanilla", app::holds::resetVanilla(),
                                                            [](Job&) { maint::resetVanilla(); });
                    },
                    [](Scene&, bool applied) {
                        EXPECT_EQ(fs::exists(paths::dataDir() / "versions"), !applied);
                    }});
    list.push_back({"saveEditor",
                    [](Scene& w, std::string& refused) -> std::shared_ptr<Job> {
                        // tryTake throws when the thing is busy, and the text ends up in refused.
                        // Any other exception lands there too and then fails the comparison with
                        // the expected text. The hold lives until the end of the try block, so it
                        // covers the whole update.
                        try {
                            const own::Hold hold =
                                own::tryTake(app::holds::saveInstance(w.inst.id).list, "Сохранение сборки");
                            Instance form = w.inst;  // taken when the editor opened
                            form.name = "Edited";
                            // Makes the form out of date on purpose: copyEditedFields must leave
                            // this field alone, and the check compares it with the launch time
                            // from SetUp.
                            form.lastPlayed = 0;
                            InstanceStore::instance().update(
                                w.inst.id, [&](Instance& r) { common::editor::copyEditedFields(form, r); });
                        } catch (const std::exception& e) {
                            refused = e.what();
                        }
                        return nullptr;
                    },
                    [](Scene& w, bool applied) {
                        InstanceStore::instance().load();
                        const auto stored = InstanceStore::instance().get(w.inst.id);
                        if (!stored) return;  // deleted by nobody here; a row with a deletion never saves
                        EXPECT_EQ(stored->name == "Edited", applied);
                        EXPECT_EQ(stored->lastPlayed, w.inst.lastPlayed) << "the last launch stays";
                    }});
    list.push_back({"deleteWorld",
                    [](Scene& w, std::string& refused) -> std::shared_ptr<Job> {
                        // This form does not throw: a busy thing gives an empty hold and the name
                        // of its holder, from which BusyError builds the same kind of message.
                        // When the hold is taken, it has to stay in scope until the removal is
                        // done.
                        std::string holder;
                        own::Hold hold = own::tryTakeOrNull(app::holds::deleteWorld(w.inst.id, "World").list,
                                                            "Удаление мира", &holder);
                        if (hold.empty()) {
                            refused = own::BusyError(holder).what();
                            return nullptr;
                        }
                        saves::World world;
                        world.folder = "World";
                        world.path = w.inst.gameDir() / "saves" / "World";
                        saves::remove(world);
                        return nullptr;
                    },
                    [](Scene& w, bool applied) {
                        if (!fs::exists(w.inst.gameDir())) return;
                        EXPECT_EQ(fs::exists(w.inst.gameDir() / "saves" / "World"), !applied);
                    }});
    list.push_back({"switchModOff",
                    [](Scene& w, std::string& refused) -> std::shared_ptr<Job> {
                        std::string holder;
                        own::Hold hold = own::tryTakeOrNull(app::holds::changeMod(w.inst.id, w.modA()).list,
                                                            "Переключение a.jar", &holder);
                        if (hold.empty()) {
                            refused = own::BusyError(holder).what();
                            return nullptr;
                        }
                        mods::LocalFile file;
                        file.fileName = "a.jar";
                        file.path = w.inst.gameDir() / "mods" / "a.jar";
                        file.enabled = true;
                        // Switching off renames a.jar to a.jar.disabled, which is the name the
                        // check looks for.
                        EXPECT_TRUE(file.setEnabled(false));
                        return nullptr;
                    },
                    [](Scene& w, bool applied) {
                        if (!fs::exists(w.inst.gameDir())) return;
                        EXPECT_EQ(fs::exists(w.inst.gameDir() / "mods" / "a.jar.disabled"), applied);
                    }});
    // a reader waits for what changes the instance, then archives all of it
    list.push_back({"exportInstance",
                    [](Scene& w, std::string&) {
                        // Capturing the scene by reference works because TearDown waits for all
                        // jobs before the scene goes away.
                        return own::startJob("Экспорт сборки", app::holds::readInstance(w.inst.id), [&w](Job& job) {
                            modpacks::exportZip(w.inst, w.out / "later.zip", true, [](const std::string&, float) {}, job.cancelToken());
                        });
                    },
                    [](Scene& w, bool applied) {
                        if (!applied) return;
                        const auto names = zipNames(w.out / "later.zip");
                        // Which name is right depends on the job before it: after modUpdate the
                        // mod is a-2.jar, otherwise a.jar. A .part entry would mean the export had
                        // read the folder during a download instead of waiting for it.
                        EXPECT_TRUE(has(names, "mods/a.jar") || has(names, "mods/a-2.jar"));
                        for (const std::string& n : names) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
                    }});
    list.push_back({"backupWorld",
                    [](Scene& w, std::string&) {
                        return own::startJob("Бэкап мира", app::holds::readWorld(w.inst.id, "World"), [&w](Job& job) {
                            saves::World world;
                            world.folder = "World";
                            world.path = w.inst.gameDir() / "saves" / "World";
                            saves::backup(w.inst.id, world, job.cancelToken());
                        });
                    },
                    [](Scene&, bool applied) {
                        EXPECT_EQ(util::directorySize(paths::backupsDir()) > 0, applied);
                    }});
    list.push_back({"deleteProfile",
                    [](Scene& w, std::string& refused) -> std::shared_ptr<Job> {
                        std::string holder;
                        own::Hold hold = own::tryTakeOrNull(app::holds::deleteProfile(w.profile.id).list,
                                                            "Удаление профиля", &holder);
                        if (hold.empty()) {
                            refused = own::BusyError(holder).what();
                            return nullptr;
                        }
                        ProfileStore::instance().remove(w.profile.id);
                        return nullptr;
                    },
                    [](Scene& w, bool applied) {
                        // Loaded from disk again, so the check covers the saved profiles and not
                        // just the list in memory.
                        ProfileStore::instance().load();
                        EXPECT_EQ(ProfileStore::instance().find(w.profile.id).has_value(), !applied);
                    }});
    return list;
}

// What each action does against each job; a pair not named goes ahead.
Expect expected(const std::string& job, const std::string& action) {
    // Keys are the job's title, not its id, and the action's name.
    static const std::map<std::pair<std::string, std::string>, Expect> table{
        // the instance is in use: its deletion waits for the job, whatever the job
        {{"Установка Sodium", "deleteInstance"}, Expect::Wait},
        {{"Экспорт Alpha", "deleteInstance"}, Expect::Wait},
        {{"Клонирование Alpha", "deleteInstance"}, Expect::Wait},
        {{"Бэкап мира World", "deleteInstance"}, Expect::Wait},
        {{"Обновление a", "deleteInstance"}, Expect::Wait},
        {{"Запуск Alpha", "deleteInstance"}, Expect::Wait},
        // a reader of the whole instance: nothing inside it changes
        {{"Экспорт Alpha", "deleteWorld"}, Expect::Refuse},
        {{"Экспорт Alpha", "switchModOff"}, Expect::Refuse},
        {{"Клонирование Alpha", "deleteWorld"}, Expect::Refuse},
        {{"Клонирование Alpha", "switchModOff"}, Expect::Refuse},
        // the record is part of what they read
        {{"Экспорт Alpha", "saveEditor"}, Expect::Refuse},
        {{"Клонирование Alpha", "saveEditor"}, Expect::Refuse},
        {{"Бэкап мира World", "deleteWorld"}, Expect::Refuse},
        {{"Обновление a", "switchModOff"}, Expect::Refuse},
        // the game files and the profile of a launch
        {{"Запуск Alpha", "resetVanilla"}, Expect::Refuse},
        {{"Запуск Alpha", "deleteProfile"}, Expect::Refuse},
        {{"Синхронизация скина", "deleteProfile"}, Expect::Refuse},
        // a reader of the instance waits for what changes it
        {{"Установка Sodium", "exportInstance"}, Expect::Wait},
        {{"Обновление a", "exportInstance"}, Expect::Wait},
        {{"Запуск Alpha", "exportInstance"}, Expect::Wait},
        {{"Игра «Alpha»", "exportInstance"}, Expect::Wait},
        // a running game: its worlds are its own, the instance and the game files stay
        {{"Игра «Alpha»", "backupWorld"}, Expect::Wait},
        {{"Игра «Alpha»", "deleteWorld"}, Expect::Refuse},
        {{"Игра «Alpha»", "deleteInstance"}, Expect::Wait},
        {{"Игра «Alpha»", "resetVanilla"}, Expect::Refuse},
    };
    auto it = table.find({job, action});
    // Two readers are an example of a pair left out: the world backup and backupWorld share the
    // world, so the action is expected to go ahead. A mistyped key also ends up here.
    return it == table.end() ? Expect::Allow : it->second;
}

// The parameter is a pair of positions in jobKinds() and actions(). Both lists are built anew on
// each call, so their order must not vary between calls.
class OwnershipTable : public Scene, public ::testing::WithParamInterface<std::pair<std::size_t, std::size_t>> {};

TEST_P(OwnershipTable, ActionWhileTheJobWorks) {
    const JobKind kind = jobKinds()[GetParam().first];
    const Action action = actions()[GetParam().second];
    const Expect expect = expected(kind.title, action.name);
    Scene& w = *this;
    // The work function is copied into the job, while the scene is passed by reference and
    // outlives it.
    const auto job =
        own::startJob(kind.title, kind.claims(w), [&w, work = kind.work](Job& j) { work(w, j); });
    // Without this wait the action could run before the job holds anything, above all for
    // skinSync, which takes its hold inside its work. If the job failed early, its message says
    // why.
    ASSERT_TRUE(latch.waitEntered()) << "the job did not reach its fixture: " << job->message();

    std::string refused;
    const std::shared_ptr<Job> acting = action.act(w, refused);
    if (expect == Expect::Wait) {
        ASSERT_TRUE(acting);
        // The waiting job names its holder in its status and still counts as running. The text is
        // set from another thread, so it is polled rather than read once.
        ASSERT_TRUE(waitFor([&] { return acting->status() == "Ожидание: " + kind.title; })) << acting->status();
        EXPECT_TRUE(acting->running());
    } else if (expect == Expect::Refuse) {
        const std::string reason = "Занято: " + kind.title;
        // The two forms of refusal: a job that ended as Failed, or a direct action that filled in
        // the refused string. Both must name the holder.
        if (acting) {
            ASSERT_TRUE(waitFor([&] { return !acting->running(); }));
            EXPECT_EQ(acting->state(), JobState::Failed);
            EXPECT_EQ(acting->message(), reason);
        } else {
            EXPECT_EQ(refused, reason);
        }
    } else {
        // The latch is still closed here, so an action that ends now has really run beside the
        // job. If it were queued behind the job instead, this wait would time out.
        EXPECT_EQ(refused, "");
        if (acting) {
            ASSERT_TRUE(waitFor([&] { return !acting->running(); }));
            EXPECT_EQ(acting->state(), JobState::Done) << acting->message();
        }
    }

    latch.open();
    ASSERT_TRUE(waitFor([&] { return !job->running(); }));
    // the job's own outcome: done, and what it made is there
    EXPECT_EQ(job->state(), JobState::Done) << job->message();
    // A waiting action can start only once the job has released its hold, so its end is awaited
    // after the job's.
    if (acting) {
        ASSERT_TRUE(waitFor([&] { return !acting->running(); }));
        if (expect != Expect::Refuse) {
            EXPECT_EQ(acting->state(), JobState::Done) << acting->message();
        }
    }
    // Waiting only delays an action, so Wait and Allow both leave its effect behind; a refusal
    // leaves its target untouched.
    const bool applied = expect != Expect::Refuse;
    if (job->state() == JobState::Done) kind.check(w, applied && action.name == "deleteInstance");
    action.check(w, applied);
}

std::vector<std::pair<std::size_t, std::size_t>> everyPair() {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // Eight kinds and eight actions give 64 rows. A new kind or action is crossed with everything
    // at once, and its pairs are expected to go ahead until the table says otherwise.
    for (std::size_t k = 0; k < jobKinds().size(); ++k)
        for (std::size_t a = 0; a < actions().size(); ++a) pairs.emplace_back(k, a);
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(EveryHolder, OwnershipTable, ::testing::ValuesIn(everyPair()),
                         [](const ::testing::TestParamInfo<std::pair<std::size_t, std::size_t>>& info) {
                             // Gives names such as install_deleteInstance, which must be unique,
                             // so no two kinds may share an id and no two actions a name.
                             return jobKinds()[info.param.first].id + "_" + actions()[info.param.second].name;
                         });

} // namespace
} // namespace mc
