/*
 * Installs Forge or NeoForge by doing the work of their installer archive itself. installForgeLike
 * settles the full version, opens the cached or newly downloaded archive and parses its profile,
 * whose shape picks installLegacy or installModern. The modern path gathers libraries, downloads
 * them with the client jar, fills a table of named values and hands it to runProcessors. Both
 * paths settle the version file's place early and write it last, so a failure on the way writes
 * none. The archive stays open throughout, since libraries and data files are extracted from it at
 * several stages.
 */
#include "install/forge_installer.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/ownership.h"
#include "core/base/thread_rules.h"
#include "core/base/user_message.h"
#include "core/files/atomic_write.h"
#include "core/files/hash.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/util.h"
#include "core/net/http.h"
#include "core/net/services.h"
#include "install/libraries.h"
#include "install/loader_versions.h"
#include "install/resolve.h"
#include "install/safe_names.h"
#include "install/version_files.h"

namespace mc::loaders {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Bounds what is unpacked into memory for one JSON entry, 67,108,864 bytes. It applies to
// install_profile.json and to the version file inside the archive.
constexpr std::uint64_t kMaxProfileBytes = 64ull << 20;
constexpr int kLibraryThreads = 48;
// Installers are a few megabytes; a body past this is no installer.
constexpr std::uint64_t kMaxInstallerBytes = 256ull << 20;
// A maven library without a size: the largest are tens of megabytes.
constexpr std::uint64_t kMaxLibraryBytes = 256ull << 20;

bool isForge(LoaderType type) { return type == LoaderType::Forge; }

// Used in messages to the user. Like idOf, it takes every type other than Forge for NeoForge.
std::string displayNameOf(LoaderType type) { return isForge(type) ? "Forge" : "NeoForge"; }
// The lower-case form goes into file names, folder names and the id a legacy profile may lack.
std::string idOf(LoaderType type) { return isForge(type) ? "forge" : "neoforge"; }

// Throws the JSON library's own type error, so a wrong shape found here reaches the caller as the
// same kind of exception as a wrong type found by the library. The text in what names the
// offending part in the message.
void requireObject(const json& value, const char* what) {
    if (!value.is_object()) throw json::type_error::create(302, std::string(what) + " must be an object", &value);
}

// Removes the work folder however the installation ends.
struct WorkFolder {
    fs::path path;
    ~WorkFolder() { util::removeAll(path); }
};

// The SHA-1 the repository publishes beside a file: "<hex>" or "<hex>  <name>".
std::string publishedSha1(const std::string& url, const std::string& displayName) {
    std::string text;
    try {
        // Only HttpError is reworded to name the loader; other exceptions pass through unchanged.
        text = http::getString(url + ".sha1", 2);
    } catch (const HttpError& e) {
        throw std::runtime_error("Не удалось получить контрольную сумму установщика " + displayName + ": " + e.what());
    }
    // Trimming comes first, so a leading blank cannot make the cut below leave an empty string.
    // "ABCD  x.jar" becomes "abcd  x.jar" and then "abcd", which the hash check refuses as it does
    // other text that is no SHA-1.
    std::string sha1 = util::toLower(util::trim(text));
    if (auto space = sha1.find_first_of(" \t\r\n"); space != std::string::npos) sha1.resize(space);
    if (!versions::isAssetHash(sha1))
        throw std::runtime_error("Не удалось получить контрольную сумму установщика " + displayName +
                                 ": репозиторий прислал не SHA-1");
    return sha1;
}

// Downloads the installer beside its cache place, and moves it there only
// after it matched the published checksum: an installer that failed the
// check is never opened, let alone run.
void fetchInstaller(const std::string& url, const fs::path& target, const std::string& displayName,
                    const ProgressCallback& progress, const CancelToken* cancel) {
    // Asked for before the large download: when no checksum can be had, this throws and nothing
    // else is fetched.
    const std::string expected = publishedSha1(url, displayName);
    // a name of this download alone, recorded while it lives: the cache
    // clearing leaves it, and a killed install's goes at the next start
    util::HeldTemporary held = util::HeldTemporary::fresh(target.parent_path(), util::pathToUtf8(target.filename()),
                                                          ".unverified-", util::HeldTemporary::Kind::File);
    const fs::path staging = held.path();
    http::downloadFile(
        url, staging, kMaxInstallerBytes, {},
        [&](std::uint64_t received, std::uint64_t total) {
            progress(
                "Загрузка установщика " + displayName + "…",
                total > 0 ? static_cast<float>(static_cast<double>(received) / static_cast<double>(total)) : -1.0f);
        },
        cancel);
    held.made();
    // No digest means the file could not be hashed, which counts as a mismatch and ends the same
    // way.
    const std::optional<std::string> actual = hash::sha1File(staging);
    if (!actual || util::toLower(*actual) != expected) {
        std::error_code ec;
        fs::remove(staging, ec);
        log::error("forge", "Installer {} has SHA-1 {}, the repository publishes {}", http::redactUrl(url),
                   actual.value_or("?"), expected);
        throw std::runtime_error("Установщик " + displayName +
                                 " не прошёл проверку: контрольная сумма не совпадает с опубликованной. "
                                 "Установка остановлена, ничего не запускалось.");
    }
    std::error_code ec;
    // Both names lie in the same folder, so the rename stays within one file system and the target
    // name appears with the complete file behind it.
    fs::rename(staging, target, ec);
    if (ec) {
        // The text is made before fs::remove, which overwrites ec with its own result.
        const std::string why = userMessage(std::make_exception_ptr(std::system_error(ec)));
        fs::remove(staging, ec);
        throw std::runtime_error("Не удалось сохранить установщик " + displayName + ": " + why);
    }
}

// The version file is what makes a loader look installed, so it is written
// only once everything else is in place, and a failed write is a failure.
void writeVersionFile(const fs::path& file, const json& version) {
    if (!util::writeFileAtomic(file, version.dump(2))) {
        log::warn("forge", "Cannot write {}", util::pathToUtf8(file));
        throw std::runtime_error("Не удалось записать описание версии " + util::pathToUtf8(file.stem()));
    }
}

std::string readProfile(ZipReader& zip) {
    std::optional<std::string> text = zip.read("install_profile.json", kMaxProfileBytes);
    if (!text) throw std::runtime_error("В установщике нет install_profile.json");
    // Drops a UTF-8 byte order mark, so the text handed to the parser begins with the JSON itself.
    if (text->size() >= 3 && text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
    return std::move(*text);
}

// Handles profiles that carry the whole version file under "versionInfo". There are no processors
// and no downloads here: at most one library is unpacked from the archive, then the version file
// is written.
std::string installLegacy(const json& profile, LoaderType type, const std::string& gameVersion,
                          const std::string& fullVersion, ZipReader& zip) {
    // A copy, because missing members are filled in below while the profile stays const.
    json version = profile.at("versionInfo");
    requireObject(version, "\"versionInfo\"");
    // Without an id one is built from its parts: game 1.7.10 and Forge 10.13.4.1614 give
    // "1.7.10-forge-10.13.4.1614".
    const std::string id = version.contains("id") ? version.at("id").get<std::string>()
                                                  : gameVersion + "-" + idOf(type) + "-" + fullVersion;
    // Members the installer already set are kept; only missing ones fall back to the plain game
    // version.
    if (!version.contains("inheritsFrom")) version["inheritsFrom"] = gameVersion;
    if (!version.contains("jar")) version["jar"] = gameVersion;
    const fs::path versionFile = versions::versionJsonPath(id);  // refuses ids that are no plain names

    const json& install = profile.at("install");
    requireObject(install, "\"install\"");
    const std::string filePath = install.value("filePath", std::string());
    const std::string path = install.value("path", std::string());
    // filePath is the entry's name in the archive and path the maven coordinate that decides its
    // place among the libraries. Unless both are given, nothing is extracted and only the version
    // file is written.
    if (!filePath.empty() && !path.empty()) {
        const ZipReader::Entry* entry = zip.find(filePath);
        if (!entry) throw std::runtime_error("В установщике нет " + filePath);
        if (!zip.extract(*entry, mavenPath(path))) throw std::runtime_error("Не удалось распаковать " + filePath);
    }
    // Last: a version file marks the loader installed.
    writeVersionFile(versionFile, version);
    return id;
}

// Resolves one value of the profile's "data" by its first and last characters. "[g:a:1]" becomes
// the path of that library, "'abc'" becomes abc, "/data/x.bin" is extracted to data/x.bin in the
// work folder and becomes that path, and other text is returned unchanged. The size tests keep a
// lone bracket or quote from being taken for a pair.
std::string dataValue(const std::string& v, ZipReader& zip, const fs::path& workDir) {
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']')
        return util::pathToUtf8(mavenPath(std::string_view(v).substr(1, v.size() - 2)));
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    if (!v.empty() && v.front() == '/') {
        const std::string name = v.substr(1);
        // Checked before the name is joined to the work folder, since a name with parent steps
        // could otherwise place the extracted file elsewhere.
        if (!versions::isSafeRelativePath(name)) throw std::runtime_error("Недопустимый путь в установщике: " + v);
        const ZipReader::Entry* entry = zip.find(name);
        if (!entry) throw std::runtime_error("В установщике нет " + v);
        const fs::path target = workDir / util::utf8ToPath(name);
        if (!zip.extract(*entry, target)) throw std::runtime_error("Не удалось распаковать " + name);
        return util::pathToUtf8(target);
    }
    return v;
}

// Runs in a fixed order: read the version file, collect and download libraries, make the work
// folder, build the data table, run the processors, write the version file. Each stage uses what
// the earlier ones left on disk, and a throw at one of them skips the rest.
std::string installModern(const json& profile, LoaderType type, const std::string& gameVersion,
                          const std::string& fullVersion, const fs::path& installerPath, ZipReader& zip,
                          const JavaGetter& javaGetter, const ProgressCallback& progress, const CancelToken* cancel) {
    const std::string displayName = displayNameOf(type);
    const std::string jsonName = profile.value("json", std::string("/version.json"));
    // Entry names in the archive have no leading slash, so "/version.json" is looked up as
    // "version.json". The original spelling is kept for the error message.
    const std::string entryName = util::startsWith(jsonName, "/") ? jsonName.substr(1) : jsonName;
    const std::optional<std::string> versionText = zip.read(entryName, kMaxProfileBytes);
    if (!versionText) throw std::runtime_error("В установщике нет " + jsonName);
    const json version = jsonutil::parse(*versionText);
    requireObject(version, "version.json");
    const std::string id = version.value("id", std::string());
    if (id.empty()) throw std::runtime_error("version.json без id");
    const fs::path versionFile = versions::versionJsonPath(id);  // refused before anything runs

    std::vector<DownloadItem> items;
    // The profile's and the version's lists feed one download batch. collectLibraries also
    // extracts the files the archive carries, so those are in place before the downloads start.
    if (auto libs = profile.find("libraries"); libs != profile.end()) collectLibraries(*libs, items, zip);
    if (auto libs = version.find("libraries"); libs != version.end()) collectLibraries(*libs, items, zip);

    const ResolvedVersion game = resolveVersion(gameVersion, true);
    const fs::path clientJar = versions::versionJarPath(gameVersion);
    // Processors receive this jar's path as MINECRAFT_JAR, so it joins the batch and has to arrive
    // before they run. When the game names no address for it, no item is added and the path is
    // still passed on.
    if (game.client.is_object() && !game.client.value("url", std::string()).empty()) {
        DownloadItem client;
        client.urls = {game.client.at("url").get<std::string>()};
        client.target = clientJar;
        client.sha1 = game.client.value("sha1", std::string());
        // -1 stands for an unknown size.
        client.size = jsonutil::value(game.client, "size", std::int64_t(-1));
        items.push_back(std::move(client));
    }

    DownloadOptions options;
    options.maxParallel = kLibraryThreads;
    options.maxUnknownSize = kMaxLibraryBytes;
    options.verifyHashes = false;
    options.cancel = cancel;
    // The libraries take the first 40 % of the bar, the processors the rest.
    const ProgressCallback librariesPart = subProgress(progress, 0.0f, 0.4f);
    const ProgressCallback processorsPart = subProgress(progress, 0.4f, 1.0f);
    // Captures local variables by reference, which holds because downloadAll is called below while
    // they are all alive. With 12 of 48 files done the library share is 0.25, or 0.1 of the whole
    // bar. An empty batch reports -1 instead of dividing zero by zero.
    options.onProgress = [&](const DownloadProgress& p) {
        librariesPart(
            "Библиотеки " + displayName + ": " + std::to_string(p.doneFiles) + "/" + std::to_string(p.totalFiles),
            p.totalFiles == 0 ? -1.0f
                              : static_cast<float>(static_cast<double>(p.doneFiles) / static_cast<double>(p.totalFiles)));
    };
    const DownloadResult result = downloadAll(std::move(items), options);
    // One failed file is enough to stop, because a processor or the game may need it. Only the
    // first error is shown.
    if (result.failed != 0)
        throw std::runtime_error("Не удалось скачать библиотеки " + displayName + ": " +
                                 (result.errors.empty() ? std::string() : result.errors.front()));
    // Stops before the work folder is made, so a cancel noticed here has no folder to clean up.
    if (cancel) cancel->throwIfCancelled();

    // This install's own work folder, recorded before it is made: ours by its
    // record wherever temp leads, and a killed install's goes at the next start
    util::ensureDir(paths::tempDir());
    util::HeldTemporary held = util::HeldTemporary::fresh(paths::tempDir(), "installer-" + idOf(type) + "-" + fullVersion,
                                                          "-", util::HeldTemporary::Kind::Folder);
    // kept while it works: the cache clearing leaves it alone
    const own::Hold workHold = own::take({{own::tempKey(util::pathToUtf8(held.path().filename())), own::Use::Keep}},
                                         "Установка " + displayName, cancel);
    // mkdir fails when the name already exists, so a folder made by someone else is not taken
    // over. Mode 0700 closes it to other users from the moment it appears.
    if (::mkdir(held.path().c_str(), 0700) != 0)
        throw std::runtime_error("Не удалось создать папку " + util::pathToUtf8(held.path()) + ": " +
                                 fileErrorText(std::error_code(errno, std::generic_category())));
    held.made();
    // Declared after held and workHold and therefore destroyed before them: the folder is deleted
    // while its record and its hold still stand. It is also created only after mkdir succeeded, so
    // a failed mkdir deletes nothing.
    WorkFolder work{held.path()};

    // The built-in names come first and the profile's entries are assigned over them, so an entry
    // with the same key replaces the built-in value.
    DataMap data{
        {"SIDE", "client"},
        {"MINECRAFT_JAR", util::pathToUtf8(clientJar)},
        {"MINECRAFT_VERSION", gameVersion},
        {"ROOT", util::pathToUtf8(paths::dataDir())},
        {"INSTALLER", util::pathToUtf8(installerPath)},
        {"LIBRARY_DIR", util::pathToUtf8(paths::librariesDir())},
    };
    if (auto entries = profile.find("data"); entries != profile.end()) {
        requireObject(*entries, "\"data\"");
        for (const auto& [key, value] : entries->items()) {
            requireObject(value, "data entry");
            // Only the "client" half of an entry is read. A missing one gives an empty string,
            // which is still stored, so its placeholder is replaced by nothing.
            data[key] = dataValue(value.value("client", std::string()), zip, work.path);
        }
    }

    // A named object lets the conditional below yield a reference, where a temporary would make it
    // copy the whole processors array.
    static const json kNoProcessors = json::array();
    auto processors = profile.find("processors");
    runProcessors(processors != profile.end() ? *processors : kNoProcessors, data, javaGetter, displayName,
                  processorsPart, cancel);

    // Reached only when runProcessors returned without throwing.
    writeVersionFile(versionFile, version);
    return id;
}

} // namespace

