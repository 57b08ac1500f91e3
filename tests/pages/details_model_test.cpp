// The instance details page's decisions and texts: header, content rows and
// worlds, without a window.

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "launch/preparing.h"
#include "pages/details_content.h"
#include "pages/details_model.h"
#include "pages/details_worlds.h"
#include "ui/lucide_icons.h"

namespace mc::pages::details {
namespace {

using nlohmann::json;

// The id "fab" ties the cases together: it keys the statistics documents, names the running game's
// session and is what the preparation mark holds. Tests that need a second instance copy this one
// and change only the id.
Instance fabric() {
    Instance i;
    i.id = "fab";
    i.name = "Фабрика";
    i.mcVersion = "1.20.1";
    i.loaderType = "fabric";
    i.loaderVersion = "0.15.11";
    return i;
}

// The lookup goes from "instances" to the instance id to "playtime". A level that is absent or of
// the wrong type yields 0 instead of an exception, so a damaged statistics document still leaves
// the header readable.
TEST(DetailsHeader, PlayTimeFromTheStatistics) {
    const struct {
        const char* what;
        json stats;
        std::int64_t seconds;
    } cases[] = {
        {"played", {{"instances", {{"fab", {{"name", "F"}, {"playtime", 3720}}}}}}, 3720},
        {"a fractional number", {{"instances", {{"fab", {{"playtime", 61.9}}}}}}, 61},
        {"never played", {{"instances", {{"other", {{"playtime", 5}}}}}}, 0},
        {"no playtime member", {{"instances", {{"fab", {{"name", "F"}}}}}}, 0},
        {"playtime of the wrong type", {{"instances", {{"fab", {{"playtime", "3720"}}}}}}, 0},
        {"instances not an object", {{"instances", json::array({1})}}, 0},
        {"entry not an object", {{"instances", {{"fab", 12}}}}, 0},
        {"no document", json(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(playSeconds(c.stats, "fab"), c.seconds) << c.what;
    EXPECT_EQ(playTimeText(0), std::string("   ") + ui::icon::clock + " 0 сек. в игре");
    // 3720 s is 1 × 3600 + 2 × 60, hence 1 hour 2 minutes; zero above still prints a unit, in
    // seconds.
    EXPECT_EQ(playTimeText(3720), std::string("   ") + ui::icon::clock + " 1 ч. 2 мин. в игре");
}

// The flags are "a launch is under way" and "a game is running", followed by the id of the
// session's instance. That id counts only while the running flag is set, and another instance's
// game neither blocks play nor offers to close.
TEST(DetailsHeader, PlayButtonFollowsTheGameOfThisInstanceOnly) {
    const Instance inst = fabric();
    EXPECT_EQ(playButton(inst, false, false, ""), PlayButton::Play);
    EXPECT_EQ(playButton(inst, true, false, ""), PlayButton::Launching);
    EXPECT_EQ(playButton(inst, false, true, "other"), PlayButton::Play);
    EXPECT_EQ(playButton(inst, true, true, "other"), PlayButton::Launching);
    EXPECT_EQ(playButton(inst, false, true, "fab"), PlayButton::Close);
    // a game that ended leaves its session behind: this instance may play again
    EXPECT_EQ(playButton(inst, false, false, "fab"), PlayButton::Play);
}

// While the instance is being prepared (a repair, or its launch) play and
// repair are held; another instance is not; both come back when it ends.
TEST(DetailsHeader, PlayAndRepairHeldWhileTheInstanceIsPrepared) {
    const Instance inst = fabric();
    Instance other = fabric();
    other.id = "other";
    {
        // The mark lasts as long as a handle to it does, so the inner scope controls exactly when
        // the instance is released.
        const auto busy = preparing::markInstance("fab");
        auto copy = busy;  // the job's copies share the one mark
        EXPECT_EQ(playButton(inst, false, false, ""), PlayButton::Busy);
        EXPECT_FALSE(repairEnabled(inst));
        // Launching and Close outrank Busy: a preparation mark must not hide a launch in progress
        // or take away the button that closes a running game.
        EXPECT_EQ(playButton(inst, true, false, ""), PlayButton::Launching);
        EXPECT_EQ(playButton(inst, false, true, "fab"), PlayButton::Close);
        EXPECT_EQ(playButton(other, false, false, ""), PlayButton::Play);
        EXPECT_TRUE(repairEnabled(other));
        {
            // Marks on one id add up. Dropping this one and the copy still leaves the first
            // handle, so repair stays disabled after the inner scope; releasing the id at the
            // first drop would allow a repair in the middle of the job.
            const auto second = preparing::markInstance("fab");  // the preparation's own mark
            copy.reset();
        }
        EXPECT_FALSE(repairEnabled(inst));
    }
    EXPECT_EQ(playButton(inst, false, false, ""), PlayButton::Play);
    EXPECT_TRUE(repairEnabled(inst));
}

TEST(DetailsHeader, RepairHashesEverythingAndPlayDoesNot) {
    const LaunchRequest repair = repairRequest(fabric());
    EXPECT_EQ(repair.instanceId, "fab");
    EXPECT_EQ(repair.instanceName, "");
    EXPECT_EQ(repair.mcVersion, "1.20.1");
    EXPECT_EQ(repair.loader, LoaderType::Fabric);
    EXPECT_EQ(repair.loaderVersion, "0.15.11");
    EXPECT_EQ(repair.profileId, "");
    EXPECT_EQ(repair.serverHost, "");
    // With no host given, the port stays at Minecraft's default.
    EXPECT_EQ(repair.serverPort, 25565);
    EXPECT_TRUE(repair.verifyFiles);

    const LaunchRequest play = instanceLaunchRequest(fabric());
    EXPECT_EQ(play.instanceName, "Фабрика");
    EXPECT_FALSE(play.verifyFiles);
    // The tab index is mapped by position, so reordering the tabs without changing this mapping
    // would list the wrong folder's content.
    EXPECT_EQ(tabKind(0), store::Mods);
    EXPECT_EQ(tabKind(1), store::ResourcePacks);
    EXPECT_EQ(tabKind(2), store::ShaderPacks);
}

// The path is made up and nothing exists on disk, so this suits only functions that work on the
// fields. The hashes are short labels, enough where they are compared or copied as text.
mods::LocalFile file(const std::string& fileName, const std::string& sha1, bool enabled = true) {
    mods::LocalFile f;
    f.fileName = fileName;
    f.path = "/nowhere/" + fileName;
    f.sha1 = sha1;
    f.enabled = enabled;
    return f;
}

TEST(DetailsContent, KindTextsFilterAndRowLines) {
    EXPECT_EQ(addLabel(store::Mods), "Добавить моды");
    EXPECT_EQ(addLabel(store::ResourcePacks), "Добавить ресурспаки");
    EXPECT_EQ(addLabel(store::ShaderPacks), "Добавить шейдеры");
    EXPECT_STREQ(emptyGlyph(store::Mods), ui::icon::puzzle);
    EXPECT_STREQ(emptyGlyph(store::ResourcePacks), ui::icon::image);
    EXPECT_STREQ(emptyGlyph(store::ShaderPacks), ui::icon::image);

    mods::LocalFile titled = file("a.jar", "1");
    titled.remoteTitle = "Sodium Extra";
    mods::LocalFile byName = file("SODIUM-fabric.jar.disabled", "2", false);
    mods::LocalFile named = file("lithium.jar", "3");
    named.name = "Lithium";
    named.version = "0.11.2";
    const std::vector<mods::LocalFile> all = {titled, byName, named};
    // The rows are indexes into the unfiltered list, in its order. The first file matches through
    // its remote title although its name is a.jar, the second through its file name with case
    // ignored.
    EXPECT_EQ(shownRows(all, "sodium"), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(shownRows(all, ""), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(shownRows(all, "LITH"), (std::vector<std::size_t>{2}));
    EXPECT_TRUE(shownRows(all, "iris").empty());

    EXPECT_EQ(rowDetail(named), "0.11.2  •  lithium.jar");
    EXPECT_EQ(rowDetail(byName), "SODIUM-fabric.jar.disabled");
    // The switched-off file counts in the total but not among the enabled: 3 files, 2 on.
    EXPECT_EQ(summaryLine(all, false), "3 файла, включено 2");
    EXPECT_EQ(summaryLine(all, true), "3 файла, включено 2  •  определение на Modrinth/CurseForge…");
    // The key is built from the content hash "3", not the file name, so switching a file off,
    // which renames it, keeps its icon.
    EXPECT_EQ(iconKey(named), "modicon:3");
}

TEST(DetailsContent, IdentificationIsLaidOverTheListAsItIsNow) {
    // identified from an earlier scan: a.jar (since deleted) and b.jar (since switched off)
    mods::LocalFile a = file("a.jar", "aa"), b = file("b.jar", "bb"), c = file("c.jar", "cc");
    std::vector<mods::LocalFile> identified = {a, b, c};
    for (auto& f : identified) {
        f.source = "modrinth";
        f.remoteTitle = "Remote " + f.fileName;
        f.hasUpdate = true;
        f.latestVersion = "2.0";
    }
    identified[2].sha1 = "changed";  // c.jar was replaced by another file of the same name

    std::vector<mods::LocalFile> now = {file("b.jar.disabled", "bb", false), c};
    // The hash decides the match: "bb" is found under its new name, while c.jar is refused because
    // "cc" differs from "changed". Only the remote fields are laid over, so the current name and
    // switched-off state survive.
    mergeIdentified(now, identified);
    ASSERT_EQ(now.size(), 2u);  // nothing comes back
    EXPECT_EQ(now[0].fileName, "b.jar.disabled");
    EXPECT_FALSE(now[0].enabled);
    EXPECT_EQ(now[0].remoteTitle, "Remote b.jar");
    EXPECT_TRUE(now[0].hasUpdate);
    EXPECT_EQ(now[1].source, "");  // another file's answer is not this one's
    // Only b counts, as c received no answer.
    EXPECT_EQ(updateCount(now), 1);
}

TEST(DetailsWorlds, RowTextsAndExportName) {
    saves::World w;
    w.gameMode = "Выживание";
    w.sizeBytes = 2048;
    w.lastPlayed = 0;
    // The date comes from the same formatter the row uses, so the expectation does not depend on
    // the machine's time zone. 2048 bytes is 2 × 1024, shown with a decimal comma.
    const std::string tail = "  •  2,0 КБ  •  " + util::formatDate(0);
    EXPECT_EQ(worldDetail(w), "Выживание" + tail);
    w.version = "1.20.1";
    // The version is optional and sits between mode and size; without one its separator goes too.
    EXPECT_EQ(worldDetail(w), "Выживание  •  1.20.1" + tail);

    EXPECT_EQ(exportFileName("My:World"), "My_World.zip");
    EXPECT_EQ(exportFileName(""), "unnamed.zip");
    // The limit of 255 bytes, common for one file name, includes the extension: 251 bytes of the
    // world's name remain before the 4 of ".zip". Cutting after appending would lose the
    // extension.
    const std::string longest = exportFileName(std::string(255, 'w'));
    EXPECT_EQ(longest.size(), 255u);
    EXPECT_TRUE(longest.ends_with(".zip"));
    EXPECT_EQ(deleteWorldMessage("Мир 1"), "Мир «Мир 1» будет удалён без возможности восстановления.");
}

} // namespace
} // namespace mc::pages::details
