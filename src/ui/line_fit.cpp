/*
 * Weighs widths against the space on a line in pure arithmetic with no state, so the same inputs
 * give the same placement.
 */
#include "ui/line_fit.h"

#include <algorithm>

namespace mc::ui::fit {

namespace {
// Sub-pixel rounding of positions never makes a control wrap.
constexpr float kSlack = 0.5f;
} // namespace

float rowWidth(std::initializer_list<float> widths, float spacing) {
    float w = 0;
    for (float each : widths) w += each;
    if (widths.size() > 1) w += static_cast<float>(widths.size() - 1) * spacing;
    return w;
}

bool fitsAfter(float x, float maxX, float width) { return x + width <= maxX + kSlack; }

float rightEnd(float x, float maxX, float width) {
    const float at = maxX - width;
    // With x 0, maxX 100 and width 100.3, at is -0.3; the clamp gives 0, since a negative result
    // means wrap.
    return at + kSlack < x ? -1.0f : std::max(at, 0.0f);
}

float roomBefore(float x, float maxX, float trailingWidth, float spacing) {
    return std::max(maxX - x - trailingWidth - spacing, 0.0f);
}

} // namespace mc::ui::fit
