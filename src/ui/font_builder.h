#pragma once
// The font atlas builder: the toolkit's stb_truetype builder with the glyphs
// rasterised on a few threads. The atlas comes out byte for byte the same.
// An atlas baked before from the same inputs is read from the font cache.

#include <imgui.h>

namespace mc::ui {

const ImFontBuilderIO* parallelFontBuilder();

} // namespace mc::ui
