#pragma once
// The toast queue and where its cards go: queue rules, the look of each kind,
// fades and the stacking from the bottom right. No ImGui calls; the text is
// measured by the caller's function.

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
    // Queued while no frame was drawn (window hidden or minimised): the GUI
    // clock stands still then, so the toast ages from the first drawn frame.
    bool pending = false;
};

struct KindStyle {
    ImVec4 mc::ui::Palette::*colour;
    const char* glyph;    // one glyph of the icon font, UTF-8
    double life;          // seconds shown
};
KindStyle kindStyle(int kind);

// Appends at the back; drops the oldest beyond five.
void push(std::deque<Toast>& queue, std::string text, int kind, double now, bool windowShown);
// Gives pending toasts the time of this drawn frame.
void stampPending(std::deque<Toast>& queue, double now);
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
