/*
 * Works out which pixels of an ImGui frame need drawing again and limits the drawing to them.
 * FrameCopy keeps a deep copy of a frame, and damage compares the next frame with it, boxing the
 * triangles whose vertices changed. coverage instead boxes everything that a range of draw lists
 * draws. A caller passes a resulting box to clipFrameTo, renders, and gives the returned
 * rectangles to restoreClips before the frame is kept or cut again. All boxes are whole pixels
 * counted from the display's top left corner.
 */
#include "app/frame_damage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mc::app {
namespace {

// The pixels the OpenGL backend's scissor lets a command draw: the same
// integer conversions as its glScissor call, turned to rows from the top.
PixelRect coveredBy(const ImVec4& clip, ImVec2 off, int fbHeight) {
    const float x0 = clip.x - off.x, y0 = clip.y - off.y, x1 = clip.z - off.x, y1 = clip.w - off.y;
    if (x1 <= x0 || y1 <= y0) return {};
    // Position and size are truncated separately, so an edge can land elsewhere than plain
    // rounding puts it. With fbHeight 100 and y from 10.5 to 20.25, bottom is int(79.75) = 79 and
    // height is int(9.75) = 9, which gives the rows [12, 21).
    const int left = int(x0), width = int(x1 - x0);
    const int bottom = int(float(fbHeight) - y1), height = int(y1 - y0);
    return {left, fbHeight - bottom - height, left + width, fbHeight - bottom};
}

// Rectangles that do not overlap give one with its ends crossed, such as x from 20 to 10, which
// empty() reports; callers test for that instead of expecting zeros.
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// An empty rectangle must not take part in the min and max: a default one at 0,0 would stretch
// every union to the top left corner.
void unite(PixelRect& into, const PixelRect& r) {
    if (r.empty()) return;
    if (into.empty()) {
        into = r;
        return;
    }
    into = {std::min(into.x0, r.x0), std::min(into.y0, r.y0), std::max(into.x1, r.x1), std::max(into.y1, r.y1)};
}

// The triangle's pixels, a pixel wider on each side for antialiased edges.
PixelRect triangleBox(const ImDrawVert* v, const ImDrawIdx* tri, unsigned base, ImVec2 off) {
    float x0 = v[base + tri[0]].pos.x, x1 = x0, y0 = v[base + tri[0]].pos.y, y1 = y0;
    for (int k = 1; k < 3; ++k) {
        const ImVec2 p = v[base + tri[k]].pos;
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    // Rounded outwards before the extra pixel: x from 10.2 to 14.5 becomes [9, 16).
    return {int(std::floor(x0 - off.x)) - 1, int(std::floor(y0 - off.y)) - 1, int(std::ceil(x1 - off.x)) + 1,
            int(std::ceil(y1 - off.y)) + 1};
}

// A command with a user callback never counts as the same, even as itself, because what the
// callback draws cannot be told from the lists. damage then gives up on the whole frame.
bool sameCommand(const ImDrawCmd& a, const ImDrawCmd& b) {
    return std::memcmp(&a.ClipRect, &b.ClipRect, sizeof a.ClipRect) == 0 && a.TextureId == b.TextureId &&
           a.VtxOffset == b.VtxOffset && a.IdxOffset == b.IdxOffset && a.ElemCount == b.ElemCount &&
           a.UserCallback == nullptr && b.UserCallback == nullptr;
}

bool wholePixels(ImVec2 v) { return v.x == std::floor(v.x) && v.y == std::floor(v.y); }

// The comparisons include equality, so [0, 10) and [10, 20) touch though they share no pixel.
// Empty boxes are not handled here; callers remove them first.
bool touching(const PixelRect& a, const PixelRect& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// Past this many boxes (text: a box a word) one box holds them all.
constexpr std::size_t kMaxBoxes = 32;

} // namespace

// Copies the buffers' contents, since ImGui reuses its draw lists for the next frame. The clip
// rectangles must be the frame's own at this point: ones still cut by clipFrameTo would make the
// next comparison fail in sameCommand.
void FrameCopy::keep(const ImDrawData& frame) {
    lists.resize(std::size_t(frame.CmdListsCount));
    for (int i = 0; i < frame.CmdListsCount; ++i) {
        const ImDrawList& from = *frame.CmdLists[i];
        List& to = lists[std::size_t(i)];
        to.vtx.assign(from.VtxBuffer.Data, from.VtxBuffer.Data + from.VtxBuffer.Size);
        to.idx.assign(from.IdxBuffer.Data, from.IdxBuffer.Data + from.IdxBuffer.Size);
        to.cmds.assign(from.CmdBuffer.Data, from.CmdBuffer.Data + from.CmdBuffer.Size);
    }
    displayPos = frame.DisplayPos;
    displaySize = frame.DisplaySize;
    valid = true;
}

std::optional<PixelRect> FrameCopy::damage(const ImDrawData& frame) const {
    if (!valid || frame.CmdListsCount != int(lists.size())) return std::nullopt;
    if (frame.DisplayPos.x != displayPos.x || frame.DisplayPos.y != displayPos.y ||
        frame.DisplaySize.x != displaySize.x || frame.DisplaySize.y != displaySize.y)
        return std::nullopt;
    // Only at scale 1 and a whole display position do vertex coordinates map directly to
    // framebuffer pixels, as the boxes below assume.
    if (frame.FramebufferScale.x != 1.0f || frame.FramebufferScale.y != 1.0f || !wholePixels(frame.DisplayPos))
        return std::nullopt;
    const ImVec2 off = frame.DisplayPos;
    const int fbHeight = int(frame.DisplaySize.y);
    const PixelRect screen{0, 0, int(frame.DisplaySize.x), fbHeight};
    PixelRect out;
    std::vector<unsigned char> changed;
    for (int i = 0; i < frame.CmdListsCount; ++i) {
        const ImDrawList& now = *frame.CmdLists[i];
        const List& was = lists[std::size_t(i)];
        // Equal sizes are checked first because the comparisons below read both buffers over the
        // kept length.
        if (std::size_t(now.CmdBuffer.Size) != was.cmds.size() || std::size_t(now.VtxBuffer.Size) != was.vtx.size() ||
            std::size_t(now.IdxBuffer.Size) != was.idx.size())
            return std::nullopt;
        for (std::size_t c = 0; c < was.cmds.size(); ++c)
            if (!sameCommand(now.CmdBuffer[int(c)], was.cmds[c])) return std::nullopt;
        // With equal indices, triangle t joins the same vertex numbers in both frames, so its old
        // and new shape can be boxed from one index list. The empty test keeps null pointers away
        // from memcmp.
        if (!was.idx.empty() && std::memcmp(now.IdxBuffer.Data, was.idx.data(), was.idx.size() * sizeof(ImDrawIdx)) != 0)
            return std::nullopt;
        if (was.vtx.empty() ||
            std::memcmp(now.VtxBuffer.Data, was.vtx.data(), was.vtx.size() * sizeof(ImDrawVert)) == 0)
            continue;
        changed.assign(was.vtx.size(), 0);
        for (std::size_t v = 0; v < was.vtx.size(); ++v)
            changed[v] = std::memcmp(&now.VtxBuffer[int(v)], &was.vtx[v], sizeof(ImDrawVert)) != 0;
        for (const ImDrawCmd& cmd : was.cmds) {
            const PixelRect clip = intersect(coveredBy(cmd.ClipRect, off, fbHeight), screen);
            // Changes hidden by the clip rectangle or outside the display add no damage, so the
            // result can be empty although vertices differ.
            if (clip.empty()) continue;
            const ImDrawIdx* idx = was.idx.data() + cmd.IdxOffset;
            for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
                const ImDrawIdx* tri = idx + t;
                if (!changed[cmd.VtxOffset + tri[0]] && !changed[cmd.VtxOffset + tri[1]] &&
                    !changed[cmd.VtxOffset + tri[2]])
                    continue;
                // Both places count: the old one has to be cleared of what was drawn there, the
                // new one has to be drawn.
                unite(out, intersect(triangleBox(was.vtx.data(), tri, cmd.VtxOffset, off), clip));
                unite(out, intersect(triangleBox(now.VtxBuffer.Data, tri, cmd.VtxOffset, off), clip));
            }
        }
    }
    return out;
}

void mergeTouching(std::vector<PixelRect>& boxes) {
    std::erase_if(boxes, [](const PixelRect& r) { return r.empty(); });
    // The search starts over after each merge, because the grown box can reach one already passed.
    // On the same rows, [0, 10), [30, 40) and [10, 30) first become [0, 30) and [30, 40), then [0,
    // 40). Each merge removes a box, so the loop ends.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < boxes.size() && !merged; ++i)
            for (std::size_t j = i + 1; j < boxes.size(); ++j)
                if (touching(boxes[i], boxes[j])) {
                    unite(boxes[i], boxes[j]);
                    boxes.erase(boxes.begin() + std::ptrdiff_t(j));
                    merged = true;
                    break;
                }
    }
}

