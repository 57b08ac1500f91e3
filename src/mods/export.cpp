/*
 * Packs an instance into an archive, either as a plain zip of its game folder or as a .mrpack.
 * Both ways share the exclusion rule, the export record and the writer's sequence of open, add,
 * finish. The .mrpack first asks Modrinth which enabled mods it knows: those become download
 * entries in the index, and the other files travel inside the archive as overrides.
 */
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/base/jobs.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/staging.h"
#include "core/net/http_json.h"
#include "mods/modpacks.h"
#include "mods/scan.h"
#include "store/repository.h"

namespace mc::modpacks {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// "logs/latest.log" gives "logs"; a path without a slash, such as "options.txt", comes back whole.
std::string firstComponent(const fs::path& rel) {
    const std::string s = util::pathToUtf8(rel);
    const auto slash = s.find('/');
    return slash == std::string::npos ? s : s.substr(0, slash);
}

} // namespace

// Just the first component is compared, so "logs/latest.log" stays out while "config/logs/a.txt"
// goes in.
bool isExcludedFromExport(const fs::path& relativePath, bool includeSaves) {
    static const std::set<std::string> names = {"crash-reports", "logs", "natives", mods::kIndexFileName,
                                                "debug", "screenshots", ".fabric"};
    const std::string first = firstComponent(relativePath);
    if (names.count(first)) return true;
    return !includeSaves && first == "saves";
}

void exportZip(const Instance& instance, const fs::path& dest, bool includeSaves, const Progress& progress,
               const CancelToken* cancel, ArchiveReport* report) {
    // The writer builds the archive beside dest and renames it over dest only
    // when complete; it never packs itself or an earlier dest. A kill's
    // temporary there goes at the next start.
    const util::ExportRecord record(dest);
    // Declared after record, so on every way out, exceptions included, the writer is destroyed
    // first and the record after it.
    ZipWriter zip;
    if (!zip.open(dest))
        throw std::runtime_error(writeFailureText(zip, "Не удалось создать файл " + util::pathToUtf8(dest)));
    progress("Упаковка сборки…", -1.0f);
    const fs::path root = instance.gameDir();
    zip.addDirectory(root, "", [&](const fs::path& rel) { return !isExcludedFromExport(rel, includeSaves); }, cancel,
                     "instance.json");
    // The archive counts as written only once finish succeeds; the report is filled after that, so
    // a failed export leaves *report untouched.
    if (!zip.finish()) throw std::runtime_error(writeFailureText(zip, "Ошибка записи архива"));
    if (report) *report = zip.report();
}

void exportMrpack(const Instance& instance, const fs::path& dest, const Progress& progress,
                  const CancelToken* cancel, ArchiveReport* report) {
    progress("Определение модов на Modrinth…", -1.0f);
    const fs::path root = instance.gameDir();
    const auto files = mods::scan(root, store::Mods);

    // Disabled mods are not asked about. They do not enter listed either, so they travel as
    // overrides.
    std::vector<std::string> hashes;
    for (const auto& f : files)
        if (f.enabled) hashes.push_back(f.sha1);

    json index = {{"formatVersion", 1}, {"game", "minecraft"}, {"versionId", "1.0.0"}, {"name", instance.name},
                  {"files", json::array()}, {"dependencies", {{"minecraft", instance.mcVersion}}}};
    static const std::map<std::string, std::string> loaderKeys = {
        {"fabric", "fabric-loader"}, {"quilt", "quilt-loader"}, {"forge", "forge"}, {"neoforge", "neoforge"}};
    // A loader type outside the table, as for an instance without a loader, leaves Minecraft as
    // the one dependency.
    if (auto it = loaderKeys.find(instance.loaderType); it != loaderKeys.end())
        index["dependencies"][it->second] = instance.loaderVersion;

    // File names of the mods the index covers. It links the two halves of the export: the filter
    // below leaves these out of overrides, so a mod is either downloaded or packed. It stays empty
    // when the request fails, and then the mods are packed.
    std::set<std::string> listed;
    if (!hashes.empty()) {
        const json body = {{"hashes", hashes}, {"algorithm", "sha1"}};
        const auto resp = http::postJson(store::modrinthApi() + "/version_files", body, {}, 30);
        // the pack still works, with the mods inside it: the user hears why it is that large
        if (resp.error.empty() && resp.status == 429)
            warnCurrentJob("Modrinth: " + httpStatusMessage(resp.status) + " — моды вложены в архив целиком");
        if (resp.error.empty() && resp.status >= 200 && resp.status <= 299) {
            const json answer = http::parseJson(resp);
            if (answer.is_object()) {
                for (const auto& f : files) {
                    if (!f.enabled || !answer.contains(f.sha1)) continue;
                    const json& version = answer.at(f.sha1);
                    // A version may hold several files, such as a sources jar beside the mod. Only
                    // the one with the same SHA-1 is listed, so the download matches the file in
                    // the instance.
                    for (const auto& rf : version.value("files", json::array())) {
                        const json& h = rf.at("hashes");
                        if (h.value("sha1", std::string()) != f.sha1) continue;
                        index["files"].push_back({{"path", "mods/" + f.fileName},
                                                  {"hashes", {{"sha1", f.sha1},
                                                              {"sha512", h.value("sha512", std::string())}}},
                                                  {"downloads", json::array({rf.value("url", std::string())})},
                                                  {"fileSize", f.size}});
                        listed.insert(f.fileName);
                    }
                }
            }
        }
    }

    const util::ExportRecord record(dest);
    ZipWriter zip;
    if (!zip.open(dest)) throw std::runtime_error(writeFailureText(zip, "Не удалось создать файл"));
    // The replace handler writes a substitute character for invalid UTF-8, say in an instance
    // name, where dump would throw by default.
    zip.addBytes("modrinth.index.json", index.dump(2, ' ', false, json::error_handler_t::replace), 6);
    progress("Упаковка файлов…", -1.0f);

    // Everything but the instance record and the excluded folders goes as
    // overrides; in mods/ only what the index does not list, and never its cache.
    zip.addDirectory(root, "overrides", [&](const fs::path& rel) {
        // Worlds stay out of a .mrpack, hence the fixed false. The path "mods" itself has to pass,
        // or the filter would turn away the folder before its files are judged one by one.
        if (rel == "instance.json" || isExcludedFromExport(rel, false)) return false;
        if (firstComponent(rel) != "mods" || rel == "mods") return true;
        const std::string leaf = util::pathToUtf8(rel.filename());
        return leaf != mods::kIndexFileName && !listed.count(leaf);
    }, cancel, "instance.json");
    if (!zip.finish()) throw std::runtime_error(writeFailureText(zip, "Ошибка записи .mrpack"));
    if (report) *report = zip.report();
}

} // namespace mc::modpacks
