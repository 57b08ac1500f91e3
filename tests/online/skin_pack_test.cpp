// The skin resource pack: client pack formats, the pack's files, the
// resourcePacks line of options.txt, and the launch's road through them.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/archive/zip.h"
#include "online/backend_skins.h"
#include "online/skin_cache.h"
#include "online/skin_pack.h"
#include "online_test_util.h"
#include "support/skin_images.h"

using namespace online_test;
namespace fs = std::filesystem;

namespace {

// Exercises building a resource pack out of one skin file and keeping its entry in the game's
// options.txt. The format number read from a client jar decides both the fields of pack.mcmeta and
// the spelling of the entry. Most tests lay out small jars and option files in a temporary folder,
// call one pack function and compare the resulting files as exact text. The last test joins this
// with the skin cache and the fake backend: a skin is uploaded, downloaded, packed, and the pack
// removed again. The nine names here are the textures expected under both player/wide and
// player/slim.
const char* const kNames[] = {"steve", "alex", "ari", "efe", "kai", "makena", "noor", "sunny", "zuri"};

// A null versionJson leaves the entry out, which gives a readable archive without version
// information, a different case from a damaged or missing jar.
fs::path makeJar(const fs::path& dir, const std::string& name, const std::string* versionJson) {
    const fs::path jar = dir / name;
    mc::ZipWriter zip;
    EXPECT_TRUE(zip.open(jar));
    zip.addBytes("net/minecraft/client/Main.class", "class");
    if (versionJson)
        zip.addBytes("version.json", *versionJson);
    EXPECT_TRUE(zip.finish());
    return jar;
}

// Taking a const reference lets callers pass a literal: the temporary string lives until the call
// ends, so its address can be handed on.
fs::path jarWith(const fs::path& dir, const std::string& name, const std::string& versionJson) {
    return makeJar(dir, name, &versionJson);
}

// The expected pack.mcmeta in full: two-space indents, keys in alphabetical order and no newline
// at the end. The caller passes the format lines already indented and without a final newline,
// since the comparison is on exact text.
std::string meta(const std::string& formats) {
    return "{\n  \"pack\": {\n    \"description\": \"Olvane Launcher — скин игрока\",\n" + formats + "\n  }\n}";
}

std::string readText(const fs::path& p) { return mc::util::readFile(p).value_or("(missing)"); }

// Works on local files alone, without settings or a backend. The members are initialised in the
// order they are declared, so data has to stay before game, and game before pack.
struct SkinPackTest : ::testing::Test {
    mc::test::TempDataDir data;
    fs::path game = data / "instances" / "pack-test";
    fs::path pack = game / "resourcepacks" / "Olvane_Skins";
    std::string skin = mc::test::encodePng(mc::test::syntheticSkin());

    void SetUp() override {
        // The pack code does not create a missing game folder, so without this the tests would
        // find nothing written.
        mc::util::ensureDir(game);
        mc::test::writeTextFile(data / "skin.png", skin);
    }
    // Two copies directly under entity plus nine names in two folders make 2 + 9 × 2 = 20 files,
    // all with the bytes of the one skin.
    void expectPackFiles(const std::string& bytes) {
        const fs::path entity = pack / "assets/minecraft/textures/entity";
        EXPECT_EQ(readText(entity / "steve.png"), bytes);
        EXPECT_EQ(readText(entity / "alex.png"), bytes);
        for (const char* n : kNames) {
            EXPECT_EQ(readText(entity / "player/wide" / (std::string(n) + ".png")), bytes) << n;
            EXPECT_EQ(readText(entity / "player/slim" / (std::string(n) + ".png")), bytes) << n;
        }
    }
};

} // namespace

