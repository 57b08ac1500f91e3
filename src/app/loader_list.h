#pragma once
// Loader version lists for the version combos: fetched once per loader and
// game version per run on the pool, cached for the rest of the run.

#include <string>
#include <vector>

#include "install/loader_versions.h"

namespace mc::common {

// First entry of every list: no explicit loader version.
inline constexpr const char* kAutoLoaderVersion = "Авто (рекомендуемая)";

// "fabric|1.20.1"
std::string loaderListKey(const std::string& loaderId, const std::string& gameVersion);
// The version id, then "  ★" when recommended, then "  (beta)" when not stable.
std::string loaderVersionLabel(const loaders::LoaderVersion& v);
// The auto entry and one label per version, in the order given.
std::vector<std::string> loaderVersionLabels(const std::vector<loaders::LoaderVersion>& list);
// The version id of a label: the text before its first space.
std::string loaderVersionOfLabel(const std::string& label);

// UI thread. The cached labels of the pair, or null while there are none (a
// fetch is then started once). Null at once, and nothing fetched, for
// "vanilla" or an empty game version. The list never changes once returned.
const std::vector<std::string>* loaderVersions(const std::string& loaderId, const std::string& gameVersion);

} // namespace mc::common
