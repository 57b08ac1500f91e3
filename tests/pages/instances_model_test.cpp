// The instances page's decisions: search, grid geometry and the texts and
// records of its actions.
#include <gtest/gtest.h>

#include "instances/instance_store.h"
#include "pages/instances_model.h"
#include "support/full_disk.h"
#include "support/test_env.h"

namespace {

using namespace mc::pages::instances;

// Builds a record in memory with the id equal to the name and never puts it in InstanceStore, so
// the tests using it need no data folder. In the launch request below, id and name are therefore
// expected as the same string.
mc::Instance inst(const std::string& name, const std::string& version) {
    mc::Instance i;
    i.id = name;
    i.name = name;
    i.mcVersion = version;
    return i;
}

TEST(InstancesModel, SearchInNameOrVersionAnyCaseInStoreOrder) {
    const std::vector<mc::Instance> all{inst("Зима", "1.20.4"), inst("Fabric Pack", "1.19.2"),
                                        inst("Лето", "1.20.1")};
    // Reduces a result to its names, so one comparison checks both which records were kept and
    // their order.
    auto names = [](const std::vector<mc::Instance>& v) {
        std::vector<std::string> out;
        for (const auto& i : v) out.push_back(i.name);
        return out;
    };
    EXPECT_EQ(names(visible(all, "")), (std::vector<std::string>{"Зима", "Fabric Pack", "Лето"}));
    EXPECT_EQ(names(visible(all, "1.20")), (std::vector<std::string>{"Зима", "Лето"}));
    EXPECT_EQ(names(visible(all, "fabric")), (std::vector<std::string>{"Fabric Pack"}));
    EXPECT_EQ(names(visible(all, "ЗИМА")), (std::vector<std::string>{"Зима"}));
    EXPECT_TRUE(visible(all, "1.18").empty());
}

TEST(InstancesModel, GridColumnsWidthsAndOffsets) {
    // The rows fit a column count of avail / (300 * scale) rounded down, but at least 1: 599 gives
    // 1, 600 gives 2, 944 gives 3. The 14 gaps do not count in that choice, so at 600 the two
    // cards come out at 293, narrower than 300.
    struct Row {
        float avail, scale;
        int columns;
        float cardWidth;
    } rows[] = {
        {250, 1, 1, 250},           // narrower than one card: one full-width column
        {599, 1, 1, 599},
        {600, 1, 2, 293},           // (600 - 14) / 2
        {944, 1, 3, (944 - 28) / 3.0f},
        {600, 1.5f, 1, 600},        // scaled card minimum 450
    };
    for (const Row& r : rows) {
        const Grid g = grid(r.avail, r.scale);
        EXPECT_EQ(g.columns, r.columns) << r.avail;
        EXPECT_FLOAT_EQ(g.cardWidth, r.cardWidth) << r.avail;
        EXPECT_FLOAT_EQ(g.cardHeight, 150 * r.scale);
    }
    // Two columns of 293 with a gap of 14, and a row step of 150 + 14 = 164. Index 2 is thus the
    // first card of the second row.
    const Grid g = grid(600, 1);
    EXPECT_FLOAT_EQ(cardOffset(g, 1).x, 293 + 14);
    EXPECT_FLOAT_EQ(cardOffset(g, 1).y, 0);
    EXPECT_FLOAT_EQ(cardOffset(g, 2).x, 0);
    EXPECT_FLOAT_EQ(cardOffset(g, 2).y, 164);
    // Three cards take two rows, and the gap below the last row is counted too: 328, not 314.
    EXPECT_FLOAT_EQ(gridHeight(g, 3), 2 * 164);
    EXPECT_FLOAT_EQ(gridHeight(g, 0), 0);
}

TEST(InstancesModel, ActionTextsAndRecords) {
    EXPECT_EQ(cloneName("Alpha"), "Alpha (копия)");
    EXPECT_EQ(cloneName(cloneName("Alpha")), "Alpha (копия) (копия)");
    EXPECT_EQ(createdToast("Пак"), "Сборка «Пак» создана");
    EXPECT_EQ(deleteMessage("Пак"), "«Пак» будет удалена вместе с модами и мирами. Это действие необратимо.");

    auto zip = exportTarget("a/b:c", false);
    EXPECT_EQ(zip.fileName, "a_b_c.zip");
    EXPECT_EQ(zip.title, "Экспорт сборки");
    EXPECT_EQ(zip.filterName, "ZIP архив");
    EXPECT_EQ(zip.pattern, "*.zip");
    EXPECT_EQ(exportTarget("", false).fileName, "unnamed.zip");
    auto pack = exportTarget("Пак", true);
    EXPECT_EQ(pack.fileName, "Пак.mrpack");
    EXPECT_EQ(pack.title, "Экспорт .mrpack");
    EXPECT_EQ(pack.filterName, "Modrinth");
    EXPECT_EQ(pack.pattern, "*.mrpack");
    // The 255 bytes include the extension, so the name is cut and the extension survives: 251
    // bytes are left before ".zip" and 248 before ".mrpack".
    for (const bool mrpack : {false, true}) {
        const std::string longest = exportTarget(std::string(255, 'p'), mrpack).fileName;
        EXPECT_EQ(longest.size(), 255u);
        EXPECT_TRUE(longest.ends_with(mrpack ? ".mrpack" : ".zip"));
    }

    // The form takes the first version of the list it is given. With an empty list the version
    // stays empty, as it does while the version list has not arrived.
    mc::Instance fresh = freshForm({"1.21", "1.20"});
    EXPECT_EQ(fresh.name, "Новая сборка");
    EXPECT_EQ(fresh.loaderType, "vanilla");
    EXPECT_EQ(fresh.source, "custom");
    EXPECT_EQ(fresh.mcVersion, "1.21");
    EXPECT_TRUE(fresh.id.empty());
    EXPECT_EQ(freshForm({}).mcVersion, "");

    EXPECT_EQ(sizeText(std::nullopt), "…");

    mc::Instance f = inst("Фабрика", "1.20.1");
    f.loaderType = "fabric";
    f.loaderVersion = "0.15.11";
    const mc::LaunchRequest r = mc::instanceLaunchRequest(f);
    EXPECT_EQ(r.instanceId, "Фабрика");
    EXPECT_EQ(r.instanceName, "Фабрика");
    EXPECT_EQ(r.mcVersion, "1.20.1");
    EXPECT_EQ(r.loader, mc::LoaderType::Fabric);
    EXPECT_EQ(r.loaderVersion, "0.15.11");
    EXPECT_TRUE(r.profileId.empty());
    EXPECT_TRUE(r.serverHost.empty());
    EXPECT_EQ(r.serverPort, 25565);
    EXPECT_FALSE(r.verifyFiles);
}

} // namespace