std::optional<std::vector<PixelRect>> coverage(const ImDrawData& frame, int from, int to) {
    if (frame.FramebufferScale.x != 1.0f || frame.FramebufferScale.y != 1.0f || !wholePixels(frame.DisplayPos))
        return std::nullopt;
    const ImVec2 off = frame.DisplayPos;
    const int fbHeight = int(frame.DisplaySize.y);
    const PixelRect screen{0, 0, int(frame.DisplaySize.x), fbHeight};
    std::vector<PixelRect> boxes;
    bool all = false;  // past kMaxBoxes: one box for everything
    for (int i = from; i < to; ++i) {
        const ImDrawList& list = *frame.CmdLists[i];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            const PixelRect clip = intersect(coveredBy(cmd.ClipRect, off, fbHeight), screen);
            if (clip.empty() || cmd.UserCallback) continue;
            const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
            for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
                const PixelRect box = intersect(triangleBox(list.VtxBuffer.Data, idx + t, cmd.VtxOffset, off), clip);
                if (box.empty()) continue;
                // a shape's triangles come one after another: most join the box before
                if (!boxes.empty() && (all || touching(boxes.back(), box))) {
                    unite(boxes.back(), box);
                    continue;
                }
                boxes.push_back(box);
                // The 33rd box folds them all into one, and from then on each triangle joins it
                // whether it touches or not. This bounds the pairwise search in mergeTouching at
                // the price of a larger area.
                if (boxes.size() > kMaxBoxes) {
                    PixelRect one;
                    for (const PixelRect& b : boxes) unite(one, b);
                    boxes.assign(1, one);
                    all = true;
                }
            }
        }
    }
    // The loop compared each triangle with the latest box only, so earlier boxes may still touch
    // one another.
    mergeTouching(boxes);
    return boxes;
}

