// Toast queue, looks, fades and card placement with a fixed clock and a
// stand-in text measurement.

#include <gtest/gtest.h>

#include "app/toast_queue.h"
#include "ui/lucide_icons.h"

namespace {

namespace toasts = mc::app::toasts;
using mc::ui::Palette;

// 7 px per byte, one 16 px line per started 332 px (at scale 1).
toasts::TextSize fakeMeasure(const std::string& text, float wrap) {
    const float w = 7.0f * static_cast<float>(text.size());
    if (w <= wrap) return {w, 16};
    const int lines = static_cast<int>((w + wrap - 1) / wrap);
    return {wrap, 16.0f * static_cast<float>(lines)};
}

TEST(ToastQueue, SixthDropsTheOldestAtOnce) {
    std::deque<toasts::Toast> q;
    for (int i = 0; i < 6; ++i) toasts::push(q, "t" + std::to_string(i), 0, 1.0 + i * 0.01, true);
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q.front().text, "t1");
    EXPECT_EQ(q.back().text, "t5");
    const auto cards = toasts::layout(q, 1.2, 1280, 800, 1, fakeMeasure);
    ASSERT_EQ(cards.size(), 5u);
    EXPECT_EQ(q[cards[0].index].text, "t5");  // newest lowest
    for (std::size_t i = 1; i < cards.size(); ++i) EXPECT_LT(cards[i].y0, cards[i - 1].y0);
}

TEST(ToastQueue, KindsAndOutOfRange) {
    namespace icon = mc::ui::icon;
    namespace cp = mc::ui::icon::cp;
    struct Case {
        int kind;
        ImVec4 Palette::*colour;
        const char* glyph;
        double life;
    };
    const Case cases[] = {
        {0, &Palette::accentText, icon::info, 4},      {1, &Palette::success, icon::circle_check, 4},
        {2, &Palette::warning, icon::triangle_alert, 4}, {3, &Palette::danger, icon::circle_x, 7},
        {5, &Palette::accentText, icon::info, 4},      {-1, &Palette::accentText, icon::info, 4},
    };
    for (const auto& c : cases) {
        const auto s = toasts::kindStyle(c.kind);
        EXPECT_EQ(s.colour, c.colour) << c.kind;
        EXPECT_STREQ(s.glyph, c.glyph) << c.kind;
        EXPECT_EQ(s.life, c.life) << c.kind;
    }
    EXPECT_EQ(cp::info, 0xE0FE);
    EXPECT_EQ(cp::circle_check, 0xE226);
    EXPECT_EQ(cp::triangle_alert, 0xE193);
    EXPECT_EQ(cp::circle_x, 0xE088);
}

TEST(ToastQueue, Opacity) {
    EXPECT_FLOAT_EQ(toasts::opacity(0, 4), 0);
    EXPECT_FLOAT_EQ(toasts::opacity(1.0 / 12, 4), 0.5f);
    EXPECT_FLOAT_EQ(toasts::opacity(0.5, 4), 1);
    EXPECT_FLOAT_EQ(toasts::opacity(4 - 1.0 / 6, 4), 0.5f);
    EXPECT_FLOAT_EQ(toasts::opacity(4, 4), 0);
    EXPECT_FLOAT_EQ(toasts::opacity(6.9, 7), 0.3f);
}

TEST(ToastQueue, InvisibleAfterLifeAndDroppedAtEightSeconds) {
    std::deque<toasts::Toast> q;
    toasts::push(q, "first", 0, 10.0, true);
    toasts::push(q, "second", 0, 15.0, true);
    // At 15.5 the first (age 5.5) is past its 4 s: no card, no space.
    auto cards = toasts::layout(q, 15.5, 1000, 700, 1, fakeMeasure);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].index, 1u);
    EXPECT_FLOAT_EQ(cards[0].y0 + cards[0].h, 680);
    toasts::expire(q, 15.5);
    EXPECT_EQ(q.size(), 2u);  // still counted among the five
    toasts::expire(q, 18.0);
    EXPECT_EQ(q.size(), 2u);  // exactly 8 s is not older than 8
    toasts::expire(q, 18.01);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front().text, "second");

    // An error shows for 7 s and is dropped a second later.
    std::deque<toasts::Toast> e;
    toasts::push(e, "Ошибка", 3, 0.0, true);
    EXPECT_EQ(toasts::layout(e, 6.9, 1000, 700, 1, fakeMeasure).size(), 1u);
    EXPECT_TRUE(toasts::layout(e, 7.1, 1000, 700, 1, fakeMeasure).empty());
    toasts::expire(e, 7.9);
    EXPECT_EQ(e.size(), 1u);
    toasts::expire(e, 8.1);
    EXPECT_TRUE(e.empty());
}

