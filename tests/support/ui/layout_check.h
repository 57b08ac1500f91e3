#pragma once
// Layout faults of the last frame, found from the widget registry and the
// frame's draw data:
//   - two interactive widgets of one window overlap where both are visible;
//   - an interactive widget lies outside the visible part of its window and
//     no scroll bar of a window around it can bring it into view, or it is
//     squeezed to nothing;
//   - a sidebar entry out of view: the highlighted one always, every one when
//     asked (a scroll bar does not count), or no entry highlighted at all;
//   - a window (a panel, a popup, a dialog) that leaves the display;
//   - a list that scrolls yet is too low for one whole row of it;
//   - a line of text laid out under a control (a button at the row's end);
//   - a text line is cut at the right edge of what it is drawn in (no
//     ellipsis), runs across the border of an interactive widget, is drawn
//     over other text, or a name is cut to (almost) nothing;
//   - text below 4.5:1 against what it is drawn on (icons, placeholders and
//     disabled text in the dim colour, text on an accent fill in its own
//     colour, the label of a disabled control, a checkbox's box and a scroll
//     bar's grab below 3:1), worked out
//     from the drawn colours.
// Each fault is one readable line naming the widgets and their rectangles.

#include <string>
#include <vector>

#include <imgui.h>

#include "support/ui/widget_registry.h"

namespace mc::test::ui {

struct CheckOptions {
    bool sidebarInView = false;  // every sidebar entry, not only the highlighted one
};

std::vector<std::string> layoutFaults(const WidgetRegistry& registry, ImVec2 display, const CheckOptions& options = {});

} // namespace mc::test::ui
