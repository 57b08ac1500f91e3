// Where a frame differs from the last one: a turning spinner in a still
// window damages only its own few pixels; frames that cannot be compared are
// rendered whole; the clip rectangles cut to the damage keep to whole pixels
// inside it and come back unchanged; what a layer covers comes as a box for
// each shape apart from the others.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/frame_damage.h"
#include "support/ui/harness.h"
#include "ui/widgets.h"

namespace {

using mc::app::FrameCopy;
using mc::app::PixelRect;

// A still page with a spinner at (400, 300) of radius 10 and a label.
void page(const std::string& label) {
    ImGui::TextUnformatted("Новая сборка");
    ImGui::SetCursorScreenPos(ImVec2(400, 300));
    mc::ui::spinner(10, 2);
    ImGui::SetCursorScreenPos(ImVec2(100, 500));
    ImGui::TextUnformatted(label.c_str());
}

TEST(FrameDamage, ATurningSpinnerDamagesOnlyItsOwnPixels) {
    mc::test::ui::Harness h;
    auto draw = [] { page("Загрузка списка…"); };
    h.frames(3, draw);
    FrameCopy copy;
    copy.keep(*h.drawData());
    h.frame(draw);  // the spinner turned by a frame's time
    const auto d = copy.damage(*h.drawData());
    ASSERT_TRUE(d.has_value());
    ASSERT_FALSE(d->empty());
    // inside the spinner's box, with the pixel of antialiasing around it
    EXPECT_GE(d->x0, 400 - 2);
    EXPECT_GE(d->y0, 300 - 2);
    EXPECT_LE(d->x1, 420 + 2);
    EXPECT_LE(d->y1, 320 + 2);

    // the same frame again: nothing to render
    copy.keep(*h.drawData());
    EXPECT_TRUE(copy.damage(*h.drawData()).value_or(PixelRect{0, 0, 1, 1}).empty());
}

// Frames that differ in their make-up are not compared: other text (other
// vertex counts), another display size, nothing kept yet.
TEST(FrameDamage, FramesOfAnotherMakeUpAreRenderedWhole) {
    mc::test::ui::Harness h;
    FrameCopy copy;
    h.frame([] { page("12 %"); });
    EXPECT_FALSE(copy.damage(*h.drawData()).has_value());  // nothing kept

    copy.keep(*h.drawData());
    h.frame([] { page("13 % из 100"); });
    EXPECT_FALSE(copy.damage(*h.drawData()).has_value());

    copy.keep(*h.drawData());
    h.displaySize = ImVec2(900, 600);
    h.frame([] { page("13 % из 100"); });
    EXPECT_FALSE(copy.damage(*h.drawData()).has_value());

    copy.forget();
    EXPECT_FALSE(copy.damage(*h.drawData()).has_value());
}

TEST(FrameDamage, ClipsCutToTheDamageKeepToWholePixelsAndComeBack) {
    mc::test::ui::Harness h;
    h.frame([] { page("Загрузка списка…"); });
    ImDrawData& frame = *h.drawData();
    std::vector<ImVec4> before;
    for (int i = 0; i < frame.CmdListsCount; ++i)
        for (const ImDrawCmd& cmd : frame.CmdLists[i]->CmdBuffer) before.push_back(cmd.ClipRect);

    const PixelRect area{395, 295, 425, 325};
    const auto kept = mc::app::clipFrameTo(frame, area);
    ASSERT_EQ(kept.size(), before.size());
    int drawn = 0;
    for (int i = 0; i < frame.CmdListsCount; ++i)
        for (const ImDrawCmd& cmd : frame.CmdLists[i]->CmdBuffer) {
            const ImVec4 c = cmd.ClipRect;
            if (c.z <= c.x || c.w <= c.y) continue;  // the backend skips it
            ++drawn;
            for (float v : {c.x, c.y, c.z, c.w}) EXPECT_EQ(v, std::floor(v));
            EXPECT_GE(c.x, area.x0);
            EXPECT_GE(c.y, area.y0);
            EXPECT_LE(c.z, area.x1);
            EXPECT_LE(c.w, area.y1);
        }
    EXPECT_GT(drawn, 0);  // the spinner's command still draws there

    mc::app::restoreClips(frame, kept);
    std::size_t n = 0;
    for (int i = 0; i < frame.CmdListsCount; ++i)
        for (const ImDrawCmd& cmd : frame.CmdLists[i]->CmdBuffer) {
            EXPECT_EQ(cmd.ClipRect.x, before[n].x);
            EXPECT_EQ(cmd.ClipRect.w, before[n].w);
            ++n;
        }
}

// Two circles far apart in one list give a box each, every box holding its
// circle with the pixel of antialiasing; a shape touching another joins its
// box; a list of many small shapes apart (words) comes as one box.
TEST(FrameDamage, ALayerIsCoveredByABoxForEachShapeApart) {
    mc::test::ui::Harness h;
    const auto boxesOf = [&](const std::function<void(ImDrawList&)>& shapes) {
        h.frame([&] { shapes(*ImGui::GetForegroundDrawList()); });
        const ImDrawData& frame = *h.drawData();
        const auto boxes = mc::app::coverage(frame, frame.CmdListsCount - 1, frame.CmdListsCount);
        EXPECT_TRUE(boxes.has_value());
        return boxes.value_or(std::vector<PixelRect>{});
    };
    const auto holds = [](const PixelRect& r, float cx, float cy, float radius) {
        return r.x0 <= cx - radius - 1 && r.y0 <= cy - radius - 1 && r.x1 >= cx + radius + 1 &&
               r.y1 >= cy + radius + 1 && r.x0 >= cx - radius - 4 && r.x1 <= cx + radius + 4;
    };

    auto apart = boxesOf([](ImDrawList& dl) {
        dl.AddCircleFilled(ImVec2(200, 600), 20, IM_COL32(200, 100, 255, 60), 32);
        dl.AddCircle(ImVec2(200, 600), 20, IM_COL32(200, 100, 255, 180), 32, 1.5f);
        dl.AddCircleFilled(ImVec2(900, 150), 15, IM_COL32(200, 100, 255, 60), 32);
    });
    ASSERT_EQ(apart.size(), 2u);
    if (apart[0].x0 > apart[1].x0) std::swap(apart[0], apart[1]);
    EXPECT_TRUE(holds(apart[0], 200, 600, 20));
    EXPECT_TRUE(holds(apart[1], 900, 150, 15));

    // the second circle drawn first, a third overlapping it later: one box for the two
    const auto joined = boxesOf([](ImDrawList& dl) {
        dl.AddCircleFilled(ImVec2(500, 400), 20, IM_COL32_WHITE, 32);
        dl.AddCircleFilled(ImVec2(100, 100), 10, IM_COL32_WHITE, 16);
        dl.AddCircleFilled(ImVec2(530, 400), 20, IM_COL32_WHITE, 32);
    });
    EXPECT_EQ(joined.size(), 2u);

    const auto words = boxesOf([](ImDrawList& dl) {
        for (int i = 0; i < 100; ++i) dl.AddRectFilled(ImVec2(10.0f + 12 * i, 700), ImVec2(14.0f + 12 * i, 704), IM_COL32_WHITE);
    });
    ASSERT_EQ(words.size(), 1u);
    EXPECT_LE(words[0].x0, 10);
    EXPECT_GE(words[0].x1, 10 + 12 * 99 + 4);
}

} // namespace