TEST_F(SkinPackTest, PackFormatOfClientJars) {
    struct Case {
        const char* versionJson;  // nullptr: no entry
        int format;
    };
    // 0 means that no format could be read. In an object resource_major wins over resource, so the
    // second row gives 69 and not 70, and resource alone is the next choice. A number kept as a
    // string, a top-level array and cut-off JSON all give 0 instead of an error.
    const Case cases[] = {
        {R"({"id":"1.12.2","pack_version":4})", 4},
        {R"({"pack_version":{"resource_major":69,"resource_minor":0,"resource":70}})", 69},
        {R"({"pack_version":{"resource":34,"data":41}})", 34},
        {R"({"pack_version":{"data":41}})", 0},
        {R"({"pack_version":"34"})", 0},
        {R"({"id":"1.12.2"})", 0},
        {R"([1,2])", 0},
        {R"({"pack_version":)", 0},
        {nullptr, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "client" + std::to_string(i++) + ".jar";
        // The null case has to go to makeJar directly, because jarWith would build a std::string
        // from a null pointer.
        const fs::path jar = c.versionJson ? jarWith(data.path(), name, c.versionJson) : makeJar(data.path(), name, nullptr);
        EXPECT_EQ(mc::skin::packFormatFor(jar), c.format) << (c.versionJson ? c.versionJson : "(no entry)");
    }
    // The text begins with "PK" as a zip does, so a look at the first two bytes would not be
    // enough to reject it.
    mc::test::writeTextFile(data / "not-a-zip.jar", "PK but not really");
    EXPECT_EQ(mc::skin::packFormatFor(data / "not-a-zip.jar"), 0);
    EXPECT_EQ(mc::skin::packFormatFor(data / "missing.jar"), 0);
}

TEST_F(SkinPackTest, WritesTwentyCopiesAndTheDescription) {
    struct Case {
        std::string versionJson;
        std::string mcmeta;
        std::string options;
    };
    // Format 34 needs pack_format alone, while 69 also gets min_format and max_format. A jar
    // without a format is written as 1 and takes the old spelling in options.txt: no "file/"
    // prefix and no "vanilla" put in front.
    const std::vector<Case> cases = {
        {R"({"pack_version":{"resource":34}})", meta("    \"pack_format\": 34"),
         "resourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\n"},
        {R"({"pack_version":{"resource_major":69}})",
         meta("    \"max_format\": 69,\n    \"min_format\": 69,\n    \"pack_format\": 69"),
         "resourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\n"},
        {R"({"id":"old"})", meta("    \"pack_format\": 1"), "resourcePacks:[\"Olvane_Skins\"]\n"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the pack and options.txt of the case before cannot satisfy the
        // checks. The jar and the skin lie outside this folder and survive.
        mc::util::removeAll(game);
        mc::util::ensureDir(game);
        mc::skin::writeSkinPack(game, data / "skin.png", jarWith(data.path(), "client.jar", c.versionJson));
        expectPackFiles(skin);
        EXPECT_EQ(readText(pack / "pack.mcmeta"), c.mcmeta) << c.versionJson;
        EXPECT_EQ(readText(game / "options.txt"), c.options) << c.versionJson;
    }

    // Rewritten in full on the next launch with another skin.
    const std::string other = mc::test::encodePng(mc::test::syntheticSkin(32));
    mc::test::writeTextFile(data / "other.png", other);
    // client.jar is still the one from the last case. The other skin has different bytes, so a
    // copy left over from the first run would fail the comparison.
    mc::skin::writeSkinPack(game, data / "other.png", data / "client.jar");
    expectPackFiles(other);
}

TEST_F(SkinPackTest, MissingSkinWritesNothing) {
    // The blank line at the end is a probe: rewriting options.txt drops blank lines, so finding it
    // again shows that the file was not touched.
    mc::test::writeTextFile(game / "options.txt", "lang:ru_ru\n\n");
    mc::skin::writeSkinPack(game, data / "no-such-skin.png", data / "client.jar");
    // An empty path, as a profile without a skin has, must behave like a path to a file that does
    // not exist.
    mc::skin::writeSkinPack(game, fs::path(), data / "client.jar");
    EXPECT_FALSE(fs::exists(game / "resourcepacks"));
    EXPECT_EQ(readText(game / "options.txt"), "lang:ru_ru\n\n");
}

// The pack goes only into a game folder that is there: an instance deleted
// or renamed while its launch ran is not made again by it.
TEST_F(SkinPackTest, AGoneGameFolderIsNotMadeAgain) {
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed);
        // Both folders are cleared first, so the rename below finds its target free and starts
        // from an empty game folder.
        mc::util::removeAll(game);
        mc::util::removeAll(data / "instances" / "moved");
        mc::util::ensureDir(game);
        if (renamed) {
            fs::rename(game, data / "instances" / "moved");
        } else {
            mc::util::removeAll(game);
        }
        mc::skin::writeSkinPack(game, data / "skin.png", data / "client.jar");
        // Called directly as well, because writeSkinPack may stop before it gets to options.txt,
        // and this function must not bring the folder back either.
        mc::skin::enableSkinPack(game, true, 34);
        EXPECT_FALSE(fs::exists(game));
        if (renamed) {
            // The renamed folder must stay empty too: the pack does not follow the instance to its
            // new name.
            EXPECT_TRUE(fs::is_empty(data / "instances" / "moved"));
        }
    }
}

