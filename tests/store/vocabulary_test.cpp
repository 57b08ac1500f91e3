// Store records, small helpers, category tables and the CurseForge key.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.h"
#include "store/categories.h"
#include "store/repository.h"
#include "store/types.h"
#include "support/store_fixtures.h"

namespace mc::store {
namespace {

using nlohmann::json;

TEST(StoreVocabulary, KindTablesTreatUnknownKindsAsMods) {
    struct Row { int kind; const char* folder; const char* label; };
    for (const Row& r : {Row{0, "mods", "Моды"}, Row{1, "mods", "Сборки"}, Row{2, "resourcepacks", "Ресурспаки"},
                         Row{3, "shaderpacks", "Шейдеры"}, Row{7, "mods", "Моды"}, Row{-1, "mods", "Моды"}}) {
        EXPECT_EQ(folderFor(static_cast<Kind>(r.kind)), r.folder) << r.kind;
        EXPECT_EQ(kindLabel(static_cast<Kind>(r.kind)), r.label) << r.kind;
    }
}

TEST(StoreVocabulary, DefaultsOfQueryAndVersion) {
    SearchQuery q;
    EXPECT_EQ(q.sort, "relevance");
    EXPECT_EQ(q.offset, 0);
    EXPECT_EQ(q.limit, 20);
    EXPECT_EQ(q.kind, Mods);
    EXPECT_EQ(q.source, "both");
    EXPECT_EQ(q.preferred, "both");
    EXPECT_EQ(ProjectVersion{}.versionType, "release");
}

TEST(StoreVocabulary, PrimaryFileChoice) {
    ProjectVersion v;
    EXPECT_EQ(primaryFile(v), nullptr);
    v.files = {FileInfo{"u1", "a.jar", "", 0, false}, FileInfo{"u2", "b.jar", "", 0, false}};
    EXPECT_EQ(primaryFile(v), &v.files[0]);
    v.files[1].primary = true;
    EXPECT_EQ(primaryFile(v), &v.files[1]);
}

TEST(StoreVocabulary, StripCursePrefixIsCaseSensitive) {
    EXPECT_EQ(stripCursePrefix("curse-238222"), "238222");
    EXPECT_EQ(stripCursePrefix("curse-"), "");
    EXPECT_EQ(stripCursePrefix("CURSE-238222"), "CURSE-238222");
    EXPECT_EQ(stripCursePrefix("AANobbMI"), "AANobbMI");
}

TEST(StoreVocabulary, CurseNumericIdAcceptsDigitsOnly) {
    EXPECT_EQ(curseNumericId("curse-238222"), "238222");
    for (const char* bad : {"curse-", "curse-12/../34", "curse-12a", "curse- 12", "curse-1?x=2", "curse-99999999999999999999"})
        EXPECT_THROW(curseNumericId(bad), std::runtime_error) << bad;
}

TEST(StoreVocabulary, JsonFieldReaders) {
    EXPECT_EQ(int64Field(json{{"size", 1048576}}, "size"), 1048576);
    EXPECT_EQ(int64Field(json{{"size", 12.9}}, "size"), 12);
    EXPECT_EQ(int64Field(json{{"size", -12.9}}, "size"), -12);
    EXPECT_EQ(int64Field(json{{"size", 1e300}}, "size"), 0);
    EXPECT_EQ(int64Field(json{{"size", "12"}}, "size"), 0);
    EXPECT_EQ(int64Field(json{{"size", nullptr}}, "size"), 0);
    EXPECT_EQ(int64Field(json::array({1, 2}), "size"), 0);

    EXPECT_TRUE(arrayField(json{{"loaders", "fabric"}}, "loaders").empty());
    EXPECT_TRUE(arrayField(json::array(), "loaders").is_array());
    EXPECT_EQ(arrayField(json{{"loaders", {"fabric", "quilt"}}}, "loaders"), json({"fabric", "quilt"}));

    EXPECT_EQ(stringField(json{{"a", "x"}}, "a"), "x");
    EXPECT_EQ(stringField(json{{"a", 1}}, "a"), "");
    EXPECT_EQ(stringField(json("a"), "a"), "");
}

TEST(StoreCategories, Tables) {
    auto mods = categories(Mods);
    ASSERT_EQ(mods.size(), 19u);
    EXPECT_EQ(mods.front(), (Category{"", "Все категории"}));
    EXPECT_EQ(mods.back(), (Category{"worldgen", "Генерация мира"}));
    auto packs = categories(Modpacks);
    ASSERT_EQ(packs.size(), 11u);
    EXPECT_EQ(packs.front().second, "Все категории");
    auto rp = categories(ResourcePacks);
    ASSERT_EQ(rp.size(), 9u);
    EXPECT_EQ(rp[1], (Category{"16x", "16x"}));
    EXPECT_EQ(categories(static_cast<Kind>(9)), rp);
    auto shaders = categories(ShaderPacks);
    ASSERT_EQ(shaders.size(), 7u);
    EXPECT_EQ(shaders.front(), (Category{"", "Все"}));

    const auto& ids = curseCategoryId();
    EXPECT_EQ(ids.size(), 13u);
    EXPECT_EQ(ids.at("optimization"), 6814);
    EXPECT_EQ(ids.count("Adventure"), 0u);
    EXPECT_EQ(ids.count("economy"), 0u);
    // Every CurseForge slug is a mods slug.
    for (const auto& [slug, id] : ids)
        EXPECT_NE(std::find_if(mods.begin(), mods.end(), [&](const Category& c) { return c.first == slug; }), mods.end());
}

TEST(StoreRepository, CurseKeyFromSettingOrEnvironmentAndBothAccessorsAgree) {
    test::StoreServers servers;  // clears the environment variable while alive
    EXPECT_EQ(curseApiKey(), test::kTestCurseKey);
    EXPECT_EQ(curseHeaders(), (http::Headers{{"Accept", "application/json"}, {"x-api-key", test::kTestCurseKey}}));
    EXPECT_EQ(modrinthHeaders(), (http::Headers{{"Accept", "application/json"}}));

    servers.setCurseKey("");
    EXPECT_EQ(curseApiKey(), "");
    ::setenv(kCurseKeyEnv, "env-key-value", 1);
    EXPECT_EQ(curseApiKey(), "env-key-value");
    EXPECT_EQ(curseHeaders().back().second, "env-key-value");
    ::unsetenv(kCurseKeyEnv);

    // A key that could split the header line is not used at all.
    servers.setCurseKey("abc\r\nX-Injected: 1");
    EXPECT_EQ(curseApiKey(), "");
}

TEST(StoreRepository, AddressesAreSettingsWithPublicDefaults) {
    std::vector<std::pair<const char*, json>> saved;
    for (const char* k : {"service_modrinth_api", "service_modrinth_web", "service_curseforge_api",
                          "service_curseforge_cdn", "service_curseforge_cdn2", "service_translate"}) {
        saved.emplace_back(k, Settings::instance().get(k));
        Settings::instance().set(k, json(nullptr));
    }
    EXPECT_EQ(modrinthApi(), "https://api.modrinth.com/v2");
    EXPECT_EQ(modrinthWeb(), "https://modrinth.com/");
    EXPECT_EQ(curseApi(), "https://api.curseforge.com/v1");
    EXPECT_EQ(curseCdn(), "https://edge.forgecdn.net");
    EXPECT_EQ(curseCdnFallback(), "https://mediafilez.forgecdn.net");
    EXPECT_EQ(translateApi(), "https://translate.googleapis.com");
    Settings::instance().set("service_modrinth_api", json("http://127.0.0.1:1/v2/"));
    EXPECT_EQ(modrinthApi(), "http://127.0.0.1:1/v2");
    for (auto& [k, v] : saved) Settings::instance().set(k, v);
}

TEST(StoreRepository, CdnPath) {
    EXPECT_EQ(curseCdnPath(1000, "My Mod.jar"), "/files/1/0/My%20Mod.jar");
    EXPECT_EQ(curseCdnPath(999, "a.jar"), "/files/0/999/a.jar");
    EXPECT_EQ(curseCdnPath(4567890, "x+y.jar"), "/files/4567/890/x%2By.jar");
}

} // namespace
} // namespace mc::store
