#pragma once
// The asset index of a game version in assets/indexes.

#include <nlohmann/json.hpp>

#include "install/resolved_version.h"

namespace mc {

// The parsed asset index: the cached copy when its SHA-1 matches, else a
// download (when allowed), checked against the SHA-1 before it is stored.
nlohmann::json ensureAssetIndex(const ResolvedVersion& version, bool allowDownload);

} // namespace mc
