/*
 * Carries a pack installer from an empty staging folder to a published instance, keeping two kinds
 * of trouble apart. A disk that refuses to write, or a staging folder that vanished, throws and
 * ends the install; a file that could not be fetched or an archive entry with damaged data is only
 * counted. stageThen runs the installer's body, which downloads and unpacks into the folder it is
 * given, and publishes afterwards. The counts travel in Installed to finishPartial, which turns
 * them into the job's warning.
 */
#include "mods/pack_common.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>
#include <set>
#include <stdexcept>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "core/files/staging.h"
#include "core/net/http.h"
#include "instances/instance_store.h"
#include "mods/scan.h"

namespace mc::modpacks {

namespace fs = std::filesystem;

// Splits at either slash and drops empty and "." parts, so "./Instance.JSON" comes down to the
// single part "Instance.JSON" and is refused, while "config/instance.json" has two parts and
// passes. The cache name is refused at any depth. Names are compared in lower case because some
// drives take both spellings as one file.
bool isWritablePackPath(std::string_view rel) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : rel) {
        if (c == '/' || c == '\\') {
            if (!cur.empty() && cur != ".") parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    // "", "." and "/" name no file at all.
    if (parts.empty()) return false;
    if (util::toLower(parts.back()) == mods::kIndexFileName) return false;
    return !(parts.size() == 1 && util::toLower(parts[0]) == "instance.json");
}

std::string saveIcon(const fs::path& gameDir, const std::string& url) {
    if (url.empty()) return {};
    const bool web = util::startsWith(url, "https://") || util::startsWith(url, "http://");
    const std::string fallback = web ? url : std::string();
    // A failure from here on costs only the local copy: the caller gets the web address back, or
    // "" when the url was not one.
    const auto resp = http::get(url, {}, 15);
    if (!resp.error.empty() || resp.status < 200 || resp.status > 299 || resp.body.size() < 16) return fallback;
    const auto& b = resp.body;
    // The extension comes from the leading bytes, not from the url or the reply's headers; data
    // that matches none of the tests keeps ".png". The 16-byte minimum above makes these reads
    // valid.
    std::string ext = ".png";
    // The casts matter: where char is signed, a byte of 0xFF would compare as -1 and never match.
    if (static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
        static_cast<unsigned char>(b[2]) == 0xFF)
        ext = ".jpg";
    else if (b.compare(0, 4, "RIFF") == 0)
        ext = ".webp";
    else if (b.compare(0, 3, "GIF") == 0)
        ext = ".gif";
    if (!util::writeFileAtomic(gameDir / ("icon" + ext), b)) return fallback;
    return "icon" + ext;
}

namespace detail {

namespace {
// Closes the failure texts that mean no instance was left behind.
const std::string kTail = "сборка не установлена";
constexpr std::string_view kFolderText = "Папка сборки";
} // namespace

std::string sha512File(const fs::path& p) {
    // A link as the last part of the path fails to open, so it yields "" and not the digest of
    // what it points to.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
    std::vector<unsigned char> buf(256 << 10);
    while (ok) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // An error clears ok before the break it shares with end of file, so a half-read file
        // gives "" and never the digest of its first part.
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
    return hash::toHex(md, len);
}

DownloadResult downloadPackFiles(std::vector<DownloadItem> items, const std::vector<Sha512Check>& sha512,
                                 const DownloadOptions& options) {
    // Collected before the download because items is moved into downloadAll.
    std::set<fs::path> withSha512;
    for (const auto& c : sha512) withSha512.insert(c.target);
    for (const auto& it : items)
        if (it.sha1.empty() && !withSha512.count(it.target))
            log::warn("modpack", "Installing {} unverified: no checksum given", util::pathToUtf8(it.target.filename()));

    DownloadResult result = downloadAll(std::move(items), options);
    // The disk's refusal is no missing file: the pack fails whole with its cause.
    if (result.ownerGone) throw std::runtime_error(removedDuringText(kFolderText, "установки") + ": " + kTail);
    if (result.localError != 0)
        throw std::runtime_error(writeFailureText(result.localError, result.localPath) + ": " + kTail);
    for (const auto& c : sha512) {
        std::error_code ec;
        // The link itself is examined, not its target; an absent file or a link is passed over and
        // leaves the counts alone.
        if (!fs::is_regular_file(fs::symlink_status(c.target, ec))) continue;
        // Packs may write the digest in capitals, so both sides are lowered. A file that cannot be
        // read hashes to "", differs from a real digest and is removed too.
        if (util::toLower(sha512File(c.target)) == util::toLower(c.sha512)) continue;
        fs::remove(c.target, ec);
        // The file moves from one count to the other: 10 downloaded and 0 failed become 9 and 1.
        // The texts stop at 20, so failed can exceed the number of errors listed.
        ++result.failed;
        if (result.downloaded > 0) --result.downloaded;
        if (result.errors.size() < 20)
            result.errors.push_back(util::pathToUtf8(c.target.filename()) + ": контрольная сумма не совпала");
    }
    return result;
}

Installed stageThen(Instance rec, const CancelToken* cancel,
                    const std::function<Installed(Instance rec, const fs::path& root)>& body) {
    // Set before body runs, so body and the published record see the same id.
    if (rec.id.empty()) rec.id = util::randomString();
    util::StagingDir staged(paths::instancesDir());
    if (staged.error())
        throw std::runtime_error(writeFailureText(staged.error(), staged.path()) + ": " + kTail);
    // The folder being built went away (removed, renamed, the instances
    // folder with it): that is the cause, whatever step met it first, and
    // nothing is published.
    const auto gone = [] { return std::runtime_error(removedDuringText(kFolderText, "установки") + ": " + kTail); };
    Installed out;
    try {
        out = body(rec, staged.path());
    } catch (const CancelledError&) {
        // Caught apart from the rest so that a cancel stays a cancel, even if the folder has gone
        // as well.
        throw;
    } catch (...) {
        if (!staged.intact()) throw gone();
        throw;
    }
    // The last chance to stop: once published, the install is done.
    if (cancel) cancel->throwIfCancelled();
    // body can return normally although the folder disappeared under it, so success is checked as
    // well.
    if (!staged.intact()) throw gone();
    // Only the instance is replaced by the published one; the counts of missing files stay for
    // finishPartial.
    out.instance = InstanceStore::instance().publish(out.instance, staged, kTail);
    return out;
}

void extractOverrides(ZipReader& zip, const fs::path& root, const std::string& prefix, const CancelToken* cancel,
                      Installed& done) {
    ZipReader::ExtractStats st;
    zip.extractPrefix(root, prefix, overrideFilter, cancel, &st);
    if (st.failed == 0) return;
    // Tested first: a full disk gets its own text, whichever entry failed first.
    if (st.noSpace > 0) throw std::runtime_error(extractFailureText(st) + ": " + kTail);
    // The disk's side (read-only, no access, failing, no folder): said as every road says it.
    // (a name the drive refuses, whatever errno its driver gives, is told as the name)
    const bool refusedName = nameFailureText(st.firstError, st.firstFailed) == kNameRefusedText;
    // A refused name skips this branch even when its errno looks like a disk failure, and is
    // reported by entry name below.
    if (!refusedName && st.firstError != EINVAL && st.firstError != EBADMSG && isLocalWriteError(st.firstError))
        throw std::runtime_error(writeFailureText(st.firstError, root / util::utf8ToPath(st.firstFailed)) + ": " + kTail);
    // A file the disk would not take (a name it refuses, no access) is no
    // fault of the pack: an instance without it must not pass for installed.
    if (st.firstError != 0 && st.firstError != EBADMSG)
        throw std::runtime_error("Не удалось записать «" + st.firstFailed + "»: " + extractFailureText(st) +
                                 ": сборка не установлена");
    // Only damaged data gets this far. With several prefixes the counts add up, 2 and then 3
    // giving 5, while the text keeps the first entry met.
    if (done.unpackFailed == 0)
        done.firstUnpackFailed = (st.firstFailed.empty() ? prefix : st.firstFailed) + ": " + extractFailureText(st);
    done.unpackFailed += st.failed;
}

// With 25 missing and 20 named, the text reads "25", downloadText, the names joined by "; ", then
// " и ещё 5". When no names are known the count stands alone. An empty result is how finishPartial
// knows there is nothing to warn about.
std::string partialSummary(const Installed& done, const std::string& downloadText) {
    std::string parts;
    if (done.missing > 0) {
        parts = std::to_string(done.missing) + downloadText;
        for (std::size_t i = 0; i < done.missingFiles.size(); ++i) parts += (i ? "; " : "") + done.missingFiles[i];
        const auto named = static_cast<std::int64_t>(done.missingFiles.size());
        if (named > 0 && done.missing > named) parts += " и ещё " + std::to_string(done.missing - named);
    }
    if (done.unpackFailed > 0) {
        if (!parts.empty()) parts += "; ";
        parts += std::to_string(done.unpackFailed) + " файл(ов) архива не распаковалось: " + done.firstUnpackFailed;
    }
    return parts.empty() ? std::string() : "Сборка установлена, но " + parts;
}

Instance finishPartial(const Installed& done, const std::string& downloadText) {
    // A pack lives without a file its author keeps off other sites: it is
    // published, and the job ends done with the files named.
    if (const std::string summary = partialSummary(done, downloadText); !summary.empty()) warnCurrentJob(summary);
    return done.instance;
}

std::function<void(const DownloadProgress&)> downloadReporter(const Progress& progress,
                                                              std::function<float(const DownloadProgress&)> fraction) {
    // Shared because std::function may be copied, and the copies must keep one maximum. Fractions
    // 0.40, 0.35, 0.50 are shown as 0.40, 0.40, 0.50; the file count is passed on as it comes.
    auto shown = std::make_shared<float>(0.0f);
    return [progress, fraction = std::move(fraction), shown](const DownloadProgress& p) {
        *shown = std::max(*shown, fraction(p));
        progress("Скачивание модов: " + std::to_string(p.doneFiles) + "/" + std::to_string(p.totalFiles), *shown);
    };
}

// Gives zip overrides the same name rule that extractRar applies to its files.
bool overrideFilter(const std::string& relativeName) { return isWritablePackPath(relativeName); }

} // namespace detail
} // namespace mc::modpacks
