#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>

#include "core/base/json.h"
#include "core/base/ownership.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/put_in_place.h"
#include "core/files/staging.h"
#include "core/net/http.h"
#include "instances/instance_store.h"
#include "mods/modpacks.h"
#include "mods/scan.h"

namespace mc::modpacks {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A pack fetched from a link: whole packs with their mods run to a few gigabytes.
constexpr std::uint64_t kMaxPackBytes = 8ull << 30;

// Game versions named in a file name ("jei-1.20.1-forge", "mod-mc1.12.2"),
// not inside a longer number. RE2 has no lookahead: the character after the
// version is matched, and the next search starts right after the version.
std::vector<std::string> versionsInName(const std::string& name) {
    static const RE2& re =
        *new RE2(R"((?:^|[^\d.])(1\.(?:[5-9]|1\d|2\d)(?:\.\d+)?|2[5-9]\.\d+(?:\.\d+)?)(?:[^\d.]|$))");
    std::vector<std::string> found;
    const re2::StringPiece text(name);
    re2::StringPiece groups[2];
    std::size_t from = 0;
    while (from <= text.size() && re.Match(text, from, text.size(), RE2::UNANCHORED, groups, 2)) {
        found.emplace_back(groups[1].data(), groups[1].size());
        from = static_cast<std::size_t>(groups[1].data() + groups[1].size() - text.data());
    }
    return found;
}

struct Guess {
    std::string version = "1.20.1";
    std::string loader = "vanilla";
};

Guess guessFromMods(const fs::path& dir) {
    std::map<std::string, int> loaderVotes, versionVotes;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "mods", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = util::toLower(util::pathToUtf8(it->path().filename()));
        if (!util::endsWith(name, ".jar")) continue;
        if (name.find("neoforge") != std::string::npos) ++loaderVotes["neoforge"];
        else if (name.find("forge") != std::string::npos) ++loaderVotes["forge"];
        if (name.find("fabric") != std::string::npos) ++loaderVotes["fabric"];
        if (name.find("quilt") != std::string::npos) ++loaderVotes["quilt"];
        for (const std::string& version : versionsInName(name)) ++versionVotes[version];
    }
    Guess g;
    int best = 0;
    std::string choice;
    for (const auto& [key, votes] : versionVotes) {
        if (votes > best || (votes == best && util::compareVersions(key, choice) > 0)) {
            best = votes;
            choice = key;
        }
    }
    if (!choice.empty()) g.version = choice;
    best = 0;
    for (const auto& [key, votes] : loaderVotes) {
        if (votes > best) {
            best = votes;
            g.loader = key;
        }
    }
    if (g.loader == "vanilla") {
        for (const auto& f : mods::scan(dir, store::Mods)) {
            if (!f.loader.empty()) {
                g.loader = f.loader;
                break;
            }
        }
    }
    return g;
}

bool isPlainDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// A single top folder is lifted into dir. Only what was moved leaves the
// folder; it is removed only when empty, and otherwise put back.
void flattenSingleFolder(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / "instance.json", ec)) || fs::exists(fs::symlink_status(dir / "mods", ec)))
        return;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec || entries.size() != 1 || !isPlainDirectory(entries.front())) return;
    const fs::path original = entries.front();
    // A fresh name first, so a child bearing the folder's own name can move up.
    const fs::path holder = dir / (".flatten-" + util::randomString());
    if (::rename(original.c_str(), holder.c_str()) != 0) return;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(holder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    for (const auto& child : children) {
        const fs::path to = dir / child.filename();
        util::putInPlace(child, to);
    }
    if (::rmdir(holder.c_str()) != 0) ::rename(holder.c_str(), original.c_str());
}

// What an archive's own "instance.json" may not choose.
void dropUntrustedSettings(Instance& rec, const fs::path& dir) {
    rec.javaPath.clear();
    rec.jvmArgs.clear();
    if (rec.icon.empty() || util::startsWith(rec.icon, "https://")) return;
    struct stat st {};
    const bool inside = isSafeEntryPath(rec.icon) && ::lstat((dir / util::utf8ToPath(rec.icon)).c_str(), &st) == 0 &&
                        S_ISREG(st.st_mode);
    if (!inside) rec.icon.clear();
}

bool isPack(const ZipReader& zip) {
    return zip.find("modrinth.index.json") || (zip.find("manifest.json") && !zip.find("instance.json"));
}

} // namespace

