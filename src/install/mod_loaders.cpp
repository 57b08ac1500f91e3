/*
 * Translates loader kinds to their stored and displayed names and back, and maven coordinates to
 * files in the libraries folder. loaderId and parseLoaderType must keep the same strings, or a
 * stored loader would read back as Vanilla.
 */
#include "install/mod_loaders.h"

#include <stdexcept>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "install/libraries.h"
#include "install/safe_names.h"

namespace mc {

std::string loaderId(LoaderType type) {
    switch (type) {
    case LoaderType::Fabric: return "fabric";
    case LoaderType::Quilt: return "quilt";
    case LoaderType::Forge: return "forge";
    case LoaderType::NeoForge: return "neoforge";
    // Also takes integers outside the enumerators, so a bad stored number still yields a valid
    // name.
    default: return "vanilla";
    }
}

std::string loaderDisplayName(LoaderType type) {
    switch (type) {
    case LoaderType::Fabric: return "Fabric";
    case LoaderType::Quilt: return "Quilt";
    case LoaderType::Forge: return "Forge";
    case LoaderType::NeoForge: return "NeoForge";
    default: return "Vanilla";
    }
}

LoaderType parseLoaderType(std::string_view text) {
    const std::string id = util::toLower(std::string(text));
    if (id == "fabric") return LoaderType::Fabric;
    if (id == "quilt") return LoaderType::Quilt;
    if (id == "forge") return LoaderType::Forge;
    if (id == "neoforge") return LoaderType::NeoForge;
    return LoaderType::Vanilla;
}

} // namespace mc

namespace mc::loaders {

std::filesystem::path mavenPath(std::string_view coordinate) {
    const std::optional<MavenCoord> coord = versions::parseCoordinate(coordinate);
    // A coordinate that does not parse leaves path empty; the test below throws before it is used.
    const std::string path = coord ? versions::coordinatePath(*coord) : std::string();
    // Tested while still relative: joined to the folder first, a ".." part could already lead out
    // of it.
    if (!coord || !versions::isSafeRelativePath(path))
        throw std::runtime_error("Некорректная координата " + std::string(coordinate));
    return paths::librariesDir() / util::utf8ToPath(path);
}

} // namespace mc::loaders