std::string fullLoaderVersion(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion) {
    if (!isForge(type)) return loaderVersion;
    const std::vector<LoaderVersion> list = listVersions(type, gameVersion);
    for (const LoaderVersion& v : list)
        if (v.version == loaderVersion) return loaderVersion;
    for (const LoaderVersion& v : list)
        if (util::startsWith(v.version, loaderVersion + "-")) return v.version;
    return loaderVersion;
}

// Forge file names carry the game version before the loader's, as in
// forge-1.7.10-10.13.4.1614-installer.jar. NeoForge for 1.20.1 follows the same pattern under the
// name forge; for other games the loader version stands alone, as in
// neoforge-20.4.200-installer.jar.
std::string installerUrl(LoaderType type, const std::string& gameVersion, const std::string& fullVersion) {
    if (isForge(type)) {
        const std::string v = gameVersion + "-" + fullVersion;
        return services::forgeMaven() + "/net/minecraftforge/forge/" + v + "/forge-" + v + "-installer.jar";
    }
    if (gameVersion == "1.20.1") {
        const std::string v = "1.20.1-" + fullVersion;
        return services::neoForgeMaven() + "/releases/net/neoforged/forge/" + v + "/forge-" + v + "-installer.jar";
    }
    return services::neoForgeMaven() + "/releases/net/neoforged/neoforge/" + fullVersion + "/neoforge-" + fullVersion +
           "-installer.jar";
}

