#pragma once
// What a presented frame was made of: its draw lists (vertices, indices,
// commands with their textures and clip rectangles) and what else decides its
// pixels. A frame made of the same needs neither rendering nor presenting.

#include <cstdint>
#include <vector>

#include <imgui.h>

namespace mc::app {

// Besides the draw lists, what a frame's pixels depend on.
struct FrameInputs {
    int fbWidth = 0, fbHeight = 0;
    ImVec4 clear;
    std::uint64_t textures = 0;  // ui::textureGeneration: texture contents can change under the same id
};

class DrawRecord {
public:
    // Records the draw lists [from, to) of the frame with its inputs; true
    // when they differ from the ones recorded before (or nothing was).
    bool update(const ImDrawData& frame, int from, int to, const FrameInputs& inputs);
    // The next update differs whatever it is given.
    void forget();
    bool empty() const { return !valid; }

private:
    // A digest, not a copy: a copy of every vertex would cost megabytes.
    std::vector<unsigned char> small;  // the frame's fields and commands, hashed at the end
    std::uint64_t last = 0;
    bool valid = false;
};

} // namespace mc::app
