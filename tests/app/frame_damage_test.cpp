// Where a frame differs from the last one: a turning spinner in a still
// window damages only its own few pixels; frames that cannot be compared are
// rendered whole; the clip rectangles cut to the damage keep to whole pixels
// inside it and come back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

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

} // namespace
