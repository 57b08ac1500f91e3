#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

#include "core/archive/zip.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/file_names.h"
#include "core/files/files.h"
#include "core/files/things.h"
#include "instances/instance_store.h"
#include "mods/modpacks.h"
#include "mods/pack_common.h"
#include "store/repository.h"

namespace mc::modpacks {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
constexpr std::uint64_t kMaxIndexBytes = 32u << 20;

// A file of the pack whose name the disk refuses would be told as a download
// that did not come, and the pack installed without it: it fails here, before
// any download. Only names that not every file system takes are tried, by
// making that file in the folder being built.
void checkNameTaken(const fs::path& root, const std::string& path) {
    bool portable = true;
    for (const std::string& part : util::split(path, '/', true)) portable = portable && util::isPortableName(part);
    if (portable) return;
    const fs::path target = root / util::utf8ToPath(path);
    // never the folder being built again, should it be gone
    int err = util::ensureDirInThing(target.parent_path()) ? 0 : errno;
    if (err == 0) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            err = errno;
        } else {
            ::close(fd);
            ::unlink(target.c_str());
        }
    }
    if (err == 0 || err == EEXIST) return;
    throw std::runtime_error("Не удалось записать «" + path + "»: " + nameFailureText(err, path) +
                             ": сборка не установлена");
}

} // namespace

Instance installMrpack(ZipReader& zip, const std::string& name, const std::string& iconUrl,
                       const Progress& progress, const CancelToken* cancel) {
    const json index = jsonutil::parse(zip.read("modrinth.index.json", kMaxIndexBytes).value_or(std::string()));

    Instance rec;
    rec.name = !name.empty() ? name : index.value("name", std::string("Сборка Modrinth"));
    rec.source = "modrinth";
    const json deps = index.value("dependencies", json::object());
    rec.mcVersion = deps.value("minecraft", std::string());
    if (deps.is_object()) {
        static const std::pair<const char*, const char*> loaders[] = {
            {"fabric-loader", "fabric"}, {"quilt-loader", "quilt"}, {"neoforge", "neoforge"}, {"forge", "forge"}};
        for (const auto& [key, type] : loaders) {
            if (!deps.contains(key)) continue;
            rec.loaderType = type;
            rec.loaderVersion = deps.at(key).get<std::string>();
            break;
        }
    }
    rec.extra = json::object();
    rec.extra["modpackVersion"] = index.value("versionId", std::string());

    const detail::Installed done = detail::stageThen(rec, cancel, [&](Instance inst, const fs::path& root) {
        std::vector<DownloadItem> items;
        std::vector<detail::Sha512Check> sha512;
        std::set<std::string> seen;
        for (const auto& el : index.value("files", json::array())) {
            if (el.is_object() && el.contains("env")) {
                if (el.at("env").value("client", std::string("required")) == "unsupported") continue;
            }
            const std::string path = el.value("path", std::string());
            if (!isSafeEntryPath(path) || !isWritablePackPath(path)) continue;
            std::vector<std::string> urls;
            for (const auto& u : el.value("downloads", json::array())) urls.push_back(u.get<std::string>());
            if (urls.empty()) continue;
            DownloadItem item;
            item.urls = std::move(urls);
            item.target = root / util::utf8ToPath(path);
            if (el.contains("hashes")) {
                const json& h = el.at("hashes");
                item.sha1 = h.value("sha1", std::string());
                if (auto s5 = jsonutil::get<std::string>(h, "sha512", ""); !s5.empty())
                    sha512.push_back({item.target, s5});
            }
            // Real indexes give 0 for every file: 0 or less, or anything that
            // is no whole byte count, means the size is not known; the hashes
            // still check the file.
            if (const std::int64_t size = store::sizeField(el, "fileSize", false); size > 0) item.size = size;
            // One writer per target: a repeated path keeps its first entry.
            if (!seen.insert(util::pathToUtf8(item.target.lexically_normal())).second) continue;
            checkNameTaken(root, path);
            items.push_back(std::move(item));
        }

        // Bytes measure the whole only when every size is known; otherwise files do.
        const bool allSized = std::all_of(items.begin(), items.end(), [](const DownloadItem& i) { return i.size > 0; });
        DownloadOptions opts;
        opts.maxParallel = 16;
        opts.maxUnknownSize = detail::kMaxPackFileBytes;
        opts.verifyHashes = false;
        // into the staging folder, whose publish flushes the file system once
        opts.flush = util::PartFile::Flush::Later;
        opts.cancel = cancel;
        opts.within = root;
        opts.onProgress = detail::downloadReporter(progress, [allSized](const DownloadProgress& p) {
            double part = 1.0;
            if (allSized && p.totalBytes > 0) part = double(p.downloadedBytes) / double(p.totalBytes);
            else if (p.totalFiles > 0) part = double(p.doneFiles) / double(p.totalFiles);
            return 0.1f + 0.85f * float(std::min(part, 1.0));
        });
        const DownloadResult result = detail::downloadPackFiles(std::move(items), sha512, opts);
        const std::string firstError = result.errors.empty() ? std::string() : result.errors.front();
        if (result.failed > 0) log::warn("modpack", "{} files failed: {}", result.failed, firstError);

        progress("Применение настроек сборки…", 0.97f);
        detail::Installed out;
        out.instance = inst;
        out.missing = result.failed;
        out.missingFiles = result.errors;
        detail::extractOverrides(zip, root, "overrides/", cancel, out);
        detail::extractOverrides(zip, root, "client-overrides/", cancel, out);

        // The icon is the last step; a cancel during its fetch still stops the install.
        if (!iconUrl.empty()) out.instance.icon = saveIcon(root, iconUrl);
        return out;
    });
    return detail::finishPartial(done, " файл(ов) не скачалось: ");
}

} // namespace mc::modpacks
