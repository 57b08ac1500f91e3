#include "store/install.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/base/log.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/hash.h"
#include "core/files/util.h"
#include "core/net/downloader.h"
#include "install/mod_loaders.h"
#include "store/identify.h"
#include "store/project.h"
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

// A version fits the instance when it is made for its game version and loader
// (either unset: anything goes).
bool fitsInstance(const ProjectVersion& v, const std::string& gameVersion, const std::string& loader) {
    auto has = [](const std::vector<std::string>& list, const std::string& want) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return util::toLower(x) == want; });
    };
    const std::string l = util::toLower(loader);
    if (!gameVersion.empty() && !has(v.gameVersions, util::toLower(gameVersion))) return false;
    return l.empty() || l == "vanilla" || has(v.loaders, l);
}

// The version a dependency gets, or why it gets none ("" = none for the instance).
struct DependencyLookup {
    std::optional<ProjectVersion> version;
    std::string failure;
};

constexpr const char* kNoFile = "у версии нет файла для скачивания";

// GET /version/{id}: one Modrinth version. Throws what http::getJson throws.
ProjectVersion modrinthVersionById(const std::string& versionId) {
    return parseModrinthVersion(
        http::getJson(modrinthApi() + "/version/" + util::urlEncode(versionId), modrinthHeaders(), 2));
}

// pinned: the dependency's version when it was already fetched.
DependencyLookup findDependencyVersion(const Dependency& dep, const std::string& gameVersion,
                                       const std::string& loader, std::optional<ProjectVersion> pinned = {}) {
    if (!dep.versionId.empty() && !isCurseId(dep.projectId)) {
        if (!pinned) {
            try {
                pinned = modrinthVersionById(dep.versionId);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                // Falls back to the project's own list below.
            }
        }
        // A pin made for another loader or game version would not load, nor
        // one without a file: the project's own versions may hold one that does.
        if (pinned && fitsInstance(*pinned, gameVersion, loader) && primaryFile(*pinned)) return {std::move(pinned), {}};
        if (pinned)
            log::warn("store", "Dependency {} pinned to {}, which is not for {} {} or has no file; looking at its versions",
                      dep.projectId, dep.versionId, gameVersion, loader);
    }
    if (dep.projectId.empty()) return {};
    try {
        auto list = projectVersions(dep.projectId, gameVersion, loader, Mods);
        // a version without a file installs nothing: the next one with a file
        for (auto& v : list)
            if (v.versionType == "release" && primaryFile(v)) return {std::move(v), {}};
        for (auto& v : list)
            if (primaryFile(v)) return {std::move(v), {}};
        if (!list.empty()) return {std::nullopt, kNoFile};
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        return {std::nullopt, "не удалось найти версию: " + userMessage(std::current_exception())};
    }
    return {};
}

// The files already in the folder: the projects the repositories know them
// by content (Modrinth by SHA-1, CurseForge by fingerprint), and the SHA-1s
// of those neither could tell (no answer, or an unknown file). A library
// there under any file name is not added again.
struct PresentFiles {
    std::set<std::string> projects;
    std::set<std::string> unknownSha1s;
};

PresentFiles presentFiles(const fs::path& folder, const CancelToken* cancel) {
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || util::startsWith(util::pathToUtf8(it->path().filename()), ".")) continue;
        if (cancel) cancel->throwIfCancelled();
        if (auto h = hash::sha1File(it->path())) files.emplace_back(*h, hash::curseFingerprintFile(it->path()));
    }
    PresentFiles out;
    if (files.empty()) return out;
    std::vector<std::string> sha1s;
    std::vector<std::uint32_t> prints;
    for (const auto& [sha1, print] : files) {
        sha1s.push_back(sha1);
        if (print) prints.push_back(*print);
    }
    // each repository on its own: one that does not answer leaves the other's answers
    std::map<std::string, RemoteMatch> byHash;
    std::map<std::uint32_t, RemoteMatch> byPrint;
    try {
        byHash = identifyByHashes(sha1s);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log::warn("store", "Could not identify the files present in {}: {}", util::pathToUtf8(folder), e.what());
    }
    try {
        if (!prints.empty()) byPrint = identifyByFingerprints(prints);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log::warn("store", "Could not identify the files present in {}: {}", util::pathToUtf8(folder), e.what());
    }
    for (const auto& [sha1, print] : files) {
        const auto h = byHash.find(sha1);
        const auto f = print ? byPrint.find(*print) : byPrint.end();
        if (h != byHash.end() && !h->second.projectId.empty()) out.projects.insert(h->second.projectId);
        else if (f != byPrint.end() && !f->second.projectId.empty()) out.projects.insert(f->second.projectId);
        else out.unknownSha1s.insert(util::toLower(sha1));
    }
    return out;
}

