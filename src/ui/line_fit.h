#pragma once
// Where controls that share a line go, in plain numbers (window-local x, in
// pixels): the decisions of sameLineOrWrap and sameLineRightOrWrap, and the
// room they leave to what comes before them. No ImGui here, so the decisions
// are tested without a window.

#include <initializer_list>

namespace mc::ui::fit {

// Items side by side, spacing between each two.
float rowWidth(std::initializer_list<float> widths, float spacing);

// A control width wide following on the line at x (the spacing before it
// already counted in x) still ends by maxX.
bool fitsAfter(float x, float maxX, float width);

// A control width wide at the right end of the line: its x, or a negative
// number when it would cover what the line holds up to x (then it wraps).
float rightEnd(float x, float maxX, float width);

// The width an item starting at x may take so that a control trailingWidth
// wide, spacing after the item, still fits at the right end: the spacing the
// right-aligned control adds counts, or it would wrap although both fit.
float roomBefore(float x, float maxX, float trailingWidth, float spacing);

} // namespace mc::ui::fit