Instance installFromArchive(const fs::path& file, const std::string& name, const std::string& iconUrl,
                            const Progress& progress, const CancelToken* cancel) {
    ZipReader zip;
    if (!zip.open(file)) throw std::runtime_error(zip.openFailureText(file, "Не удалось открыть архив сборки"));
    if (zip.find("modrinth.index.json")) return installMrpack(zip, name, iconUrl, progress, cancel);
    if (zip.find("manifest.json")) return installCurse(zip, name, iconUrl, progress, cancel);
    throw std::runtime_error("Некорректный формат сборки: нет modrinth.index.json или manifest.json");
}

Instance installFromUrl(const std::string& url, const std::string& fileName, const std::string& name,
                        const std::string& iconUrl, const Progress& progress, const CancelToken* cancel) {
    // the random part is its record's: a killed install's archive goes at the next start
    const std::string token = util::HeldTemporary::freshToken();
    const std::string tempName =
        "pack-" + token + "-" + util::sanitizeFileName(fileName.empty() ? "pack.zip" : fileName);
    // kept while it works: the cache clearing leaves it alone
    const own::Hold tempHold = own::take({{own::tempKey(tempName), own::Use::Keep}}, "Установка " + name, cancel);
    const fs::path temp = paths::tempDir() / util::utf8ToPath(tempName);
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } cleanup{temp};
    util::HeldTemporary held(temp, util::HeldTemporary::Kind::File, token);
    progress("Скачивание архива сборки…", 0.0f);
    http::downloadFile(url, temp, kMaxPackBytes, {}, [&](std::uint64_t done, std::uint64_t total) {
        progress("Скачивание архива сборки: " + util::formatSize(done),
                 total > 0 ? 0.1f * float(double(done) / double(total)) : -1.0f);
    }, cancel);
    held.made();
    return installFromArchive(temp, name, iconUrl, progress, cancel);
}

Instance importArchive(const fs::path& file, const Progress& progress, const CancelToken* cancel) {
    const std::string ext = util::toLower(util::pathToUtf8(file.extension()));
    if (ext == ".mrpack") return installFromArchive(file, {}, {}, progress, cancel);

    Instance rec;
    rec.id = util::randomString();
    bool pack = false;
    {
        // Built aside: whatever fails from here on, or a kill, leaves only the
        // staging folder, which goes with this scope or at the next start.
        util::StagingDir staged(paths::instancesDir());
        if (staged.error())
            throw std::runtime_error(fileErrorText(std::error_code(staged.error(), std::generic_category())) +
                                     ": архив не импортирован");
        const fs::path dir = staged.path();
        progress("Распаковка архива…", -1.0f);
        if (ext == ".rar") {
            if (int err = 0; !extractRar(file, dir, cancel, &err)) {
                if (err == 0) throw std::runtime_error("Ошибка распаковки WinRAR");
                throw std::runtime_error(fileErrorText(std::error_code(err, std::generic_category())) +
                                         ": архив не импортирован");
            }
        } else {
            ZipReader zip;
            if (!zip.open(file)) throw std::runtime_error(zip.openFailureText(file, "Не удалось открыть архив"));
            pack = isPack(zip);
            // The content caches are rebuilt by the next scan, never taken over.
            ZipReader::ExtractStats st;
            if (!pack)
                zip.extractPrefix(dir, "", [](const std::string& rel) {
                    return util::toLower(util::pathToUtf8(util::utf8ToPath(rel).filename())) != mods::kIndexFileName;
                }, cancel, &st);
            // An instance missing some of its files is no import.
            if (st.noSpace > 0) throw std::runtime_error(extractFailureText(st) + ": архив не импортирован");
            if (st.failed > 0)
                throw std::runtime_error("Не удалось распаковать " + std::to_string(st.failed) + " файл(ов) архива: " +
                                         (st.firstFailed.empty() ? "" : st.firstFailed + ": ") + extractFailureText(st));
        }
        if (!pack) {
            flattenSingleFolder(dir);
            if (auto text = util::readFile(dir / "instance.json")) {
                rec = Instance::fromJson(rec.id, jsonutil::parse(*text));
                dropUntrustedSettings(rec, dir);
            } else {
                const Guess g = guessFromMods(dir);
                rec.name = util::pathToUtf8(file.stem());
                rec.mcVersion = g.version;
                rec.loaderType = g.loader;
            }
            if (rec.source.empty()) rec.source = "import";
            rec.created = util::nowMs();
            if (cancel) cancel->throwIfCancelled();
            // The archive's own instance.json is replaced by ours, written last.
            return InstanceStore::instance().publish(rec, staged, "архив не импортирован");
        }
    }
    return installFromArchive(file, {}, {}, progress, cancel);
}

} // namespace mc::modpacks
