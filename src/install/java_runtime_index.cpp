// The game publisher's Java runtimes: its runtime index names one build per
// platform and component, whose file manifest lists every file with its SHA-1.

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/archive/zip.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/flush.h"
#include "core/files/paths.h"
#include "core/net/downloader.h"
#include "core/net/http_json.h"
#include "core/net/services.h"
#include "install/java_install.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mc::java {

namespace {

constexpr const char* kIndexPath = "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";
constexpr int kRetries = 2;
constexpr int kMaxParallel = 32;
// A runtime file the manifest gives no size for; the largest (lib/modules) is ~150 MB.
constexpr std::uint64_t kMaxRuntimeFileBytes = 512ull << 20;

void report(const ProgressCallback& progress, const std::string& text, float fraction) {
    if (progress) progress(text, fraction);
}

// p strictly below root, both already normal.
bool isStrictlyUnder(const fs::path& root, const fs::path& p) {
    fs::path rel = p.lexically_relative(root);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

// The manifest name as a path below root; nothing when it would leave it.
std::optional<fs::path> pathBelow(const fs::path& root, const std::string& name) {
    if (!isSafeEntryPath(name)) return std::nullopt;
    fs::path p = (root / util::utf8ToPath(name)).lexically_normal();
    if (!isStrictlyUnder(root, p)) return std::nullopt;
    return p;
}

// The build list of the component on this platform; null when there is none.
const json* findBuilds(const json& index, const std::string& key, const std::string& component) {
    if (!index.is_object()) return nullptr;
    auto platform = index.find(key);
    if (platform == index.end() || !platform->is_object()) return nullptr;
    auto builds = platform->find(component);
    if (builds == platform->end() || builds->is_null() || builds->empty()) return nullptr;
    return &*builds;
}

// Links left by an earlier run go first, so no download or folder of this
// run is written through one. They are made again from the manifest.
void removeLinks(const fs::path& root) {
    std::vector<fs::path> links;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->is_symlink(sec)) links.push_back(it->path());
    }
    for (const fs::path& link : links) {
        std::error_code rec;
        fs::remove(link, rec);
        if (rec)
            throw std::runtime_error("Не удалось подготовить папку Java: " + util::pathToUtf8(link) + ": " +
                                     writeFailureText(rec.value(), link));
    }
}

struct LinkEntry {
    fs::path where;      // normal path below the root
    std::string target;  // as the manifest gives it, relative to the link's folder
};

// Where an absolute path leads, following every link on the way; a part that
// does not exist (yet) is taken as written. Unlike weakly_canonical this also
// follows dangling links, which would lead elsewhere once their target
// appears. Nothing when links loop.
std::optional<fs::path> resolvePhysical(const fs::path& p, int depth = 0) {
    if (depth > 40) return std::nullopt;
    fs::path cur = p.root_path();
    for (const fs::path& part : p.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            cur = cur.parent_path();
            continue;
        }
        cur /= part;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(cur, ec))) continue;
        fs::path target = fs::read_symlink(cur, ec);
        if (ec) return std::nullopt;
        auto next = resolvePhysical(target.is_absolute() ? target : cur.parent_path() / target, depth + 1);
        if (!next) return std::nullopt;
        cur = *next;
    }
    return cur;
}

