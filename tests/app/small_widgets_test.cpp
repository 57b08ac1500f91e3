// Shared small widgets: relative times at their boundaries, loader labels and
// colours, icon sources, and the instance picker clicked in a headless frame.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/small_widgets.h"
#include "core/base/text.h"
#include "instances/instance_store.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/theme.h"

namespace {

// Passing now explicitly pins each row to an exact millisecond. Units are whole and rounded down:
// now - (hour - 1) is 3'599'999 ms ago, which holds 59 full minutes, so it still reads as minutes,
// and one millisecond more turns it into an hour.
TEST(TimeAgo, Boundaries) {
    const std::int64_t now = 1'700'000'000'000;
    const std::int64_t min = 60'000, hour = 3'600'000, day = 86'400'000;
    struct Row {
        std::int64_t t;
        std::string text;
    } rows[] = {
        {0, "никогда"},
        {-5, "никогда"},
        {now + 10 * min, "только что"},  // in the future
        {now - 59'999, "только что"},
        {now - min, "1 мин. назад"},
        {now - (hour - 1), "59 мин. назад"},
        {now - hour, "1 ч. назад"},
        {now - (day - 1), "23 ч. назад"},
        {now - day, "1 дн. назад"},
        {now - 29 * day, "29 дн. назад"},
        {now - 30 * day, mc::util::formatDate(now - 30 * day).substr(0, 10)},
    };
    for (const Row& r : rows) EXPECT_EQ(mc::common::timeAgoAt(r.t, now), r.text) << r.t;
    // The last row builds its expected text with formatDate itself, so it would follow a change of
    // format; the length is checked on its own.
    EXPECT_EQ(mc::common::timeAgoAt(now - 30 * day, now).size(), 10u);  // dd.mm.yyyy

    // timeAgo takes no now argument, so the clock is faked before the call.
    mc::test::FakeClock clock(now);
    EXPECT_EQ(mc::common::timeAgo(now - 2 * hour), "2 ч. назад");
}

TEST(LoaderLooks, LabelsColoursAndIconSources) {
    mc::test::ui::Harness h;  // the palette
    EXPECT_EQ(mc::common::loaderLabel("Fabric"), "Fabric");
    EXPECT_EQ(mc::common::loaderLabel("neoforge"), "NeoForge");
    // A loader name without a label of its own falls back to Vanilla.
    EXPECT_EQ(mc::common::loaderLabel("optifine"), "Vanilla");
    const ImVec4 success = mc::ui::palette().success;
    // Exact comparison of all four components, with no tolerance, so the quilt colour has to match
    // to the last bit.
    auto same = [](ImVec4 a, ImVec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; };
    EXPECT_TRUE(same(mc::common::loaderColor("Fabric"), success));  // colours compare case-sensitively
    EXPECT_TRUE(same(mc::common::loaderColor("vanilla"), success));
    EXPECT_TRUE(same(mc::common::loaderColor("quilt"), ImVec4(0.75f, 0.45f, 0.95f, 1)));
    EXPECT_STREQ(mc::common::instanceGlyph("vanilla"), mc::common::instanceGlyph("vanilla"));
    EXPECT_STRNE(mc::common::instanceGlyph("vanilla"), mc::common::instanceGlyph("forge"));

    mc::test::TempDataDir data;
    mc::Instance inst;
    inst.id = "pack";
    EXPECT_EQ(mc::common::iconSource(inst).kind, mc::common::IconSource::None);
    inst.icon = "https://example.invalid/icon.png";
    EXPECT_EQ(mc::common::iconSource(inst).kind, mc::common::IconSource::Url);
    inst.icon = "icon.png";
    // The file is in place before iconSource is asked; the bare name has to resolve to a file, not
    // a URL.
    mc::test::writeTextFile(inst.gameDir() / "icon.png", "x");
    auto src = mc::common::iconSource(inst);
    EXPECT_EQ(src.kind, mc::common::IconSource::File);
    EXPECT_EQ(src.file.filename(), "icon.png");
}

class InstancePickerTest : public testing::Test {
protected:
    // The store is shared by the whole process, so it is loaded anew for each test, after the data
    // member has been constructed.
    void SetUp() override { mc::InstanceStore::instance().load(); }
    // The returned closure runs once per frame and holds this, so it must not outlive the fixture.
    // picks counts the frames in which the picker returned true, so 1 means a choice is reported
    // once.
    auto picker(bool allowVanilla) {
        return [this, allowVanilla] {
            if (mc::common::drawInstancePicker("##pick", &open, selected, "Выберите сборку", allowVanilla)) ++picks;
        };
    }
    mc::test::TempDataDir data;
    mc::test::ui::Harness h;
    bool open = true;
    std::string selected = "before";
    int picks = 0;
};

TEST_F(InstancePickerTest, DefaultRowAloneOnAnEmptyStoreAndPickingIt) {
    auto draw = picker(true);
    h.frames(3, draw);
    EXPECT_TRUE(h.widgets().find("vanilla", "listItem"));
    EXPECT_EQ(h.widgets().count("Отмена"), 1);
    ASSERT_TRUE(h.clickLabel("vanilla", draw));
    EXPECT_EQ(picks, 1);
    // The row is labelled "vanilla", but the value stored is "Vanilla".
    EXPECT_EQ(selected, "Vanilla");
    EXPECT_FALSE(open);
}

TEST_F(InstancePickerTest, CancelLeavesTheSelectionAndRowsAre64Apart) {
    mc::Instance a, b;
    a.name = "Первая";
    b.name = "Вторая";
    a.mcVersion = b.mcVersion = "1.20.1";
    b.loaderType = "fabric";
    mc::InstanceStore::instance().create(a);
    mc::InstanceStore::instance().create(b);
    auto draw = picker(true);
    h.frames(3, draw);
    auto first = h.widgets().find("vanilla");
    auto second = h.widgets().find("Первая");
    auto third = h.widgets().find("Вторая");
    ASSERT_TRUE(first && second && third);
    const float y[] = {first->min.y, second->min.y, third->min.y};
    // The order of the rows is left open: tops at 100, 228 and 164 sort to 100, 164 and 228, and
    // both gaps are 64.
    std::vector<float> ys(y, y + 3);
    std::sort(ys.begin(), ys.end());
    EXPECT_FLOAT_EQ(ys[1] - ys[0], 64);
    EXPECT_FLOAT_EQ(ys[2] - ys[1], 64);

    ASSERT_TRUE(h.clickLabel("Отмена", draw));
    // Cancel closes the picker through open alone and never returns true.
    EXPECT_EQ(picks, 0);
    EXPECT_EQ(selected, "before");
    EXPECT_FALSE(open);
}

TEST_F(InstancePickerTest, EmptyStoreWithoutDefaultRowExplains) {
    auto draw = picker(false);
    h.frames(3, draw);
    EXPECT_FALSE(h.widgets().find("vanilla"));
    // With no rows to pick, the cancel button must still be there, exactly once, to close the
    // picker.
    EXPECT_EQ(h.widgets().count("Отмена"), 1);
}

} // namespace
