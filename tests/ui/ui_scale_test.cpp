/*
 * Checks UI zoom in three layers: the pure step from a stored scale and one frame's input, the
 * arithmetic for the effective scale and the overlay's fade, and the reading of that input from
 * ImGui's IO. The first two need no ImGui frame, so they run on plain numbers; only the last draws
 * through the harness. There the input must be read inside a frame, since a key press is reported
 * for a single frame and the wheel is taken out of the IO as it is read.
 */
#include <gtest/gtest.h>

#include "support/ui/harness.h"
#include "ui/keys.h"
#include "ui/motion.h"
#include "ui/ui_scale.h"
#include "ui/widgets.h"

namespace {

using mc::ui::ScaleInput;

TEST(UiScale, Steps) {
    struct Case {
        const char* name;
        float stored;
        ScaleInput in;
        bool changed;
        float next;
        bool consumed;
    };
    // One step is 0.05 whatever the wheel's size, so -2 still gives 0.95. Results land on the 0.05
    // grid within 0.75 to 1.6: 1.23 plus a step is 1.28, stored as 1.3, and 3.0 counts as 1.6
    // before stepping down to 1.55. Only the wheel is ever consumed, even at the limit where
    // nothing changes.
    const Case cases[] = {
        {"wheel up", 1.0f, {.ctrl = true, .wheel = 1}, true, 1.05f, true},
        {"wheel down", 1.0f, {.ctrl = true, .wheel = -2}, true, 0.95f, true},
        {"top: consumed, no change", 1.6f, {.ctrl = true, .wheel = 1}, false, 1.6f, true},
        {"bottom", 0.75f, {.ctrl = true, .minus = true}, false, 0.75f, false},
        {"wheel over a popup", 1.0f, {.ctrl = true, .wheel = 1, .popupOpen = true}, false, 1.0f, false},
        {"keys over a popup", 1.0f, {.ctrl = true, .popupOpen = true, .plus = true}, true, 1.05f, false},
        {"rounds to the grid", 1.23f, {.ctrl = true, .plus = true}, true, 1.3f, false},
        {"reset", 1.35f, {.ctrl = true, .reset = true}, true, 1.0f, false},
        {"reset at 1", 1.0f, {.ctrl = true, .reset = true}, false, 1.0f, false},
        {"reset wins over plus", 1.2f, {.ctrl = true, .plus = true, .reset = true}, true, 1.0f, false},
        {"ctrl alone", 1.1f, {.ctrl = true}, false, 1.1f, false},
        {"ctrl+alt (AltGr)", 1.0f, {.ctrl = true, .alt = true, .plus = true}, false, 1.0f, false},
        {"no ctrl", 1.0f, {.wheel = 1, .plus = true}, false, 1.0f, false},
        {"stored out of range", 3.0f, {.ctrl = true, .minus = true}, true, 1.55f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto step = mc::ui::stepUiScale(c.stored, c.in);
        EXPECT_EQ(step.changed, c.changed);
        EXPECT_NEAR(step.next, c.next, 1e-5);
        EXPECT_EQ(step.consumeWheel, c.consumed);
    }
}

TEST(UiScale, EffectiveScaleAndOverlayFade) {
    EXPECT_FLOAT_EQ(mc::ui::effectiveUiScale(1.0f, 1.5f), 1.5f);
    EXPECT_FLOAT_EQ(mc::ui::effectiveUiScale(1.0f, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(mc::ui::effectiveUiScale(1.2f, 0.75f), 1.2f);  // below 1 is ignored
    // The result is capped at 1.6, the same top as the steps.
    EXPECT_FLOAT_EQ(mc::ui::effectiveUiScale(2.0f, 1.0f), 1.6f);
    EXPECT_FLOAT_EQ(mc::ui::scaleOverlayAlpha(0.5), 1.0f);
    EXPECT_NEAR(mc::ui::scaleOverlayAlpha(1.25), 0.5f, 1e-5);
    EXPECT_FLOAT_EQ(mc::ui::scaleOverlayAlpha(1.41), 0.0f);
}

TEST(UiScale, ReadsCtrlKeysAndConsumesTheWheel) {
    mc::test::ui::Harness h;
    ScaleInput seen;
    float wheelLeft = -1;
    auto draw = [&] {
        seen = mc::ui::readScaleInput();
        // Read after readScaleInput, so it shows what the rest of the frame would still scroll by.
        wheelLeft = ImGui::GetIO().MouseWheel;
    };
    h.key(mc::ui::keys::Equal, draw, true);
    // the press frame is the first of the two frames key() draws
    h.frame(draw);
    EXPECT_FALSE(seen.plus);
    bool plus = false;
    ImGuiIO& io = ImGui::GetIO();
    // Set directly in the IO so that the one frame drawn is the press frame itself; the lambda
    // keeps its reset flag.
    io.KeyCtrl = true;
    io.KeysDown[mc::ui::keys::Num0] = true;
    h.frame([&] { seen = mc::ui::readScaleInput(); plus = seen.reset; });
    io.KeysDown[mc::ui::keys::Num0] = false;
    EXPECT_TRUE(plus);
    io.KeyCtrl = false;
    h.scroll(1.0f, draw, true);
    EXPECT_FLOAT_EQ(seen.wheel, 1.0f);
    EXPECT_FLOAT_EQ(wheelLeft, 0.0f);  // no page scrolls with the same turn
    h.scroll(1.0f, draw, false);
    EXPECT_FLOAT_EQ(wheelLeft, 1.0f);
}

} // namespace