TEST(ToastQueue, CardGeometryRiseAndScale) {
    std::deque<toasts::Toast> q;
    toasts::push(q, std::string(10, 'a'), 1, 0.0, true);  // 70 px of text
    // Fully in: 70 + 56 wide, 16 + 24 high, 20 px from the right and bottom.
    auto c = toasts::layout(q, 1.0, 1280, 800, 1, fakeMeasure).at(0);
    EXPECT_FLOAT_EQ(c.w, 126);
    EXPECT_FLOAT_EQ(c.h, 40);
    EXPECT_FLOAT_EQ(c.x0, 1280 - 126 - 20);
    EXPECT_FLOAT_EQ(c.y0, 800 - 20 - 40);
    EXPECT_FLOAT_EQ(c.alpha, 1);
    // Half faded in: 6 px below its place.
    c = toasts::layout(q, 1.0 / 12, 1280, 800, 1, fakeMeasure).at(0);
    EXPECT_FLOAT_EQ(c.y0, 800 - 20 - 40 + 6);

    // A long text: 380 wide, wrapped at 332, taller; everything scales.
    std::deque<toasts::Toast> l;
    toasts::push(l, std::string(100, 'b'), 0, 0.0, true);  // 700 px → 3 lines at 332
    c = toasts::layout(l, 1.0, 1280, 800, 1, fakeMeasure).at(0);
    EXPECT_FLOAT_EQ(c.w, 380);
    EXPECT_FLOAT_EQ(c.h, 48 + 24);
    float wrapSeen = 0;
    c = toasts::layout(l, 1.0, 1280, 800, 1.5f,
                       [&](const std::string& t, float wrap) {
                           wrapSeen = wrap;
                           return fakeMeasure(t, wrap);
                       })
            .at(0);
    EXPECT_FLOAT_EQ(wrapSeen, 332 * 1.5f);
    EXPECT_FLOAT_EQ(c.w, 380 * 1.5f);
    EXPECT_FLOAT_EQ(c.x0, 1280 - 380 * 1.5f - 30);

    // Stacking: the older card sits its height plus 10 above the newer one.
    toasts::push(q, "x", 2, 0.5, true);
    const auto two = toasts::layout(q, 1.0, 1280, 800, 1, fakeMeasure);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].index, 1u);
    EXPECT_FLOAT_EQ(two[1].y0 + two[1].h, two[0].y0 - 10);
}

TEST(ToastQueue, QueuedWhileHiddenAgesFromTheFirstDrawnFrame) {
    // The last frame before hiding was at 100 s; "Не удалось запустить игру"
    // arrives while hidden, stamped with the stale GUI time.
    std::deque<toasts::Toast> q;
    toasts::push(q, "Не удалось запустить игру: нет Java", 3, 100.0, false);
    toasts::push(q, "shown before", 0, 100.0, true);
    // Nothing expires a pending toast, whatever the clock says.
    toasts::expire(q, 200.0);
    ASSERT_EQ(q.size(), 2u);
    // Window back after 60 s: the first drawn frame stamps it.
    toasts::stampPending(q, 160.0);
    EXPECT_FALSE(q[0].pending);
    EXPECT_EQ(q[0].time, 160.0);
    EXPECT_EQ(q[1].time, 100.0);  // a toast queued while shown keeps its time
    auto cards = toasts::layout(q, 160.5, 1280, 800, 1, fakeMeasure);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].index, 0u);
    EXPECT_FLOAT_EQ(cards[0].alpha, 1);
    EXPECT_EQ(toasts::layout(q, 166.9, 1280, 800, 1, fakeMeasure).size(), 1u);
    toasts::expire(q, 165.0);
    ASSERT_EQ(q.size(), 2u);  // the front one still has a second to go
    toasts::expire(q, 168.5);
    EXPECT_TRUE(q.empty());
}

TEST(ToastQueue, AgesFromTheFrameAfterTheOneThatQueuedIt) {
    // frame 7 began at 50 s, then waited 9 s on a file dialog and queued the result
    std::deque<toasts::Toast> q;
    toasts::push(q, "Папка данных перенесена", 1, 50.0, true, 7);
    toasts::stampPending(q, 50.0, 7);  // drawn later in that same frame: not yet
    EXPECT_TRUE(q[0].pending);
    toasts::expire(q, 59.0);
    ASSERT_EQ(q.size(), 1u);
    toasts::stampPending(q, 59.0, 8);  // the next frame carries the 9 s
    EXPECT_FALSE(q[0].pending);
    auto cards = toasts::layout(q, 61.0, 1280, 800, 1, fakeMeasure);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_FLOAT_EQ(cards[0].alpha, 1);  // 2 s into its 4 s
}

} // namespace
