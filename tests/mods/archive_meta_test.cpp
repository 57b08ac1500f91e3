// Descriptor reading of one archive, and the mods.toml key reader.

#include <gtest/gtest.h>

#include "core/files/hash.h"
#include "mods/archive_meta.h"
#include "mods_helpers.h"
#include "support/test_env.h"

namespace mc::mods {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads one archive the way a caller would, but against a fresh cache, so that no test sees
// another one's cached values. The returned record holds what readArchiveMeta filled in. When
// entry is given, it receives what was stored under "k".
LocalFile readOne(const fs::path& p, json* entry = nullptr) {
    LocalFile rec;
    rec.path = p;
    rec.fileName = p.filename().string();
    json cache = json::object();
    std::mutex m;
    bool changed = false;
    readArchiveMeta(rec, cache, m, changed, "k");
    // The default makes an absent key come back as a null json, which is how a test tells "nothing
    // stored" from a stored entry.
    if (entry) *entry = cache.value("k", json());
    return rec;
}

// Shared by several rows, with traps in it: logoFile stands above [[mods]] and still counts as the
// icon, the dependency table has a modId of its own ("forge") that must not replace "jei", and the
// display name is expected with its outer spaces kept.
const std::string kToml = R"(modLoader="javafml"
logoFile="top.png"
[[mods]]
modId="jei"
displayName="  Just Enough  "
version="${file.jarVersion}"
description='''
Multi
line
'''
authors="mezz"
[[dependencies.jei]]
modId="forge"
)";

// One archive and the fields expected from it. An empty string is an expectation too: that field
// has to stay empty.
struct Case {
    const char* what;
    test::Entries entries;
    const char* loader;
    const char* modId;
    const char* name;
    const char* version;
    const char* authors;
    const char* icon;
};

TEST(ModsArchiveMeta, DescriptorTable) {
    const std::string fabric = test::fabricJson("fab", "Fab", "1.0");
    // The rows fix which descriptor wins when an archive holds two: fabric.mod.json before
    // mods.toml unless it fails to parse, and neoforge.mods.toml before mods.toml. They also fix
    // the odd shapes: of the icons "16" and "128" the row wants the one under "128", and authors
    // given as numbers, [1,2], give an empty string.
    const std::vector<Case> cases = {
        {"fabric wins over toml", {{"fabric.mod.json", fabric}, {"META-INF/mods.toml", kToml}}, "fabric", "fab", "Fab",
         "1.0", "A", "assets/fab/icon.png"},
        {"broken fabric falls to toml", {{"fabric.mod.json", "{oops"}, {"META-INF/mods.toml", kToml}}, "forge", "jei",
         "  Just Enough  ", "${file.jarVersion}", "mezz", "top.png"},
        {"fabric with comments, number authors",
         {{"fabric.mod.json", "{/* c */\"id\":\"x\",\"name\":\"X\",\"version\":\"2\",\"icon\":\"i.png\",\"authors\":[1,2]}"}},
         "fabric", "x", "X", "2", "", "i.png"},
        {"fabric icon object and author objects",
         {{"fabric.mod.json",
           R"({"id":"y","icon":{"16":"s.png","128":"l.png"},"authors":["Ann",{"name":"Bob"}]})"}},
         "fabric", "y", "", "", "Ann, Bob", "l.png"},
        {"fabric authors as one string", {{"fabric.mod.json", R"({"id":"z","authors":"Solo"})"}}, "fabric", "z", "", "",
         "Solo", ""},
        {"neoforge toml wins over mods.toml",
         {{"META-INF/mods.toml", kToml}, {"META-INF/neoforge.mods.toml", "[[mods]]\nmodId=\"neo\"\n"}}, "neoforge",
         "neo", "", "", "", ""},
        {"quilt", {{"quilt.mod.json", R"({"quilt_loader":{"id":"q","version":"3","metadata":{"name":"Q","icon":"q.png"}}})"}},
         "quilt", "q", "Q", "3", "", "q.png"},
        {"mcmod.info modList", {{"mcmod.info", R"({"modList":[{"modid":"old","name":"Old","version":"1.7"}]})"}},
         "forge", "old", "Old", "1.7", "", ""},
        {"mcmod.info array", {{"mcmod.info", R"([{"modid":"o2","logoFile":"logo.png"}])"}}, "forge", "o2", "", "", "",
         "logo.png"},
        {"resource pack", {{"pack.mcmeta", "{}"}, {"pack.png", "png"}}, "", "", "", "", "", "pack.png"},
        {"shader pack", {{"shaders/a.fsh", "x"}}, "", "", "", "", "", ""},
        {"oversized descriptor ignored", {{"fabric.mod.json", std::string(kMaxDescriptorBytes + 1, ' ')}}, "", "", "", "",
         "", ""},
    };
    test::TempDir dir;
    int i = 0;
    for (const auto& c : cases) {
        // The counter gives each row an archive of its own (0.jar, 1.jar, ...), so no row
        // overwrites another's file.
        const fs::path p = dir / (std::to_string(i++) + ".jar");
        test::writeZip(p, c.entries);
        json entry;
        const LocalFile r = readOne(p, &entry);
        EXPECT_EQ(r.loader, c.loader) << c.what;
        EXPECT_EQ(r.modId, c.modId) << c.what;
        EXPECT_EQ(r.name, c.name) << c.what;
        EXPECT_EQ(r.version, c.version) << c.what;
        EXPECT_EQ(r.authors, c.authors) << c.what;
        EXPECT_EQ(r.icon, c.icon) << c.what;
        // The stored entry has the same 11 members for every row, also where no descriptor was
        // used, as for the shader pack. A member added to or taken from the cached entry changes
        // this number.
        EXPECT_EQ(entry.size(), 11u) << c.what;
    }
}