// Each library takes one of three ways: an artifact with an address becomes a download, an
// artifact without one is looked up in the archive, and an element without an artifact is located
// by its maven coordinate. New items are appended, so calls for several lists can share one
// vector.
void collectLibraries(const json& libraries, std::vector<DownloadItem>& out, ZipReader& installer) {
    if (!libraries.is_array()) throw json::type_error::create(302, "\"libraries\" must be an array", &libraries);
    const fs::path librariesDir = paths::librariesDir();
    for (const json& element : libraries) {
        requireObject(element, "library");
        const std::string name = element.value("name", std::string());
        const std::optional<MavenCoord> coord = versions::parseCoordinate(name);
        auto checkedTarget = [&](const std::string& relative) {
            // paths from installer data never leave the libraries folder
            if (!versions::isSafeRelativePath(relative))
                throw std::runtime_error("Недопустимый путь библиотеки " + name + ": " + relative);
            return librariesDir / util::utf8ToPath(relative);
        };

        // Points into the caller's array, so nothing is copied; null means the coordinate has to
        // serve.
        const json* artifact = nullptr;
        if (auto dl = element.find("downloads"); dl != element.end() && dl->is_object()) {
            if (auto a = dl->find("artifact"); a != dl->end()) artifact = &*a;
        }
        if (artifact) {
            requireObject(*artifact, "\"artifact\"");
            std::string relative = artifact->value("path", std::string());
            // An explicit path wins, and the coordinate only fills in for an empty one.
            if (relative.empty() && coord) relative = versions::coordinatePath(*coord);
            if (relative.empty()) {
                log::warn("forge", "Library {} has neither a path nor a coordinate; skipped", name);
                continue;
            }
            const fs::path target = checkedTarget(relative);
            const std::string url = artifact->value("url", std::string());
            const std::string sha1 = artifact->value("sha1", std::string());
            if (!url.empty()) {
                DownloadItem item;
                item.urls = {url};
                item.target = target;
                item.sha1 = sha1;
                item.size = jsonutil::value(*artifact, "size", std::int64_t(-1));
                out.push_back(std::move(item));
                continue;
            }
            // no address: the installer carries the file itself
            const ZipReader::Entry* entry = installer.find("maven/" + relative);
            // Neither address nor archive entry: the library is passed over here. If a processor
            // needs it and it is still absent by then, requireLibrary reports it by name.
            if (!entry) continue;
            // A file that already matches the entry's size and the given SHA-1 is kept, so a
            // repeated install does not unpack it again.
            if (isFileValid(target, static_cast<std::int64_t>(entry->size), sha1, false)) continue;
            // Installing on without it would give a game that cannot start.
            if (!installer.extract(*entry, target)) throw std::runtime_error("Не удалось распаковать " + entry->name);
            continue;
        }

        // Neither an artifact nor a readable coordinate gives no place to put the file, so the
        // element is skipped.
        if (!coord) continue;
        const std::string relative = versions::coordinatePath(*coord);
        const fs::path target = checkedTarget(relative);
        std::string base =
            element.contains("url") ? element.at("url").get<std::string>() : services::libraryRepository();
        // Repository addresses may come with or without the final slash, and relative is appended
        // directly.
        if (!base.empty() && base.back() != '/') base += '/';
        DownloadItem item;
        // The library's own repository comes first, followed by the two general ones as
        // alternatives. This item sets neither size nor SHA-1, so the limit for unknown sizes
        // applies to it.
        item.urls = {base + relative, services::forgeMaven() + "/" + relative,
                     services::libraryRepository() + "/" + relative};
        item.target = target;
        out.push_back(std::move(item));
    }
}

