#include "app/draw_record.h"

#include <cstring>
#include <utility>

namespace mc::app {
namespace {

template <class T> void put(std::vector<unsigned char>& out, const T& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

void putBytes(std::vector<unsigned char>& out, const void* data, std::size_t size) {
    put(out, size);
    const auto* p = static_cast<const unsigned char*>(data);
    out.insert(out.end(), p, p + size);
}

} // namespace

bool DrawRecord::update(const ImDrawData& frame, int from, int to, const FrameInputs& inputs) {
    next.clear();
    put(next, inputs.fbWidth);
    put(next, inputs.fbHeight);
    put(next, inputs.clear);
    put(next, inputs.textures);
    put(next, frame.DisplayPos);
    put(next, frame.DisplaySize);
    put(next, frame.FramebufferScale);
    put(next, to - from);
    for (int i = from; i < to; ++i) {
        const ImDrawList& list = *frame.CmdLists[i];
        putBytes(next, list.VtxBuffer.Data, sizeof(ImDrawVert) * std::size_t(list.VtxBuffer.Size));
        putBytes(next, list.IdxBuffer.Data, sizeof(ImDrawIdx) * std::size_t(list.IdxBuffer.Size));
        put(next, list.CmdBuffer.Size);
        // field by field: the struct's padding is not part of the frame
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            put(next, cmd.ClipRect);
            put(next, cmd.TextureId);
            put(next, cmd.VtxOffset);
            put(next, cmd.IdxOffset);
            put(next, cmd.ElemCount);
            put(next, cmd.UserCallback);
            put(next, cmd.UserCallbackData);
        }
    }
    const bool differs = !valid || next.size() != last.size() || std::memcmp(next.data(), last.data(), next.size()) != 0;
    if (differs) std::swap(last, next);
    valid = true;
    return differs;
}

void DrawRecord::forget() { valid = false; }

} // namespace mc::app
