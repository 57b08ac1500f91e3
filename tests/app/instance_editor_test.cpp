// The instance editor: its decisions as plain functions, and the dialog drawn
// headless against a version manifest and loader lists on 127.0.0.1, creating
// and saving instances in a fresh data folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/mount.h>

#include "app/dialog_runner.h"
#include "app/instance_editor.h"
#include "app/instance_editor_model.h"
#include "app/loader_list.h"
#include "app/version_list.h"
#include "core/base/main_thread.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "core/net/services.h"
#include "install/loader_versions.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "support/fake_desktop.h"
#include "support/loader_fixtures.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "support/ui/image_fixtures.h"

namespace {

namespace editor = mc::common::editor;
using mc::Instance;

// The ids and the labels run in parallel, so one index serves both: 4 is "neoforge" and its label
// is NeoForge. An id that is not in the list gives 0, vanilla, and not -1, so the result can index
// either list without a check.
TEST(EditorModel, LoaderChoicesAndFormKeys) {
    EXPECT_EQ(editor::loaderIds(), (std::vector<std::string>{"vanilla", "fabric", "quilt", "forge", "neoforge"}));
    EXPECT_EQ(editor::loaderLabels()[4], "NeoForge");
    EXPECT_EQ(editor::loaderIndexOf("forge"), 3);
    EXPECT_EQ(editor::loaderIndexOf("Forge"), 0);  // exact ids only
    EXPECT_EQ(editor::loaderIndexOf(""), 0);
    Instance a;
    a.id = "abc";
    // The key is the record's id plus a suffix set by the flag, "|e" for false and "|c" for true.
    // A record that has no id yet still gets a key, "|c", which no stored record being edited can
    // share.
    EXPECT_EQ(editor::formKey(a, false), "abc|e");
    EXPECT_EQ(editor::formKey(Instance{}, true), "|c");
    // The index counts only when it lies inside the list. On a list of one entry both -1 and 5
    // give back the third argument, and so does 0 on an empty list, where the fallback is itself
    // empty.
    EXPECT_EQ(editor::chosenVersion({"1.21", "1.20"}, 1, "old"), "1.20");
    EXPECT_EQ(editor::chosenVersion({"1.21"}, -1, "old"), "old");
    EXPECT_EQ(editor::chosenVersion({"1.21"}, 5, "old"), "old");
    EXPECT_EQ(editor::chosenVersion({}, 0, ""), "");
}

// A label matches when it is the stored version itself or the version followed by a space. For
// "47.1.0" that accepts entries 2 and 4 but not "47.1.01", where another digit follows. Index 0 is
// the automatic entry, so an empty version, an unknown one and a list with no real versions all
// fall back to it.
TEST(EditorModel, StoredLoaderVersionMatch) {
    const std::vector<std::string> list{"Авто (рекомендуемая)", "47.2.0  ★", "47.1.0", "47.1.01", "47.1.0  (beta)"};
    EXPECT_EQ(editor::storedLoaderVersionIndex(list, "47.2.0"), 1);   // the marker follows a space
    EXPECT_EQ(editor::storedLoaderVersionIndex(list, "47.1.0"), 4);   // a later match wins
    EXPECT_EQ(editor::storedLoaderVersionIndex(list, "47.1"), 0);     // a prefix is no match
    EXPECT_EQ(editor::storedLoaderVersionIndex(list, ""), 0);
    EXPECT_EQ(editor::storedLoaderVersionIndex({"Авто (рекомендуемая)"}, "47.2.0"), 0);
}

// The name needs something besides spaces and tabs, and the game version must be set. Blanks
// around a real name do no harm.
TEST(EditorModel, ValidityAndMemorySlider) {
    EXPECT_FALSE(editor::formValid("", "1.21"));
    EXPECT_FALSE(editor::formValid(" \t ", "1.21"));
    EXPECT_FALSE(editor::formValid("Pack", ""));
    EXPECT_TRUE(editor::formValid(" Pack ", "1.21"));
    const std::uint64_t gib = 1024ull * 1024 * 1024;
    // The argument is in bytes and is rounded down to whole GiB, with 2 as the floor: 1.5 GiB
    // gives 1 and is raised to 2, while one byte short of 16 GiB gives 15. Zero bytes also ends at
    // the floor.
    EXPECT_EQ(editor::ramSliderMaxGb(0), 2);
    EXPECT_EQ(editor::ramSliderMaxGb(gib + gib / 2), 2);
    EXPECT_EQ(editor::ramSliderMaxGb(16 * gib - 1), 15);
    // The result is a format and not finished text: the %d is left for the slider to fill in. Zero
    // gets a word with no placeholder, so no number is shown for it.
    EXPECT_STREQ(editor::ramSliderFormat(0), "Глобально");
    EXPECT_STREQ(editor::ramSliderFormat(3), "%d ГБ");
}

TEST(EditorModel, WhatAConfirmationWritesAsLoaderVersion) {
    const std::vector<std::string> forge{"Авто (рекомендуемая)", "47.2.0  ★", "47.1.0  (beta)"};
    // Here loader is an index into loaderIds(), so 0 is vanilla and 3 is forge, and lvIndex is an
    // index into the version list, where 0 is the automatic entry. Each record starts with "old"
    // as its loader version, so a kept, a replaced and a cleared value can be told apart.
    struct Row {
        const char* before;  // loaderType of the record
        bool isNew;
        int loader, lvIndex;
        const std::vector<std::string>* list;
        const char* want;
    } rows[] = {
        {"forge", false, 3, 1, &forge, "47.2.0"},      // the marker is cut off
        {"forge", false, 3, 2, &forge, "47.1.0"},
        {"forge", false, 3, 0, &forge, "old"},         // same loader, nothing picked: kept
        {"forge", false, 3, 0, nullptr, "old"},        // list not loaded: kept
        {"forge", false, 3, 7, &forge, "old"},         // index outside the list
        {"fabric", false, 3, 0, &forge, ""},           // loader changed: recommended
        {"forge", true, 3, 0, &forge, ""},             // a new record keeps nothing
        {"forge", false, 0, 1, &forge, ""},            // vanilla never has one
    };
    // The record goes in with its former loader type, because keeping or clearing depends on
    // whether the choice changes it. With lvIndex 0 and loader 3, a "forge" record keeps "old"
    // while a "fabric" one loses it. The game version and the loader type are written in every
    // row.
    for (const Row& r : rows) {
        Instance inst;
        inst.loaderType = r.before;
        inst.loaderVersion = "old";
        editor::applyChoice(inst, {"1.20.1", r.loader, r.lvIndex}, r.list, r.isNew);
        EXPECT_EQ(inst.loaderVersion, r.want) << r.before << " " << r.loader << " " << r.lvIndex;
        EXPECT_EQ(inst.mcVersion, "1.20.1");
        EXPECT_EQ(inst.loaderType, editor::loaderIds()[std::size_t(r.loader)]);
    }
}

// The dialog on a real store and real lists served on 127.0.0.1.
class EditorDialog : public testing::Test {
protected:
    static constexpr const char* kManifest = "/mc/game/version_manifest_v2.json";

