/*
 * Helpers over the store's records: they map a Kind to its folder and label, pick a version's main
 * file, and tell CurseForge ids from Modrinth ones by prefix.
 */
#include "store/types.h"

#include "core/files/util.h"

namespace mc::store {

std::string folderFor(Kind kind) {
    switch (kind) {
    case ResourcePacks: return "resourcepacks";
    case ShaderPacks: return "shaderpacks";
    default: return "mods";
    }
}

std::string kindLabel(Kind kind) {
    switch (kind) {
    case Modpacks: return "Сборки";
    case ResourcePacks: return "Ресурспаки";
    case ShaderPacks: return "Шейдеры";
    default: return "Моды";
    }
}

const FileInfo* primaryFile(const ProjectVersion& v) {
    for (const auto& f : v.files)
        if (f.primary) return &f;
    return v.files.empty() ? nullptr : &v.files.front();
}

bool isCurseId(const std::string& id) {
    return util::startsWith(id, kCursePrefix);
}

// The 6 is the length of kCursePrefix and must change with it: "curse-123" gives "123".
std::string stripCursePrefix(const std::string& id) {
    return isCurseId(id) ? id.substr(6) : id;
}

} // namespace mc::store
