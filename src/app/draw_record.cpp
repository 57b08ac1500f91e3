/*
 * Tells whether a frame differs from the one recorded before it by comparing one 64-bit digest.
 * The vertex and index buffers are hashed in place, while the inputs and command fields are
 * gathered as raw bytes and hashed last. Each update stores its digest, so the next one compares
 * with it, unless forget was called in between.
 */
#include "app/draw_record.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace mc::app {
namespace {

// Appends the value's raw bytes, so T must be trivially copyable and free of padding, whose bytes
// can vary between equal values.
template <class T> void put(std::vector<unsigned char>& out, const T& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

std::uint64_t hashOf(const void* data, std::size_t size) {
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
}

// Order-dependent mixing of 64-bit parts (splitmix64's finaliser).
std::uint64_t mix(std::uint64_t h, std::uint64_t part) {
    // The constant keeps zeros from staying zero: mix(0, 0) enters the steps below with z =
    // 0x9E3779B97F4A7C15, while a z of 0 would pass through them unchanged.
    std::uint64_t z = h ^ (part + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

bool DrawRecord::update(const ImDrawData& frame, int from, int to, const FrameInputs& inputs) {
    small.clear();
    put(small, inputs.fbWidth);
    put(small, inputs.fbHeight);
    put(small, inputs.clear);
    put(small, inputs.textures);
    put(small, frame.DisplayPos);
    put(small, frame.DisplaySize);
    put(small, frame.FramebufferScale);
    put(small, to - from);
    std::uint64_t h = 0;
    for (int i = from; i < to; ++i) {
        const ImDrawList& list = *frame.CmdLists[i];
        const std::size_t vtx = sizeof(ImDrawVert) * std::size_t(list.VtxBuffer.Size);
        const std::size_t idx = sizeof(ImDrawIdx) * std::size_t(list.IdxBuffer.Size);
        // Each step builds on the previous h, so the order of the lists counts as well as their
        // contents.
        h = mix(mix(mix(mix(h, vtx), hashOf(list.VtxBuffer.Data, vtx)), idx), hashOf(list.IdxBuffer.Data, idx));
        put(small, list.CmdBuffer.Size);
        // field by field: the struct's padding is not part of the frame
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            put(small, cmd.ClipRect);
            put(small, cmd.TextureId);
            put(small, cmd.VtxOffset);
            put(small, cmd.IdxOffset);
            put(small, cmd.ElemCount);
            put(small, cmd.UserCallback);
            put(small, cmd.UserCallbackData);
        }
    }
    h = mix(h, hashOf(small.data(), small.size()));
    const bool differs = !valid || h != last;
    last = h;
    valid = true;
    return differs;
}

void DrawRecord::forget() { valid = false; }

} // namespace mc::app
