#pragma once
// Where each file of a CurseForge pack goes: by the class of the project it
// belongs to (the Mod object's "classId"), as CurseForge's own app places
// them. A resource pack in "mods" would never load, and the pack's
// options.txt, which switches it on, names it under "resourcepacks".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/jobs.h"

namespace mc::modpacks::detail {

inline constexpr std::int64_t kCurseModsClass = 6;
inline constexpr std::int64_t kCurseResourcePacksClass = 12;
inline constexpr std::int64_t kCurseWorldsClass = 17;
inline constexpr std::int64_t kCurseShaderPacksClass = 6552;

// Project id -> class, asked of CurseForge (POST /mods, 50 ids a request). A
// project the answer leaves out, or without a class, counts as a mod. Throws
// "Не удалось получить сведения о проектах сборки с CurseForge: <why>", or
// the JSON library's error for an answer of another shape.
std::map<std::int64_t, std::int64_t> curseProjectClasses(const std::vector<std::int64_t>& projectIds,
                                                         const CancelToken* cancel);

// The instance folder of a class's files: "resourcepacks", "shaderpacks",
// "mods" for mods and every class not named here. Worlds are archives: they
// are unpacked into "saves" instead (saves::importArchive).
std::string curseClassFolder(std::int64_t classId);

} // namespace mc::modpacks::detail