// A list that comes out the same leaves the file as it is, down to its \r\n endings and blank
// lines. Once a line does change, the whole file is written anew with \n endings, without blank or
// space-only lines and with a newline at the end: "a:1\r\n\r\n  \n" shrinks to "a:1\n".
TEST_F(SkinPackTest, ResourcePacksLine) {
    struct Case {
        const char* what;
        const char* before;  // nullptr: no options.txt
        bool on;
        int format;
        const char* after;   // nullptr: no options.txt
    };
    // Switching on takes the pack out of the list and puts it back at the end, so
    // ["file/Olvane_Skins","vanilla"] becomes ["vanilla","file/Olvane_Skins"]. With format 34 a
    // missing "vanilla" is added in front; with format 3 it is not, and the bare folder name is
    // used. Switching off removes both spellings and creates no file. Matching lines are updated
    // one by one, but a leading space or a longer key is no match.
    const Case cases[] = {
        {"created", nullptr, true, 34, "resourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\n"},
        {"not created when off", nullptr, false, 34, nullptr},
        {"appended", "lang:ru_ru\nresourcePacks:[\"vanilla\",\"file/Fancy.zip\"]\n", true, 34,
         "lang:ru_ru\nresourcePacks:[\"vanilla\",\"file/Fancy.zip\",\"file/Olvane_Skins\"]\n"},
        {"moved to the end", "resourcePacks:[\"file/Olvane_Skins\",\"vanilla\"]\n", true, 34,
         "resourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\n"},
        {"vanilla added in front", "resourcePacks:[\"file/Fancy.zip\"]\n", true, 34,
         "resourcePacks:[\"vanilla\",\"file/Fancy.zip\",\"file/Olvane_Skins\"]\n"},
        {"old format id", "resourcePacks:[\"file/Fancy.zip\"]\n", true, 3,
         "resourcePacks:[\"file/Fancy.zip\",\"Olvane_Skins\"]\n"},
        {"non-strings dropped", "resourcePacks:[1,\"vanilla\"]\n", true, 34,
         "resourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\n"},
        {"damaged value", "resourcePacks:[\n", true, 34, "resourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\n"},
        {"both spellings off", "resourcePacks:[\"vanilla\",\"Olvane_Skins\",\"file/Olvane_Skins\"]\n", false, 4,
         "resourcePacks:[\"vanilla\"]\n"},
        {"unchanged line keeps the file", "a:1\r\n\r\nresourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\r\n\r\n",
         true, 34, "a:1\r\n\r\nresourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\r\n\r\n"},
        {"off without the pack keeps the file", "resourcePacks:[\"vanilla\"]\r\n", false, 4,
         "resourcePacks:[\"vanilla\"]\r\n"},
        {"white space differs: rewritten", "a:1\r\n\r\n  \nresourcePacks:[\"vanilla\", \"file/Olvane_Skins\"]\r\nb:2",
         true, 34, "a:1\nresourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\nb:2\n"},
        {"every such line", "resourcePacks:[]\nresourcePacks:[\"x\"]\n", true, 34,
         "resourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\nresourcePacks:[\"vanilla\",\"x\",\"file/Olvane_Skins\"]\n"},
        {"only at the line start", " resourcePacks:[]\nincompatibleResourcePacks:[]\n", true, 34,
         " resourcePacks:[]\nincompatibleResourcePacks:[]\nresourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\n"},
    };
    for (const Case& c : cases) {
        const fs::path options = game / "options.txt";
        // Clears what the previous case left, so that a null before really starts without a file;
        // removing an absent file is no error.
        fs::remove(options);
        if (c.before)
            mc::test::writeTextFile(options, c.before);
        mc::skin::enableSkinPack(game, c.on, c.format);
        if (c.after)
            EXPECT_EQ(readText(options), c.after) << c.what;
        else
            EXPECT_FALSE(fs::exists(options)) << c.what;
    }
}