namespace {

// The delete job fails with the path of what stayed; the card stays with it.
TEST(InstancesModel, DeleteThatFailsPartWaySaysWhatIsLeft) {
    mc::test::TempDataDir data;
    auto& store = mc::InstanceStore::instance();
    store.load();
    mc::Instance rec;
    rec.name = "Held";
    const mc::Instance made = store.create(rec);
    const std::filesystem::path held = made.gameDir() / "saves" / "held.dat";
    mc::test::writeTextFile(held, "h");
    // A non-empty return is the reason the flag could not be set. Without the flag the delete
    // would go through and there would be no partial failure to look at, hence the skip.
    if (const std::string why = mc::test::setImmutable(held, true); !why.empty()) GTEST_SKIP() << why;
    const std::string err = mc::test::errorOf([&] { deleteInstance(made.id); });
    // Cleared before the checks, so that the second delete below and the removal of the temporary
    // folder can succeed.
    mc::test::setImmutable(held, false);
    EXPECT_EQ(err, "Не удалось удалить сборку полностью: " + held.string());
    EXPECT_TRUE(store.get(made.id));

    // The failed delete kept the record, so the same id can be deleted again. This time the record
    // and the folder both go.
    EXPECT_EQ(mc::test::errorOf([&] { deleteInstance(made.id); }), "(no error)");
    EXPECT_FALSE(store.get(made.id));
    EXPECT_FALSE(std::filesystem::exists(made.gameDir()));
}

} // namespace
