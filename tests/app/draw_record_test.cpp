// Telling a frame that equals the recorded one from one that does not.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/draw_record.h"

namespace {

using mc::app::DrawRecord;
using mc::app::FrameInputs;

// Two draw lists of a quad each, filled by hand: no ImGui context needed.
struct Frame {
    ImDrawList lists[2] = {ImDrawList(nullptr), ImDrawList(nullptr)};
    // These point into the same object, so a copied Frame would still refer to the lists of the
    // one it came from; the tests build each Frame in place and change it there.
    ImDrawList* pointers[2] = {&lists[0], &lists[1]};
    ImDrawData data;
    FrameInputs inputs{1280, 800, ImVec4(0.1f, 0.1f, 0.1f, 1), 7};

    Frame() {
        for (int n = 0; n < 2; ++n) {
            ImDrawList& l = lists[n];
            // List n gets its vertices at (10i + n, 20i): list 1 starts at (1, 0) and ends at (31,
            // 60), one pixel right of list 0.
            for (int i = 0; i < 4; ++i)
                l.VtxBuffer.push_back({ImVec2(float(10 * i + n), float(20 * i)), ImVec2(0, 0), IM_COL32(255, 0, 0, 255)});
            for (ImDrawIdx i : {0, 1, 2, 0, 2, 3}) l.IdxBuffer.push_back(i);
            ImDrawCmd cmd;
            cmd.ClipRect = ImVec4(0, 0, 1280, 800);
            cmd.TextureId = reinterpret_cast<ImTextureID>(std::intptr_t(1));
            // Matches the six indices pushed above, two triangles sharing vertices 0 and 2.
            cmd.ElemCount = 6;
            l.CmdBuffer.push_back(cmd);
        }
        data.Valid = true;
        data.CmdLists = pointers;
        data.CmdListsCount = 2;
        data.DisplaySize = ImVec2(1280, 800);
        data.FramebufferScale = ImVec2(1, 1);
    }
};

TEST(DrawRecord, ChangesOfWhatDecidesThePixels) {
    struct Case {
        std::string name;
        std::function<void(Frame&)> change;
    };
    // Each case alters one thing. "one list fewer" works through the range, as the calls below
    // pass CmdListsCount as its end, and "texture contents" leaves the draw data alone and only
    // moves the counter from 7 to 8.
    const std::vector<Case> cases = {
        {"vertex colour", [](Frame& f) { f.lists[1].VtxBuffer[2].col = IM_COL32(254, 0, 0, 255); }},
        {"vertex position", [](Frame& f) { f.lists[0].VtxBuffer[0].pos.x += 0.5f; }},
        {"index", [](Frame& f) { f.lists[0].IdxBuffer[5] = 1; }},
        {"clip rectangle", [](Frame& f) { f.lists[1].CmdBuffer[0].ClipRect.w = 700; }},
        {"texture", [](Frame& f) { f.lists[0].CmdBuffer[0].TextureId = reinterpret_cast<ImTextureID>(std::intptr_t(2)); }},
        {"element count", [](Frame& f) { f.lists[0].CmdBuffer[0].ElemCount = 3; }},
        {"one list fewer", [](Frame& f) { f.data.CmdListsCount = 1; }},
        {"texture contents", [](Frame& f) { ++f.inputs.textures; }},
        {"window size", [](Frame& f) { f.inputs.fbWidth = 1300; }},
        {"clear colour", [](Frame& f) { f.inputs.clear.x = 0.2f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh frame and record for each case, so no earlier change carries over.
        Frame f;
        DrawRecord r;
        EXPECT_TRUE(r.update(f.data, 0, f.data.CmdListsCount, f.inputs));   // nothing recorded yet
        EXPECT_FALSE(r.update(f.data, 0, f.data.CmdListsCount, f.inputs));  // the same again
        // The change is made in place, so a record that kept only pointers to the lists would
        // compare them with themselves and miss it.
        c.change(f);
        EXPECT_TRUE(r.update(f.data, 0, f.data.CmdListsCount, f.inputs));
        EXPECT_FALSE(r.update(f.data, 0, f.data.CmdListsCount, f.inputs));  // the changed one is recorded
        // The frame was just found equal, so only the forgetting can make the next update return
        // true.
        r.forget();
        EXPECT_TRUE(r.update(f.data, 0, f.data.CmdListsCount, f.inputs));
    }
}

// The page under the bubbles is the lists before theirs: what moves above it is not its change.
TEST(DrawRecord, OnlyTheListsAskedForCount) {
    Frame f;
    DrawRecord page;
    // The range ends before its second number: 0, 1 covers list 0 alone.
    EXPECT_TRUE(page.update(f.data, 0, 1, f.inputs));
    f.lists[1].VtxBuffer[0].pos.y += 3;
    EXPECT_FALSE(page.update(f.data, 0, 1, f.inputs));
    f.lists[0].VtxBuffer[0].pos.y += 3;
    EXPECT_TRUE(page.update(f.data, 0, 1, f.inputs));
}

} // namespace
