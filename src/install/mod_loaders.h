#pragma once
// Mod loader kinds and the library file of a maven coordinate.

#include <filesystem>
#include <string>
#include <string_view>

namespace mc {

// Held as a plain integer; any value other than 1..4 counts as Vanilla.
enum class LoaderType : int { Vanilla = 0, Fabric = 1, Quilt = 2, Forge = 3, NeoForge = 4 };

// "vanilla", "fabric", "quilt", "forge", "neoforge": the stored form.
std::string loaderId(LoaderType type);
// "Vanilla", "Fabric", "Quilt", "Forge", "NeoForge": what the user reads.
std::string loaderDisplayName(LoaderType type);
// Inverse of loaderId, ASCII case-insensitive, not trimmed; anything else is Vanilla.
LoaderType parseLoaderType(std::string_view text);

} // namespace mc

namespace mc::loaders {

// Absolute path of the coordinate's file in the libraries folder. Throws
// std::runtime_error "Некорректная координата <text>" for a text that is no
// coordinate or whose path would leave the libraries folder.
std::filesystem::path mavenPath(std::string_view coordinate);

} // namespace mc::loaders
