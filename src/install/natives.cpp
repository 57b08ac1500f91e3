#include "install/natives.h"

#include <stdexcept>

#include "core/archive/zip.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "install/file_copy.h"
#include "install/game_files.h"
#include "install/safe_names.h"

namespace fs = std::filesystem;

namespace mc {

using nlohmann::json;

std::string nativesKey(const ResolvedVersion& version) {
    std::string key;
    for (const Library& lib : version.libraries)
        if (lib.native) key += lib.path + "|" + lib.sha1 + ";";
    return key;
}

void extractNatives(const ResolvedVersion& version, const fs::path& folder) {
    const std::string key = nativesKey(version);
    if (key.empty()) {
        util::ensureDir(folder);
        return;
    }
    const fs::path marker = folder / ".olvane_natives";
    if (util::readFile(marker).value_or(std::string()) == key) return;

    util::removeAll(folder);
    util::ensureDir(folder);

    // Every jar is tried; the first failure is told once all were, and the
    // folder is not marked, so the next start tries again.
    std::string failure;
    const fs::path libraries = paths::librariesDir();
    for (const Library& lib : version.libraries) {
        if (!lib.native) continue;
        ZipReader zip;
        if (!versions::isSafeRelativePath(lib.path) || !zip.open(libraries / util::utf8ToPath(lib.path))) {
            log::warn("natives", "Cannot open {}", lib.path);
            if (failure.empty())
                failure = zip.openError() == std::errc::no_such_file_or_directory
                              ? "Файлы версии удалены во время установки: " + lib.path + ", нажмите «Восстановить»"
                              : "Не удалось открыть архив " + lib.path;
            continue;
        }
        const auto filter = [&lib](const std::string& name) {
            for (const std::string& prefix : lib.extractExclude)
                if (util::startsWith(name, prefix)) return false;
            return !util::startsWith(name, "META-INF/");
        };
        ZipReader::ExtractStats stats;
        zip.extractPrefix(folder, "", filter, nullptr, &stats);
        if (stats.failed > 0) {
            log::warn("natives", "{} entries of {} failed to extract", stats.failed, lib.path);
            if (failure.empty())
                failure = "Не удалось распаковать " +
                          (stats.firstFailed.empty() ? lib.path : "«" + stats.firstFailed + "» из " + lib.path) +
                          ": " + extractFailureText(stats);
        }
    }
    // The game would start without its native libraries and fail far from the cause.
    if (!failure.empty()) throw std::runtime_error(failure);
    util::writeFileAtomic(marker, key);
}

void copyLegacyResources(const ResolvedVersion& version, const fs::path& gameDir) {
    json index;
    try {
        index = ensureAssetIndex(version, false);
    } catch (const std::exception&) {
        return;
    }
    if (!index.value("map_to_resources", false) || !index.is_object() || !index.contains("objects")) return;

    const fs::path resources = gameDir / "resources";
    const fs::path objects = paths::assetsDir() / "objects";
    for (const auto& [name, entry] : index.at("objects").items()) {
        const std::string hash = util::toLower(entry.value("hash", std::string()));
        if (hash.size() < 2) continue;
        if (!versions::isAssetHash(hash) || !versions::isSafeRelativePath(name)) {
            log::warn("install", "Skipping unsafe legacy resource {}", name);
            continue;
        }
        const fs::path target = resources / util::utf8ToPath(name);
        // The folder only grows: whatever stands there (a player may have
        // edited it, even a damaged copy) is kept.
        std::error_code ec;
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
        versions::copyFileAtomic(objects / hash.substr(0, 2) / hash, target);
    }
}

} // namespace mc
