#include "store/install.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/downloader.h"
#include "core/log.h"
#include "core/util.h"
#include "store/repository.h"
#include "store/versions.h"

namespace mc::store {

namespace fs = std::filesystem;

namespace {

// A project file (mod, resource pack, shader pack) whose size the repository does not give.
constexpr std::uint64_t kMaxProjectFileBytes = 1ull << 30;

bool isWebUrl(const std::string& url) {
    std::string lower = util::toLower(url.substr(0, 8));
    return util::startsWith(lower, "http://") || util::startsWith(lower, "https://");
}

std::optional<ProjectVersion> findDependencyVersion(const Dependency& dep, const std::string& gameVersion,
                                                    const std::string& loader) {
    if (!dep.versionId.empty() && !isCurseId(dep.projectId)) {
        try {
            json v = http::getJson(modrinthApi() + "/version/" + util::urlEncode(dep.versionId), modrinthHeaders(), 2);
            return parseModrinthVersion(v);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            // Falls back to the project's own list below.
        }
    }
    try {
        auto list = projectVersions(dep.projectId, gameVersion, loader, Mods);
        for (auto& v : list)
            if (v.versionType == "release") return std::move(v);
        if (!list.empty()) return std::move(list.front());
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // A dependency that cannot be looked up is left out; the mod itself still installs.
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> install(const fs::path& gameDir, const ProjectVersion& version, Kind kind,
                                 const std::string& gameVersion, const std::string& loader, bool withDependencies,
                                 const std::function<void(const std::string&, float)>& progress,
                                 const CancelToken* cancel) {
    // The instance's folder is made by the instance's creation alone; its
    // mods (resource packs, shader packs) folder may be made here, inside it.
    std::error_code dirEc;
    if (!fs::is_directory(gameDir, dirEc)) throw std::runtime_error("Сборка удалена");
    fs::path target = gameDir / folderFor(kind);
    fs::create_directory(target, dirEc);

    std::set<std::string> present;
    {
        std::error_code ec;
        for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
            present.insert(util::toLower(util::pathToUtf8(it->path().filename())));
    }

    bool followDeps = withDependencies && kind == Mods;
    std::vector<ProjectVersion> queue{version};
    std::set<std::string> visited{version.projectId};
    std::vector<DownloadItem> items;
    std::vector<std::string> names;
    std::vector<std::string> refused;

    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (cancel) cancel->throwIfCancelled();
        // Copied: the queue may grow (and move its elements) below.
        const ProjectVersion entry = queue[i];
        const FileInfo* file = primaryFile(entry);
        if (!file) continue;
        bool skip = i > 0 && present.count(util::toLower(file->filename)) > 0;
        if (!skip) {
            names.push_back(file->filename);
            if (!isWebUrl(file->url)) {
                // Only http and https: an answer must never make us read local files.
                refused.push_back(file->filename + ": недопустимый адрес");
                log::warn("store", "Refusing download of {}: not an http(s) address", file->filename);
            } else {
                DownloadItem item;
                item.urls = {file->url};
                item.target = target / util::utf8ToPath(util::sanitizeFileName(file->filename));
                item.sha1 = file->sha1;
                item.size = file->size > 0 ? file->size : -1;
                if (file->sha1.empty()) log::warn("store", "Installing {} unverified: no SHA-1 given", file->filename);
                items.push_back(std::move(item));
            }
        }
        if (!followDeps) continue;
        for (const auto& dep : entry.dependencies) {
            if (dep.type != "required" || dep.projectId.empty() || visited.count(dep.projectId)) continue;
            visited.insert(dep.projectId);
            if (progress) progress("Поиск зависимости " + dep.projectId + "…", -1.0f);
            if (auto found = findDependencyVersion(dep, gameVersion, loader)) queue.push_back(std::move(*found));
        }
    }

    DownloadOptions options;
    options.maxParallel = 8;
    options.maxUnknownSize = kMaxProjectFileBytes;
    options.verifyHashes = false;
    options.cancel = cancel;
    options.within = gameDir;
    if (progress) {
        options.onProgress = [&progress](const DownloadProgress& p) {
            float fraction = p.totalBytes != 0 ? static_cast<float>(p.downloadedBytes) / static_cast<float>(p.totalBytes)
                                               : -1.0f;
            progress("Загрузка " + std::to_string(p.doneFiles) + "/" + std::to_string(p.totalFiles), fraction);
        };
    }
    DownloadResult result = downloadAll(std::move(items), options);
    if (!refused.empty()) throw std::runtime_error("Не удалось скачать: " + refused.front());
    if (result.failed != 0)
        throw std::runtime_error("Не удалось скачать: " + (result.errors.empty() ? std::string() : result.errors.front()));
    return names;
}

} // namespace mc::store
