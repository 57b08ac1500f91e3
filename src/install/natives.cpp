#include "install/natives.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "core/archive/zip.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/ownership.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/staging.h"
#include <sys/stat.h>
#include "install/asset_index.h"
#include "install/file_copy.h"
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

namespace {

constexpr const char* kMarkerName = ".olvane_natives";
constexpr std::uint64_t kMaxMarkerBytes = 1 << 20;

// What the marker vouches for: the jars it was built from, and each file it
// holds with its size and SHA-1 ({"jars": key, "files": [{"path", "size", "sha1"}]}).
// Checked at every use, so a folder a power cut left short, or one whose
// files were changed, is built again instead of failing every launch.
bool markerHolds(const fs::path& folder, const std::string& key) {
    const auto text = util::readFile(folder / kMarkerName, kMaxMarkerBytes);
    if (!text) return false;
    const auto marker = jsonutil::tryParse(*text);
    if (!marker || !marker->is_object() || jsonutil::get(*marker, "jars", "") != key) return false;
    const json* files = jsonutil::find(*marker, "files");
    if (!files || !files->is_array()) return false;
    for (const json& f : *files) {
        if (!f.is_object()) return false;
        const std::string path = jsonutil::get(f, "path", "");
        const json* sizeField = jsonutil::find(f, "size");
        const auto size = sizeField ? jsonutil::wholeNumber<std::uint64_t>(*sizeField) : std::nullopt;
        const std::string sha1 = jsonutil::get(f, "sha1", "");
        if (!versions::isSafeRelativePath(path) || !size || sha1.empty()) return false;
        const fs::path file = folder / util::utf8ToPath(path);
        struct stat st{};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != *size)
            return false;
        if (hash::sha1File(file).value_or(std::string()) != sha1) return false;
    }
    return true;
}

// The marker of a folder just built: every regular file below it, as it is on the disk.
std::string markerFor(const fs::path& folder, const std::string& key) {
    json files = json::array();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        const std::string path = util::pathToUtf8(it->path().lexically_relative(folder).generic_string());
        const auto sha1 = hash::sha1File(it->path());
        const auto size = it->file_size(sec);
        if (!sha1 || sec) throw std::runtime_error("Не удалось прочитать распакованный файл " + path);
        files.push_back({{"path", path}, {"size", size}, {"sha1", *sha1}});
    }
    if (ec) throw std::runtime_error("Не удалось прочитать папку нативных библиотек: " + fileErrorText(ec));
    return json{{"jars", key}, {"files", std::move(files)}}.dump(1);
}

// Extracts every natives jar into dir; the first failure once all were tried.
std::string extractInto(const ResolvedVersion& version, const fs::path& dir) {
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
        zip.extractPrefix(dir, "", filter, nullptr, &stats);
        if (stats.failed > 0) {
            log::warn("natives", "{} entries of {} failed to extract", stats.failed, lib.path);
            if (failure.empty())
                failure = "Не удалось распаковать " +
                          (stats.firstFailed.empty() ? lib.path : "«" + stats.firstFailed + "» из " + lib.path) +
                          ": " + extractFailureText(stats);
        }
    }
    return failure;
}

// Puts the built folder at folder: what stood there goes aside first (a
// folder is never renamed over one that is not empty), and is removed once
// the new one stands.
void publish(util::StagingDir& staged, const fs::path& folder) {
    const auto failed = [&](int err) {
        return std::runtime_error("Не удалось обновить папку нативных библиотек " + util::pathToUtf8(folder) + ": " +
                                  fileErrorText(std::error_code(err, std::generic_category())));
    };
    util::HeldTemporary aside;
    bool movedAside = false;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0) {
        aside = util::HeldTemporary::fresh(folder.parent_path(), "." + util::pathToUtf8(folder.filename()), ".old-",
                                           util::HeldTemporary::Kind::Folder);
        if (::rename(folder.c_str(), aside.path().c_str()) != 0) throw failed(errno);
        aside.made();
        movedAside = true;
    }
    if (const int rc = staged.publish(folder); rc != 0) {
        if (movedAside && ::rename(aside.path().c_str(), folder.c_str()) == 0) aside.drop();
        throw failed(rc);
    }
    if (!movedAside) return;
    if (util::removeAll(aside.path())) aside.drop();
    else aside.abandon();  // the next start removes it
}

} // namespace

void extractNatives(const ResolvedVersion& version, const fs::path& folder, const ProgressCallback& progress,
                    const CancelToken* cancel) {
    const std::string key = nativesKey(version);
    if (key.empty()) {
        util::ensureDir(folder);
        return;
    }
    if (markerHolds(folder, key)) return;

    // One preparation builds the folder; another one of it waits, then takes what it built.
    const std::string holder = "Распаковка нативных библиотек " + version.id;
    const own::Hold hold = own::take({{"natives:" + util::pathToUtf8(folder), own::Use::Write}}, holder, cancel,
                                     [&](const std::string& other) {
                                         if (progress) progress(own::waitingText(other), -1.0f);
                                     });
    // built meanwhile by the one that held it
    if (markerHolds(folder, key)) return;

    util::StagingDir staged(folder.parent_path());
    if (staged.error())
        throw std::runtime_error("Не удалось создать папку нативных библиотек: " +
                                 fileErrorText(std::error_code(staged.error(), std::generic_category())));
    // The game would start without its native libraries and fail far from the cause.
    if (const std::string failure = extractInto(version, staged.path()); !failure.empty())
        throw std::runtime_error(failure);
    // What the marker names is checked at every use, and a marker cut short
    // vouches for nothing: neither needs a flush before the folder is put in place.
    const std::string text = markerFor(staged.path(), key);
    util::FilePtr out = util::createFresh(staged.path() / kMarkerName);
    if (!out || std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() ||
        std::fclose(out.release()) != 0)
        throw std::runtime_error("Не удалось записать " + std::string(kMarkerName) + ": " +
                                 fileErrorText(std::error_code(errno, std::generic_category())));
    publish(staged, folder);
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