    // The manifest, the version list and the loader lists are reached through globals that outlive
    // a test. They are emptied first, or a list fetched by an earlier test could be shown here
    // without this test's routes being asked.
    void SetUp() override {
        mc::VersionManifest::instance().clear();
        mc::common::resetVersions();
        mc::loaders::clearVersionCaches();
        // These settings widen the version list. With all three off the entries from row() still
        // pass, as each of them is a release.
        for (const char* k : {"olvane_show_snapshots", "olvane_april_fools", "olvane_show_old"})
            mc::Settings::instance().set<bool>(k, false);
        mc::InstanceStore::instance().load();
    }
    void TearDown() override {
        mc::common::resetVersions();
        mc::VersionManifest::instance().clear();
    }
    // One manifest entry. The url leads to a port where the fixture does not listen, as these
    // tests need the list and not the version's own file. The times are the same in every entry,
    // so they give no order; the order of the ids does.
    static nlohmann::json row(const std::string& id) {
        return {{"id", id}, {"type", "release"}, {"url", "http://127.0.0.1:1/none.json"},
                {"sha1", std::string(40, '0')}, {"time", "2024-01-01T00:00:00+00:00"},
                {"releaseTime", "2024-01-01T00:00:00+00:00"}};
    }
    // versions() is called for its side effect of starting the load, and the drain then runs the
    // answers queued for the main thread until loading ends. A dialog drawn after this has the
    // list from its first frame.
    void serveVersions(const std::vector<std::string>& ids) {
        serveVersionsLater(ids);
        mc::common::versions();
        ASSERT_TRUE(mc::test::drainMainUntil([] { return !mc::common::versionsLoading(); }));
    }
    // The manifest route only: the next build finds it.
    void serveVersionsLater(const std::vector<std::string>& ids) {
        // The first id is also declared the latest release, which gives it the "(последняя)"
        // suffix in the combo. The ids must hold at least one entry, since front() is undefined on
        // an empty vector.
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& id : ids) rows.push_back(row(id));
        fx.server().route(kManifest, mc::test::FixtureRoute::json(
                                         nlohmann::json{{"latest", {{"release", ids.front()}}}, {"versions", rows}}.dump()));
    }
    // Gives back one frame of the dialog as a callable. The record is captured by reference, so a
    // test can change the form between frames and read what a confirmation wrote into it; it must
    // outlive the callable. A true result from the editor means a confirmation that succeeded, and
    // done counts those.
    std::function<void()> dialog(Instance& rec, bool isNew) {
        return [this, &rec, isNew] {
            if (mc::common::drawInstanceEditor(isNew ? "##create" : "##edit", &open, rec, isNew)) ++done;
        };
    }
    // Draws until pred holds, giving pool answers their frames.
    bool frameUntil(const std::function<void()>& draw, const std::function<bool()>& pred) {
        // A frame is drawn on each check, so pred reads the widgets of the frame just drawn and
        // not those of an older one.
        return mc::test::drainMainUntil([&] {
            h.frame(draw);
            return pred();
        });
    }
    // False for a disabled widget and for a missing one alike. Where the difference matters, the
    // widget has to be looked up as well.
    bool enabled(const std::string& label) {
        auto w = h.widgets().find(label);
        return w && w->enabled;
    }