// Saves one rectangle per command, including those cut to nothing, in list and command order.
// restoreClips relies on exactly that order, so lists and commands must not be added or removed in
// between.
std::vector<ImVec4> clipFrameTo(ImDrawData& frame, const PixelRect& area) {
    std::vector<ImVec4> kept;
    const ImVec2 off = frame.DisplayPos;
    const int fbHeight = int(frame.DisplaySize.y);
    for (int i = 0; i < frame.CmdListsCount; ++i)
        for (ImDrawCmd& cmd : frame.CmdLists[i]->CmdBuffer) {
            kept.push_back(cmd.ClipRect);
            // The cut starts from the pixels the scissor would really take, not from the
            // fractional rectangle, so a partial render does not shift an edge by a pixel against
            // a whole one.
            const PixelRect r = intersect(coveredBy(cmd.ClipRect, off, fbHeight), area);
            // whole numbers: the backend's conversions give back exactly these pixels
            cmd.ClipRect = r.empty() ? ImVec4(0, 0, 0, 0)
                                     : ImVec4(float(r.x0) + off.x, float(r.y0) + off.y, float(r.x1) + off.x,
                                              float(r.y1) + off.y);
        }
    return kept;
}

// Must get the vector from the clipFrameTo call on this same frame: n runs on across the lists and
// is not checked against the vector's size.
void restoreClips(ImDrawData& frame, const std::vector<ImVec4>& clips) {
    std::size_t n = 0;
    for (int i = 0; i < frame.CmdListsCount; ++i)
        for (ImDrawCmd& cmd : frame.CmdLists[i]->CmdBuffer) cmd.ClipRect = clips[n++];
}

} // namespace mc::app
