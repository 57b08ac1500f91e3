#pragma once
// Fonts and their sizes. ImGui 1.86 bakes glyphs ahead of time, so every weight
// is baked at a fixed set of design sizes times the UI scale; pushFont picks
// the nearest baked size and scales it to the exact one. When the scale
// changes the atlas is rebuilt between frames.

#include <cstdint>
#include <span>
#include <vector>

#include <imgui.h>

namespace mc::ui {

// The 15 px faces; null until buildFonts ran. They change on every rebuild.
extern ImFont* fontRegular;
extern ImFont* fontSemibold;
extern ImFont* fontBold;
extern ImFont* fontMono;

inline constexpr float kBaseFontSize = 15.0f;

// Clears the atlas and adds every weight at its sizes × scale, the icons used
// by the program merged into each, and the system fallback fonts filling gaps.
void buildFonts(ImFontAtlas& atlas, float scale);
// The scale the current atlas was built for (0 before the first build).
float bakedFontScale();
// applyTheme asks for this scale; the loop rebuilds before its next frame.
void requestFontScale(float scale);
bool fontsNeedRebuild();
// Between frames (outside NewFrame/Render): rebuilds the context's atlas when
// the scale changed. True when it did: the renderer's font texture must be remade.
bool rebuildFontsIfNeeded();

// Pushes a face at a design size: font null keeps the current face, size <= 0
// keeps the current size. Always pair with popFont.
void pushFont(ImFont* font, float size);
void popFont();
// Design size of the text being drawn (15 outside any pushFont).
float currentFontSize();
// Design sizes baked for the face font belongs to (empty for a foreign font).
std::vector<float> bakedSizes(const ImFont* font);

} // namespace mc::ui