// The placeholder ${file.jarVersion} is resolved from Implementation-Version in the manifest. In
// DescriptorTable the same toml has no manifest beside it, and the placeholder is expected
// unchanged. The manifest's lines end in \r\n, and the \r must not end up in the version.
TEST(ModsArchiveMeta, TomlManifestVersionAndDescription) {
    test::TempDir dir;
    test::writeZip(dir / "a.jar", {{"META-INF/mods.toml", kToml},
                                   {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nImplementation-Version: 1.2.3\r\n"}});
    const LocalFile r = readOne(dir / "a.jar");
    EXPECT_EQ(r.version, "1.2.3");
    EXPECT_EQ(r.desc, "Multi\nline");

    // Unreadable file: nothing stored.
    json entry;
    LocalFile gone = readOne(dir / "missing.jar", &entry);
    EXPECT_TRUE(entry.is_null());
    EXPECT_EQ(gone.sha1, "");
}

// mods.toml as real mods ship it, read as the loaders read it (a TOML
// library), and the slightly broken ones the loaders still start, line by line.
TEST(ModsArchiveMeta, RealModsTomlTable) {
    // Each row is this head, its own [[mods]] table and then deps. As deps ends with
    // modId="forge", a reader that took the last modId in the text would fail every row.
    const std::string head = "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\nlicense=\"MIT\"\n"
                             "issueTrackerURL=\"https://github.com/example/issues\"\n";
    const std::string deps = "[[dependencies.examplemod]]\nmodId=\"forge\"\nmandatory=true\n"
                             "versionRange=\"[47,)\"\nordering=\"NONE\"\nside=\"BOTH\"\n";
    // Hides the outer Case inside this test. It has no loader or modId, because all rows expect
    // "forge" and "examplemod".
    struct Case {
        const char* what;
        std::string toml;
        const char* name;
        const char* version;
        const char* authors;
        const char* desc;
    };
    // The first five rows are valid TOML, the last two are not. In the broken ones, known escapes
    // are still decoded while the unknown \m stays as written, and of two version keys the first
    // counts: 6.0, not 6.1. A bare number is wanted as text, so version=9 gives "9".
    const std::vector<Case> cases = {
        {"escaped quotes", head + "[[mods]]\nmodId=\"examplemod\"\nversion=\"1.0.0\"\n"
                                  "displayName=\"Say \\\"hi\\\"\"\nauthors=\"Ann\"\ndescription='''Hi.'''\n" + deps,
         "Say \"hi\"", "1.0.0", "Ann", "Hi."},
        {"unicode escapes", head + "[[mods]]\nmodId=\"examplemod\"\nversion=\"2.1\"\n"
                                   "displayName=\"\\u0410\\u0434\\u0441\\u043a\\u0438\\u0439 \\U0001F525\"\n" + deps,
         "Адский 🔥", "2.1", "", ""},
        {"a commented-out version first", head + "[[mods]]\nmodId=\"examplemod\"\n# version = \"0.0\"\n"
                                                "  #version=\"0.1\"\nversion=\"3.4.5\"  # the release\n"
                                                "displayName=\"Example\"\n" + deps,
         "Example", "3.4.5", "", ""},
        {"a version line inside the description",
         head + "[[mods]]\nmodId=\"examplemod\"\ndescription='''\nChangelog:\nversion = 9\n  displayName=\"Old\"\n'''\n"
                "version=\"1.20.1-4.0\"\ndisplayName=\"Example\"\n" + deps,
         "Example", "1.20.1-4.0", "", "Changelog:\nversion = 9\n  displayName=\"Old\""},
        {"authors as an array, a number version",
         head + "[[mods]]\nmodId=\"examplemod\"\nversion=9\ndisplayName='Lit \\n'\nauthors=[\"Ann\", \"Bob\"]\n" + deps,
         "Lit \\n", "9", "Ann, Bob", ""},
        // broken TOML the loaders still start: an unknown escape, a duplicate key
        {"unknown escape, line by line",
         head + "[[mods]]\nmodId=\"examplemod\"\n# version = \"0.0\"\ndescription='''\nversion = 9\n'''\n"
                "version=\"5.0\"\ndisplayName=\"Say \\\"hi\\\" \\u0416 C:\\mods\"\n" + deps,
         "Say \"hi\" Ж C:\\mods", "5.0", "", "version = 9"},
        {"duplicate key, line by line",
         head + "[[mods]]\nmodId=\"examplemod\"\nversion=\"6.0\"\nversion=\"6.1\"\ndisplayName=\"Dup\"\n" + deps,
         "Dup", "6.0", "", ""},
    };
    test::TempDir dir;
    int i = 0;
    for (const auto& c : cases) {
        const fs::path p = dir / ("real" + std::to_string(i++) + ".jar");
        test::writeZip(p, {{"META-INF/mods.toml", c.toml}});
        const LocalFile r = readOne(p);
        EXPECT_EQ(r.loader, "forge") << c.what;
        EXPECT_EQ(r.modId, "examplemod") << c.what;
        EXPECT_EQ(r.name, c.name) << c.what;
        EXPECT_EQ(r.version, c.version) << c.what;
        EXPECT_EQ(r.authors, c.authors) << c.what;
        EXPECT_EQ(r.desc, c.desc) << c.what;
    }
}

// Calls tomlValue on bare text, without an archive. A key has to match as a whole, so neither
// versionRange nor xmodId answers for version or modId, and lines inside a multi-line string are
// no keys. In the row with \""" the backslash takes one quote, the two left don't close the
// string, and modId=1 is still text. An absent key and an empty value both give "".
TEST(ModsArchiveMeta, TomlValueTable) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"version = 1.0 # note\n", "version", "1.0"},
        {"versionRange=\"[1,)\"\nversion=\"2\"", "version", "2"},
        {"# modId = x\nmodId=\"y\"", "modId", "y"},
        {"d='''\nmodId=1\n'''\nmodId=2", "modId", "2"},
        {"d=\"\"\"a \\\"\"\" \nmodId=1\"\"\"\nmodId=2", "modId", "2"},
        {"name=\"a\\\"b\\\\\" # c", "name", "a\"b\\"},
        {"name=\"\\u00e9\\uZZZZ\\q\"", "name", "é\\uZZZZ\\q"},
        {"xmodId=\"a\"\n\tmodId = 'b c '", "modId", "b c "},
        {"key=\"unterminated", "key", "unterminated"},
        {"key=", "key", ""},
        {"k = \"\"\"\n  text \n\"\"\"", "k", "text"},
        {"other=1", "key", ""},
        {"\rkey=1", "key", ""},
    };
    for (const auto& [text, key, want] : cases) EXPECT_EQ(tomlValue(text, key), want) << text;
}

TEST(ModsArchiveMeta, StreamingHashesMatchWholeFileHashes) {
    test::TempDir dir;
    std::string bytes;
    // 7919 leaves 138 when divided by 251, and 251 is prime, so the bytes run through all values
    // from 0 to 250 before they repeat: 0, 138, 25, and so on. The product passes 5.5 billion at
    // the end, too much for a 32-bit int, hence the long long.
    for (int i = 0; i < 700000; ++i) bytes += static_cast<char>((static_cast<long long>(i) * 7919) % 251);  // crosses chunk edges, has 9/10/13/32
    test::writeTextFile(dir / "big.bin", bytes);
    auto h = hashFile(dir / "big.bin");
    // Has to stop the test here, since the next lines dereference h.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sha1, hash::sha1Hex(bytes));
    // The CurseForge fingerprint leaves out the whitespace bytes 9, 10, 13 and 32, so a streaming
    // version has to count and skip them as the whole-file one does, also where a chunk ends.
    EXPECT_EQ(h->fingerprint, hash::curseFingerprint(bytes));
    EXPECT_FALSE(hashFile(dir / "none"));
}

} // namespace
} // namespace mc::mods
