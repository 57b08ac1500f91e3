/*
 * Turns a resolved version into the files a launch needs. installGameFiles first gathers one list
 * of download items from the client jar, the libraries, the logging configuration and the asset
 * index, and a bad entry there throws before downloadAll has started. The steps that read
 * downloaded files follow the batch: filling the inherited jar, copying virtual assets and
 * extracting natives. The GameFiles result is filled along the way and is also what
 * missingVersionFiles reads, so a field that is still empty there switches its check off.
 */
#include "install/game_files.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/plural.h"
#include "core/base/text.h"
#include "core/base/thread_rules.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/net/downloader.h"
#include "core/net/services.h"
#include "install/asset_index.h"
#include "install/file_copy.h"
#include "install/natives.h"
#include "install/safe_names.h"
#include "install/version_files.h"

namespace fs = std::filesystem;

namespace mc {

using nlohmann::json;

namespace {

// The largest size in bytes at which a jar of the wrong size is still replaced.
constexpr std::uintmax_t kPlaceholderJarMax = 1023;
// A library or asset without a size (loader profiles list some): tens of megabytes at most.
constexpr std::uint64_t kMaxUnsizedFileBytes = 256ull << 20;

void report(const InstallOptions& opt, const std::string& text, float fraction) {
    if (opt.progress) opt.progress(text, fraction);
}

// One named asset of a virtual index, remembered because the download items are moved into the
// batch and the copying can only start after it. A size of -1 means the index stated none.
struct VirtualCopy {
    std::string hash;
    std::string name;
    std::int64_t size = -1;
};

// Objects are stored by hash, below a folder named after its first two characters: "ab12…" lies at
// objects/ab/ab12…. Callers pass the lower-cased hash, so the download target and the source of a
// virtual copy are the same path.
fs::path objectPath(const std::string& hash) {
    return paths::assetsDir() / "objects" / hash.substr(0, 2) / hash;
}

// The child version's own jar is a copy of the inherited one. A small file
// there is a placeholder and gets the real jar; a big one of another size is a
// modified jar an installer put there on purpose and stays.
void fillInheritedJar(const ResolvedVersion& v, const fs::path& src, const fs::path& dst, bool verify) {
    std::error_code ec;
    if (!fs::is_regular_file(src, ec)) return;
    const std::uintmax_t srcSize = fs::file_size(src, ec);
    if (ec) return;

    bool copy = false;
    // Looks at the entry itself without following links, so a symbolic link ends up in the "not
    // regular" branch and is replaced by a real copy, wherever it points.
    const fs::file_status st = fs::symlink_status(dst, ec);
    if (ec || st.type() == fs::file_type::not_found) {
        copy = true;
    } else if (st.type() == fs::file_type::directory) {
        log::warn("install", "A folder stands where the client jar {} belongs", util::pathToUtf8(dst));
    } else if (st.type() != fs::file_type::regular) {
        copy = true;
    } else {
        const std::uintmax_t dstSize = fs::file_size(dst, ec);
        if (ec) {
            copy = true;
        } else if (dstSize != srcSize) {
            // With a 20,000,000 byte source, a file of 0 or 1023 bytes is replaced and one of 1024
            // bytes stays. This holds with verify set too, because hashes are only compared when
            // the sizes are equal.
            copy = dstSize <= kPlaceholderJarMax;
        } else if (verify) {
            // The SHA-1 from the metadata spares hashing the source; without one the source itself
            // sets the standard. A destination that cannot be read gives an empty string, which
            // differs from any known hash and so leads to a copy.
            std::string expected = v.client.is_object() ? util::toLower(v.client.value("sha1", std::string())) : "";
            if (expected.empty()) expected = hash::sha1File(src).value_or("");
            copy = hash::sha1File(dst).value_or("") != expected;
        }
    }
    // A failed copy is only logged here. If it leaves no jar at all, the checkWhole call in
    // installGameFiles stops the installation for a version whose client has a url.
    if (copy && !versions::copyFileAtomic(src, dst))
        log::warn("install", "Cannot copy the client jar to {}", util::pathToUtf8(dst));
}

} // namespace

GameFiles installGameFiles(const ResolvedVersion& version, const InstallOptions& options) {
    checkMayWaitForPool("installGameFiles");
    GameFiles files;
    std::vector<DownloadItem> items;

    // Both refuse ids that are not plain names before anything is written.
    const fs::path clientJar = versions::versionJarPath(version.jar);
    const fs::path ownJar = versions::jarPathFor(version);

    // missingVersionFiles uses this same condition to decide whether a jar is expected, so the two
    // have to change together.
    if (version.client.is_object() && version.client.contains("url")) {
        DownloadItem item;
        item.urls = {version.client.at("url").get<std::string>()};
        item.target = clientJar;
        item.sha1 = version.client.value("sha1", std::string());
        item.size = jsonutil::value(version.client, "size", std::int64_t(-1));
        item.verifyHash = options.verifyLibraries;
        items.push_back(std::move(item));
    }

    const fs::path libraries = paths::librariesDir();
    for (const Library& lib : version.libraries) {
        if (!versions::isSafeRelativePath(lib.path))
            throw std::runtime_error("Недопустимый путь библиотеки " + lib.name + ": " + lib.path);
        fs::path target = libraries / util::utf8ToPath(lib.path);
        // A library without an address cannot be fetched and has to be on disk already. The status
        // follows links, so a link to nothing counts as missing, as does a path that cannot be
        // examined.
        if (lib.url.empty()) {
            std::error_code ec;
            const fs::file_status st = fs::status(target, ec);
            if (ec || st.type() == fs::file_type::not_found)
                throw std::runtime_error("Отсутствует библиотека " + lib.name + " (переустановите загрузчик)");
            continue;
        }
        DownloadItem item;
        item.urls.reserve(1 + lib.mirrors.size());
        item.urls.push_back(lib.url);
        item.urls.insert(item.urls.end(), lib.mirrors.begin(), lib.mirrors.end());
        item.target = std::move(target);
        item.sha1 = lib.sha1;
        item.size = lib.size;
        item.verifyHash = options.verifyLibraries;
        items.push_back(std::move(item));
    }

    if (version.logging.is_object() && version.logging.contains("file")) {
        const json& file = version.logging.at("file");
        const std::string id = file.value("id", std::string("client.xml"));
        const std::string url = file.value("url", std::string());
        if (!url.empty()) {
            // The id comes from the version's metadata and becomes a single file name below
            // log_configs, so it must not carry a path of its own.
            if (!versions::isPlainFileName(id))
                throw std::runtime_error("Недопустимое имя файла настроек журнала: " + id);
            DownloadItem item;
            item.urls = {url};
            item.target = paths::assetsDir() / "log_configs" / util::utf8ToPath(id);
            item.sha1 = file.value("sha1", std::string());
            item.size = jsonutil::value(file, "size", std::int64_t(-1));
            // Taken from the item before it is moved into the list below, which leaves its target
            // unspecified.
            files.logConfigFile = item.target;
            files.logConfigArgument = version.logging.value("argument", std::string("-Dlog4j.configurationFile=${path}"));
            items.push_back(std::move(item));
        }
    }

    report(options, "Проверка ресурсов игры…", -1.0f);

    // Needed before the batch starts, because the objects it lists become items of that batch.
    const json index = ensureAssetIndex(version, true);
    const bool isVirtual = index.value("virtual", false);
    files.mapToResources = index.value("map_to_resources", false);
    files.assetIndexName = version.assets;

    std::vector<VirtualCopy> copies;
    if (auto objects = index.find("objects"); objects != index.end()) {
        const std::string base = services::assetObjectBase();
        // Asset names matter as paths only when files are laid out by name, either in the virtual
        // folder below or by the launch. For other indexes the objects are found by hash alone,
        // and the names go unchecked.
        const bool namesBecomePaths = isVirtual || files.mapToResources;
        for (const auto& [name, entry] : objects->items()) {
            std::string hash = entry.value("hash", std::string());
            // Too short to give the two-character folder, so the entry is passed over. A longer
            // string that is no asset hash ends the installation instead.
            if (hash.size() < 2) continue;
            if (!versions::isAssetHash(hash))
                throw std::runtime_error("Некорректный хеш ресурса " + name + ": " + hash);
            if (namesBecomePaths && !versions::isSafeRelativePath(name))
                throw std::runtime_error("Недопустимое имя ресурса: " + name);
            // One spelling for the address, the target and the expected SHA-1, so "AB…" and "ab…"
            // lead to the same object file.
            hash = util::toLower(std::move(hash));
            DownloadItem item;
            item.urls = {base + hash.substr(0, 2) + "/" + hash};
            item.target = objectPath(hash);
            item.sha1 = hash;
            item.size = jsonutil::value(entry, "size", std::int64_t(-1));
            // Several names may share one hash; each gets its own copy in the virtual folder.
            if (isVirtual) copies.push_back({hash, name, item.size});
            items.push_back(std::move(item));
        }
    }

    DownloadOptions dopts;
    dopts.maxParallel = options.threads;
    dopts.maxUnknownSize = kMaxUnsizedFileBytes;
    // Applies to the whole batch, while verifyLibraries was set above on the client jar and
    // library items only.
    dopts.verifyHashes = options.verifyFiles;
    // Not flushed one by one: every preparation checks each of these by size
    // (and hash) before a launch, so what a power cut left is fetched again.
    dopts.flush = util::PartFile::Flush::CheckedAtUse;
    dopts.cancel = options.cancel;
    if (options.progress) {
        dopts.onProgress = [&options](const DownloadProgress& p) {
            // Bytes take precedence over file counts: 30 of 120 MB gives 0.25 even when 900 of
            // 1000 files are done. Without a byte total the same batch shows 0.9, and with neither
            // total the bar is full.
            float fraction = 1.0f;
            if (p.totalBytes != 0) fraction = static_cast<float>(p.downloadedBytes) / static_cast<float>(p.totalBytes);
            else if (p.totalFiles != 0) fraction = static_cast<float>(p.doneFiles) / static_cast<float>(p.totalFiles);
            std::string text = "Загрузка файлов игры: " + std::to_string(p.doneFiles) + " / " + std::to_string(p.totalFiles);
            if (p.bytesPerSecond > 0)
                text += "  •  " + util::formatSize(static_cast<std::uint64_t>(p.bytesPerSecond)) + "/с";
            options.progress(text, fraction);
        };
    }
    const DownloadResult result = downloadAll(std::move(items), dopts);
    // Tested before the failed count, so when both are set the message names the disk error and
    // its path rather than a number of files.
    if (result.localError != 0)
        throw std::runtime_error("Не удалось установить Minecraft " + version.id + ": " +
                                 writeFailureText(result.localError, result.localPath));
    if (result.failed != 0) {
        throw std::runtime_error("Не удалось скачать файлы Minecraft " + version.id + " (" +
                                 util::countNoun(result.failed, "файл", "файла", "файлов") + "). " +
                                 (result.errors.empty() ? std::string() : result.errors.front()));
    }
    log::info("install", "{}: {} downloaded, {} up to date", version.id, result.downloaded, result.upToDate);

    // Has to follow the batch, which is what puts the inherited jar in place as the source. When
    // the two ids are equal there is no separate jar to fill.
    if (version.id != version.jar) fillInheritedJar(version, clientJar, ownJar, options.verifyFiles);

    files.assetsDir = paths::assetsDir();
    if (isVirtual) {
        const fs::path vdir = paths::assetsDir() / "virtual" / util::utf8ToPath(version.assets);
        report(options, "Подготовка ресурсов…", -1.0f);
        for (const VirtualCopy& c : copies) {
            const fs::path target = vdir / util::utf8ToPath(c.name);
            // An empty hash is passed unless verifyFiles is set. Only the states Missing and Wrong
            // lead to a copy, so a repeated installation does not rewrite copies found in order.
            const versions::CopyState state =
                versions::inspectCopy(target, c.size, options.verifyFiles ? c.hash : std::string());
            if (state == versions::CopyState::Missing || state == versions::CopyState::Wrong)
                versions::copyFileAtomic(objectPath(c.hash), target);
        }
        files.assetsDir = vdir;
    }

    // Something removed while the batch ran is no installed version: checked
    // before the natives are built (which they are not yet), and again after.
    auto checkWhole = [&] {
        // Captures files by reference on purpose: at the first call nativesDir is still empty and
        // the natives are not looked for, while the second call sees the path assigned in between
        // and requires them.
        if (const auto missing = missingVersionFiles(version, files, false); !missing.empty())
            throw std::runtime_error("Файлы версии удалены во время установки: " + util::join(missing, ", "));
    };
    checkWhole();
    files.nativesDir = paths::versionsDir() / util::utf8ToPath(version.id) / "natives";
    extractNatives(version, files.nativesDir, options.progress, options.cancel);
    checkWhole();
    return files;
}

// Tests presence only, not sizes or hashes, and does not look at libraries or asset objects. The
// shared error code is never read, because a failed query returns false and so counts as missing.
std::vector<std::string> missingVersionFiles(const ResolvedVersion& version, const GameFiles& files, bool withJson) {
    std::vector<std::string> missing;
    std::error_code ec;
    auto isFile = [&](const fs::path& p) { return fs::is_regular_file(p, ec); };
    if (withJson && !isFile(versions::versionJsonPath(version.id))) missing.push_back(version.id + ".json");
    if (version.client.is_object() && version.client.contains("url")) {
        const fs::path jar = versions::jarPathFor(version);
        if (!isFile(jar)) missing.push_back(util::pathToUtf8(jar.filename()));
    }
    if (!files.assetIndexName.empty() &&
        !isFile(paths::assetsDir() / "indexes" / util::utf8ToPath(files.assetIndexName + ".json")))
        missing.push_back("индекс ресурсов " + files.assetIndexName);
    // Once the folder is set it must exist. The marker inside is required only when nativesKey
    // gives a non-empty key; otherwise the folder alone is enough.
    if (!files.nativesDir.empty()) {
        if (!fs::is_directory(files.nativesDir, ec))
            missing.push_back("natives");
        else if (!nativesKey(version).empty() && !isFile(files.nativesDir / ".olvane_natives"))
            missing.push_back("natives/.olvane_natives");
    }
    return missing;
}

} // namespace mc
