// Eclipse Adoptium builds: one archive per release, announced with its
// SHA-256, unpacked into a work folder and moved into the runtime folder.

#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/archive/zip.h"
#include "core/base/log.h"
#include "core/base/ownership.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/flush.h"
#include "core/files/hash.h"
#include "core/files/held.h"
#include "core/files/paths.h"
#include "core/files/process.h"
#include "core/net/http_json.h"
#include "core/net/services.h"
#include "install/java_install.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace mc::java {

namespace {

constexpr int kRetries = 2;
constexpr int kTarTimeoutSec = 600;
constexpr std::size_t kOutputTail = 1500;
constexpr const char* kTar = "/usr/bin/tar";
constexpr const char* kEnv = "/usr/bin/env";

void report(const ProgressCallback& progress, const std::string& text, float fraction) {
    if (progress) progress(text, fraction);
}

bool hasReleases(const json& answer) { return answer.is_array() && !answer.empty(); }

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

// Refuses device nodes, FIFOs and sockets and drops set-uid, set-gid and
// sticky bits in the unpacked tree, without following links. False when a
// special file is found or the tree cannot be walked.
bool sanitizeTree(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            log::error("java", "Java archive holds a special file: {}", util::pathToUtf8(it->path().lexically_relative(root)));
            return false;
        }
        if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) {
            if (::chmod(it->path().c_str(), st.st_mode & 0777) != 0) return false;
        }
    }
    return !ec;
}

// The disk's refusal tar reports (its messages in the C locale, as we run
// it), or 0 when the failure is another: a refused member (a link, a
// "..") is the archive's fault, never the disk's.
int tarDiskError(const std::string& output) {
    static constexpr std::pair<const char*, int> kCauses[] = {
        {"No space left on device", ENOSPC}, {"Disk quota exceeded", EDQUOT}, {"File too large", EFBIG},
        {"Read-only file system", EROFS},    {"Input/output error", EIO},
    };
    for (const auto& [text, err] : kCauses)
        if (output.find(text) != std::string::npos) return err;
    return 0;
}

// GNU tar refuses members with ".." and strips a leading "/", and makes links
// that point outside only after everything else is written, so an archive
// cannot write outside the folder it is unpacked into. Owners and modes of
// the archive are not kept (even as root), and an archive listing a device,
// FIFO or socket is refused before anything is unpacked.
void unpackTarGz(const fs::path& archive, const fs::path& into) {
    const std::string archiveText = util::pathToUtf8(archive);
    CaptureResult listing = runCapture(kTar, {"-tvzf", archiveText}, {}, kTarTimeoutSec);
    if (listing.exitCode != 0 || listing.timedOut) {
        log::error("java", "tar cannot list the archive ({}): {}", listing.exitCode, tail(listing.output));
        throw std::runtime_error("Повреждённый архив Java: он не распаковывается");
    }
    // Each member is one line starting with its type; tar escapes control
    // characters in names, so a name cannot start a line of its own.
    std::size_t at = 0;
    while (at < listing.output.size()) {
        const char type = listing.output[at];
        if (type == 'c' || type == 'b' || type == 'p' || type == 's')
            throw std::runtime_error("Повреждённый архив Java: в нём есть специальные файлы");
        const std::size_t lf = listing.output.find('\n', at);
        if (lf == std::string::npos) break;
        at = lf + 1;
    }
    // in the C locale, so its reasons are the ones tarDiskError knows
    CaptureResult r = runCapture(kEnv,
                                 {"LC_ALL=C", kTar, "--no-same-owner", "--no-same-permissions", "-xzf", archiveText,
                                  "-C", util::pathToUtf8(into)},
                                 {}, kTarTimeoutSec);
    if (r.exitCode != 0 || r.timedOut) {
        log::error("java", "tar failed ({}): {}", r.exitCode, tail(r.output));
        if (const int err = tarDiskError(r.output); err != 0)
            throw std::runtime_error("Не удалось распаковать Java: " + writeFailureText(err, into / "x"));
        throw std::runtime_error(r.timedOut ? "Не удалось распаковать Java: распаковка не закончилась за " +
                                                  std::to_string(kTarTimeoutSec / 60) + " минут"
                                            : "Повреждённый архив Java: он не распаковывается");
    }
    if (!sanitizeTree(into)) throw std::runtime_error("Повреждённый архив Java: в нём есть специальные файлы");
}

void unpackZip(const fs::path& archive, const fs::path& into, const CancelToken* cancel) {
    ZipReader zip;
    if (!zip.open(archive)) throw std::runtime_error("Повреждённый архив Java");
    ZipReader::ExtractStats stats;
    zip.extractPrefix(into, "", {}, cancel, &stats);
    // A runtime missing some of its files must not be marked complete; a disk
    // that refused a file is no damage of the archive.
    if (stats.failed > 0 && stats.firstError != 0 && stats.firstError != EBADMSG)
        throw std::runtime_error("Не удалось распаковать Java: «" + stats.firstFailed + "»: " + extractFailureText(stats));
    if (stats.failed > 0) throw std::runtime_error("Повреждённый архив Java");
}

