#pragma once
// The toast queue and where its cards go: queue rules, the look of each kind,
// fades and the stacking from the bottom right. No ImGui calls; the text is
// measured by the caller's function.

#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ui/theme.h"

namespace mc::app::toasts {

inline constexpr std::size_t kMaxQueued = 5;
inline constexpr double kDropAge = 8.0;
inline constexpr float kMaxWidth = 380;
inline constexpr float kWrapWidth = kMaxWidth - 48;
inline constexpr float kRise = 12;

struct Toast {
    std::string text;
    int kind = 0;         // 0 info, 1 success, 2 warning, 3 error; others draw as info
    double time = 0;      // GUI time the toast starts ageing from
    // Not drawn yet: a toast ages from the first frame drawn after the one
    // that queued it, since the GUI clock stands still while the window is
    // hidden and a frame may have waited long (a dialog, an idle wait) before it.
    bool pending = false;
    int frame = 0;  // the frame that queued it
};

struct KindStyle {
    ImVec4 mc::ui::Palette::*colour;
    const char* glyph;    // one glyph of the icon font, UTF-8
    double life;          // seconds shown
};
KindStyle kindStyle(int kind);

// Appends at the back; drops the oldest beyond five. A toast queued while the
// window is not shown, or with a frame number, is pending.
void push(std::deque<Toast>& queue, std::string text, int kind, double now, bool windowShown, int frame = 0);
// Gives the pending toasts queued before this drawn frame its time.
void stampPending(std::deque<Toast>& queue, double now, int frame = INT_MAX);
// Drops from the front while the oldest is older than eight seconds.
void expire(std::deque<Toast>& queue, double now);

// 0..1: fades in over the first 1/6 s, out over the last 1/3 s of life.
float opacity(double age, double life);

struct TextSize {
    float w = 0, h = 0;
};
// Size of text wrapped at the given width, in screen pixels.
using Measure = std::function<TextSize(const std::string& text, float wrapWidth)>;

struct Card {
    std::size_t index = 0;  // into the queue
    float x0 = 0, y0 = 0, w = 0, h = 0;
    float alpha = 0;
    KindStyle style{};
};
// Cards of the visible toasts, newest first (lowest on screen); right and
// bottom are the work area's edges, scale the UI scale.
std::vector<Card> layout(const std::deque<Toast>& queue, double now, float right, float bottom, float scale,
                         const Measure& measure);

} // namespace mc::app::toasts