    // Members are built in this order and destroyed in reverse, so the data folder is there before
    // the server and the harness and is removed after them.
    mc::test::TempDataDir data;
    mc::test::LoaderFixtures fx;
    mc::test::ui::Harness h;
    // The dialog clears this when it closes, and a test sets it to true again to reopen.
    // Cancelling clears it too, so only done tells a confirmation from a cancel.
    bool open = true;
    int done = 0;
};

TEST_F(EditorDialog, CreatingPreselectsTheFirstVersionAndNeedsAName) {
    serveVersions({"ed-1.21", "ed-1.20"});
    Instance form;
    auto draw = dialog(form, true);
    h.frames(2, draw);
    ASSERT_TRUE(h.widgets().find("ed-1.21  (последняя)", "combo"));
    // The test has not written a name yet, so a button that is on shows that the form starts with
    // a usable name as well as a version.
    EXPECT_TRUE(enabled("Создать"));
    EXPECT_FALSE(h.widgets().find("", "slider"));  // memory and Java only when editing
    EXPECT_FALSE(h.widgets().find("Выбрать"));

    form.name = "   ";
    h.frame(draw);
    EXPECT_FALSE(enabled("Создать"));
    // The result of the click is not asserted, because the button is off; what counts is that done
    // stays at 0.
    h.clickLabel("Создать", draw);
    EXPECT_EQ(done, 0);

    form.name = "Мой пак";
    h.frame(draw);
    ASSERT_TRUE(h.clickLabel("Создать", draw));
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(open);
    // The id and the creation time come back through the caller's record, and the lookup below
    // depends on that id.
    ASSERT_FALSE(form.id.empty());
    EXPECT_GT(form.created, 0);
    auto stored = mc::InstanceStore::instance().get(form.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Мой пак");
    EXPECT_EQ(stored->mcVersion, "ed-1.21");
    EXPECT_EQ(stored->loaderType, "vanilla");
    // Looked for on disk as well, since a record held only in memory would also pass the lookup
    // above.
    EXPECT_TRUE(std::filesystem::exists(form.gameDir() / "instance.json"));
}

TEST_F(EditorDialog, WithoutAVersionListNothingIsPreselectedAndCreateStaysOff) {
    fx.server().route(kManifest, mc::test::FixtureRoute::status(503));
    Instance form;
    // With vanilla there would be no loader versions to ask for, so the checks on the loader text
    // and on the requests need a real loader here.
    form.loaderType = "fabric";
    auto draw = dialog(form, true);
    // Loading also ends when the request fails, so this wait says only that the answer is in, not
    // that there is a list.
    ASSERT_TRUE(frameUntil(draw, [] { return !mc::common::versionsLoading(); }));
    h.frames(3, draw);
    EXPECT_FALSE(enabled("Создать"));
    EXPECT_TRUE(mc::InstanceStore::instance().list().empty());
    // a loader without a game version: nothing to ask, and it says what comes first
    EXPECT_TRUE(h.widgets().find("Сначала выберите версию Minecraft", "text"));
    EXPECT_FALSE(h.widgets().find("Загрузка списка…"));
    // The loader list is asked for by game version, as in /versions/loader/ed-1.21. Without a
    // chosen version such a request would have nothing to name, so none may appear in the log.
    for (const auto& r : fx.server().requests()) EXPECT_EQ(r.path.find("/versions/loader"), std::string::npos) << r.path;
}

TEST_F(EditorDialog, WithoutAVersionListItSaysWhyAndARetryBringsIt) {
    // The attempt line contains the time. Under the fake clock it moves only by advance(), so the
    // expected line can be built here and compared whole.
    mc::test::FakeClock clock;
    fx.server().route(kManifest, mc::test::FixtureRoute::status(500));
    Instance form;
    form.name = "Пак";
    auto draw = dialog(form, true);
    const std::string why = "Список версий недоступен: Ошибка на стороне сервера, попробуйте позже (HTTP 500)";
    // what the home page says, in place of a spinner that never ends
    ASSERT_TRUE(frameUntil(draw, [&] { return h.widgets().find(why, "text").has_value(); }));
    EXPECT_TRUE(h.widgets().find(mc::common::attemptText(1, clock.now()), "text"));
    EXPECT_TRUE(enabled("Повторить"));
    EXPECT_FALSE(enabled("Создать"));

    // a retry that fails again shows that it ran
    clock.advance(3000);
    h.frames(2, draw);
    ASSERT_TRUE(h.clickLabel("Повторить", draw));
    // The reason reads the same after both failures, so waiting for it would succeed on the first
    // one's text. The line for attempt 2 at the moved time can only come from the retry.
    const std::string second = mc::common::attemptText(2, clock.now());
    ASSERT_TRUE(frameUntil(draw, [&] { return h.widgets().find(second, "text").has_value(); }));
    EXPECT_TRUE(h.widgets().find(why, "text"));

    // the service is back: the retry brings the list and creating is possible
    serveVersionsLater({"ed-1.21"});
    // The helper above changed only the route and started no load, so it is this click that brings
    // the list.
    ASSERT_TRUE(h.clickLabel("Повторить", draw));
    ASSERT_TRUE(frameUntil(draw, [&] { return h.widgets().find("ed-1.21  (последняя)", "combo").has_value(); }));
    EXPECT_FALSE(h.widgets().find(why, "text"));
    h.frame(draw);
    EXPECT_TRUE(enabled("Создать"));
}

TEST_F(EditorDialog, AFailedLoaderLookupSaysSoAndARetryBringsTheVersions) {
    serveVersions({"ed-1.21"});
    // The list is fetched per loader and game version, so the failing route names both. The
    // version list itself loads normally.
    const std::string path = fx.pathOf(mc::services::fabricMeta()) + "/v2/versions/loader/ed-1.21";
    fx.server().route(path, mc::test::FixtureRoute::status(500));
    Instance rec;
    rec.name = "Fab";
    rec.mcVersion = "ed-1.21";
    rec.loaderType = "fabric";
    rec = mc::InstanceStore::instance().create(rec);
    auto draw = dialog(rec, false);
    // Both conditions are needed: a list that nobody has asked for yet is not loading either, but
    // it has no error.
    ASSERT_TRUE(frameUntil(draw, [] {
        const auto st = mc::common::loaderListState("fabric", "ed-1.21");
        return !st.loading && !st.error.empty();
    }));
    h.frames(2, draw);
    // The error is taken from the list state and not spelled out, so the check is that the dialog
    // passes it on behind the loader's name.
    const std::string error = mc::common::loaderListState("fabric", "ed-1.21").error;
    EXPECT_TRUE(h.widgets().find("Не удалось получить список версий Fabric: " + error, "text"));
    ASSERT_TRUE(h.widgets().find("Повторить"));

    fx.publishFabricList("ed-1.21", nlohmann::json::array({mc::test::LoaderFixtures::metaElement("0.16.5", true)}));
    ASSERT_TRUE(h.clickLabel("Повторить", draw));
    // The record has no loader version stored, so once the list is there the combo settles on the
    // automatic entry.
    ASSERT_TRUE(frameUntil(draw, [&] { return h.widgets().find("Авто (рекомендуемая)", "combo").has_value(); }));
    EXPECT_FALSE(h.widgets().find("Повторить"));
}

TEST_F(EditorDialog, EditingKeepsAStoredLoaderVersionAndAnUnlistedGameVersion) {
    serveVersions({"ed-1.21"});
    // The stored version is the beta, shown with a suffix, while the other entry is the stable
    // one. Choosing the stable entry or comparing whole labels would lose it; only a match on the
    // bare version finds it.
    fx.publishFabricList("ed-fab", nlohmann::json::array({mc::test::LoaderFixtures::metaElement("0.17.0-beta", false),
                                                           mc::test::LoaderFixtures::metaElement("0.16.5", true)}));
    Instance rec;
    rec.name = "Fab";
    rec.mcVersion = "ed-fab";  // not in the filtered list
    rec.loaderType = "fabric";
    rec.loaderVersion = "0.17.0-beta";
    rec = mc::InstanceStore::instance().create(rec);

    auto draw = dialog(rec, false);
    ASSERT_TRUE(frameUntil(draw, [&] { return h.widgets().find("0.17.0-beta  (beta)", "combo").has_value(); }));
    h.frames(2, draw);  // the modal settles its size before clicks
    EXPECT_TRUE(h.widgets().find("—", "combo"));  // the game version shows nothing selected
    EXPECT_TRUE(h.widgets().find("", "slider"));
    ASSERT_TRUE(h.clickLabel("Сохранить", draw));
    EXPECT_EQ(done, 1);
    auto stored = mc::InstanceStore::instance().get(rec.id);
    ASSERT_TRUE(stored);
    // With nothing selected there is no entry to take the game version from, so saving falls back
    // to the record's own, as chosenVersion does for an index outside the list.
    EXPECT_EQ(stored->mcVersion, "ed-fab");
    EXPECT_EQ(stored->loaderVersion, "0.17.0-beta");  // without the marker
}

// "Создать" or "Сохранить" that does not land on disk keeps the dialog open
// with the reason, and nothing is listed or changed.
TEST_F(EditorDialog, AChangeThatDoesNotLandKeepsTheDialogOpenWithWhy) {
    serveVersions({"ed-1.21"});
    auto& store = mc::InstanceStore::instance();
    // In the first fault the write is refused by the file system. In the second the folder
    // vanishes while the store still lists the record.
    enum Fault { ReadOnlyDisk, FolderDeleted };
    struct Case {
        const char* name;
        bool isNew;
        Fault fault;
        const char* told;
    };
    const Case cases[] = {
        {"create on a read-only disk", true, ReadOnlyDisk, "Диск доступен только для чтения: сборка не создана"},
        {"save on a read-only disk", false, ReadOnlyDisk,
         "Диск доступен только для чтения: настройки сборки не сохранены"},
        {"save of a deleted instance", false, FolderDeleted, "Сборка удалена"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path instances = mc::paths::instancesDir();
        // A mount needs an existing folder to sit on. The store is loaded after mounting, so it
        // reads the empty file system and not what lay beneath.
        std::filesystem::create_directories(instances);
        bool mounted = false;
        if (c.fault == ReadOnlyDisk) {
            // A tmpfs of 64 KiB, mounted writable at first because the save case has to store its
            // record before the disk turns read-only.
            mounted = ::mount("tmpfs", instances.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=65536,mode=0755") == 0;
            if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs";
        }
        store.load();
        Instance rec;
        rec.name = "Было";
        rec.mcVersion = "ed-1.21";
        if (!c.isNew) rec = store.create(rec);
        // The fault comes after create(), which must succeed, and before the dialog is drawn, so
        // the confirmation is the first write to meet it.
        if (c.fault == ReadOnlyDisk) ASSERT_EQ(::mount(nullptr, instances.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        if (c.fault == FolderDeleted) std::filesystem::remove_all(rec.gameDir());

        open = true;
        done = 0;
        auto draw = dialog(rec, c.isNew);
        h.frames(2, draw);
        // Changed only after the dialog has opened on the old name. The store still answering
        // "Было" then shows that the form's edit did not reach it.
        rec.name = "Стало";
        h.frame(draw);
        ASSERT_TRUE(h.clickLabel(c.isNew ? "Создать" : "Сохранить", draw));
        h.frame(draw);
        EXPECT_EQ(done, 0);
        EXPECT_TRUE(open);
        EXPECT_TRUE(h.widgets().find(c.told, "text")) << "the reason is shown in the dialog";
        if (c.isNew) {
            EXPECT_TRUE(store.list().empty());
        } else {
            EXPECT_EQ(store.get(rec.id)->name, "Было");
            // Saving must not bring a deleted folder back, while on the read-only disk the folder
            // is still there.
            EXPECT_EQ(std::filesystem::exists(rec.gameDir()), c.fault != FolderDeleted);
        }
        // One frame with the flag down lets the dialog close before the next case opens it on
        // another record.
        open = false;
        h.frame(draw);
        // The mount has to go before the folder is removed: a read-only file system refuses
        // deletions, and a mount point cannot be removed. MNT_DETACH takes it out of the tree even
        // if something there is still in use.
        if (mounted) ::umount2(instances.c_str(), MNT_DETACH);
        std::filesystem::remove_all(instances);
    }
}

TEST_F(EditorDialog, SwitchingToVanillaDropsTheLoaderVersion) {
    serveVersions({"ed-1.21"});
    Instance rec;
    rec.mcVersion = "ed-1.21";
    rec.loaderType = "forge";
    rec.loaderVersion = "47.2.0";
    rec = mc::InstanceStore::instance().create(rec);
    auto draw = dialog(rec, false);
    auto enabled = [&](const char* label) {
        const auto w = h.widgets().find(label);
        return w && w->enabled;
    };
    // the versions and Forge's (none here) come from the pool: the list changes
    // under the clicks until both have answered
    ASSERT_TRUE(h.framesUntil([&] { return enabled("Сохранить") && h.widgets().find("Повторить"); }, draw));
    ASSERT_TRUE(h.widgets().find("Forge", "combo"));
    ASSERT_TRUE(h.clickLabel("Forge", draw));  // opens the loader list
    h.frames(2, draw);
    ASSERT_TRUE(h.clickLabel("Vanilla", draw));
    h.frame(draw);
    ASSERT_TRUE(h.widgets().find("Vanilla", "combo"));
    ASSERT_TRUE(enabled("Сохранить"));
    ASSERT_TRUE(h.clickLabel("Сохранить", draw));
    auto stored = mc::InstanceStore::instance().get(rec.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->loaderType, "vanilla");
    // No version was touched, yet 47.2.0 has to go: it belongs to Forge, and applyChoice leaves
    // vanilla without a loader version whatever index is picked.
    EXPECT_EQ(stored->loaderVersion, "");
}

TEST_F(EditorDialog, APickedIconIsImportedOnlyOnSaveAndForgottenOnCancel) {
    serveVersions({"ed-1.21"});
    mc::test::FakeDesktop desk;
    const auto png = data / "picked.png";
    mc::test::writeTextFile(png, mc::test::ui::encodePng(4, 4, mc::test::ui::gradient(4, 4)));
    Instance rec;
    rec.mcVersion = "ed-1.21";
    rec = mc::InstanceStore::instance().create(rec);
    // Taken after create(), which changes the store itself, so an equal value after the cancel
    // means that the dialog wrote nothing.
    const auto before = mc::InstanceStore::instance().revision();

    auto draw = dialog(rec, false);
    h.frames(2, draw);
    // The answer is set before the click, because the click starts the file dialog that takes it.
    desk.answer(png.string());
    ASSERT_TRUE(h.clickLabel("icon", draw));
    // The picked path arrives only once the file dialog has ended. Cancelling earlier would drop
    // nothing and prove nothing.
    ASSERT_TRUE(mc::test::drainMainUntil([] { return !mc::app::dialogs::anyOpen(); }));
    EXPECT_EQ(desk.dialogRuns(), 1);
    ASSERT_TRUE(h.clickLabel("Отмена", draw));
    EXPECT_FALSE(open);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(mc::InstanceStore::instance().revision(), before);  // the store was not touched
    EXPECT_FALSE(std::filesystem::exists(rec.gameDir() / "icon.png"));

    // reopened: no pending icon, so saving imports nothing
    h.frame(draw);
    // The frame above was drawn with the flag down, so the dialog has seen itself closed and this
    // counts as a new opening.
    open = true;
    h.frames(2, draw);
    ASSERT_TRUE(h.clickLabel("Сохранить", draw));
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(rec.icon.empty());

    // The same pick again, this time confirmed, so the only difference from the first round is the
    // button pressed.
    open = true;
    h.frames(2, draw);
    desk.answer(png.string());
    ASSERT_TRUE(h.clickLabel("icon", draw));
    ASSERT_TRUE(mc::test::drainMainUntil([] { return !mc::app::dialogs::anyOpen(); }));
    // Two runs in all: one before the cancel and one now. The save in between opened no file
    // dialog.
    EXPECT_EQ(desk.dialogRuns(), 2);
    ASSERT_TRUE(h.clickLabel("Сохранить", draw));
    EXPECT_EQ(done, 2);
    // The icon is a file name relative to the game folder. The form's record and the stored one
    // must agree on it, and the file must exist under that name.
    EXPECT_EQ(rec.icon, mc::InstanceStore::instance().get(rec.id)->icon);
    EXPECT_FALSE(rec.icon.empty());
    EXPECT_TRUE(std::filesystem::exists(rec.gameDir() / rec.icon));
}

} // namespace
