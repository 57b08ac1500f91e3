#include "mods/local_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "core/archive/zip.h"
#include "core/base/text.h"
#include "core/files/file_names.h"
#include "core/files/files.h"
#include "core/files/flush.h"
#include "core/files/held.h"
#include "core/files/put_in_place.h"
#include "core/net/http.h"

namespace mc::mods {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxIconBytes = 8u << 20;
// The largest mods are a few hundred megabytes.
constexpr std::uint64_t kMaxModBytes = 2ull << 30;

// Moves from to to unless to exists; errno says why not.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
    const int rc = util::putInPlace(from, to);
    errno = rc;
    return rc == 0;
}

bool endsWithDisabled(std::string_view name) {
    return util::endsWith(util::toLower(std::string(name)), kDisabledSuffix);
}

// name + ".disabled", within the longest name a file system takes: a name
// too long for the suffix is shortened before its extension, which stays, so
// the file is still the mod it was once switched on again.
std::string disabledName(const std::string& name) {
    const std::string suffix = kDisabledSuffix;
    if (name.size() + suffix.size() <= util::kMaxNameBytes) return name + suffix;
    const std::size_t dot = name.rfind('.');
    constexpr std::size_t kLongestExtension = 16;
    if (dot == std::string::npos || dot == 0 || name.size() - dot > kLongestExtension)
        return util::fitName(name, suffix);
    return util::fitName(std::string_view(name).substr(0, dot), name.substr(dot) + suffix);
}

// The entry of folder that holds name: one of that very name, else one that
// differs in letter case alone (FAT, exFAT and NTFS take them as one).
std::string nameHolder(const fs::path& folder, const std::string& name) {
    const std::string lowered = util::toLowerUtf8(name);
    std::string holder;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = util::pathToUtf8(it->path().filename());
        if (entry == name) return entry;
        if (holder.empty() && util::toLowerUtf8(entry) == lowered) holder = entry;
    }
    return holder.empty() ? name : holder;
}

} // namespace

std::string LocalFile::displayName() const {
    if (!remoteTitle.empty()) return remoteTitle;
    if (!name.empty()) return name;
    std::string n = fileName;
    if (util::endsWith(n, kDisabledSuffix)) n.resize(n.size() - 9);
    if (util::endsWith(n, ".jar") || util::endsWith(n, ".zip")) n.resize(n.size() - 4);
    return n;
}

std::optional<std::string> LocalFile::readIcon() const {
    if (icon.empty()) return std::nullopt;
    ZipReader zip;
    if (!zip.open(path)) return std::nullopt;
    std::string_view entry = icon;
    if (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
    return zip.read(entry, kMaxIconBytes);
}

bool LocalFile::setEnabled(bool wanted, std::string* why) {
    if (wanted == enabled) return true;
    std::string newName;
    if (wanted) {
        // Any letter case of the suffix, as the scan lists it.
        if (!endsWithDisabled(fileName)) {
            enabled = true;  // nothing to strip: the name already is the enabled one
            return true;
        }
        newName = fileName.substr(0, fileName.size() - 9);
    } else {
        newName = disabledName(fileName);
    }
    const fs::path target = path.parent_path() / util::utf8ToPath(newName);
    if (!renameNoReplace(path, target)) {
        const int err = errno;
        if (why)
            *why = err == EEXIST ? "имя занято файлом «" + nameHolder(path.parent_path(), newName) + "»"
                                 : nameFailureText(err, newName);
        return false;
    }
    path = target;
    fileName = newName;
    enabled = wanted;
    return true;
}

void LocalFile::applyUpdate() {
    if (!hasUpdate || updateUrl.empty()) return;
    std::string newName = util::sanitizeFileName(updateFileName);
    if (!enabled) newName += kDisabledSuffix;
    const fs::path folder = path.parent_path();
    const fs::path target = folder / util::utf8ToPath(newName);
    const bool inPlace = target == path;
    std::error_code ec;
    if (!inPlace && (fs::symlink_status(target, ec).type() != fs::file_type::not_found ||
                     newName == kIndexFileName))
        throw std::runtime_error("Файл с таким именем уже есть: " + newName);

    // A file removed (or switched, renamed) before or while the update ran is
    // not brought back under its new name; nor is its folder made again.
    auto throwIfGone = [&] {
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
            throw std::runtime_error("Файл удалён или переименован: " + fileName);
    };
    throwIfGone();
    // Fetched under a name of its own, then moved: never over another file.
    // Recorded before it is made: a killed update's file goes at the next start.
    util::HeldTemporary held =
        util::HeldTemporary::fresh(folder, "." + util::pathToUtf8(target.filename()), ".update-",
                                   util::HeldTemporary::Kind::File);
    const fs::path temp = held.path();
    http::downloadFile(updateUrl, temp, kMaxModBytes, updateSha1);
    held.made();
    try {
        throwIfGone();
    } catch (...) {
        fs::remove(temp, ec);
        throw;
    }
    if (inPlace) {
        // one rename over the old file: one of the two stands whenever it stops
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            fs::remove(temp, ec);
            throw std::runtime_error("Файл с таким именем уже есть: " + newName);
        }
        held.drop();
        util::syncFolder(folder);
    } else {
        // The old file steps aside under a record first and comes back when
        // the new one cannot be placed; killed between the two steps, the next
        // start's sweep keeps exactly one of them.
        util::HeldTemporary aside = util::HeldTemporary::putAside(path, target, ".replaced-");
        if (!renameNoReplace(path, aside.path())) {
            const int err = errno;
            aside.drop();
            fs::remove(temp, ec);
            if (err == ENOENT) throw std::runtime_error("Файл удалён или переименован: " + fileName);
            throw std::system_error(err, std::generic_category(), "Cannot move " + util::pathToUtf8(path) + " aside");
        }
        aside.made();
        // Each rename on the disk before the next step: a power cut never
        // keeps a later step of the three without the one before it. The new
        // file's data is already flushed (downloadFile).
        util::syncFolder(folder);
        if (!renameNoReplace(temp, target)) {
            if (renameNoReplace(aside.path(), path)) aside.drop();
            else aside.abandon();  // the next start puts it back
            fs::remove(temp, ec);
            throw std::runtime_error("Файл с таким именем уже есть: " + newName);
        }
        held.drop();
        util::syncFolder(folder);
        if (::unlink(aside.path().c_str()) == 0 || errno == ENOENT) aside.drop();
        else aside.abandon();
    }
    path = target;
    fileName = util::pathToUtf8(target.filename());
    hasUpdate = false;
}

bool LocalFile::remove() const {
    std::error_code ec;
    return fs::remove(path, ec);
}

} // namespace mc::mods
