#pragma once
// Where a frame differs from the one before it. A spinner turning in an
// otherwise still window changes a few dozen vertices: only the rectangle
// they cover (before and after) needs rendering again, which a software
// renderer pays for by the pixel.

#include <optional>
#include <vector>

#include <imgui.h>

namespace mc::app {

// A rectangle of whole pixels in the frame's display coordinates, [x0, x1) × [y0, y1).
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    long area() const { return empty() ? 0 : long(x1 - x0) * long(y1 - y0); }
};

// A frame's draw lists kept after it was presented.
class FrameCopy {
public:
    void keep(const ImDrawData& frame);
    void forget() { valid = false; }

    // The pixels where `frame` can differ from the kept one: empty when they
    // draw the same; nothing when they cannot be compared (other lists,
    // commands, clip rectangles, textures or vertex counts): then all of it.
    std::optional<PixelRect> damage(const ImDrawData& frame) const;

private:
    struct List {
        std::vector<ImDrawVert> vtx;
        std::vector<ImDrawIdx> idx;
        std::vector<ImDrawCmd> cmds;
    };
    std::vector<List> lists;
    ImVec2 displayPos, displaySize;
    bool valid = false;
};

// Where the draw lists [from, to) of the frame put pixels: the boxes of their
// triangles (a pixel wider on each side for antialiased edges) within their
// clip rectangles and the display, boxes that touch merged. Bubbles far apart
// give a box each. Nothing when the frame's pixels are not its coordinates
// (a framebuffer scale, a display at a fraction of a pixel).
std::optional<std::vector<PixelRect>> coverage(const ImDrawData& frame, int from, int to);
// Merges boxes that overlap or touch until none do.
void mergeTouching(std::vector<PixelRect>& boxes);

// Makes the frame draw only inside `area`: each command's clip rectangle is
// cut to it on the same whole pixels the OpenGL backend's scissor takes, so
// the pixels drawn are exactly those a whole render draws there. Returns the
// clip rectangles to give back with restoreClips.
std::vector<ImVec4> clipFrameTo(ImDrawData& frame, const PixelRect& area);
void restoreClips(ImDrawData& frame, const std::vector<ImVec4>& clips);

} // namespace mc::app