void makeLinks(const fs::path& root, const std::vector<LinkEntry>& links) {
    const fs::path realRoot = resolvePhysical(fs::absolute(root)).value_or(root);
    auto skip = [&](const LinkEntry& link, const char* why) {
        log::warn("java", "Skipping runtime link {} -> {}: {}", util::pathToUtf8(link.where.lexically_relative(root)),
                  link.target, why);
    };

    std::vector<fs::path> made;
    for (const LinkEntry& link : links) {
        fs::path target = util::utf8ToPath(link.target);
        fs::path resolved = (link.where.parent_path() / target).lexically_normal();
        if (link.target.empty() || target.is_absolute() || target.has_root_name() ||
            !isStrictlyUnder(root, resolved)) {
            skip(link, "leaves the runtime folder");
            continue;
        }
        // The link's own folder must be a real folder, not one reached through
        // another link, so nothing here is created anywhere but where it reads.
        auto parentReal = resolvePhysical(fs::absolute(link.where.parent_path()));
        if (!parentReal || *parentReal != (realRoot / link.where.parent_path().lexically_relative(root)).lexically_normal()) {
            skip(link, "its folder is reached through a link");
            continue;
        }
        std::error_code ec;
        util::ensureDir(link.where.parent_path());
        if (fs::symlink_status(link.where, ec).type() != fs::file_type::not_found) continue;  // a file of the manifest is there
        fs::create_symlink(target, link.where, ec);
        if (ec) {
            log::warn("java", "Cannot create runtime link {}: {}", util::pathToUtf8(link.where), ec.message());
            continue;
        }
        made.push_back(link.where);
    }

    // Each link is inside on its own, but one resolved through another may
    // still climb out; check them as the file system resolves them now, until
    // no removal changes the picture.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto it = made.begin(); it != made.end();) {
            auto real = resolvePhysical(fs::absolute(*it));
            if (!real || !isStrictlyUnder(realRoot, *real)) {
                log::warn("java", "Removing runtime link {}: resolves outside the runtime folder", util::pathToUtf8(*it));
                std::error_code ec;
                fs::remove(*it, ec);
                it = made.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
}

// Adds the execute bit for everyone who may read the file. Only when one is
// missing: drives that keep no modes (FAT through FUSE) show every file as
// executable and refuse chmod.
void makeExecutable(const fs::path& file) {
    std::error_code ec;
    fs::perms p = fs::status(file, ec).permissions();
    if (ec) throw std::runtime_error("В скачанной Java нет файла " + util::pathToUtf8(file));
    fs::perms add = fs::perms::owner_exec;
    if ((p & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
    if ((p & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
    if ((p & add) == add) return;
    fs::permissions(file, add, fs::perm_options::add, ec);
    if (ec) throw std::runtime_error("Не удалось сделать файл Java исполняемым: " + util::pathToUtf8(file));
}

} // namespace

std::optional<Installation> installMojang(const std::string& component, int major, const ProgressCallback& progress,
                                          const CancelToken* cancel) {
    if (component.empty()) return std::nullopt;
    if (!isSafeComponentName(component)) return std::nullopt;
    report(progress, "Поиск Java " + std::to_string(major) + "…", -1.0f);

    json index;
    try {
        index = http::getJson(services::javaRuntimeIndexHost() + kIndexPath, {}, kRetries);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log::warn("java", "Runtime index unavailable: {}", e.what());
        return std::nullopt;
    }

    const std::string key = runtimePlatformKey(util::osName(), util::archName());
    const json* builds = findBuilds(index, key, component);
    if (!builds) {
        log::info("java", "Mojang has no {} for {}", component, key);
        return std::nullopt;
    }
    const json& build = *builds->begin();
    std::string versionName;
    if (build.contains("version") && build["version"].contains("name"))
        versionName = build["version"]["name"].get<std::string>();
    const std::string manifestUrl = build.at("manifest").at("url").get<std::string>();
    const json manifest = http::getJson(manifestUrl, {}, kRetries);

    const fs::path root = (paths::runtimeDir() / util::utf8ToPath(component)).lexically_normal();
    {
        // From here on the folder is unfinished until the marker is back.
        std::error_code ec;
        if (fs::remove(root / kCompleteMarker, ec)) util::syncFolder(root);  // gone for good before a file changes
        if (ec)
            throw std::runtime_error("Не удалось подготовить папку Java: " + util::pathToUtf8(root) + ": " +
                                     writeFailureText(ec.value(), root / kCompleteMarker));
    }
    if (!util::ensureDir(root)) {
        std::error_code why;
        fs::create_directories(root, why);
        throw std::runtime_error("Не удалось создать папку Java: " + util::pathToUtf8(root) + ": " +
                                 writeFailureText(why ? why.value() : ENOTDIR, root / kCompleteMarker));
    }
    removeLinks(root);

    std::vector<DownloadItem> items;
    std::vector<fs::path> executables;
    std::vector<LinkEntry> links;
    const fs::path launcher = executablePath(root, false);
    for (const auto& [name, entry] : manifest.at("files").items()) {
        const std::string type = entry.value("type", std::string("file"));
        std::optional<fs::path> target = pathBelow(root, name);
        if (!target) {
            log::warn("java", "Skipping runtime file outside its folder: {}", name);
            continue;
        }
        if (type == "directory") {
            util::ensureDir(*target);
        } else if (type == "link") {
            auto t = entry.find("target");
            if (t != entry.end() && t->is_string()) links.push_back({*target, t->get<std::string>()});
        } else {
            const json& raw = entry.at("downloads").at("raw");
            DownloadItem item;
            item.urls.push_back(raw.at("url").get<std::string>());
            item.target = *target;
            item.sha1 = raw.value("sha1", std::string());
            item.size = jsonutil::value(raw, "size", std::int64_t(-1));
            item.executable = entry.value("executable", false);
            if (item.executable) executables.push_back(item.target);
            // The launcher is what makes the runtime count as installed: one
            // of the right size but other bytes (a download checks only the
            // size of what is there) is fetched again.
            if (item.target == launcher && !item.sha1.empty()) {
                const auto proof = launcherProof(root);
                if (proof && util::toLower(proof->sha1) != util::toLower(item.sha1)) {
                    std::error_code ec;
                    fs::remove(launcher, ec);
                }
            }
            items.push_back(std::move(item));
        }
    }

    DownloadOptions options;
    options.maxParallel = kMaxParallel;
    options.maxUnknownSize = kMaxRuntimeFileBytes;
    options.verifyHashes = false;
    // one flush of the file system before the marker instead
    options.flush = util::PartFile::Flush::Later;
    options.cancel = cancel;
    options.onProgress = [&](const DownloadProgress& p) {
        float fraction = 0.0f;
        if (p.totalBytes > 0)
            fraction = static_cast<float>(static_cast<double>(p.downloadedBytes) / static_cast<double>(p.totalBytes));
        else if (p.totalFiles > 0)
            fraction = static_cast<float>(static_cast<double>(p.doneFiles) / static_cast<double>(p.totalFiles));
        report(progress,
               "Загрузка Java " + versionName + " (" + util::formatSize(p.downloadedBytes) + " / " +
                   util::formatSize(p.totalBytes) + ")",
               std::min(fraction, 1.0f));
    };
    DownloadResult result = downloadAll(std::move(items), options);
    if (result.failed != 0)
        throw std::runtime_error("Не удалось скачать Java " + std::to_string(major) + " (" + versionName + "): " +
                                 (result.errors.empty() ? std::string() : result.errors.front()));

    for (const fs::path& file : executables) makeExecutable(file);
    makeLinks(root, links);

    // The marker names the launcher as it now is: checked at every use.
    const auto proof = launcherProof(root);
    if (!proof) throw std::runtime_error("В скачанной Java нет файла " + util::pathToUtf8(launcher));
    // Without its marker the runtime counts as absent: that is no install.
    // What it vouches for reaches the disk first.
    std::error_code why;
    if (!util::syncFileSystemOf(root)) why = std::error_code(errno, std::generic_category());
    if (why || !util::writeFileAtomic(root / kCompleteMarker, completeMarkerText(versionName, *proof), 0644, &why)) {
        log::warn("java", "Cannot write the completion marker of {}: {}", util::pathToUtf8(root), why.message());
        util::removeAll(root);
        throw std::runtime_error("Не удалось записать отметку о завершении установки в " + util::pathToUtf8(root) +
                                 ": " + fileErrorText(why));
    }
    log::info("java", "Installed Mojang runtime {} {}", component, versionName);
    return makeInstallation(root, major, versionName, "mojang");
}

} // namespace mc::java
