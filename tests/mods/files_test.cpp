// Operations on one content file: icon, enable/disable, update, delete.

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "mods/local_file.h"
#include "mods_helpers.h"
#include "support/fixture_server.h"
#include "support/refusing_names.h"
#include "support/test_env.h"

namespace mc::mods {
namespace {

namespace fs = std::filesystem;

LocalFile fileAt(const fs::path& p, bool enabled) {
    LocalFile f;
    f.path = p;
    f.fileName = p.filename().string();
    f.enabled = enabled;
    return f;
}

TEST(ModsFiles, EnableDisableNeverReplacesAnotherFile) {
    test::TempDataDir dir;
    const fs::path mods = dir / "mods";
    test::writeTextFile(mods / "Foo.jar", "foo");
    LocalFile f = fileAt(mods / "Foo.jar", true);

    EXPECT_TRUE(f.setEnabled(true));  // already so: nothing happens
    EXPECT_TRUE(f.setEnabled(false));
    EXPECT_EQ(f.fileName, "Foo.jar.disabled");
    EXPECT_FALSE(f.enabled);
    EXPECT_TRUE(fs::exists(mods / "Foo.jar.disabled"));
    EXPECT_FALSE(fs::exists(mods / "Foo.jar"));

    // Another Foo.jar appears: switching on must not destroy it.
    test::writeTextFile(mods / "Foo.jar", "other");
    EXPECT_FALSE(f.setEnabled(true));
    EXPECT_FALSE(f.enabled);
    EXPECT_EQ(*util::readFile(mods / "Foo.jar"), "other");
    EXPECT_EQ(*util::readFile(mods / "Foo.jar.disabled"), "foo");
    fs::remove(mods / "Foo.jar");
    EXPECT_TRUE(f.setEnabled(true));
    EXPECT_EQ(*util::readFile(mods / "Foo.jar"), "foo");

    // An upper-case suffix, as the scan lists it, is taken off too.
    test::writeTextFile(mods / "Bar.jar.DISABLED", "bar");
    LocalFile b = fileAt(mods / "Bar.jar.DISABLED", false);
    EXPECT_TRUE(b.setEnabled(true));
    EXPECT_EQ(b.fileName, "Bar.jar");

    EXPECT_TRUE(b.remove());
    EXPECT_FALSE(b.remove());
}

// A refused switch says why: a taken name names the file that holds it,
// also on a drive blind to letter case, where it differs in case alone.
TEST(ModsFiles, ARefusedSwitchNamesTheFileHoldingTheName) {
    const bool blind = !test::refusingFolder().empty();
    const struct {
        const char* name;
        const char* file;
        bool on;            // the switch asked for
        const char* other;  // already in the folder
        bool blindOnly;     // a clash only where letter case is not told apart
        const char* why;
    } rows[] = {
        {"off, the name taken", "mod.jar", false, "mod.jar.disabled", false, "имя занято файлом «mod.jar.disabled»"},
        {"on, the name taken", "mod.jar.disabled", true, "mod.jar", false, "имя занято файлом «mod.jar»"},
        {"off, taken in another case", "mod.jar", false, "Mod.jar.disabled", true,
         "имя занято файлом «Mod.jar.disabled»"},
        {"on, taken in another case", "Мод.jar.DISABLED", true, "Мод.JAR", true, "имя занято файлом «Мод.JAR»"},
    };
    for (const auto& r : rows) {
        if (r.blindOnly && !blind) continue;
        SCOPED_TRACE(std::string(r.name) + (blind ? " (blind to case)" : ""));
        test::TempDataDir dir;
        const fs::path mods = dir / "mods";
        test::writeTextFile(mods / r.file, "mine");
        test::writeTextFile(mods / r.other, "other");
        LocalFile f = fileAt(mods / r.file, !r.on);
        std::string why;
        EXPECT_FALSE(f.setEnabled(r.on, &why));
        EXPECT_EQ(why, r.why);
        EXPECT_EQ(f.fileName, r.file);
        EXPECT_EQ(util::readFile(mods / r.file).value_or("<missing>"), "mine");
        EXPECT_EQ(util::readFile(mods / r.other).value_or("<missing>"), "other");
    }
    if (!blind) {
        test::TempDir t;
        test::runCurrentTestRefusingNames(t / "fat", {"OLVANE_SHIM_FOLD_CASE=1"});
    }
}

TEST(ModsFiles, ApplyUpdate) {
    test::TempDataDir dir;
    test::FixtureServer srv;
    srv.route("/new.jar", test::FixtureRoute::ok("new bytes"));
    const fs::path mods = dir / "mods";

    // Nothing to do: no throw, no request.
    LocalFile idle = fileAt(mods / "x.jar", true);
    EXPECT_NO_THROW(idle.applyUpdate());
    idle.hasUpdate = true;
    EXPECT_NO_THROW(idle.applyUpdate());
    EXPECT_EQ(srv.hits("/new.jar"), 0u);

    // Disabled file: new sanitised name keeps ".disabled", old one deleted.
    test::writeTextFile(mods / "old.jar.disabled", "old");
    LocalFile f = fileAt(mods / "old.jar.disabled", false);
    f.hasUpdate = true;
    f.updateUrl = srv.url("/new.jar");
    f.updateFileName = "new:1?.jar";
    f.updateSha1 = hash::sha1Hex("new bytes");
    f.applyUpdate();
    EXPECT_EQ(f.fileName, "new_1_.jar.disabled");
    EXPECT_FALSE(f.hasUpdate);
    EXPECT_EQ(*util::readFile(mods / "new_1_.jar.disabled"), "new bytes");
    EXPECT_FALSE(fs::exists(mods / "old.jar.disabled"));

    // Same name: replaced in place.
    test::writeTextFile(mods / "same.jar", "old");
    LocalFile s = fileAt(mods / "same.jar", true);
    s.hasUpdate = true;
    s.updateUrl = srv.url("/new.jar");
    s.updateFileName = "same.jar";
    s.applyUpdate();
    EXPECT_EQ(*util::readFile(mods / "same.jar"), "new bytes");

    // The new name belongs to another file: refused, both files intact.
    test::writeTextFile(mods / "a.jar", "a");
    test::writeTextFile(mods / "b.jar", "b");
    LocalFile a = fileAt(mods / "a.jar", true);
    a.hasUpdate = true;
    a.updateUrl = srv.url("/new.jar");
    a.updateFileName = "b.jar";
    EXPECT_THROW(a.applyUpdate(), std::runtime_error);
    EXPECT_EQ(*util::readFile(mods / "a.jar"), "a");
    EXPECT_EQ(*util::readFile(mods / "b.jar"), "b");
    EXPECT_TRUE(a.hasUpdate);

    // A bad checksum throws and changes nothing.
    a.updateFileName = "c.jar";
    a.updateSha1 = std::string(40, '0');
    EXPECT_THROW(a.applyUpdate(), std::runtime_error);
    EXPECT_EQ(a.fileName, "a.jar");
    EXPECT_FALSE(fs::exists(mods / "c.jar"));
    EXPECT_EQ(test::walk(mods), (std::vector<std::string>{"a.jar", "b.jar", "new_1_.jar.disabled", "same.jar"}));
}

TEST(ModsFiles, ReadIcon) {
    test::TempDir dir;
    test::writeZip(dir / "m.jar", {{"assets/x/icon.png", "PNGDATA"}});
    LocalFile f = fileAt(dir / "m.jar", true);
    EXPECT_FALSE(f.readIcon());
    f.icon = "/assets/x/icon.png";
    EXPECT_EQ(f.readIcon().value_or(""), "PNGDATA");
    f.icon = "assets/x/none.png";
    EXPECT_FALSE(f.readIcon());
    test::writeTextFile(dir / "n.jar", "not zip");
    LocalFile n = fileAt(dir / "n.jar", true);
    n.icon = "a.png";
    EXPECT_FALSE(n.readIcon());
}

} // namespace
} // namespace mc::mods
