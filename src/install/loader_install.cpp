/*
 * Installs a mod loader for a game version and remembers the resulting version id in a registry
 * file. install settles on a loader version, returns the registered id if there is one, and
 * otherwise writes a downloaded profile or hands over to installForgeLike, then calls record. The
 * registry is only an index: an entry counts just while its version file exists, so deleting that
 * file is enough to have the loader installed again. Each helper that touches the registry takes
 * registryMutex itself, and the mutex is not recursive, so none may be called with it held.
 */
#include "install/loader_install.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/thread_rules.h"
#include "core/base/write_failure.h"
#include "core/files/atomic_write.h"
#include "core/files/paths.h"
#include "core/files/util.h"
#include "core/net/failure_naming.h"
#include "core/net/http.h"
#include "core/net/http_json.h"
#include "core/net/services.h"
#include "install/forge_installer.h"
#include "install/loader_versions.h"
#include "install/safe_names.h"
#include "install/version_files.h"

namespace mc::loaders {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The loader registry lock: every read and every read-modify-write of the file.
std::mutex registryMutex;

// Goes by the numeric value, so a number outside the enum counts as vanilla too. The range has to
// be widened when a loader type is added, or install would return the plain game version for it.
bool isVanilla(LoaderType type) {
    const int v = static_cast<int>(type);
    return v < 1 || v > 4;
}

// An empty loader version leaves a key ending in "|", which installedFor uses as a prefix. That
// closing bar keeps a search for 1.20 from matching entries of 1.20.1.
std::string registryKey(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion) {
    return loaderId(type) + "|" + gameVersion + "|" + loaderVersion;
}

std::string installProfile(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion,
                           const ProgressCallback& progress) {
    const std::string name = loaderDisplayName(type);
    progress("Установка " + name + " " + loaderVersion + "…", -1.0f);
    // Everything but Fabric is sent to the Quilt service, so callers must pass one of these two
    // types, as install does.
    const std::string meta = type == LoaderType::Fabric ? services::fabricMeta() + "/v2/versions/loader/"
                                                        : services::quiltMeta() + "/v3/versions/loader/";
    // Both versions are encoded because each has to stay a single path segment, even with spaces
    // or slashes in it.
    json profile = http::getJson(
        meta + util::urlEncode(gameVersion) + "/" + util::urlEncode(loaderVersion) + "/profile/json", {}, 2);
    if (!profile.is_object()) throw json::type_error::create(302, "loader profile must be an object", &profile);
    const std::string id = loaderId(type) + "-loader-" + loaderVersion + "-" + gameVersion;
    // Replaces whatever id the service sent, so that the id inside the file agrees with the file's
    // name and with the registry.
    profile["id"] = id;
    const fs::path file = versions::versionJsonPath(id);  // refuses ids that are no plain names
    // The profile is what makes the loader installed: a failed write fails the install.
    std::error_code why;
    if (!util::writeFileAtomic(file, profile.dump(2), 0644, &why)) {
        log::warn("loaders", "Cannot write {}: {}", util::pathToUtf8(file), why.message());
        // If the failed write left no error code, EIO stands in so that the message still names a
        // cause.
        throw std::runtime_error(writeFailureText(why ? why.value() : EIO, file));
    }
    return id;
}

void record(const std::string& key, const std::string& id) {
    // Held from reading to writing; otherwise two installs ending together could each write back a
    // registry without the other's entry.
    std::lock_guard lock(registryMutex);
    json registry = json::object();
    if (std::optional<std::string> text = util::readFile(registryFile())) {
        // a broken registry is replaced: it only costs reinstalls
        if (std::optional<json> parsed = jsonutil::tryParse(*text); parsed && parsed->is_object())
            registry = std::move(*parsed);
    }
    registry[key] = id;
    // Only logged, since the loader itself is already in place. Without the entry the next install
    // does not find it and does the work again.
    if (!util::writeFileAtomic(registryFile(), registry.dump(2)))
        log::warn("loaders", "Cannot write {}", util::pathToUtf8(registryFile()));
}

// Registered installations of the loader for the game version whose version
// file still exists, as {loader version, version id}.
std::vector<std::pair<std::string, std::string>> installedFor(LoaderType type, const std::string& gameVersion) {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(registryMutex);
    const std::optional<std::string> text = util::readFile(registryFile());
    const std::optional<json> registry = text ? jsonutil::tryParse(*text) : std::nullopt;
    if (!registry || !registry->is_object()) return out;
    const std::string prefix = registryKey(type, gameVersion, "");
    for (const auto& [key, value] : registry->items()) {
        // The length test drops a key that has nothing after the prefix. For a key ending in
        // "|1.20.1|0.15.7" the prefix ends at the second bar, and the rest, "0.15.7", is the
        // loader version returned.
        if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
        if (!value.is_string() || value.get<std::string>().empty()) continue;
        const std::string id = value.get<std::string>();
        std::error_code ec;
        // The id comes from a file on disk, so the name is tested first and versionJsonPath is
        // asked about plain names only. One bad entry is skipped and the others still count.
        if (!versions::isPlainFileName(id) || !fs::exists(versions::versionJsonPath(id), ec)) continue;
        out.emplace_back(key.substr(prefix.size()), id);
    }
    return out;
}

// Offline, the automatic choice falls back on what is already installed.
std::string newestInstalled(LoaderType type, const std::string& gameVersion, const HttpError& listError) {
    // Picks the highest registered loader version. With none registered the list error is turned
    // into a message that names the loader and the game version.
    auto installed = installedFor(type, gameVersion);
    const std::string name = loaderDisplayName(type);
    if (installed.empty())
        throw std::runtime_error("Не удалось получить список версий " + name + ", а установленного " + name +
                                 " для Minecraft " + gameVersion + " нет: для установки нужна сеть (" +
                                 listError.what() + ")");
    // The list is not empty here, so the iterator can be dereferenced. Versions go through
    // compareVersions because plain text order would put "0.9" above "0.15".
    const auto newest = std::max_element(installed.begin(), installed.end(), [](const auto& a, const auto& b) {
        return util::compareVersions(a.first, b.first) < 0;
    });
    log::warn("loaders", "{} versions for {} unavailable ({}); using the installed {}", name, gameVersion,
              listError.what(), newest->first);
    return newest->second;
}

} // namespace

