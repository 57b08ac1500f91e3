/*
 * Works on a queue the caller owns, with the time passed in. In a drawn frame stampPending comes
 * first, so waiting toasts start to age, then layout places the cards, and expire clears old
 * entries last, since cards refer to the queue by index.
 */
#include "app/toast_queue.h"

#include <algorithm>

#include "ui/lucide_icons.h"

namespace mc::app::toasts {

KindStyle kindStyle(int kind) {
    using mc::ui::Palette;
    namespace icon = mc::ui::icon;
    switch (kind) {
    case 1: return {&Palette::success, icon::circle_check, 4.0};
    case 2: return {&Palette::warning, icon::triangle_alert, 4.0};
    case 3: return {&Palette::danger, icon::circle_x, 7.0};
    default: return {&Palette::accentText, icon::info, 4.0};
    }
}

void push(std::deque<Toast>& queue, std::string text, int kind, double now, bool windowShown, int frame) {
    queue.push_back(Toast{std::move(text), kind, now, !windowShown || frame > 0, frame});
    if (queue.size() > kMaxQueued) queue.pop_front();
}

// A toast queued in frame 10 is still pending when this runs for frame 10 and gets its time in
// frame 11.
void stampPending(std::deque<Toast>& queue, double now, int frame) {
    for (auto& t : queue)
        if (t.pending && t.frame < frame) {
            t.time = now;
            t.pending = false;
        }
}

void expire(std::deque<Toast>& queue, double now) {
    while (!queue.empty() && !queue.front().pending && now - queue.front().time > kDropAge) queue.pop_front();
}

// With a life of 4 s, age 0.1 gives 0.6, age 2 gives 1 and age 3.9 gives about 0.3.
float opacity(double age, double life) {
    if (6.0 * age < 1.0) return static_cast<float>(std::max(0.0, 6.0 * age));
    return static_cast<float>(std::clamp(3.0 * (life - age), 0.0, 1.0));
}

std::vector<Card> layout(const std::deque<Toast>& queue, double now, float right, float bottom, float scale,
                         const Measure& measure) {
    std::vector<Card> cards;
    float y = bottom - 20 * scale;
    for (std::size_t i = queue.size(); i-- > 0;) {
        const Toast& t = queue[i];
        const KindStyle style = kindStyle(t.kind);
        const double age = t.pending ? 0.0 : now - t.time;
        // Past its life a toast is only skipped; expire or a full queue removes it.
        if (age > style.life) continue;
        Card c;
        c.index = i;
        c.style = style;
        c.alpha = opacity(age, style.life);
        const TextSize size = measure(t.text, kWrapWidth * scale);
        c.w = std::min(size.w + 56 * scale, kMaxWidth * scale);
        c.h = size.h + 24 * scale;
        c.x0 = right - c.w - 20 * scale;
        c.y0 = y - c.h + (1 - c.alpha) * kRise * scale;
        // Steps by the full height without the rise, so a fading card does not shift those above
        // it.
        y -= c.h + 10 * scale;
        cards.push_back(c);
    }
    return cards;
}

} // namespace mc::app::toasts