bool isRealDir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A runtime folder as unpacked: a real "bin" folder (no link) holding a
// regular java file, so nothing outside the unpack folder can pass for it.
bool isRuntimeHome(const fs::path& dir) {
    struct stat st {};
    return isRealDir(dir) && isRealDir(dir / "bin") &&
           ::lstat(executablePath(dir, false).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder holding "bin": the archive's single top folder, or the unpack
// folder itself when "bin" lies at the top. Links are never taken: a top
// folder or "bin" that links elsewhere would move (and mark complete) a
// folder outside the runtime folder.
fs::path findHome(const fs::path& unpacked) {
    std::error_code ec;
    for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
        if (isRuntimeHome(it->path())) return it->path();
    }
    if (isRuntimeHome(unpacked)) return unpacked;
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
    } catch (const CancelledError&) {
        throw;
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

    // This install's own work folder ("jre-<major>-<random>"), recorded before
    // it is made: nothing else ever writes in it, and a killed install's goes
    // at the next start. It goes however the install ends.
    util::ensureDir(paths::tempDir());
    util::HeldTemporary held =
        util::HeldTemporary::fresh(paths::tempDir(), "jre-" + majorText, "-", util::HeldTemporary::Kind::Folder);
    const fs::path work = held.path();
    // kept while it works: the cache clearing leaves it alone
    const own::Hold workHold =
        own::take({{own::tempKey(util::pathToUtf8(work.filename())), own::Use::Keep}}, "Установка Java", cancel);
    if (::mkdir(work.c_str(), 0755) != 0)
        throw std::runtime_error("Не удалось создать папку " + util::pathToUtf8(work) + ": " +
                                 fileErrorText(std::error_code(errno, std::generic_category())));
    held.made();
    struct WorkGone {
        const fs::path& dir;
        ~WorkGone() {
            if (!util::removeAll(dir)) log::warn("java", "Cannot remove the work folder {}", util::pathToUtf8(dir));
        }
    } workGone{work};
    const fs::path archive = work / fileName;

    // The size Adoptium states bounds the body; a JRE archive is a few hundred megabytes.
    const std::int64_t stated = jsonutil::value(package, "size", std::int64_t(0));
    const std::uint64_t maxBytes = stated > 0 ? static_cast<std::uint64_t>(stated) : (1ull << 30);
    http::downloadFile(
        link, archive, maxBytes, {},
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
    // made in the work folder made above, never that folder again once gone
    if (::mkdir(unpacked.c_str(), 0755) != 0 && errno != EEXIST) {
        if (errno == ENOENT) throw std::runtime_error(removedDuringText("Папка установки Java", "установки"));
        throw std::runtime_error("Не удалось создать папку " + util::pathToUtf8(unpacked) + ": " +
                                 writeFailureText(errno, unpacked));
    }
    if (util::endsWith(util::toLower(name), ".zip"))
        unpackZip(archive, unpacked, cancel);
    else
        unpackTarGz(archive, unpacked);
    if (cancel) cancel->throwIfCancelled();

    const fs::path home = findHome(unpacked);

    const fs::path dest = paths::runtimeDir() / ("adoptium-" + majorText);
    // The marker comes only after the old runtime is gone and the new one is
    // in place: a half-replaced folder must not pass for complete.
    if (!util::removeAll(dest)) throw std::runtime_error("Не удалось удалить старую Java: " + util::pathToUtf8(dest));
    util::ensureDir(dest.parent_path());
    // the extracted tree on the disk before its name says it is the runtime
    if (!util::syncFileSystemOf(home))
        throw std::runtime_error("Не удалось перенести Java в " + util::pathToUtf8(dest) + ": " +
                                 fileErrorText(std::error_code(errno, std::generic_category())));
    std::error_code ec;
    fs::rename(home, dest, ec);
    if (ec) {
        // another file system: copied, and the first failure named (a full disk as such)
        std::optional<util::CopyFailure> failed;
        if (!util::ensureDir(dest)) failed = util::CopyFailure{ec.value(), dest};
        else failed = util::copyFolderChecked(home, dest, {}, cancel);
        if (failed) {
            util::removeAll(dest);
            const std::error_code why(failed->error, std::generic_category());
            log::warn("java", "Cannot move Java to {}: {}: {}", util::pathToUtf8(dest), util::pathToUtf8(failed->path),
                      why.message());
            throw std::runtime_error("Не удалось перенести Java в " + util::pathToUtf8(dest) + ": " + fileErrorText(why));
        }
        util::syncFileSystemOf(dest);  // the copy, before the marker
    }
    util::syncFolder(dest.parent_path());
    util::removeAll(work);  // its room first: the marker may need it

    std::string version;
    if (release.is_object() && release.contains("version")) version = release["version"].value("semver", std::string());
    // The marker names the launcher as it now is: checked at every use.
    const auto proof = launcherProof(dest);
    if (!proof) {
        util::removeAll(dest);
        throw std::runtime_error("В скачанной Java нет файла " + util::pathToUtf8(executablePath(dest, false)));
    }
    // Without its marker the runtime counts as absent: that is no install.
    std::error_code why;
    if (!util::writeFileAtomic(dest / kCompleteMarker, completeMarkerText(version, *proof), 0644, &why)) {
        log::warn("java", "Cannot write the completion marker of {}: {}", util::pathToUtf8(dest), why.message());
        util::removeAll(dest);
        throw std::runtime_error("Не удалось записать отметку о завершении установки в " + util::pathToUtf8(dest) +
                                 ": " + writeFailureText(why ? why.value() : EIO, dest / kCompleteMarker));
    }
    return makeInstallation(dest, major, version, "adoptium");
}

} // namespace mc::java
