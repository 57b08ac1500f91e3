// Store records, small helpers, category tables and the CurseForge key.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>

#include "core/files/settings.h"
#include "store/categories.h"
#include "store/repository.h"
#include "store/search.h"
#include "store/types.h"
#include "store/versions.h"
#include "support/store_fixtures.h"

namespace mc::store {
namespace {

using nlohmann::json;

TEST(StoreVocabulary, KindTablesTreatUnknownKindsAsMods) {
    // Kinds are plain ints here so that rows can hold values outside the enum, such as 7 and -1.
    struct Row { int kind; const char* folder; const char* label; };
    // Modpacks share the "mods" folder but have a label of their own, so the folder does not
    // identify the kind.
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
    // Both version readers give the same value when the answer names no type.
    EXPECT_EQ(ProjectVersion{}.versionType, "release");
}

// A flagged file wins over the order, the first file is taken when none is flagged, and no files
// give a null pointer. The result points into v.files, so it is valid only while that vector is
// unchanged.
TEST(StoreVocabulary, PrimaryFileChoice) {
    ProjectVersion v;
    EXPECT_EQ(primaryFile(v), nullptr);
    v.files = {FileInfo{"u1", "a.jar", "", 0, false}, FileInfo{"u2", "b.jar", "", 0, false}};
    EXPECT_EQ(primaryFile(v), &v.files[0]);
    v.files[1].primary = true;
    EXPECT_EQ(primaryFile(v), &v.files[1]);
}

// An id without the exact lower-case prefix comes back unchanged, which lets Modrinth ids pass
// through. What follows the prefix is not checked, so "curse-" gives an empty string;
// curseNumericId is the one that checks.
TEST(StoreVocabulary, StripCursePrefixIsCaseSensitive) {
    EXPECT_EQ(stripCursePrefix("curse-238222"), "238222");
    EXPECT_EQ(stripCursePrefix("curse-"), "");
    EXPECT_EQ(stripCursePrefix("CURSE-238222"), "CURSE-238222");
    EXPECT_EQ(stripCursePrefix("AANobbMI"), "AANobbMI");
}

TEST(StoreVocabulary, CurseNumericIdAcceptsDigitsOnly) {
    EXPECT_EQ(curseNumericId("curse-238222"), "238222");
    // The id becomes part of a request path, so slashes, dots, spaces and query signs are refused.
    // The last entry is all digits but has twenty of them, more than a 64-bit integer holds.
    for (const char* bad : {"curse-", "curse-12/../34", "curse-12a", "curse- 12", "curse-1?x=2", "curse-99999999999999999999"})
        EXPECT_THROW(curseNumericId(bad), std::runtime_error) << bad;
}

// Hostile numbers in answers, through the helpers and the real readers: a
// count or size beyond reason is unknown (0), an id is refused, and nothing
// is ever cast out of range (the sanitizer build aborts on that).
TEST(StoreVocabulary, HostileNumbersInAnswersTable) {
    // Both markers are negative, and no successful read in the table expects a value below 0, so
    // they cannot be mistaken for a result.
    constexpr std::int64_t kRefused = -1;  // idField throws
    constexpr std::int64_t kWrongKind = -2;  // strict readers throw, lenient give 0
    struct Row {
        // The value is kept as JSON text so that the parser picks signed, unsigned or floating
        // point, as it does for a real answer.
        const char* raw;
        std::int64_t count, size, id, id32;
    };
    // 12.9 shows the difference between the columns: a count is cut to 12, a size becomes unknown
    // (0) and an id is refused, while 12.0 is whole and passes in all of them. 3000000000 fits 64
    // bits but exceeds 2147483647, so only id32 refuses it. 9223372036854775808 is one past
    // INT64_MAX.
    const Row rows[] = {
        {"0", 0, 0, 0, 0},
        {"1048576", 1048576, 1048576, 1048576, 1048576},
        {"12.0", 12, 12, 12, 12},
        {"12.9", 12, 0, kRefused, kRefused},
        {"-1", 0, 0, kRefused, kRefused},
        {"-12.9", 0, 0, kRefused, kRefused},
        {"1e30", 0, 0, kRefused, kRefused},
        {"-1e30", 0, 0, kRefused, kRefused},
        {"1e300", 0, 0, kRefused, kRefused},
        {"3000000000", 3000000000, 3000000000, 3000000000, kRefused},
        {"9223372036854775807", INT64_MAX, INT64_MAX, INT64_MAX, kRefused},
        {"9223372036854775808", 0, 0, kRefused, kRefused},
        {"18446744073709551615", 0, 0, kRefused, kRefused},
        {"9.3e18", 0, 0, kRefused, kRefused},
        {"\"NaN\"", kWrongKind, kWrongKind, kWrongKind, kWrongKind},
        {"\"12\"", kWrongKind, kWrongKind, kWrongKind, kWrongKind},
        {"null", kWrongKind, kWrongKind, kWrongKind, kWrongKind},
        {"true", kWrongKind, kWrongKind, kWrongKind, kWrongKind},
    };
    // The expected value chooses the check: a refusal, a type error or a plain comparison. The
    // read is passed as a function so that it runs inside that check and not while the arguments
    // are built.
    auto expectRead = [](std::int64_t want, const std::function<std::int64_t()>& read, const std::string& what) {
        if (want == kRefused) {
            try {
                read();
                // Reached only when read() returned; a FormatError jumps past it to the handler.
                ADD_FAILURE() << what << ": not refused";
            } catch (const jsonutil::FormatError& e) {
                // Only the start is compared, because the name of the field follows and differs
                // from reader to reader.
                EXPECT_EQ(std::string(e.what()).rfind("Неверный формат данных: поле «", 0), 0u) << what;
            }
        } else if (want == kWrongKind) {
            EXPECT_THROW(read(), json::type_error) << what;
        } else {
            EXPECT_EQ(read(), want) << what;
        }
    };
    for (const Row& r : rows) {
        const json v = json::parse(r.raw);
        const std::string at = std::string("value ") + r.raw;
        const json o = {{"n", v}};
        expectRead(r.count, [&] { return countField(o, "n"); }, at + " count");
        expectRead(r.size, [&] { return sizeField(o, "n"); }, at + " size");
        expectRead(r.id, [&] { return idField(o, "n"); }, at + " id");
        // The 32-bit result is widened so that it fits the same function type as the other reads.
        expectRead(r.id32, [&] { return std::int64_t{idField<std::int32_t>(o, "n")}; }, at + " id32");
        const bool number = v.is_number();
        // With false as the last argument a wrong kind gives 0 instead of throwing; numbers read
        // the same in both modes.
        EXPECT_EQ(countField(o, "n", false), number ? r.count : 0) << at;
        EXPECT_EQ(sizeField(o, "n", false), number ? r.size : 0) << at;

        // The readers of real answers.
        json hit = test::modrinthSearchHit("AANobbMI", "sodium", "Sodium");
        hit["downloads"] = v;
        hit["follows"] = v;
        // The search hit readers are strict about kinds, unlike parseModrinthVersion below, so a
        // text in downloads throws.
        expectRead(r.count, [&] { return parseModrinthHit(hit).downloads; }, at + " Modrinth downloads");
        json mod = test::curseMod(238222, "jei", "JEI");
        mod["thumbsUpCount"] = v;
        expectRead(r.count, [&] { return parseCurseHit(mod).follows; }, at + " CurseForge follows");
        // A fresh mod, because a wrong kind left in thumbsUpCount would throw too and hide what
        // the id does.
        mod = test::curseMod(238222, "jei", "JEI");
        mod["id"] = v;
        // A mod id is held to 32 bits here, whereas the id and modId of a file below use the
        // 64-bit column: 3000000000 is refused here and accepted there.
        expectRead(r.id32, [&] { return std::stoll(stripCursePrefix(parseCurseHit(mod).id)); }, at + " CurseForge id");
        json version = test::modrinthVersion("V", "P", "1", {test::modrinthFile("https://cdn/a.jar", "a.jar", "", 5, true)});
        version["downloads"] = v;
        version["files"][0]["size"] = v;
        const ProjectVersion pv = parseModrinthVersion(version);  // lenient: never throws
        EXPECT_EQ(pv.downloads, number ? r.count : 0) << at;
        EXPECT_EQ(pv.files.at(0).size, number ? r.size : 0) << at;
        for (const char* key : {"id", "modId"}) {
            json file = test::curseFile(1000, 238222, "F", "f.jar", "", "", 10);
            file[key] = v;
            // key is compared as a std::string, since comparing two char pointers would compare
            // addresses.
            expectRead(r.id, [&] { return std::stoll(key == std::string("id") ? parseCurseFile(file).id
                                                                              : stripCursePrefix(parseCurseFile(file).projectId)); },
                       at + " CurseForge file " + key);
        }
        json file = test::curseFile(1000, 238222, "F", "f.jar", "", "", 10);
        file["fileLength"] = v;
        file["downloadCount"] = v;
        expectRead(r.size, [&] { return parseCurseFile(file).files.at(0).size; }, at + " CurseForge fileLength");
        // Put back to a good value so that only downloadCount can cause the throw expected for a
        // wrong kind.
        file["fileLength"] = 10;
        expectRead(r.count, [&] { return parseCurseFile(file).downloads; }, at + " CurseForge downloadCount");
        // Dates are texts: a number there fails the strict reader and reads as
        // empty in the lenient one.
        if (number) {
            mod = test::curseMod(238222, "jei", "JEI");
            mod["dateModified"] = v;
            EXPECT_THROW(parseCurseHit(mod), json::type_error) << at;
            version["date_published"] = v;
            EXPECT_EQ(parseModrinthVersion(version).datePublished, "") << at;
        }
    }
    // An array has no named fields: the lenient read gives 0 and the strict one throws.
    EXPECT_EQ(countField(json::array({1, 2}), "n", false), 0);
    EXPECT_THROW(countField(json::array({1, 2}), "n"), json::type_error);
    EXPECT_EQ(idField(json::object(), "n"), 0);  // missing: 0, as before

    // A wrong type, or a root without fields, still gives an array, so a caller can loop over the
    // result without checking.
    EXPECT_TRUE(arrayField(json{{"loaders", "fabric"}}, "loaders").empty());
    EXPECT_TRUE(arrayField(json::array(), "loaders").is_array());
    EXPECT_EQ(arrayField(json{{"loaders", {"fabric", "quilt"}}}, "loaders"), json({"fabric", "quilt"}));

    EXPECT_EQ(stringField(json{{"a", "x"}}, "a"), "x");
    // A number is not turned into text.
    EXPECT_EQ(stringField(json{{"a", 1}}, "a"), "");
    EXPECT_EQ(stringField(json("a"), "a"), "");
}

TEST(StoreCategories, Tables) {
    auto mods = categories(Mods);
    ASSERT_EQ(mods.size(), 19u);
    // The first entry has an empty slug and stands for no particular category.
    EXPECT_EQ(mods.front(), (Category{"", "Все категории"}));
    EXPECT_EQ(mods.back(), (Category{"worldgen", "Генерация мира"}));
    auto packs = categories(Modpacks);
    ASSERT_EQ(packs.size(), 11u);
    EXPECT_EQ(packs.front().second, "Все категории");
    auto rp = categories(ResourcePacks);
    ASSERT_EQ(rp.size(), 9u);
    EXPECT_EQ(rp[1], (Category{"16x", "16x"}));
    // An unknown kind gets the resource pack table here, while folderFor and kindLabel treat it as
    // mods.
    EXPECT_EQ(categories(static_cast<Kind>(9)), rp);
    auto shaders = categories(ShaderPacks);
    ASSERT_EQ(shaders.size(), 7u);
    EXPECT_EQ(shaders.front(), (Category{"", "Все"}));

    const auto& ids = curseCategoryId();
    // The mods table has 18 entries besides the first, so some mods categories have no CurseForge
    // id; look a slug up before using at(), which throws on a missing key.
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
    // The order matters as well: the key comes last, and the check through back() below relies on
    // it.
    EXPECT_EQ(curseHeaders(), (http::Headers{{"Accept", "application/json"}, {"x-api-key", test::kTestCurseKey}}));
    EXPECT_EQ(modrinthHeaders(), (http::Headers{{"Accept", "application/json"}}));

    servers.setCurseKey("");
    // The setting is empty and the variable is cleared, so there is no key at all; the variable is
    // consulted from here on.
    EXPECT_EQ(curseApiKey(), "");
    ::setenv(kCurseKeyEnv, "env-key-value", 1);
    EXPECT_EQ(curseApiKey(), "env-key-value");
    EXPECT_EQ(curseHeaders().back().second, "env-key-value");
    ::unsetenv(kCurseKeyEnv);

    // A key that could split the header line is not used at all.
    servers.setCurseKey("abc\r\nX-Injected: 1");
    // The variable is unset again by now, so the empty result comes from refusing the setting
    // itself.
    EXPECT_EQ(curseApiKey(), "");
}

TEST(StoreRepository, AddressesAreSettingsWithPublicDefaults) {
    // Settings is one shared object, so the values are kept here and put back at the end;
    // otherwise later tests in the same process would see the public addresses.
    std::vector<std::pair<const char*, json>> saved;
    for (const char* k : {"service_modrinth_api", "service_modrinth_web", "service_curseforge_api",
                          "service_curseforge_cdn", "service_curseforge_cdn2", "service_translate"}) {
        saved.emplace_back(k, Settings::instance().get(k));
        // Null makes each address fall back to its built-in default.
        Settings::instance().set(k, json(nullptr));
    }
    EXPECT_EQ(modrinthApi(), "https://api.modrinth.com/v2");
    EXPECT_EQ(modrinthWeb(), "https://modrinth.com/");
    EXPECT_EQ(curseApi(), "https://api.curseforge.com/v1");
    EXPECT_EQ(curseCdn(), "https://edge.forgecdn.net");
    EXPECT_EQ(curseCdnFallback(), "https://mediafilez.forgecdn.net");
    EXPECT_EQ(translateApi(), "https://translate.googleapis.com");
    Settings::instance().set("service_modrinth_api", json("http://127.0.0.1:1/v2/"));
    // The trailing slash is removed so that paths starting with a slash can be appended. The web
    // address above keeps its own.
    EXPECT_EQ(modrinthApi(), "http://127.0.0.1:1/v2");
    // The checks above use EXPECT, which goes on after a failure; an ASSERT would return early and
    // skip this restore.
    for (auto& [k, v] : saved) Settings::instance().set(k, v);
}

TEST(StoreRepository, CdnPath) {
    // The id is split by 1000 into quotient and remainder without padding: 1000 gives 1 and 0, not
    // 1 and 000, and 4567890 gives 4567 and 890. The file name is percent-encoded, "+" included.
    EXPECT_EQ(curseCdnPath(1000, "My Mod.jar"), "/files/1/0/My%20Mod.jar");
    EXPECT_EQ(curseCdnPath(999, "a.jar"), "/files/0/999/a.jar");
    EXPECT_EQ(curseCdnPath(4567890, "x+y.jar"), "/files/4567/890/x%2By.jar");
}

} // namespace
} // namespace mc::store
