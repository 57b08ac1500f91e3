/*
 * Pins down how an Instance record is read from and written to JSON, and how its id, icon and
 * javaPath become filesystem paths. The id is passed to fromJson beside the document and is never
 * written back by toJson, while keys the record doesn't know travel through it unchanged. For
 * paths, an empty fs::path is the answer for "nothing usable", not an exception. Tests that touch
 * the disk create a TempDataDir first, because gameDir and iconPath resolve against mc::paths.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/instance.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(Instance, NewRecordWritesSixMembersInKeyOrder) {
    mc::Instance rec;
    // The comparison is on exact text: json objects sort their keys, and dump(2) leaves the
    // Cyrillic name as UTF-8. A new member that is always written would break it.
    EXPECT_EQ(rec.toJson().dump(2),
              "{\n  \"icon\": \"\",\n  \"loaderType\": \"vanilla\",\n  \"loaderVersion\": \"\",\n"
              "  \"mcVersion\": \"\",\n  \"name\": \"Новая сборка\",\n  \"source\": \"custom\"\n}");
}

TEST(Instance, ReadingAppliesDefaultsAndNormalises) {
    mc::Instance empty = mc::Instance::fromJson("abc", json::object());
    EXPECT_EQ(empty.id, "abc");
    // Without a name key the id serves as the name, unlike a default-constructed record, which has
    // a name of its own.
    EXPECT_EQ(empty.name, "abc");
    EXPECT_EQ(empty.loaderType, "vanilla");
    EXPECT_EQ(empty.source, "custom");
    EXPECT_EQ(empty.mcVersion, "");
    EXPECT_EQ(empty.ramMb, 0);
    EXPECT_EQ(empty.created, 0);
    EXPECT_EQ(empty.extra, json::object());

    // Fractions are cut, not rounded: 4096.9 gives 4096. The capitalised "Авто" is read as an
    // empty version.
    auto rec = mc::Instance::fromJson("x", json{{"loaderType", "NeoForge"}, {"loaderVersion", "Авто"}, {"ramMb", 4096.9},
                                                {"created", 12.7}, {"lastPlayed", 99}});
    EXPECT_EQ(rec.loaderType, "neoforge");
    EXPECT_EQ(rec.loaderVersion, "");
    EXPECT_EQ(rec.ramMb, 4096);
    EXPECT_EQ(rec.created, 12);
    EXPECT_EQ(rec.lastPlayed, 99);
    // The match is case-sensitive, so the lower-case word is kept as an ordinary version.
    EXPECT_EQ(mc::Instance::fromJson("x", json{{"loaderVersion", "авто"}}).loaderVersion, "авто");
    EXPECT_EQ(mc::Instance::fromJson("x", json{{"ramMb", true}}).ramMb, 1);
    // 1e30 doesn't fit an int and is clamped to the largest one; a bare cast would be undefined
    // behaviour.
    EXPECT_EQ(mc::Instance::fromJson("x", json{{"ramMb", 1e30}}).ramMb, 2147483647);
}

TEST(Instance, WrongTypesFailTheRead) {
    // A missing key gets its default, but a null one throws. Numeric text isn't parsed, and a
    // boolean, accepted for ramMb, is refused for created.
    const json bad[] = {
        json{{"icon", nullptr}}, json{{"ramMb", "4096"}}, json{{"created", true}}, json{{"name", 5}},
        json::array(), json("text"),
    };
    for (const auto& doc : bad) EXPECT_THROW(mc::Instance::fromJson("x", doc), json::type_error) << doc.dump();
}

TEST(Instance, UnknownKeysSurviveAndDroppedOnesGo) {
    json doc = {{"name", "Pack"}, {"modpackVersion", "1.2"}, {"id", "old"}, {"size", 5}, {"ramMb", 2048},
                {"group", "g"}, {"lastPlayed", 7}, {"nested", {{"a", 1}}}};
    mc::Instance rec = mc::Instance::fromJson("p", doc);
    // Repeated round trips show that unknown keys neither vanish nor nest deeper with each save.
    for (int i = 0; i < 3; ++i) rec = mc::Instance::fromJson("p", rec.toJson());
    json out = rec.toJson();
    EXPECT_EQ(out["modpackVersion"], "1.2");
    EXPECT_EQ(out["nested"], json({{"a", 1}}));
    EXPECT_FALSE(out.contains("id"));
    EXPECT_FALSE(out.contains("size"));
    EXPECT_EQ(out["ramMb"], 2048);

    // Zero or empty means unset, so the key is left out. The values first read from the document
    // must not come back through the preserved keys.
    rec.ramMb = 0;
    rec.group.clear();
    rec.lastPlayed = 0;
    out = rec.toJson();
    EXPECT_FALSE(out.contains("ramMb"));
    EXPECT_FALSE(out.contains("group"));
    EXPECT_FALSE(out.contains("lastPlayed"));
}

TEST(Instance, GameDirAndIconPath) {
    mc::test::TempDataDir data;
    mc::Instance rec;
    // An empty id and exactly "Vanilla" mean the data folder itself; "vanilla" is an ordinary
    // instance.
    EXPECT_EQ(rec.gameDir(), mc::paths::dataDir());
    rec.id = "Vanilla";
    EXPECT_EQ(rec.gameDir(), mc::paths::dataDir());
    rec.id = "vanilla";
    EXPECT_EQ(rec.gameDir(), mc::paths::instancesDir() / "vanilla");

    EXPECT_EQ(rec.iconPath(), fs::path());
    rec.icon = "https://example.org/i.png";
    EXPECT_EQ(rec.iconPath(), fs::path());
    rec.icon = "icon.png";
    EXPECT_EQ(rec.iconPath(), mc::paths::instancesDir() / "vanilla" / "icon.png");
    // An absolute path is accepted when it lies in the instance's folder, subfolders included. The
    // file need not exist.
    rec.icon = (mc::paths::instancesDir() / "vanilla" / "pics" / "a.png").string();
    EXPECT_EQ(rec.iconPath(), mc::paths::instancesDir() / "vanilla" / "pics" / "a.png");
}

// instance.json may come from a shared pack: an icon outside the instance's
// folder (by path, by "..", or through a link inside it) is ignored.
TEST(Instance, IconOutsideTheFolderIsIgnored) {
    mc::test::TempDataDir data;
    mc::Instance rec;
    rec.id = "pack";
    const fs::path game = rec.gameDir();
    fs::create_directories(game);
    // The target exists, so a refusal comes from where it lies, not from its absence.
    mc::test::writeTextFile(data / "secret.txt", "x");
    fs::create_symlink(data / "secret.txt", game / "link.png");
    // Makes "up/secret.txt" look inside by its text while it resolves to the data folder.
    fs::create_directory_symlink(data.path(), game / "up");
    for (const std::string& icon : std::vector<std::string>{"/etc/passwd", "../../secret.txt", "sub/../../x.png",
                                                            "link.png", "up/secret.txt", (data / "secret.txt").string(),
                                                            "."}) {
        SCOPED_TRACE(icon);
        rec.icon = icon;
        EXPECT_EQ(rec.iconPath(), fs::path());
    }
}

// javaPath decides what runs: only an absolute path to an executable named
// like the Java launcher is taken.
TEST(Instance, CustomJavaIsCheckedWhereUsed) {
    mc::test::TempDataDir data;
    const fs::path bin = data / "jdk" / "bin";
    mc::test::writeTextFile(bin / "java", "#!/bin/sh\n");
    fs::permissions(bin / "java", fs::perms::owner_all);
    mc::test::writeTextFile(bin / "evil.sh", "#!/bin/sh\n");
    // Executable like the real one, so only its name can rule it out.
    fs::permissions(bin / "evil.sh", fs::perms::owner_all);
    mc::test::writeTextFile(data / "other" / "java", "not executable");
    fs::permissions(data / "other" / "java", fs::perms::owner_read);
    // A folder with the right name: the name and an execute bit are not enough.
    fs::create_directories(data / "dir" / "java");
    mc::Instance rec;
    rec.javaPath = (bin / "java").string();
    EXPECT_EQ(rec.customJava(), bin / "java");
    for (const std::string& p : std::vector<std::string>{(bin / "evil.sh").string(), "jdk/bin/java",
                                                         (data / "missing" / "java").string(),
                                                         (data / "dir" / "java").string(), ""}) {
        SCOPED_TRACE(p);
        rec.javaPath = p;
        EXPECT_EQ(rec.customJava(), fs::path());
    }
}

TEST(Instance, ImportIconReplacesOlderIcons) {
    mc::test::TempDataDir data;
    const fs::path game = data / "game";
    mc::test::writeTextFile(game / "icon.png", "old");
    mc::test::writeTextFile(data / "Cat.JPG", "jpeg");
    // The extension is lower-cased and the base name replaced. The old icon.png goes although its
    // extension differs, so one icon remains.
    EXPECT_EQ(mc::importInstanceIcon(game, data / "Cat.JPG"), "icon.jpg");
    EXPECT_FALSE(fs::exists(game / "icon.png"));
    EXPECT_EQ(mc::util::readFile(game / "icon.jpg"), "jpeg");

    mc::test::writeTextFile(data / "noext", "raw");
    // Without an extension .png is assumed; the content "raw" isn't checked to be an image.
    EXPECT_EQ(mc::importInstanceIcon(game, data / "noext"), "icon.png");
    EXPECT_FALSE(fs::exists(game / "icon.jpg"));

    // Its own icon: nothing changes.
    EXPECT_EQ(mc::importInstanceIcon(game, game / "icon.png"), "icon.png");
    // Source and destination are the same file here, so clearing older icons first would destroy
    // it.
    EXPECT_EQ(mc::util::readFile(game / "icon.png"), "raw");

    // A missing or empty source returns an empty name and must leave the current icon in place.
    EXPECT_EQ(mc::importInstanceIcon(game, data / "missing.png"), "");
    EXPECT_EQ(mc::importInstanceIcon(game, {}), "");
    EXPECT_TRUE(fs::exists(game / "icon.png"));
}
