#pragma once
// The baked font atlas kept on disk: rasterising every weight and size is
// most of a cold start, and its result only changes with the fonts, the
// glyph ranges and the UI scale. The builder asks here first.

#include <filesystem>
#include <optional>
#include <string>

#include <imgui.h>

namespace mc::ui::fontcache {

// Where atlases are kept; empty (the default) keeps none.
void setDir(const std::filesystem::path& dir);
std::filesystem::path dir();

// The file for the atlas's current inputs (fonts, ranges, sizes, options);
// empty when no folder is set.
std::filesystem::path fileFor(const ImFontAtlas* atlas);
// Fills a cleared atlas whose fonts were added (not built) from its file.
// False, with the atlas untouched, when there is none or it does not fit.
bool load(ImFontAtlas* atlas);
// A built atlas as the bytes of its file.
std::string serialize(const ImFontAtlas* atlas);
// Writes them on a thread of its own: the build's caller does not wait.
void saveInBackground(const ImFontAtlas* atlas);

} // namespace mc::ui::fontcache
