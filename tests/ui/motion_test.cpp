#include <gtest/gtest.h>

#include "support/ui/harness.h"
#include "ui/motion.h"
#include "ui/theme.h"

namespace {

TEST(Motion, FormatCount) {
    const std::pair<long long, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,0K"}, {1500, "1,5K"}, {999999, "1000,0K"},
        {1000000, "1,0M"}, {2500000, "2,5M"}, {-5000, "-5000"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(mc::ui::formatCount(n), text) << n;
}

TEST(Motion, ScaledFollowsTheScale) {
    mc::test::ui::Harness h;
    mc::ui::applyTheme("dark", "violet", 1.25f);
    EXPECT_FLOAT_EQ(mc::ui::scaled(10), 12.5f);
    mc::ui::applyTheme("dark", "violet", 1.0f);
}

// Runs animate for one frame of the given length and reports value and flag.
struct Step {
    float value;
    bool animating;
};

TEST(Motion, AnimateEasesAndSnaps) {
    mc::test::ui::Harness h;
    const ImGuiID id = 4242;
    float target = 0;
    float speed = 14;
    Step last{};
    auto draw = [&] {
        mc::ui::resetAnimating();
        last.value = mc::ui::animate(id, target, speed);
        last.animating = mc::ui::isAnimating();
    };
    h.frame(draw);  // first sight: starts on the target, no animation
    EXPECT_FLOAT_EQ(last.value, 0);
    EXPECT_FALSE(last.animating);

    target = 1;
    h.dt = 0.2f;  // capped at 50 ms: k = 0.05 × 14 = 0.7
    h.frame(draw);
    EXPECT_NEAR(last.value, 0.7f, 1e-5);
    EXPECT_TRUE(last.animating);

    speed = 40;  // dt × speed ≥ 1 lands exactly, still flagged once
    h.frame(draw);
    EXPECT_FLOAT_EQ(last.value, 1.0f);
    EXPECT_TRUE(last.animating);
    h.frame(draw);
    EXPECT_FALSE(last.animating);

    target = 1.0019f;  // below 0.002 snaps without a flag
    h.frame(draw);
    EXPECT_FLOAT_EQ(last.value, 1.0019f);
    EXPECT_FALSE(last.animating);

    mc::ui::setReducedMotion(true);
    target = 0;
    h.frame(draw);
    EXPECT_FLOAT_EQ(last.value, 0);
    EXPECT_FALSE(last.animating);
    mc::ui::setReducedMotion(false);
}

TEST(Motion, FrameRequests) {
    while (mc::ui::takeOwedFrame()) {}
    const auto before = mc::ui::frameRequestCount();
    mc::ui::requestFrames(3);
    mc::ui::requestFrames(2);  // owed frames do not add up
    EXPECT_EQ(mc::ui::owedFrames(), 3);
    EXPECT_EQ(mc::ui::frameRequestCount(), before + 2);
    int drawn = 0;
    while (mc::ui::takeOwedFrame()) ++drawn;
    EXPECT_EQ(drawn, 3);
}

} // namespace