fs::path registryFile() { return paths::versionsDir() / ".olvane_loaders.json"; }

std::string findInstalled(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion) {
    // Every failure, from broken JSON to an id that versionJsonPath refuses, means "not
    // installed", and the caller then installs.
    try {
        std::lock_guard lock(registryMutex);
        const std::optional<std::string> text = util::readFile(registryFile());
        if (!text) return {};
        const json registry = jsonutil::parse(*text);
        if (!registry.is_object()) return {};
        auto it = registry.find(registryKey(type, gameVersion, loaderVersion));
        if (it == registry.end() || !it->is_string()) return {};
        const std::string id = it->get<std::string>();
        if (id.empty()) return {};
        std::error_code ec;
        // A registered id whose version file is gone counts as not installed.
        return fs::exists(versions::versionJsonPath(id), ec) ? id : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// Returns the id of the version to start. The registry lock is not held while downloading or
// installing, so lookups for other loaders are not blocked by a long install.
std::string install(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion,
                    const JavaGetter& javaGetter, const ProgressCallback& progress, const CancelToken* cancel) {
    checkMayWaitForPool("loaders::install");
    if (isVanilla(type)) return gameVersion;

    std::string version;
    try {
        version = pickVersion(type, gameVersion, loaderVersion);
    } catch (const HttpError& e) {
        // Only a network failure leads to the installed loaders; any other exception from
        // pickVersion goes on to the caller.
        return newestInstalled(type, gameVersion, e);
    }
    // Asked with the version just picked, not the one passed in, because the registry holds
    // entries under exact loader versions.
    if (std::string found = findInstalled(type, gameVersion, version); !found.empty()) return found;

    std::string id;
    try {
        if (type == LoaderType::Fabric || type == LoaderType::Quilt)
            id = installProfile(type, gameVersion, version, progress);
        else
            id = installForgeLike(type, gameVersion, version, javaGetter, progress, cancel);
    } catch (...) {
        // Has to run inside the handler, where the current exception can still be rethrown.
        rethrowNaming(loaderDisplayName(type) + " " + version);
    }

    // Registered last, so an install that failed or was interrupted leaves no entry behind.
    record(registryKey(type, gameVersion, version), id);
    log::info("loaders", "Installed {} {} for {} as {}", loaderDisplayName(type), version, gameVersion, id);
    return id;
}

} // namespace mc::loaders