// Whether one of the files no identification told is a file of this project,
// by the SHA-1s its own versions list (any game version and loader).
bool holdsFileOf(const std::string& projectId, const std::set<std::string>& unknownSha1s) {
    if (unknownSha1s.empty()) return false;
    try {
        for (const ProjectVersion& v : projectVersions(projectId, "", "", Mods))
            for (const FileInfo& f : v.files)
                if (!f.sha1.empty() && unknownSha1s.count(util::toLower(f.sha1))) return true;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log::warn("store", "Could not list the versions of {}: {}", projectId, e.what());
    }
    return false;
}

// "1.20.1 Fabric": what a dependency had no version for.
std::string instanceLabel(const std::string& gameVersion, const std::string& loader) {
    std::string out = gameVersion;
    const LoaderType type = parseLoaderType(loader);
    if (type != LoaderType::Vanilla) out += (out.empty() ? "" : " ") + loaderDisplayName(type);
    return out;
}

// The name the user knows a project by; its id when the repository does not say.
std::string projectTitle(const std::string& id) {
    try {
        const std::string title = project(id).hit.title;
        if (!title.empty()) return title;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // the id says it well enough
    }
    return id;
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
    std::set<std::string> versionsAsked;  // dependencies given by their version alone
    std::optional<PresentFiles> there;  // looked up at the first dependency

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
        for (Dependency dep : entry.dependencies) {
            if (dep.type != "required") continue;
            std::optional<ProjectVersion> pinned;
            if (dep.projectId.empty()) {
                // Modrinth may name a dependency by its version alone: the
                // version says which project it is.
                if (dep.versionId.empty() || !versionsAsked.insert(dep.versionId).second) continue;
                if (progress) progress("Поиск зависимости " + dep.versionId + "…", -1.0f);
                try {
                    pinned = modrinthVersionById(dep.versionId);
                } catch (const CancelledError&) {
                    throw;
                } catch (...) {
                    warnCurrentJob("Установлен без зависимости «" + dep.versionId +
                                   "»: не удалось получить версию: " + userMessage(std::current_exception()));
                    continue;
                }
                dep.projectId = pinned->projectId;
            }
            const std::string key = dep.projectId.empty() ? dep.versionId : dep.projectId;
            if (visited.count(key)) continue;
            visited.insert(key);
            if (!there) there = presentFiles(target, cancel);
            if (there->projects.count(key)) continue;
            if (progress && !pinned) progress("Поиск зависимости " + key + "…", -1.0f);
            if (!dep.projectId.empty() && holdsFileOf(dep.projectId, there->unknownSha1s)) {
                log::info("store", "Dependency {} is already in the folder", dep.projectId);
                continue;
            }
            DependencyLookup found = findDependencyVersion(dep, gameVersion, loader, std::move(pinned));
            if (found.version) {
                queue.push_back(std::move(*found.version));
                continue;
            }
            // The mod goes in without it, and the job says so.
            const std::string label = instanceLabel(gameVersion, loader);
            const std::string why = !found.failure.empty() ? found.failure
                                    : label.empty()        ? "нет подходящей версии"
                                                           : "нет версии для " + label;
            warnCurrentJob("Установлен без зависимости «" + (dep.projectId.empty() ? key : projectTitle(dep.projectId)) +
                           "»: " + why);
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
    // The disk's side is named as such, never as a download that failed.
    if (result.ownerGone) throw std::runtime_error(removedDuringText("Папка сборки", "установки"));
    if (result.localError != 0)
        throw std::runtime_error("«" + util::pathToUtf8(result.localPath.filename()) + "» не установлен: " +
                                 writeFailureText(result.localError, result.localPath));
    if (!refused.empty()) throw std::runtime_error("Не удалось скачать: " + refused.front());
    if (result.failed != 0)
        throw std::runtime_error("Не удалось скачать: " + (result.errors.empty() ? std::string() : result.errors.front()));
    return names;
}

} // namespace mc::store
