#pragma once
// Small shared drawing helpers: loader labels, colours and chips, instance
// icons, relative times and the modal instance picker.

#include <cstdint>
#include <filesystem>
#include <string>

#include <imgui.h>

#include "instances/instance.h"

namespace mc::common {

// "Vanilla", "Fabric", "Quilt", "Forge" or "NeoForge" (any case; else "Vanilla").
std::string loaderLabel(const std::string& loaderId);
// The loader's colour (exact, case-sensitive id); the palette's success colour otherwise.
ImVec4 loaderColor(const std::string& loaderId);
void loaderChip(const std::string& loaderId);

// Where an instance's icon comes from.
struct IconSource {
    enum Kind { None, Url, File } kind = None;
    std::string url;
    std::filesystem::path file;
};
IconSource iconSource(const Instance& instance);
// Lucide glyph of the placeholder: pickaxe for vanilla, package otherwise.
const char* instanceGlyph(const std::string& loaderType);
// The instance's icon as a size × size image, a placeholder until it is loaded.
void instanceIcon(const Instance& instance, float size, float rounding);

// Relative time of t (ms since the epoch) as seen at now.
std::string timeAgoAt(std::int64_t t, std::int64_t now);
// The same at the current wall clock.
std::string timeAgo(std::int64_t t);

// The id that stands for the shared game folder.
inline constexpr const char* kVanillaInstanceId = "Vanilla";
// Distance between two rows of the picker, design pixels.
inline constexpr float kPickerRowStep = 64;

// Modal list of instances (and the default instance when allowVanilla); true
// on the frame the user picked a row, which is written into selectedId.
bool drawInstancePicker(const std::string& popupId, bool* open, std::string& selectedId, const std::string& title,
                        bool allowVanilla);

} // namespace mc::common
