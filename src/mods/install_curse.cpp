/*
 * Installs a CurseForge pack from an open archive. The manifest gives the instance record and a
 * list of file ids; the rest happens in a callback that works inside a staging folder. There the
 * ids are turned into download items, each item gets its folder from its project's class, and the
 * files are fetched. Worlds are unpacked next, then the pack's overrides, then the icon. Files
 * that could not be had are counted and listed in the result instead of stopping the install.
 */
#include <optional>
#include <set>
#include <stdexcept>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/staging.h"
#include "core/net/http_json.h"
#include "instances/instance_store.h"
#include "instances/worlds.h"
#include "mods/curse_classes.h"
#include "mods/modpacks.h"
#include "mods/pack_common.h"
#include "mods/scan.h"
#include "store/repository.h"

namespace mc::modpacks {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
constexpr std::uint64_t kMaxManifestBytes = 32u << 20;
constexpr std::size_t kBatch = 50;

// Used for its throw: contains() on a value that is not an object just answers false, so a
// malformed entry would otherwise pass unnoticed.
const json& requireObjectValue(const json& v) {
    if (!v.is_object()) throw json::type_error::create(302, "type must be object, but is " + std::string(v.type_name()), &v);
    return v;
}

} // namespace

Instance installCurse(ZipReader& zip, const std::string& name, const std::string& iconUrl,
                      const Progress& progress, const CancelToken* cancel) {
    const json manifest = jsonutil::parse(zip.read("manifest.json", kMaxManifestBytes).value_or(std::string()));

    Instance rec;
    rec.name = !name.empty() ? name : manifest.value("name", std::string("Сборка CurseForge"));
    rec.source = "curseforge";
    if (manifest.is_object() && manifest.contains("minecraft")) {
        const json& mcv = manifest.at("minecraft");
        rec.mcVersion = mcv.value("version", std::string());
        const json loaders = mcv.value("modLoaders", json::array());
        // The first loader is the fallback and any later one marked primary replaces it: forge,
        // then fabric with primary set, gives fabric. The pointer refers into loaders, which must
        // outlive it.
        const json* chosen = nullptr;
        for (const auto& l : loaders) {
            if (!chosen || l.value("primary", false)) chosen = &l;
        }
        const std::string id = chosen ? chosen->value("id", std::string()) : std::string();
        static const std::pair<const char*, const char*> prefixes[] = {
            {"neoforge-", "neoforge"}, {"forge-", "forge"}, {"fabric-", "fabric"}, {"quilt-", "quilt"}};
        // "forge-47.2.0" gives type "forge" and version "47.2.0". An id with none of these
        // prefixes leaves the record's loader fields as they were.
        for (const auto& [prefix, type] : prefixes) {
            if (!util::startsWith(id, prefix)) continue;
            rec.loaderType = type;
            rec.loaderVersion = id.substr(std::string_view(prefix).size());
            break;
        }
        // For this game version the id may repeat it: "neoforge-1.20.1-47.1.79" leaves
        // "1.20.1-47.1.79" above, and "47.1.79" here.
        if (rec.loaderType == "neoforge" && rec.mcVersion == "1.20.1")
            rec.loaderVersion = util::replaceAll(rec.loaderVersion, "1.20.1-", "");
    }

    // Read before anything exists: a bad id or a missing key leaves nothing behind.
    std::vector<std::int64_t> ids;
    for (const auto& f : manifest.value("files", json::array())) ids.push_back(store::idField(f, "fileID"));
    // The key is needed only to ask about listed files, so a pack made of overrides alone installs
    // without one.
    if (!ids.empty() && store::curseApiKey().empty())
        throw std::runtime_error("Не удалось установить сборку CurseForge: не задан ключ CurseForge API");

    const detail::Installed done = detail::stageThen(rec, cancel, [&](Instance inst, const fs::path& root) {
        progress("Получение информации о модах CurseForge…", 0.1f);
        std::vector<DownloadItem> items;
        // projects[i] belongs to items[i], so a file must be added to both lists or to neither.
        std::vector<std::int64_t> projects;  // the project of each item
        // Ids the repository told about. An id is added before its file can be skipped, so a
        // skipped file is not reported as missing at the end.
        std::set<std::int64_t> answered;
        // 120 ids are asked for in three requests: 0 to 49, 50 to 99 and 100 to 119.
        for (std::size_t from = 0; from < ids.size(); from += kBatch) {
            const std::size_t to = std::min(ids.size(), from + kBatch);
            const json body = {{"fileIds", std::vector<std::int64_t>(ids.begin() + from, ids.begin() + to)}};
            const auto resp = store::cursePostJson(store::curseApi() + "/mods/files", body, 30);
            if (cancel) cancel->throwIfCancelled();
            // A failed request stops the whole install; only ids absent from a good answer count
            // as missing files.
            if (!resp.error.empty() || resp.status < 200 || resp.status > 299)
                throw std::runtime_error("Не удалось получить сведения о модах сборки с CurseForge: " + http::failureText(resp));
            const json answer = http::parseJson(resp);
            for (const auto& f : answer.value("data", json::array())) {
                const std::int64_t id = store::idField(f, "id");
                answered.insert(id);
                const std::string fileName = f.value("fileName", std::string());
                const std::string safeName = util::sanitizeFileName(fileName);
                // This name belongs to the content cache, and a downloaded file must not take its
                // place.
                if (safeName == mods::kIndexFileName) continue;
                // Built from the name as the repository gave it, since it addresses the file
                // there; the cleaned name is only for the local disk.
                const std::string cdnPath = store::curseCdnPath(id, fileName);
                DownloadItem item;
                // downloadUrl may be absent or null; the address is then built from the id and
                // name. The fallback address is added second in both cases.
                if (auto du = f.find("downloadUrl"); du != f.end() && du->is_string())
                    item.urls.push_back(du->get<std::string>());
                else
                    item.urls.push_back(store::curseCdn() + cdnPath);
                item.urls.push_back(store::curseCdnFallback() + cdnPath);
                // the folder comes with the project's class, below
                item.target = util::utf8ToPath(safeName);
                projects.push_back(store::idField(f, "modId"));
                for (const auto& h : f.value("hashes", json::array())) {
                    requireObjectValue(h);
                    if (h.contains("algo") && h.at("algo") == 1) item.sha1 = h.value("value", std::string());
                }
                // A size of zero or less is not passed on, so the item keeps its default.
                if (const std::int64_t size = store::sizeField(f, "fileLength"); size > 0) item.size = size;
                items.push_back(std::move(item));
            }
        }

        // Resource packs, shader packs and worlds each go where the game looks for them.
        const auto classes = detail::curseProjectClasses(projects, cancel);
        std::optional<util::StagingDir> worldArchives;  // worlds arrive as archives, unpacked below
        std::vector<fs::path> worlds;
        // Until here a target is a bare file name; this loop makes it a full path. A project whose
        // class is not known is treated as a mod.
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto cls = classes.find(projects[i]);
            const std::int64_t classId = cls == classes.end() ? detail::kCurseModsClass : cls->second;
            if (classId != detail::kCurseWorldsClass) {
                items[i].target = root / detail::curseClassFolder(classId) / items[i].target;
                continue;
            }
            // The folder for world archives is made at the first world, so a pack without worlds
            // never creates it.
            if (!worldArchives) {
                worldArchives.emplace(root);
                if (worldArchives->error())
                    throw std::runtime_error(
                        fileErrorText(std::error_code(worldArchives->error(), std::generic_category())) +
                        ": сборка не установлена");
            }
            items[i].target = worldArchives->path() / items[i].target;
            // Kept apart because items is moved into the download call and cannot be read
            // afterwards.
            worlds.push_back(items[i].target);
        }

        DownloadOptions opts;
        opts.maxParallel = 12;
        opts.maxUnknownSize = detail::kMaxPackFileBytes;
        opts.verifyHashes = false;
        // into the staging folder, whose publish flushes the file system once
        opts.flush = util::PartFile::Flush::Later;
        opts.cancel = cancel;
        opts.within = root;
        // Downloads fill the bar from 0.15 to 0.95: 30 of 60 files gives 0.55. An empty list
        // reports 0.95, which also avoids dividing by zero.
        opts.onProgress = detail::downloadReporter(progress, [](const DownloadProgress& p) {
            return p.totalFiles > 0 ? 0.15f + 0.8f * float(double(p.doneFiles) / double(p.totalFiles)) : 0.95f;
        });
        const DownloadResult result = detail::downloadPackFiles(std::move(items), {}, opts);

        for (const fs::path& archive : worlds) {
            std::error_code ec;
            if (!fs::is_regular_file(fs::symlink_status(archive, ec))) continue;  // among the missing files
            const std::string name = util::pathToUtf8(archive.filename());
            progress("Распаковка мира «" + name + "»…", 0.96f);
            try {
                saves::importArchive(root, archive, cancel);
            } catch (const CancelledError&) {
                // Passed on unchanged so that a cancel is not reported as a broken world. Any
                // other failure is reworded with the world's name and ends the install.
                throw;
            } catch (...) {
                throw std::runtime_error("Не удалось распаковать мир «" + name + "»: " +
                                         userMessage(std::current_exception()) + ": сборка не установлена");
            }
        }
        // The archives are unpacked by now, so their folder goes before the overrides are written
        // into root.
        worldArchives.reset();

        progress("Применение настроек сборки…", 0.97f);
        detail::Installed out;
        out.instance = inst;
        out.missing = result.failed;
        out.missingFiles = result.errors;
        // The manifest may name another overrides folder. The added slash keeps "overrides" from
        // also standing for a sibling such as "overrides-old".
        const std::string folder = manifest.value("overrides", std::string("overrides"));
        detail::extractOverrides(zip, root, folder + "/", cancel, out);

        // The icon is the last step; a cancel during its fetch still stops the install.
        if (!iconUrl.empty()) out.instance.icon = saveIcon(root, iconUrl);
        // Files the repository gave no information about are missing as well.
        for (const std::int64_t id : ids) {
            if (answered.count(id)) continue;
            // The list stops growing here at 20 lines, download errors included, while the count
            // goes on: 25 unanswered ids and no errors give 20 lines and a count of 25.
            if (out.missingFiles.size() < 20) out.missingFiles.push_back("файл " + std::to_string(id) + ": нет на CurseForge");
            ++out.missing;
        }
        return out;
    });
    return detail::finishPartial(done, " мод(ов) не скачалось (автор запретил сторонние загрузки?): ");
}

} // namespace mc::modpacks
