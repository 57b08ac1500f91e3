#pragma once
// Loader version lists for the version combos: fetched once per loader and
// game version per run on the pool, cached for the rest of the run.

#include <cstdint>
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
// A failed fetch caches nothing: the pair stays without a list (see
// loaderListState) until retryLoaderVersions asks again.
const std::vector<std::string>* loaderVersions(const std::string& loaderId, const std::string& gameVersion);

// What the editor shows for a pair: the list, or why there is none yet.
struct LoaderListState {
    const std::vector<std::string>* labels = nullptr;  // loaderVersions()
    bool loading = false;  // a fetch is queued or running (a retry too)
    std::string error;     // why the last fetch failed (Russian); empty when it did not
    int failures = 0;      // failed fetches of the pair in a row
    std::int64_t lastFailureMs = 0;
};
// UI thread. As loaderVersions (starting the first fetch), with the failure.
LoaderListState loaderListState(const std::string& loaderId, const std::string& gameVersion);
// UI thread. Fetches a pair again whose last fetch failed; nothing otherwise.
void retryLoaderVersions(const std::string& loaderId, const std::string& gameVersion);
// "Не удалось получить список версий Fabric: <why>".
std::string loaderListFailureText(const std::string& loaderLabel, const std::string& error);

} // namespace mc::common
