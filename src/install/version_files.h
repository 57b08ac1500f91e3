#pragma once
// Where version descriptions and client jars live in the versions folder:
// versions/<id>/<id>.json and versions/<id>/<id>.jar.

#include <filesystem>
#include <string>
#include <vector>

namespace mc {
struct ResolvedVersion;
}

namespace mc::versions {

// Both throw std::runtime_error for an id that is not a plain file name, so
// that no id read from remote JSON can point outside the versions folder.
std::filesystem::path versionJsonPath(const std::string& id);
std::filesystem::path versionJarPath(const std::string& id);
// versionJarPath of the resolved version's own id: where the game finds its
// client jar (an inherited jar is copied there).
std::filesystem::path jarPathFor(const ResolvedVersion& version);

// Sub-folders of the versions folder that hold "<name>.json", in directory order.
std::vector<std::string> installedVersionIds();

} // namespace mc::versions