TEST_F(SkinPackTest, UnreadableOptionsFileIsNotReplaced) {
    // A folder where options.txt should be: reading fails, and switching the
    // pack on must not put a new file in its place.
    mc::util::ensureDir(game / "options.txt" / "keep");
    mc::skin::enableSkinPack(game, true, 34);
    EXPECT_TRUE(fs::is_directory(game / "options.txt"));
    // The inner folder also makes options.txt a non-empty directory, so its survival shows that
    // the contents were not cleared away.
    EXPECT_TRUE(fs::exists(game / "options.txt" / "keep"));
}

TEST_F(SkinPackTest, RemoveDeletesThePackAndItsEntry) {
    // Format 3 gives the bare spelling, so the removal below is tested on the older form of the
    // entry.
    mc::skin::writeSkinPack(game, data / "skin.png", jarWith(data.path(), "c.jar", R"({"pack_version":3})"));
    EXPECT_EQ(readText(game / "options.txt"), "resourcePacks:[\"Olvane_Skins\"]\n");
    mc::skin::removeSkinPack(game);
    EXPECT_FALSE(fs::exists(pack));
    // The line stays with an empty list; only the pack's entry is taken out of it.
    EXPECT_EQ(readText(game / "options.txt"), "resourcePacks:[]\n");
    mc::skin::removeSkinPack(game);  // nothing left to do
    EXPECT_EQ(readText(game / "options.txt"), "resourcePacks:[]\n");
}

namespace {

// The skin step of launching an offline profile, as the launch code takes it.
void launchSkinStep(const mc::Profile& profile, const fs::path& game, const fs::path& jar, bool authlib) {
    // With authlib the backend gets the first try: a profile without a skin path asks whether its
    // name has a skin, one with a path uploads it. Success makes the pack needless, so an old one
    // is removed; otherwise the code below falls back to the pack.
    if (authlib) {
        const bool served = profile.skin.empty() ? mc::backend::hasSkin(profile.name)
                                                 : mc::backend::uploadSkin(profile.id, false).ok;
        if (served) {
            mc::skin::removeSkinPack(game);
            return;
        }
    }
    fs::path file = profile.skin;
    // A path whose file has gone is treated like no path, and the skin is looked up by player
    // name.
    if (file.empty() || !fs::exists(file)) {
        try {
            // The cached mode lets a stale copy serve when the backend cannot be reached. If there
            // is no copy either, the step ends without an error and leaves an existing pack as it
            // was.
            file = mc::skin::fetchPlayerSkin(profile.name, true);
        } catch (const std::exception&) {
            return;
        }
    }
    mc::skin::writeSkinPack(game, file, jar);
}

// These are paths and not folders yet; the test has to create game itself before the launch step,
// or no pack is written.
struct LaunchSkinTest : BackendTest {
    fs::path game = data / "instances" / "Survival";
    fs::path pack = game / "resourcepacks" / "Olvane_Skins";
};

} // namespace

