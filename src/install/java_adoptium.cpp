// Eclipse Adoptium builds: one archive per release, announced with its
// SHA-256, unpacked into a work folder and moved into the runtime folder.

#include <cctype>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/hash.h"
#include "core/http_json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/services.h"
#include "core/system.h"
#include "core/text.h"
#include "core/zip.h"
#include "install/java_install.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mc::java {

namespace {

constexpr int kRetries = 2;
constexpr int kTarTimeoutSec = 600;
constexpr std::size_t kOutputTail = 1500;
constexpr const char* kTar = "/usr/bin/tar";

void report(const ProgressCallback& progress, const std::string& text, float fraction) {
    if (progress) progress(text, fraction);
}

bool hasReleases(const json& answer) { return answer.is_array() && !answer.empty(); }

bool pathExists(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

bool isSha256Hex(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The end of a long tool output, cut at a character boundary.
std::string tail(const std::string& text) {
    if (text.size() <= kOutputTail) return text;
    std::size_t from = text.size() - kOutputTail;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return "…" + text.substr(from);
}

// GNU tar refuses members with ".." and strips a leading "/", and makes links
// that point outside only after everything else is written, so an archive
// cannot write outside the folder it is unpacked into.
void unpackTarGz(const fs::path& archive, const fs::path& into) {
    CaptureResult r =
        runCapture(kTar, {"-xzf", util::pathToUtf8(archive), "-C", util::pathToUtf8(into)}, {}, kTarTimeoutSec);
    if (r.exitCode != 0 || r.timedOut) throw std::runtime_error("Не удалось распаковать Java: " + tail(r.output));
}

void unpackZip(const fs::path& archive, const fs::path& into, const CancelToken* cancel) {
    ZipReader zip;
    if (!zip.open(archive)) throw std::runtime_error("Повреждённый архив Java");
    ZipReader::ExtractStats stats;
    zip.extractPrefix(into, "", {}, cancel, &stats);
    // A runtime missing some of its files must not be marked complete.
    if (stats.failed > 0) throw std::runtime_error("Повреждённый архив Java");
}

// The folder holding "bin": the archive's single top folder, or the unpack
// folder itself when "bin" lies at the top.
fs::path findHome(const fs::path& unpacked) {
    std::error_code ec;
    for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        bool dir = (!it->is_symlink(tec) && it->is_directory(tec)) || fs::is_directory(it->path(), tec);
        if (dir && pathExists(it->path() / "bin")) return it->path();
    }
    if (pathExists(unpacked / "bin")) return unpacked;
    throw std::runtime_error("В архиве Java нет каталога bin");
}

} // namespace

Installation installAdoptium(int major, const ProgressCallback& progress, const CancelToken* cancel) {
    const std::string majorText = std::to_string(major);
    std::string url = services::adoptiumApi() + "/v3/assets/latest/" + majorText + "/hotspot?os=" +
                      adoptiumOs(util::osName()) + "&architecture=" + adoptiumArch(util::archName()) +
                      "&image_type=jre";
    report(progress, "Поиск Java " + majorText + " (Adoptium)…", -1.0f);

    json releases;
    try {
        releases = http::getJson(url, {}, kRetries);
    } catch (const std::exception& e) {
        log::info("java", "Adoptium JRE query failed: {}", e.what());
        releases = nullptr;
    }
    if (!hasReleases(releases)) {
        url = util::replaceAll(url, "image_type=jre", "image_type=jdk");
        releases = http::getJson(url, {}, kRetries);
        if (!hasReleases(releases)) throw std::runtime_error("Java " + majorText + " не найдена для этой системы");
    }

    const json& release = releases[0];
    const json& package = release.at("binary").at("package");
    const std::string link = package.at("link").get<std::string>();
    const std::string name = package.at("name").get<std::string>();
    // The archive is code we are about to run: without its checksum it is not taken.
    const std::string checksum = util::toLower(package.value("checksum", std::string()));
    if (!isSha256Hex(checksum))
        throw std::runtime_error("Adoptium не сообщил контрольную сумму архива Java " + majorText +
                                 ", установка отменена");

    const fs::path fileName = util::utf8ToPath(name).filename();
    const std::string fileNameText = util::pathToUtf8(fileName);
    if (fileNameText.empty() || fileNameText == "." || !isSafeEntryPath(fileNameText))
        throw std::runtime_error("Повреждённый архив Java");

    const fs::path work = paths::tempDir() / ("jre-" + majorText);
    // Leftovers of an earlier attempt must not mix into this unpacking.
    if (!util::removeAll(work) || !util::ensureDir(work)) throw std::runtime_error("Не удалось создать папку " + util::pathToUtf8(work));
    const fs::path archive = work / fileName;

    http::downloadFile(
        link, archive, {},
        [&](std::uint64_t received, std::uint64_t total) {
            float fraction = total > 0 ? static_cast<float>(static_cast<double>(received) / static_cast<double>(total))
                                       : -1.0f;
            report(progress,
                   "Загрузка Java " + majorText + " (" + util::formatSize(received) + " / " + util::formatSize(total) +
                       ")",
                   fraction);
        },
        cancel);

    std::optional<std::string> actual = hash::sha256File(archive);
    if (!actual || util::toLower(*actual) != checksum) {
        log::error("java", "Adoptium archive {} failed its SHA-256 check", fileNameText);
        util::removeAll(archive);
        throw std::runtime_error("Архив Java " + majorText +
                                 " не совпадает с контрольной суммой Adoptium: он повреждён или подменён, установка "
                                 "отменена");
    }

    report(progress, "Распаковка Java…", -1.0f);
    const fs::path unpacked = work / "x";
    if (!util::ensureDir(unpacked)) throw std::runtime_error("Не удалось создать папку " + util::pathToUtf8(unpacked));
    if (util::endsWith(util::toLower(name), ".zip"))
        unpackZip(archive, unpacked, cancel);
    else
        unpackTarGz(archive, unpacked);
    if (cancel) cancel->throwIfCancelled();

    const fs::path home = findHome(unpacked);
    if (!pathExists(executablePath(home, false))) throw std::runtime_error("В архиве Java нет программы java");

    const fs::path dest = paths::runtimeDir() / ("adoptium-" + majorText);
    // The marker comes only after the old runtime is gone and the new one is
    // in place: a half-replaced folder must not pass for complete.
    if (!util::removeAll(dest)) throw std::runtime_error("Не удалось удалить старую Java: " + util::pathToUtf8(dest));
    util::ensureDir(dest.parent_path());
    std::error_code ec;
    fs::rename(home, dest, ec);
    if (ec) {
        if (!util::copyTree(home, dest, true)) {
            util::removeAll(dest);
            throw std::runtime_error("Не удалось перенести Java в " + util::pathToUtf8(dest));
        }
    }
    util::removeAll(work);

    std::string version;
    if (release.is_object() && release.contains("version")) version = release["version"].value("semver", std::string());
    if (!util::writeFileAtomic(dest / kCompleteMarker, version))
        log::warn("java", "Cannot write the completion marker of {}", util::pathToUtf8(dest));
    return makeInstallation(dest, major, version, "adoptium");
}

} // namespace mc::java
