// Background bubbles with the fixed generator seed: spawn counts and cap, the
// off/frozen/live regimes, speed, and a click that pops the newest bubble
// under it and is kept from the button below.
#include <gtest/gtest.h>

#include <cmath>

#include "app/bubbles.h"
#include "core/files/settings.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/widgets.h"

namespace {

using mc::ui::BubbleArea;
using mc::ui::Bubbles;
using mc::ui::BubbleSettings;

const BubbleArea kArea{ImVec2(236, 0), ImVec2(1236, 800)};

// One live frame at time t (1/60 s step).
bool live(Bubbles& b, double t, const BubbleSettings& s = {}) {
    return b.advance(kArea, t, 1.0f / 60, true, true, false, s);
}

TEST(Bubbles, GeneratorAndSpawnRanges) {
    Bubbles b;
    Bubbles same;
    for (int i = 0; i < 1000; ++i) {
        const float f = b.nextFloat();
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
        ASSERT_EQ(f, same.nextFloat());  // one fixed seed
    }
    mc::test::ui::Harness h;  // palette and scale
    Bubbles c;
    for (int i = 0; i < 50; ++i) c.spawn(kArea);
    for (const auto& x : c.bubbles) {
        EXPECT_GE(x.x, 0.05f);
        EXPECT_LE(x.x, 0.90f);
        EXPECT_GE(x.size, 26.0f);  // sx = 1 for a 1000-wide area
        EXPECT_LE(x.size, 42.0f);
        EXPECT_FLOAT_EQ(x.rise, -(20 + x.size));
        EXPECT_GE(x.speed, 0.8f * 1.3333f - 1e-3f);  // sy = 800 / 600
        EXPECT_EQ(x.color.w, 1.0f);
        // starts fully below the area
        EXPECT_GT(c.center(x, kArea).y - x.size / 2, kArea.max.y);
    }
}

TEST(Bubbles, SpawnCountsPerFrameAndCap) {
    mc::test::ui::Harness h;
    BubbleSettings s;
    Bubbles b;
    EXPECT_FALSE(live(b, 100.0));  // the clock starts, nothing yet
    EXPECT_FALSE(live(b, 111.9));
    EXPECT_TRUE(live(b, 112.1));  // default: one every 12 s
    EXPECT_EQ(b.bubbles.size(), 1u);

    s.interval = 0.1f;
    Bubbles fast;
    live(fast, 0.0, s);
    live(fast, 1.0, s);  // a one-second hitch
    EXPECT_EQ(fast.bubbles.size(), 10u);
    live(fast, 3.0, s);  // two seconds without frames: the per-frame limit
    EXPECT_EQ(fast.bubbles.size(), 30u);
    for (double t = 5.0; t < 30.0; t += 2.0) live(fast, t, s);
    EXPECT_EQ(fast.bubbles.size(), Bubbles::kMaxBubbles);
}

TEST(Bubbles, OffFrozenAndUnfocusedRegimes) {
    mc::test::ui::Harness h;
    BubbleSettings s;
    s.interval = 1.0f;
    Bubbles b;
    live(b, 0.0, s);
    live(b, 2.5, s);
    ASSERT_EQ(b.bubbles.size(), 2u);

    // a modal freezes everything and keeps restarting the clock
    const auto frozen = b.bubbles;
    double last = 0;
    for (double t = 2.6; t < 10.0; t += 0.5) {
        EXPECT_FALSE(b.advance(kArea, t, 1.0f / 60, true, true, true, s));
        last = t;
    }
    EXPECT_EQ(b.bubbles.size(), frozen.size());
    EXPECT_EQ(b.bubbles[0].rise, frozen[0].rise);
    EXPECT_EQ(b.lastSpawn, last);

    // without focus no burst follows when focus returns
    EXPECT_TRUE(b.advance(kArea, 50.0, 1.0f / 60, true, false, false, s));
    EXPECT_EQ(b.bubbles.size(), 2u);
    live(b, 50.5, s);
    EXPECT_EQ(b.bubbles.size(), 2u);

    // another page clears all; the first new bubble comes one interval later
    b.pop(0, kArea, 0.5f);
    EXPECT_FALSE(b.advance(kArea, 60.0, 1.0f / 60, false, true, false, s));
    EXPECT_TRUE(b.bubbles.empty());
    EXPECT_TRUE(b.sparks.empty());
    live(b, 60.9, s);
    EXPECT_TRUE(b.bubbles.empty());
    live(b, 61.1, s);
    EXPECT_EQ(b.bubbles.size(), 1u);

    // switched off: cleared, and the clock is left alone
    s.enabled = false;
    EXPECT_FALSE(live(b, 70.0, s));
    EXPECT_TRUE(b.bubbles.empty());
    EXPECT_EQ(b.lastSpawn, 61.1);
}

TEST(Bubbles, SpeedFactorMovesRiseAndSparksNotSwayOrFading) {
    mc::test::ui::Harness h;
    BubbleSettings slow, quick;
    quick.speed = 3.0f;
    Bubbles a, b;
    a.spawn(kArea);
    a.spawn(kArea);
    a.pop(1, kArea, 0.5f);
    b.bubbles = a.bubbles;
    b.sparks = a.sparks;
    a.lastSpawn = b.lastSpawn = 0;
    a.advance(kArea, 0.01, 1.0f / 60, true, true, false, slow);
    b.advance(kArea, 0.01, 1.0f / 60, true, true, false, quick);
    const auto& s0 = a.bubbles[0];
    const auto& s1 = b.bubbles[0];
    const float start = -(20 + s0.size);
    EXPECT_NEAR(s1.rise - start, 3 * (s0.rise - start), 1e-3);
    EXPECT_FLOAT_EQ(s1.phase, s0.phase);
    EXPECT_FLOAT_EQ(b.sparks[0].life, a.sparks[0].life);
    // a long frame counts as at most three frame units
    Bubbles c;
    c.bubbles = {s0};
    c.lastSpawn = 0;
    c.advance(kArea, 0.01, 1.0f, true, true, false, slow);
    EXPECT_NEAR(c.bubbles[0].rise - s0.rise, 3 * s0.speed, 1e-3);
}

TEST(Bubbles, ClickPopsTheNewestBubbleAndNotTheButtonBelow) {
    mc::test::TempDataDir data;
    mc::Settings::instance().set<float>("launcher_balloons_volume", 0.25f);
    mc::test::ui::Harness h;
    Bubbles b;
    std::vector<float> sounds;
    b.popSound = [&](float v) { sounds.push_back(v); };
    int pressed = 0;
    const BubbleArea area{ImVec2(0, 0), ImVec2(1280, 800)};
    auto draw = [&] {
        b.hitTest(area);
        ImGui::SetCursorScreenPos(ImVec2(500, 300));
        if (mc::ui::button("Играть", mc::ui::Primary, ImVec2(200, 100))) ++pressed;
    };
    h.frame(draw);
    const ImVec2 target = h.widgets().find("Играть")->centre();

    // two overlapping bubbles, both centred on the button
    for (int i = 0; i < 2; ++i) {
        b.spawn(area);
        auto& x = b.bubbles.back();
        x.phase = 0;
        x.x = target.x / area.width();
        x.rise = area.max.y - target.y + x.size / 2;
    }
    const float older = b.bubbles[0].size;
    h.click(target, draw);
    ASSERT_EQ(b.bubbles.size(), 1u);
    EXPECT_EQ(b.bubbles[0].size, older);  // the newer one burst
    EXPECT_GE(b.sparks.size(), 10u);
    EXPECT_LE(b.sparks.size(), 17u);
    EXPECT_EQ(sounds, (std::vector<float>{0.25f}));
    EXPECT_EQ(pressed, 0);

    // the next click pops the other; a click on empty space reaches the button
    h.click(target, draw);
    EXPECT_TRUE(b.bubbles.empty());
    EXPECT_EQ(pressed, 0);
    h.click(target, draw);
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(sounds.size(), 2u);
}

TEST(Bubbles, NoPopWhileAPopupIsOpenOrOutsideTheArea) {
    mc::test::ui::Harness h;
    Bubbles b;
    b.popSound = [](float) {};
    const BubbleArea area{ImVec2(0, 0), ImVec2(1280, 800)};
    b.spawn(area);
    auto& x = b.bubbles.back();
    x.phase = 0;
    x.x = 0.5f;
    x.rise = 400 + x.size / 2;  // centred at (640, 400)
    bool open = true;
    auto withModal = [&] {
        b.hitTest(area);
        if (mc::ui::beginModal("Диалог", &open, ImVec2(200, 100))) mc::ui::endModal();
    };
    h.frames(2, withModal);
    h.click(ImVec2(640, 400), withModal);
    EXPECT_EQ(b.bubbles.size(), 1u);

    open = false;  // closed again: the same click would pop now
    h.frames(2, withModal);
    const BubbleArea left{ImVec2(0, 0), ImVec2(600, 800)};  // the point lies outside
    auto plain = [&] { b.hitTest(left); };
    h.click(ImVec2(640, 400), plain);
    EXPECT_EQ(b.bubbles.size(), 1u);
    h.click(ImVec2(640, 400), [&] { b.hitTest(area); });
    EXPECT_TRUE(b.bubbles.empty());
}

TEST(Bubbles, DrawsOnlyWhileSomethingMoves) {
    mc::test::TempDataDir data;
    auto& st = mc::Settings::instance();
    st.set<bool>("launcher_balloons_enabled", true);
    st.set<bool>("low_power_ui", false);
    st.set<float>("launcher_balloons_frequency", 0.1f);
    mc::test::ui::Harness h;
    Bubbles b;
    bool drew = false;
    const BubbleArea area{ImVec2(0, 0), ImVec2(1280, 800)};
    h.frames(30, [&] { drew = b.draw(area, true, true); });
    EXPECT_TRUE(drew);
    EXPECT_FALSE(b.bubbles.empty());
    h.frame([&] { drew = b.draw(area, false, true); });
    EXPECT_FALSE(drew);
    st.set<bool>("low_power_ui", true);
    h.frames(30, [&] { drew = b.draw(area, true, true); });
    EXPECT_FALSE(drew);
    EXPECT_TRUE(b.bubbles.empty());
    st.set<bool>("low_power_ui", false);
}

} // namespace
