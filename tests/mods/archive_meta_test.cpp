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

LocalFile readOne(const fs::path& p, json* entry = nullptr) {
    LocalFile rec;
    rec.path = p;
    rec.fileName = p.filename().string();
    json cache = json::object();
    std::mutex m;
    bool changed = false;
    readArchiveMeta(rec, cache, m, changed, "k");
    if (entry) *entry = cache.value("k", json());
    return rec;
}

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
        EXPECT_EQ(entry.size(), 11u) << c.what;
    }
}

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

TEST(ModsArchiveMeta, TomlValueTable) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"version = 1.0 # note\n", "version", "1.0 # note"},
        {"versionRange=\"[1,)\"\nversion=\"2\"", "version", "2"},
        {"# modId = x\nmodId=\"y\"", "modId", "x"},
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
    for (int i = 0; i < 700000; ++i) bytes += static_cast<char>((static_cast<long long>(i) * 7919) % 251);  // crosses chunk edges, has 9/10/13/32
    test::writeTextFile(dir / "big.bin", bytes);
    auto h = hashFile(dir / "big.bin");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sha1, hash::sha1Hex(bytes));
    EXPECT_EQ(h->fingerprint, hash::curseFingerprint(bytes));
    EXPECT_FALSE(hashFile(dir / "none"));
}

} // namespace
} // namespace mc::mods