std::string installForgeLike(LoaderType type, const std::string& gameVersion, const std::string& loaderVersion,
                             const JavaGetter& javaGetter, const ProgressCallback& progress,
                             const CancelToken* cancel) {
    checkMayWaitForPool("installForgeLike");
    // Refused at the start, because progress is called without further tests from here on and
    // inside the download callbacks.
    if (!progress) throw std::invalid_argument("installForgeLike needs a progress callback");
    const std::string displayName = displayNameOf(type);
    // Settled before the name check below, because the full version, not the requested one, goes
    // into the file name and the address.
    const std::string fullVersion = fullLoaderVersion(type, gameVersion, loaderVersion);
    // both end up in file names and addresses
    if (!versions::isPlainFileName(gameVersion) || !versions::isPlainFileName(fullVersion))
        throw std::runtime_error("Недопустимая версия " + displayName + ": " + gameVersion + " " + fullVersion);

    progress("Загрузка установщика " + displayName + " " + fullVersion + "…", -1.0f);
    const std::string installerName = idOf(type) + "-" + gameVersion + "-" + fullVersion + "-installer.jar";
    const fs::path installerPath = paths::cacheDir() / "installers" / util::utf8ToPath(installerName);
    // kept from its download until the processors that read it are done: the
    // cache clearing leaves it
    const own::Hold installerHold =
        own::take({{own::cacheKey("installers/" + installerName), own::Use::Keep}}, "Установка " + displayName, cancel);
    // the launcher's own folder, marked so (0700): ours even where the cache is a link
    paths::ensurePrivateDir(installerPath.parent_path());

    ZipReader zip;
    // The cache is tried first. An archive that is missing or does not open is fetched and opened
    // once more, and a second failure ends the installation.
    if (!zip.open(installerPath)) {
        fetchInstaller(installerUrl(type, gameVersion, fullVersion), installerPath, displayName, progress, cancel);
        if (!zip.open(installerPath)) throw std::runtime_error("Установщик " + displayName + " повреждён");
    }

    const json profile = jsonutil::parse(readProfile(zip));
    requireObject(profile, "install_profile.json");
    // "versionInfo" alone decides the format. The legacy path needs neither Java nor progress, so
    // they are not passed to it.
    if (profile.contains("versionInfo")) return installLegacy(profile, type, gameVersion, fullVersion, zip);
    return installModern(profile, type, gameVersion, fullVersion, installerPath, zip, javaGetter, progress, cancel);
}

} // namespace mc::loaders
