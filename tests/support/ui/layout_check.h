#pragma once
// Layout faults of the last frame, found from the widget registry and the
// frame's draw lists:
//   - two interactive widgets of one window overlap where both are visible;
//   - an interactive widget lies outside the visible part of its window and
//     no scroll bar of a window around it can bring it into view, or it is
//     squeezed to nothing;
//   - a text line is cut at the right edge of what it is drawn in (no
//     ellipsis), or runs across the border of an interactive widget.
// Each fault is one readable line naming the widgets and their rectangles.

#include <string>
#include <vector>

#include <imgui.h>

#include "support/ui/widget_registry.h"

namespace mc::test::ui {

std::vector<std::string> layoutFaults(const WidgetRegistry& registry, ImVec2 display);

} // namespace mc::test::ui