TEST_F(LaunchSkinTest, PackFromTheBackendSkinAndRemovedWhenTheBackendServesIt) {
    // Another launcher uploaded Steve's skin to the backend.
    const std::string png = mc::test::encodePng(mc::test::syntheticSkin());
    // The nickname matches the profile name used below, which is the name the skin is later asked
    // for.
    auto account = fake.addAccount("steve-login", "pw", "Steve");
    mc::test::writeTextFile(data / "uploader" / "skin.png", png);
    mc::Profile uploader = addProfile("Steve");
    uploader.skin = (data / "uploader" / "skin.png").string();
    uploader.lanAccount = {account.token, account.login, account.nickname};
    // uploadSkin gets just the id, so the skin path and the account have to be in the store before
    // it is called.
    uploader = store.upsert(uploader);
    ASSERT_TRUE(mc::backend::uploadSkin(uploader.id, false).ok);
    ASSERT_TRUE(fake.skin("Steve"));

    // This machine's profile of the same name has no skin file of its own.
    mc::Profile player = addProfile("Steve");
    mc::util::ensureDir(game);
    mc::test::writeTextFile(game / "options.txt", "lang:ru_ru\nresourcePacks:[\"vanilla\"]\n");
    const fs::path jar = jarWith(data.path(), "1.20.1.jar", R"({"pack_version":{"resource":15,"data":15}})");

    // The profile has no skin path, so the step downloads by name, saves the file in the cache,
    // reads 15 from the jar and writes the pack. The checks below follow that chain from the
    // single request to the copied bytes.
    launchSkinStep(player, game, jar, /*authlib=*/false);
    EXPECT_EQ(fake.hits("/api/skin/raw/Steve"), 1u);
    EXPECT_EQ(readText(game / "options.txt"), "lang:ru_ru\nresourcePacks:[\"vanilla\",\"file/Olvane_Skins\"]\n");
    EXPECT_EQ(readText(pack / "pack.mcmeta"), meta("    \"pack_format\": 15"));
    for (const char* n : kNames) {
        EXPECT_EQ(readText(pack / "assets/minecraft/textures/entity/player/wide" / (std::string(n) + ".png")), png);
        EXPECT_EQ(readText(pack / "assets/minecraft/textures/entity/player/slim" / (std::string(n) + ".png")), png);
    }
    EXPECT_EQ(readText(pack / "assets/minecraft/textures/entity/steve.png"), png);
    EXPECT_EQ(readText(mc::paths::skinsDir() / "Steve_default.png"), png);

    // With authlib-injector the backend serves the skin to the game itself.
    launchSkinStep(player, game, jar, /*authlib=*/true);
    // hasSkin finds the uploaded skin by name, so the step removes the pack and returns before any
    // download. options.txt ends up exactly as it was before the first launch.
    EXPECT_FALSE(fs::exists(pack));
    EXPECT_EQ(readText(game / "options.txt"), "lang:ru_ru\nresourcePacks:[\"vanilla\"]\n");

    // A player the backend knows nothing of: no skin, no pack.
    mc::Profile stranger = addProfile("Nobody");
    // hasSkin says no, so the step goes on to the download, which fails, and it returns before
    // writing. The pack was already gone, so its absence shows that no new one was made.
    launchSkinStep(stranger, game, jar, /*authlib=*/true);
    EXPECT_FALSE(fs::exists(pack));
    EXPECT_FALSE(fs::exists(mc::paths::skinsDir() / "Nobody_default.png"));
}
